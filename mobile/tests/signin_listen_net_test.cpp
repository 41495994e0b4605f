// The loopback listener of the browser trips, over real sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "loopback_lock.hpp"
#include "mobile/signin.hpp"

using namespace std::chrono_literals;
using signin::back::Callback;

namespace {

// ---- the listener -------------------------------------------------------------

// Another program listening on the port (a connection of an earlier trip
// left in TIME_WAIT does not stop it).
int listen_on(std::uint16_t port) {
  // The caller owns the returned descriptor and closes it, as Holds does; after -1 nothing is left
  // open.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A live listener on the port makes bind fail, so a port that is already taken comes back as -1
  // and does not abort the test.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Gives a connected descriptor, or -1 when nothing accepts on the port. The tests also use the -1
// as proof that a finished wait has closed its listener.
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Takes over fd and closes it at the end. An empty request sends nothing, for callers that wrote
// their bytes beforehand. An empty result means that no answer came, whether the peer closed or
// stayed silent.
std::string send_and_read(int fd, std::string_view request) {
  // MSG_NOSIGNAL turns a send to a closed peer into an error; without it SIGPIPE would end the
  // whole test program.
  if (!request.empty()) (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  // The 10 s start anew with each read, so they bound a silence and not the whole answer.
  while (::poll(&p, 1, 10'000) > 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The marker for a failed connect equals no page, so the caller's comparison fails with a readable
// text.
std::string http_get(std::uint16_t port, std::string_view target) {
  int fd = connect_to(port);
  if (fd < 0) return "<no connection>";
  return send_and_read(fd, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", target));
}

// Closes its descriptors at the end of the scope, also when an ASSERT or a skip leaves the test
// early.
struct Holds {
  std::vector<int> fds;
  ~Holds() {
    for (int fd : fds) ::close(fd);
  }
};

// Runs a wait on its own thread; `replaced` follows a flag.
struct Waiting {
  signin::back::Back back;
  signin::Turn turn;
  std::uint64_t mine;
  std::unique_ptr<signin::Turn::Subscription> sub;
  // Must stay the last member. It is destroyed first, and the future of std::async then blocks
  // until the thread ends, while back, turn and sub, which the thread uses, still exist.
  std::future<std::expected<signin::back::WaitResult, std::string>> result;

  // `wait` bounds the whole wait, `limit` the time one connection gets to send its request.
  explicit Waiting(signin::back::Back b, std::chrono::milliseconds wait = 20s, std::chrono::milliseconds limit = 10s)
      : back(std::move(b)) {
    sub = std::make_unique<signin::Turn::Subscription>(turn);
    // sub and mine are set before the thread starts, because it reads both through `this`. For the
    // same reason the object has to stay where it was built.
    mine = turn.take();
    result = std::async(std::launch::async, [this, wait, limit] {
      return signin::back::wait_for_callback(back, signin::SIGN_IN_PAGES, std::chrono::steady_clock::now() + wait,
                                             limit, sub->fd(), [this] { return sub->replaced(mine); });
    });
  }
};

TEST(SigninListener, TakesTheFirstFreePortOfTheRange) {
  Holds held;
  int first = listen_on(53170);
  if (first < 0) GTEST_SKIP() << "53170 is in use on this machine";
  held.fds.push_back(first);
  auto b = signin::back::open_back();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->port(), 53171);

  // A port that some other program holds gives -1 and is skipped: it is just as unavailable to
  // open_back, which is all the next step needs.
  for (std::uint16_t p = 53172; p <= 53174; ++p) {
    int fd = listen_on(p);
    if (fd >= 0) held.fds.push_back(fd);
  }
  auto none = signin::back::open_back();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "Nupi could not open a port to finish (tried 53170, 53171, 53172, 53173, 53174). Another copy of Nupi "
            "may already be waiting.");
  // A port freed by the last trip is taken again at once.
  b->close();
  // With the other four ports still taken, 53171 is the one that can be handed out.
  auto again = signin::back::open_back();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->port(), 53171);
}

TEST(SigninListener, ListensOnLoopbackOnly) {
  auto b = signin::back::open_back();
  ASSERT_TRUE(b) << b.error();
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // Asks the kernel for the bound address, so the check does not depend on what the object says
  // about itself.
  ASSERT_EQ(::getsockname(b->fd(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  EXPECT_EQ(ntohl(a.sin_addr.s_addr), INADDR_LOOPBACK);
  // What `ss` says about the port.
  std::string cmd = fmt::format("ss -Hltn 'sport = :{}' 2>/dev/null", b->port());
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  ASSERT_TRUE(p);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p.get())) out += buf;
  // Without ss the shell's error goes to /dev/null and the output is empty. The getsockname check
  // above has run by then.
  if (out.empty()) GTEST_SKIP() << "no ss here";
  // State, receive queue, send queue, local address, peer.
  std::istringstream fields(out);
  std::string state, rq, sq, local;
  fields >> state >> rq >> sq >> local;
  EXPECT_EQ(local, fmt::format("127.0.0.1:{}", b->port())) << out;
  // The first newline is also the last character just when there is one line; a second listener
  // would put a newline earlier.
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "one listener only: " << out;
}

TEST(SigninListener, IconRequestGetsNotFoundThenTheReturnIsTaken) {
  auto b = signin::back::open_back();
  ASSERT_TRUE(b) << b.error();
  // Read before the move below hands the listener to the waiting thread.
  auto port = b->port();
  Waiting w(std::move(*b));
  EXPECT_EQ(http_get(port, "/favicon.ico"), "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n");
  // The longer path is accepted as a return too, so the path is matched by its beginning.
  EXPECT_EQ(http_get(port, "/callbackXYZ?code=1&x=%41"), signin::SIGN_IN_PAGES.ok);
  auto r = w.result.get();
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->callback);
  // The query comes back raw, with %41 still encoded.
  EXPECT_EQ(r->callback->query, "code=1&x=%41");
  EXPECT_EQ(r->callback->code, "1");
  // One return only: the listener is gone.
  EXPECT_EQ(connect_to(port), -1);
}

TEST(SigninListener, EmptyAndErrorReturns) {
  struct Case {
    const char* request;
    bool fail_page;
    const char* query;
  };
  // An error or link_error parameter picks the fail page, but it still counts as a return and ends
  // the wait with its query.
  for (auto c : std::initializer_list<Case>{{"GET /callback HTTP/1.1\r\n\r\n", false, ""},
                                             {"GET /callback?error=E HTTP/1.1\r\n\r\n", true, "error=E"},
                                             {"GET /callback?link_error=L HTTP/1.1\r\n\r\n", true, "link_error=L"},
                                             // The request line alone is enough, even without its end.
                                             {"POST /callback?code=2", false, "code=2"}}) {
    auto b = signin::back::open_back();
    ASSERT_TRUE(b) << b.error();
    auto port = b->port();
    Waiting w(std::move(*b));
    // An empty connection is closed without an answer first.
    int silent = connect_to(port);
    ::shutdown(silent, SHUT_WR);
    // The half-close gives the listener an end of input with no bytes. It must drop this client
    // and go on waiting for the next.
    EXPECT_EQ(send_and_read(silent, ""), "");
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    (void)!::send(fd, c.request, std::strlen(c.request), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    // The request went out above, so this call just reads the answer.
    EXPECT_EQ(send_and_read(fd, ""), c.fail_page ? signin::SIGN_IN_PAGES.fail : signin::SIGN_IN_PAGES.ok) << c.request;
    auto r = w.result.get();
    ASSERT_TRUE(r && r->callback) << c.request;
    EXPECT_EQ(r->callback->query, c.query);
  }
}

TEST(SigninListener, IdleAndTricklingClientsDoNotHoldUpTheReturn) {
  auto b = signin::back::open_back();
  ASSERT_TRUE(b) << b.error();
  auto port = b->port();
  Waiting w(std::move(*b));
  Holds idle;
  for (int i = 0; i < 20; ++i) {
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    idle.fds.push_back(fd);
  }
  int slow = connect_to(port);
  ASSERT_GE(slow, 0);
  idle.fds.push_back(slow);
  // Sends 23 bytes at one a second, so the request would need over 20 s. Declared after idle, the
  // thread is joined before idle closes the descriptor it writes to.
  std::jthread trickle([slow](std::stop_token st) {
    for (char ch : std::string("GET /callback?code=slow")) {
      if (st.stop_requested()) return;
      if (::send(slow, &ch, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(1s);
    }
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(http_get(port, "/callback?code=quick"), signin::SIGN_IN_PAGES.ok);
  auto r = w.result.get();
  // Serving clients one after another would spend the full read limit on the first idle one.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // far below the 10 s read limit
  ASSERT_TRUE(r && r->callback);
  EXPECT_EQ(r->callback->code, "quick");
  trickle.request_stop();
}

TEST(SigninListener, ASilentConnectionIsDroppedAtItsReadLimit) {
  auto b = signin::back::open_back();
  ASSERT_TRUE(b) << b.error();
  auto port = b->port();
  Waiting w(std::move(*b), 20s, 200ms);
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  // Closed without an answer once its time is up; the wait goes on.
  EXPECT_EQ(send_and_read(fd, ""), "");
  // A future that is not ready shows the wait outlived the dropped client.
  EXPECT_EQ(w.result.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(http_get(port, "/callback?code=1"), signin::SIGN_IN_PAGES.ok);
  ASSERT_TRUE(w.result.get());
}

TEST(SigninListener, DeadlineAndReplacementEndTheWaitAndFreeThePort) {
  {
    auto b = signin::back::open_back();
    ASSERT_TRUE(b);
    Waiting w(std::move(*b), 300ms);
    auto r = w.result.get();
    // Running out of time is a normal result without a callback, not an error.
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->callback);
    EXPECT_EQ(r->ended, signin::back::Ended::Deadline);
  }
  auto b = signin::back::open_back();
  ASSERT_TRUE(b);
  auto port = b->port();
  Waiting w(std::move(*b));
  // Gives the thread time to enter its wait, so that the new turn has to wake it.
  std::this_thread::sleep_for(100ms);
  w.turn.take();
  auto r = w.result.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ended, signin::back::Ended::Replaced);
  EXPECT_EQ(connect_to(port), -1);
  auto next = signin::back::open_back();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->port(), port);
}

}  // namespace
