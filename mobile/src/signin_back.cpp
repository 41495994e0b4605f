/*
 * Receives the redirect that ends a sign-in: it listens on a loopback port, reads the start of
 * each connection and turns the query of the accepted request into a Callback. open_back comes
 * first, since wait_for_callback takes the Back it yields and closes it on every return, so one
 * Back serves one wait. Inside that wait a single poll loop gathers bytes per connection, lossy
 * and words pick out the request target, and parse_query splits its query. Requests for other
 * paths are answered without ending the wait.
 */
#include "mobile/signin_back.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "mobile/signin.hpp"

namespace signin::back {

namespace {

// Both the read buffer size and the limit on bytes held per connection; a line that fills it
// without a newline is judged as it stands.
constexpr std::size_t MOST = 8192;

// The request line is all the listener looks at.
struct Conn {
  // Closed by hand: Conn has no destructor, so code that removes one from the list must also close
  // this.
  int fd;
  std::chrono::steady_clock::time_point until;
  std::string bytes;
  // Set on a newline, a full buffer, end of stream, a read error or an expired limit; the next
  // pass of the loop then removes the connection.
  bool done = false;
};

}  // namespace

// Replaces malformed UTF-8 with U+FFFD and copies the rest unchanged. The bytes E2 82 41 become
// one replacement followed by A, while two stray 80 bytes become two, because a byte that cannot
// lead has len 0 and takes no followers with it.
std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  while (i < bytes.size()) {
    unsigned char c = s[i];
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= bytes.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (s[i + k] & 0xC0) == 0x80;
    // C0 and C1 could only encode values below 0x80, which already have a one-byte form.
    if (ok && len == 2) ok = c >= 0xC2;
    if (ok && len == 3) {
      unsigned cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      // Refuses overlong forms and surrogates: ED A0 80 decodes to 0xD800 and fails here.
      ok = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
    }
    if (ok && len == 4) {
      unsigned cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
      ok = cp >= 0x10000 && cp <= 0x10FFFF;
    }
    if (ok) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
      // A broken sequence counts as one replacement up to its next lead byte.
      while (i < bytes.size() && (s[i] & 0xC0) == 0x80 && len > 1) ++i, --len;
    }
  }
  return out;
}

namespace {

// Gives up silently when a send fails or the peer takes nothing for a second, so a lost reply does
// not change the result of the wait.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer an error return rather than a SIGPIPE that could end the
    // process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 1000) <= 0) return;
      continue;
    }
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void answer_and_close(int fd, std::string_view bytes) {
  write_all(fd, bytes);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// Splits at whitespace and stops after `most` words. The results are views into text, which must
// outlive them.
std::vector<std::string_view> words(std::string_view text, std::size_t most) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (i < text.size() && out.size() < most) {
    while (i < text.size() && blank(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !blank(text[j])) ++j;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

// Builds a whole response, status line included. It has no Content-Length, so closing the
// connection marks the end of the body. Literal braces added to the markup must be doubled for
// fmt.
std::string page(std::string_view text) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n"
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Nupi</title></head>"
      "<body style=\"background:#0e0f13;color:#e8e6e1;font:16px/1.6 -apple-system,system-ui,sans-serif;"
      "display:grid;place-items:center;height:100vh;margin:0\"><p>{}</p>",
      text);
}

// Keeps the raw query and decodes values but not keys. A repeated code or state keeps its last
// value.
Callback parse_query(std::string_view query) {
  Callback cb;
  cb.query = std::string(query);
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    // Going one past the end stops the loop after the last piece: "code=a&state=b" has 14
    // characters, so start runs 0, 7, 15.
    start = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string value = urldecode(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
    if (key == "code") {
      cb.code = std::move(value);
    } else if (key == "state") {
      cb.state = std::move(value);
    } else if (key == "error") {
      // The error code stands in as description until a real one arrives. It is copied here
      // because the next line moves value away.
      if (!cb.description || cb.description->empty()) cb.description = value;
      cb.error = std::move(value);
    } else if (key == "error_description") {
      // Overwrites whatever is there, so error_description wins over the bare error code in either
      // order unless it is empty and comes first.
      cb.description = std::move(value);
    } else if (key == "link_error" || key == "slack_error") {
      if (!cb.description || cb.description->empty()) cb.description = std::move(value);
    }
  }
  return cb;
}

// Resetting fd_ makes a second call harmless; otherwise it could close a descriptor the system had
// since reused.
void Back::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Takes the first port in the range that both binds and listens, and passes the socket to the
// returned Back. A failed port is closed and the next one tried.
std::expected<Back, std::string> open_back() {
  std::string tried;
  for (std::uint16_t port = FIRST_PORT; port <= LAST_PORT; ++port) {
    if (!tried.empty()) tried += ", ";
    tried += std::to_string(port);
    // Non-blocking mode is required by the accept loop in wait_for_callback, which runs until
    // EAGAIN.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    // The last trip's port may still be in TIME_WAIT; a port another
    // program listens on stays refused.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 64) == 0) return Back(fd, port);
    ::close(fd);
  }
  return std::unexpected(fmt::format(
      "Nupi could not open a port to finish (tried {}). Another copy of Nupi may already be waiting.", tried));
}

// Returns a Callback, the reason the wait ended without one, or an error text. Each pass judges
// finished connections, checks replacement and deadline, polls, reads, then accepts. The replaced
// and ours functions may be empty and run on the calling thread.
std::expected<WaitResult, std::string> wait_for_callback(Back& back, const Pages& pages,
                                                         std::chrono::steady_clock::time_point deadline,
                                                         std::chrono::milliseconds read_limit, int wake_fd,
                                                         const std::function<bool()>& replaced,
                                                         const std::function<bool(const Callback&)>& ours) {
  std::vector<Conn> conns;
  auto close_all = [&] {
    for (auto& c : conns) ::close(c.fd);
    conns.clear();
  };
  for (;;) {
    // A request line that ended (or ran out of time) is judged in the order
    // the connections came; one that is still arriving holds up no other.
    for (std::size_t i = 0; i < conns.size();) {
      Conn& c = conns[i];
      if (!c.done) {
        ++i;
        continue;
      }
      // The descriptor and text are taken out before erase, which invalidates c. The index stays
      // put because the next connection slides into this slot.
      int fd = c.fd;
      std::string text = lossy(c.bytes);
      conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
      auto w = words(text, 2);
      if (w.size() < 2) {
        ::close(fd);
        continue;
      }
      std::string_view target = w[1];
      if (!target.starts_with(pages.callback_path)) {
        answer_and_close(fd, NOT_FOUND);
        continue;
      }
      auto q = target.find('?');
      Callback cb = parse_query(q == std::string_view::npos ? std::string_view{} : target.substr(q + 1));
      // A callback that ours rejects gets the failure page, but the listener stays open for the
      // right one.
      if (ours && !ours(cb)) {
        answer_and_close(fd, pages.fail);
        continue;
      }
      answer_and_close(fd, cb.description ? pages.fail : pages.ok);
      close_all();
      back.close();
      return WaitResult{std::move(cb), std::nullopt};
    }

    // A return already read wins over a replacement seen at the same time.
    if (replaced && replaced()) {
      close_all();
      back.close();
      return WaitResult{std::nullopt, Ended::Replaced};
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      close_all();
      back.close();
      return WaitResult{std::nullopt, Ended::Deadline};
    }
    auto next = deadline;
    for (auto& c : conns) next = std::min(next, c.until);

    std::vector<pollfd> polls;
    // Slot 0 is the listener, slot 1 the wake descriptor, and conns[i] sits at i + 2. A negative
    // wake_fd is ignored by poll.
    polls.push_back({back.fd(), POLLIN, 0});
    polls.push_back({wake_fd, POLLIN, 0});
    for (auto& c : conns) polls.push_back({c.fd, POLLIN, 0});
    // The cast drops fractions, so 2.4 ms becomes 2 and the added 1 makes it 3, avoiding a wake-up
    // just short of the limit. The cap only causes an extra pass.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    int n = ::poll(polls.data(), polls.size(), static_cast<int>(std::min<long long>(ms, 60'000)));
    if (n < 0 && errno != EINTR) {
      // Saved before the closes below, which may change errno.
      std::string why = std::strerror(errno);
      close_all();
      back.close();
      return std::unexpected("loopback listener failed: " + why);
    }
    if (wake_fd >= 0 && (polls[1].revents & POLLIN)) {
      std::uint64_t drained;
      // Empties the descriptor so the next poll does not fire at once. It must be non-blocking, or
      // this loop would hang after the last read.
      while (::read(wake_fd, &drained, sizeof drained) > 0) {
      }
    }
    now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < conns.size(); ++i) {
      Conn& c = conns[i];
      // The indexes match only while conns is unchanged since polls was built, so accepting has to
      // come after this loop.
      if (polls[i + 2].revents) {
        char buf[MOST];
        // Finished connections were removed before polling, so the space left is never zero; with
        // 8000 bytes held it is 192.
        ssize_t got = ::recv(c.fd, buf, MOST - c.bytes.size(), 0);
        if (got > 0) {
          c.bytes.append(buf, static_cast<std::size_t>(got));
          if (c.bytes.find('\n') != std::string::npos || c.bytes.size() >= MOST) c.done = true;
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          c.done = true;  // what came before the end (or a failed read) is all there is
        }
      }
      if (!c.done && now >= c.until) c.done = true;
    }
    if (polls[0].revents & POLLIN) {
      for (;;) {
        int fd = ::accept4(back.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
          conns.push_back(Conn{fd, std::chrono::steady_clock::now() + read_limit, {}});
          continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // These concern one interrupted call or one lost connection, so the listener carries on;
        // other errors end the wait.
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        std::string why = std::strerror(errno);
        close_all();
        back.close();
        return std::unexpected("loopback listener failed: " + why);
      }
    } else if (polls[0].revents & (POLLERR | POLLNVAL)) {
      close_all();
      back.close();
      return std::unexpected(std::string("loopback listener failed: the listening socket failed"));
    }
  }
}

}  // namespace signin::back
