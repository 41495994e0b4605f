// Sign-in and the account doors against the fake authorization server over
// TLS, with the scripted browser following the addresses the trips open.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "fake.hpp"
#include "loopback_lock.hpp"
#include "mobile/signin.hpp"

using namespace testing_fake;
using namespace std::chrono_literals;

namespace {

std::string query_value(std::string_view url, std::string_view key) {
  auto q = url.find('?');
  std::string_view rest = q == std::string_view::npos ? std::string_view{} : url.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto piece = rest.substr(0, amp);
    if (piece.starts_with(std::string(key) + "=")) return signin::urldecode(piece.substr(key.size() + 1));
    // The last piece has no "&". Without this break npos + 1 would wrap to 0, nothing would be
    // removed and the loop would not end.
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return {};
}

// Each test gets its own server, directory and recorded calls; the certificates are made once for
// the suite. The hands stand in for the desktop: open starts a browser process, emit and show just
// record. Tests replace single hands to play a missing browser, a silent one or a second trip.
struct Trips : ::testing::Test {
  // Has to run before the first test object is built, because the initializer of fake already
  // reads the certificate paths.
  static void SetUpTestSuite() {
    certs = new TempDir();
    std::string cmd = (source_dir() / "tests/fakes/make_test_ca.sh").string() + " " + certs->path.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ::setenv("NUPI_TEST_CA_FILE", (certs->path / "ca.pem").c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("NUPI_TEST_CA_FILE");
    delete certs;
    certs = nullptr;
  }
  static TempDir* certs;

  // A fresh server for each test, so the counts of exchanges, doors and requests start at zero.
  Fake fake{{"--routes", "product,oauth", "--tls-cert", (certs->path / "server.pem").string(), "--tls-key",
             (certs->path / "server.key").string()},
            "https"};
  TempDir dir;
  // Guards opened, emitted and shown, which the hands change on whatever thread runs the trip.
  std::mutex m;
  std::vector<std::string> opened;
  std::vector<std::pair<std::string, mobile::Json>> emitted;
  // Separate from m because open calls browse while it holds m, and locking a std::mutex twice on
  // one thread is not allowed. The order is m first, then bm.
  std::mutex bm;  // guards browsers
  std::vector<pid_t> browsers;
  int shown = 0;
  signin::Hands hands;

  void SetUp() override {
    // Starts the browser and returns at once. Waiting for it here would block the trip that has to
    // answer it.
    hands.open = [this](const std::string& url) -> std::expected<void, std::string> {
      std::lock_guard l(m);
      opened.push_back(url);
      browse(url);
      return {};
    };
    hands.emit = [this](std::string_view event, const mobile::Json& payload) {
      std::lock_guard l(m);
      emitted.emplace_back(std::string(event), payload);
      return true;
    };
    hands.show = [this] {
      std::lock_guard l(m);
      ++shown;
    };
    // Upper bound for a trip whose browser does not return; tests of timeouts set a shorter one.
    hands.wait = 30s;
  }
  // The browsers write into dir and talk to fake, so they are waited for before either is
  // destroyed.
  void TearDown() override { reap(); }

  // Waits for the browsers started so far (at most 10 s each).
  void reap() {
    std::vector<pid_t> started;
    {
      std::lock_guard l(bm);
      // The swap empties the list under the lock, so the slow waiting below runs without it and a
      // second reap does not wait for the same processes again.
      started.swap(browsers);
    }
    for (pid_t p : started) {
      // 500 rounds of 20 ms make the 10 s. A browser that ends in time leaves i at 500 or less;
      // running out of rounds leaves it at 501, which is what the test for the kill looks for.
      int i = 0;
      while (::waitpid(p, nullptr, WNOHANG) == 0 && i++ < 500) std::this_thread::sleep_for(20ms);
      if (i > 500) {
        ::kill(p, SIGKILL);
        ::waitpid(p, nullptr, 0);
      }
    }
  }

  // Starts the scripted browser on the address.
  void browse(const std::string& url) {
    std::string script = (source_dir() / "tests/fakes/scripted_browser.py").string();
    std::string log = "SCRIPTED_BROWSER_LOG=" + (dir.path / "browser.jsonl").string();
    // This test's log setting goes in first, and an inherited one is left out of the copy, so the
    // child sees a single value.
    std::vector<std::string> env_text{log};
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("SCRIPTED_BROWSER_LOG=")) env_text.emplace_back(*e);
    std::vector<char*> env;
    // The pointers are taken once env_text has stopped growing; a later push could move the
    // strings and leave them dangling.
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string py = "/usr/bin/python3";
    std::string u = url;
    char* argv[] = {py.data(), script.data(), u.data(), nullptr};
    pid_t pid = -1;
    // The pid is kept just on success. A stored -1 would make waitpid in reap wait for any child
    // of the process.
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, env.data()) == 0) {
      std::lock_guard l(bm);
      browsers.push_back(pid);
    }
  }

  // Waits for the browsers first, so the log is complete when it is read. The lines of earlier
  // browsers in the same test stay in it until the test removes the file.
  std::vector<mobile::Json> browser_log() {
    reap();
    std::vector<mobile::Json> out;
    std::ifstream in(dir.path / "browser.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(mobile::Json::parse(line));
    return out;
  }
  // Asks the server anew on each call, so take it after the trip whose effects you check.
  mobile::Json oauth() { return fake.call("GET", "/__fake/state")["oauth"]; }
  void config(const mobile::Json& c) { fake.call("POST", "/__fake/oauth/config", c); }

  // An empty base means the fake server. "t-1" is the ticket that the emitted events must carry
  // back.
  std::expected<mobile::Json, std::string> sign_in(std::string_view base = {}) {
    return signin::sign_in(hands, base.empty() ? fake.base() : base, "Test Laptop", "google", std::string("t-1"));
  }
};
TempDir* Trips::certs = nullptr;

TEST_F(Trips, SignInExchangesTheCodeWithPkceAndReadsTheAccount) {
  // The two slashes at the end of the base and the space and "&" in the provider are deliberate:
  // they test the joining of paths and the encoding checked below.
  auto r = signin::sign_in(hands, fake.base() + "//", "Test Laptop", "a b&c", std::string("t-1"));
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> keys;
  for (auto& [k, v] : r->items()) keys.push_back(k);
  // The order of the keys is checked too, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"token", "user", "adopted"}));
  EXPECT_TRUE((*r)["token"].get<std::string>().starts_with("tok-oauth-"));
  EXPECT_EQ((*r)["user"]["id"], "u-me");
  EXPECT_EQ((*r)["adopted"], 0);
  EXPECT_EQ(shown, 1);

  ASSERT_EQ(opened.size(), 1u);
  const std::string& url = opened[0];
  // The prefix stops before the last digit of the port, which depends on which of 53170 to 53174
  // was free.
  EXPECT_TRUE(url.starts_with(fake.base() + "/oauth/authorize?client_id=nupi-desktop&redirect_uri=http%3A%2F%2F127.0.0.1%3A5317"))
      << url;
  EXPECT_NE(url.find("&provider=a%20b%26c"), std::string::npos) << url;
  auto st = oauth();
  ASSERT_EQ(st["authorize"].size(), 1u);
  EXPECT_TRUE(st["authorize"][0]["ok"]) << st.dump();
  ASSERT_EQ(st["exchanges"].size(), 1u);
  EXPECT_TRUE(st["exchanges"][0]["ok"]) << st.dump();
  EXPECT_TRUE(st["exchanges"][0]["pkce"]);
  EXPECT_EQ(st["exchanges"][0]["device_name"], "Test Laptop");
  // The exchange must name the same redirect address as the authorize request, port included.
  EXPECT_EQ(st["exchanges"][0]["redirect"], query_value(url, "redirect_uri"));
  // A single "/" between the base and the paths.
  std::vector<std::string> targets;
  // Fourteen characters cut the long query off: "/oauth/authorize?..." becomes "/oauth/authori",
  // while the two shorter paths stay whole. A doubled slash would show at the front.
  for (auto& q : fake.requests()) targets.push_back(q["target"].get<std::string>().substr(0, 14));
  EXPECT_EQ(targets, (std::vector<std::string>{"/oauth/authori", "/oauth/token", "/v1/me"}));

  auto log = browser_log();
  ASSERT_GE(log.size(), 4u);
  // The browser asks for the icon just before it reads its answer, so this entry is the last but
  // one.
  EXPECT_EQ(log[log.size() - 2]["favicon"], "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(log.back()["answer"], signin::SIGN_IN_PAGES.ok);
}

TEST_F(Trips, SignInJudgesTheReturn) {
  struct Case {
    const char* query;
    const char* error;  // "{q}" stands for the raw query the browser brought back
    bool fail_page;
  };
  // An error without a description repeats its code, as in "E|E", while a description without a
  // code stands alone without a bar. With a join parameter the raw query follows after a 0x1F
  // separator. A missing code is an error for the caller, though the browser still sees the ok
  // page.
  for (auto c : std::initializer_list<Case>{
           {"error=access_denied&error_description=denied+by+user&state={state}", "access_denied|denied by user", true},
           {"error=E&state={state}", "E|E", true},
           {"error_description=D&state={state}", "D", true},
           {"error=E&state={state}&join=J1", "E|E\x1F{q}", true},
           {"state={state}", "no-auth-code|the sign-in returned no authorization code", false},
       }) {
    config({{"authorize_query", c.query}});
    // Clears the log so that its last line belongs to this case.
    std::filesystem::remove(dir.path / "browser.jsonl");
    auto r = sign_in();
    ASSERT_FALSE(r) << c.query;
    auto log = browser_log();
    ASSERT_FALSE(log.empty());
    std::string cb = log.back().value("callback", "");
    // Takes the part after "?" undecoded, since the error must carry the query exactly as the
    // browser sent it.
    std::string q = cb.find('?') == std::string::npos ? "" : cb.substr(cb.find('?') + 1);
    std::string want = c.error;
    if (auto at = want.find("{q}"); at != std::string::npos) want.replace(at, 3, q);
    EXPECT_EQ(r.error(), want) << c.query;
    EXPECT_EQ(log.back()["answer"], c.fail_page ? signin::SIGN_IN_PAGES.fail : signin::SIGN_IN_PAGES.ok) << c.query;
  }
  // Checked once for all the cases: not one of them may reach the token endpoint.
  EXPECT_TRUE(oauth()["exchanges"].empty());
}

// A return without this trip's state is another process's (any local one can
// reach the listener): it is answered with the fail page and ignored, and
// the trip keeps waiting, here until its time is up.
TEST_F(Trips, SignInIgnoresAReturnOfAnotherTrip) {
  // Each of the four cases runs until its time is up, so the wait is kept short.
  hands.wait = 2s;
  // A foreign state, with an error or with a code, and a missing state, with a code or with
  // nothing at all, are treated alike. Even the real code is refused when the state does not
  // match.
  for (const char* query : {"error=E&state=other&join=J1", "code={code}", "code={code}&state=foreign", ""}) {
    config({{"authorize_query", query}});
    std::filesystem::remove(dir.path / "browser.jsonl");
    auto r = sign_in();
    ASSERT_FALSE(r) << query;
    EXPECT_EQ(r.error(), "signing in timed out — try again") << query;
    auto log = browser_log();
    ASSERT_FALSE(log.empty()) << query;
    EXPECT_EQ(log.back()["answer"], signin::SIGN_IN_PAGES.fail) << query;
  }
  EXPECT_TRUE(oauth()["exchanges"].empty());
}

// A foreign return that comes first does not end the trip: the browser's
// own return, after it, signs in.
TEST_F(Trips, SignInOutlastsAForeignReturn) {
  std::promise<std::string> foreign_answer;
  std::thread foreign;
  hands.open = [&](const std::string& url) -> std::expected<void, std::string> {
    {
      std::lock_guard l(m);
      opened.push_back(url);
    }
    // Runs on its own thread because the trip answers requests only after open has returned; a
    // curl run inside open would wait for an answer that cannot come yet.
    foreign = std::thread([this, url, &foreign_answer] {
      const auto out = dir.path / "foreign.txt";
      // The quotes keep the shell from splitting the command at "&", and timeout ends a curl that
      // gets no answer.
      const std::string cmd = "timeout 20 curl -s '" + query_value(url, "redirect_uri") +
                              "?code=forged&state=not-yours' > '" + out.string() + "'";
      (void)std::system(cmd.c_str());
      std::ifstream in(out);
      foreign_answer.set_value(std::string((std::istreambuf_iterator<char>(in)), {}));
      // Started after curl has finished, which fixes the order: the forged return comes first, the
      // real one second.
      browse(url);
    });
    return {};
  };
  auto r = sign_in();
  // Joined before the first ASSERT, since an early return would destroy a joinable thread and end
  // the program.
  foreign.join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["token"].get<std::string>().empty(), false);
  const std::string page = signin::SIGN_IN_PAGES.fail;
  // curl -s prints the body alone, so the page is cut after the blank line that ends its headers;
  // the 4 skips that "\r\n\r\n".
  const std::string body = page.substr(page.find("\r\n\r\n") + 4);
  EXPECT_EQ(foreign_answer.get_future().get(), body);
  auto st = oauth();
  ASSERT_EQ(st["exchanges"].size(), 1u);
  EXPECT_TRUE(st["exchanges"][0]["ok"]) << st.dump();
  EXPECT_EQ(browser_log().back()["answer"], signin::SIGN_IN_PAGES.ok);
}

TEST_F(Trips, SignInReportsTheServersRefusals) {
  std::string long_text(500, 'x');
  // Four x's become two characters of two bytes each. The expected 202 bytes are therefore 4 +
  // 198, which is 200 characters; a cut at 200 bytes would end two x's earlier.
  long_text.replace(0, 4, "\xC3\xA9\xC3\xA9");  // characters, not bytes
  struct Case {
    const char* path;
    mobile::Json action;
    std::string error;
  };
  // The token cases show which text wins: the error fields of the JSON, then the raw body, then
  // the status line. A 200 without a string access_token is refused as well. The account cases
  // come after a good exchange, so their texts say that the sign-in itself went through.
  std::vector<Case> cases{
      {"^/oauth/token$", {{"status", 400}, {"json", {{"error", "invalid_grant"}, {"error_description", "code used"}}}},
       "invalid_grant|code used"},
      {"^/oauth/token$", {{"status", 401}, {"json", {{"error", "nope"}}}}, "nope|nope"},
      {"^/oauth/token$", {{"status", 400}, {"json", {{"error_description", "only this"}}}}, "only this"},
      {"^/oauth/token$", {{"status", 500}, {"body", long_text}}, long_text.substr(0, 202)},
      {"^/oauth/token$", {{"status", 400}, {"body", ""}}, "the server answered 400 Bad Request"},
      {"^/oauth/token$", {{"status", 200}, {"body", "not json"}}, "no-access-token|the server returned no access token"},
      {"^/oauth/token$", {{"status", 200}, {"json", {{"access_token", 5}}}},
       "no-access-token|the server returned no access token"},
      {"^/v1/me$", {{"status", 404}, {"body", "gone"}}, "no-identity|signed in, but the server would not say who: 404 Not Found"},
      {"^/v1/me$", {{"status", 200}, {"json", mobile::Json::object()}}, "the server described no user"},
      {"^/v1/me$", {{"status", 200}, {"body", "<html>"}}, "signed in, but could not read the account: the answer is not JSON"},
  };
  for (const auto& c : cases) {
    // Character 3 of the pattern tells the two endpoints apart: "^/oauth/token$" has an "a" there
    // and needs POST, "^/v1/me$" has a "1" and needs GET.
    fake.script(mobile::Json::array({{{"method", c.path[3] == 'a' ? "POST" : "GET"}, {"path", c.path},
                                      {"responses", mobile::Json::array({c.action})}}}));
    auto r = sign_in();
    ASSERT_FALSE(r) << c.action.dump();
    EXPECT_EQ(r.error(), c.error) << c.action.dump();
    // The account cases fail when a token has already been issued, and no part of it may show up
    // in the message.
    EXPECT_EQ(r.error().find("tok-"), std::string::npos);
  }
}

TEST_F(Trips, AccountWithNullUserSucceeds) {
  fake.script(mobile::Json::array(
      {{{"method", "GET"}, {"path", "^/v1/me$"},
        {"responses", mobile::Json::array({{{"status", 200}, {"json", {{"user", nullptr}}}}})}}}));
  auto r = sign_in();
  ASSERT_TRUE(r) << r.error();
  // A user that is present but null is accepted, unlike the empty object among the refusals above,
  // which describes no user.
  EXPECT_TRUE((*r)["user"].is_null());
  // Compared from "user" onwards, because the token before it differs from run to run.
  EXPECT_EQ(r->dump().substr(r->dump().find("\"user\"")), "\"user\":null,\"adopted\":0}");
}

// A browser in the test itself, for servers the scripted one cannot reach.
void come_back(const std::string& url, std::string_view query) {
  std::string redirect = query_value(url, "redirect_uri");
  std::string state = query_value(url, "state");
  // Detached so that the open hand can return while the trip starts to listen. The thread holds
  // copies of its strings, because it may outlive the caller's.
  std::thread([redirect, state, q = std::string(query)] {
    auto port = static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      std::string req = fmt::format("GET /callback?{}&state={} HTTP/1.1\r\n\r\n", q, state);
      (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      char buf[2048];
      // Reads until the listener closes, so the socket is not closed on an answer still being
      // sent.
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    }
    ::close(fd);
  }).detach();
}

TEST_F(Trips, SignInToAServerThatIsGoneOrInTheClear) {
  hands.open = [](const std::string& url) -> std::expected<void, std::string> {
    come_back(url, "code=c");
    return {};
  };
  // The return arrives with a valid state and a code; what fails is the exchange with a port where
  // nothing listens.
  auto r = sign_in(fmt::format("https://127.0.0.1:{}", closed_port()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("could not reach the server: could not connect")) << r.error();

  // The counter is shared by the whole process, so compare it with its value before the call and
  // not with a fixed number.
  auto before = signin::TURN().value();
  auto plain = sign_in("http://example.test");
  ASSERT_FALSE(plain);
  EXPECT_EQ(signin::TURN().value(), before) << "refused before a turn or a port";
  EXPECT_NE(plain.error().find("http"), std::string::npos) << plain.error();
}

TEST_F(Trips, NoBrowserOffersTheLinkToThePage) {
  hands.open = [](const std::string&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("No such file or directory"));
  };
  // Replaces the recording hand with one that also follows the link. The trip is still waiting at
  // this point, so the sign-in can succeed although open failed.
  hands.emit = [this](std::string_view event, const mobile::Json& payload) {
    std::lock_guard l(m);
    emitted.emplace_back(std::string(event), payload);
    browse(payload["url"].get<std::string>());  // the user follows the offered link
    return true;
  };
  auto r = sign_in();
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].first, "nupi://signin-link");
  std::vector<std::string> keys;
  for (auto& [k, v] : emitted[0].second.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ticket", "url", "why"}));
  EXPECT_EQ(emitted[0].second["ticket"], "t-1");
  EXPECT_EQ(emitted[0].second["why"], "No such file or directory");

  // False means that no page took the link. Nobody could then finish the trip, so it ends at once
  // with the reason from open.
  hands.emit = [](std::string_view, const mobile::Json&) { return false; };
  auto none = sign_in();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "could not open a browser to sign in: No such file or directory");
}

TEST_F(Trips, AnOpenedBrowserThatShowsNothingLeavesTheAddressToFinishByHand) {
  std::promise<std::string> waiting;
  hands.open = [](const std::string&) -> std::expected<void, std::string> { return {}; };  // shows nothing
  hands.emit = [&](std::string_view event, const mobile::Json& payload) {
    std::lock_guard l(m);
    emitted.emplace_back(std::string(event), payload);
    // The test on the event name matters: a promise can be set once, and a second set_value would
    // throw.
    if (event == "nupi://signin-waiting") waiting.set_value(payload["url"].get<std::string>());
    return true;
  };
  // sign_in blocks until the return, so it runs on another thread while the test plays the user.
  auto trip = std::async(std::launch::async, [&] { return sign_in(); });
  auto url = waiting.get_future().get();
  {
    std::lock_guard l(m);
    ASSERT_EQ(emitted.size(), 1u);
    std::vector<std::string> keys;
    for (auto& [k, v] : emitted[0].second.items()) keys.push_back(k);
    // There is no "why" here, unlike in the signin-link event, because open reported success.
    EXPECT_EQ(keys, (std::vector<std::string>{"ticket", "url"}));
    EXPECT_EQ(emitted[0].second["ticket"], "t-1");
  }
  EXPECT_TRUE(url.starts_with(fake.base() + "/oauth/authorize?")) << url;
  browse(url);  // the user pastes the copied address
  auto r = trip.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE((*r)["token"].get<std::string>().starts_with("tok-oauth-"));
}

TEST_F(Trips, ANewerSignInEndsTheWaitingOne) {
  std::promise<void> first_open;
  // A plain bool is enough: it is changed before first_open is set, and the second trip starts
  // after that has been waited for.
  bool first = true;
  hands.open = [&](const std::string& url) -> std::expected<void, std::string> {
    if (first) {
      first = false;
      first_open.set_value();
      return {};  // this browser never comes back
    }
    browse(url);
    return {};
  };
  auto older = std::async(std::launch::async, [&] { return sign_in(); });
  // Without this wait the newer call could take its turn first, and the wrong trip would be ended.
  first_open.get_future().wait();
  auto started = std::chrono::steady_clock::now();
  auto newer = sign_in();
  auto old_result = older.get();
  ASSERT_FALSE(old_result);
  EXPECT_EQ(old_result.error(), "canceled|why=superseded");
  // Below the 30 s of hands.wait, so the older trip cannot have ended by its own deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 25s);
  ASSERT_TRUE(newer) << newer.error();
}

// The end of trips is for the whole process and for good: the case runs in a
// child of its own, which answers by its exit status.
TEST_F(Trips, AnExitEndsTheWaitingTripAndEveryLaterOne) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::promise<void> opened_once;
    std::atomic<int> opens{0};
    // Longer than the 30 s the parent allows, so a trip that ignores end_trips shows up as a
    // hanging child and not as a timeout.
    hands.wait = 60s;
    hands.open = [&](const std::string&) -> std::expected<void, std::string> {
      // The promise is set on the first call alone; the count goes on so that a browser opened by
      // the later trip is noticed.
      if (opens++ == 0) opened_once.set_value();
      return {};  // a browser that shows nothing
    };
    auto waiting = std::async(std::launch::async, [&] { return sign_in(); });
    opened_once.get_future().wait();
    const auto asked = std::chrono::steady_clock::now();
    signin::end_trips();
    auto r = waiting.get();
    const auto took = std::chrono::steady_clock::now() - asked;
    int code = !r && r.error() == signin::QUITTING ? 0 : 2;
    // The first failure keeps its code: the later checks run on a code of 0 alone, so the status
    // names the earliest thing that went wrong.
    if (code == 0 && took >= 2s) code = 3;
    // Started after the end of trips: it has to be refused with the same error and without opening
    // a browser.
    auto later = sign_in();
    if (code == 0 && (later || later.error() != signin::QUITTING || opens != 1)) code = 4;
    // Leaves without destructors or the test framework's own ending. The child has a copy of the
    // fixture, and cleaning it up here would reach into what the parent still uses.
    std::_Exit(code);
  }
  int status = -1;
  for (int i = 0; i < 3000 && ::waitpid(child, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
  // A child that was already collected in the loop gives -1 here, not 0, and its status stays as
  // it was. Zero means that it is still running after 3000 rounds of 10 ms.
  if (::waitpid(child, &status, WNOHANG) == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the child still waits after 30 s";
  }
  // A child killed by a signal has no exit status to read, so this is checked first.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: not ended as a quit, 3: too slow, 4: a later trip started";
}

// ---- doors ---------------------------------------------------------------------

TEST_F(Trips, EachDoorPostsItsBodyAndAnswersTheRawReturn) {
  const std::string token = "tok-session";
  struct Case {
    std::optional<std::string> purpose;
    const char* path;
  };
  // The purpose is matched with its case: "Teams" is not "teams" and goes to the calendar door, as
  // does no purpose at all.
  for (auto c : std::initializer_list<Case>{{"teams", "/v1/teams/connect"},
                                             {"slack", "/v1/me/summary-hook/slack"},
                                             {"mailbox", "/v1/mailbox/connect"},
                                             {"Teams", "/v1/calendars/connect"},
                                             {std::nullopt, "/v1/calendars/connect"}}) {
    auto r = signin::calendar_authorize(hands, fake.base() + "/", token, "google", std::string("me@x.test"), c.purpose,
                                        std::nullopt, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), R"({"query":"code=door-code"})");
    auto doors = oauth()["doors"];
    EXPECT_EQ(doors.back()["path"], c.path);
    auto body = doors.back()["body"].get<std::string>();
    // The body is checked from both ends because the last digit of the port varies between them.
    // The keys are in alphabetical order, and a missing `want` is sent as null.
    EXPECT_TRUE(body.starts_with(R"({"client_id":"nupi-desktop","hint":"me@x.test","provider":"google","redirect_uri":"http://127.0.0.1:5317)"))
        << body;
    EXPECT_TRUE(body.ends_with(R"(/callback","want":null})")) << body;
  }
  // An empty organisation and a missing one are different trips: the first sends "" and shows the
  // work check pages, the second sends null and shows the link pages. The tests on org below ask
  // whether it is there, not whether it is empty.
  for (auto org : {std::optional<std::string>(""), std::optional<std::string>()}) {
    auto r = signin::link_authorize(hands, fake.base(), token, "microsoft", std::nullopt, org);
    ASSERT_TRUE(r) << r.error();
    auto body = oauth()["doors"].back()["body"].get<std::string>();
    EXPECT_EQ(oauth()["doors"].back()["path"], "/v1/identities");
    EXPECT_TRUE(body.ends_with(org ? R"(","work_org_id":""})" : R"(","work_org_id":null})")) << body;
    EXPECT_NE(body.find(R"(","state":")"), std::string::npos) << body;
    auto log = browser_log();
    EXPECT_EQ(log.back()["answer"], org ? signin::WORK_CHECK_TRIP.pages->ok : signin::LINK_TRIP.pages->ok);
  }
  // The raw return goes to the page as it came, an error in it included.
  config({{"door_query", "error=denied&x=%41+b&state={state}"}});
  auto cal = signin::calendar_authorize(hands, fake.base(), token, "google", std::nullopt, std::nullopt, std::nullopt,
                                        std::nullopt);
  ASSERT_TRUE(cal) << cal.error();
  // The state is empty because the calendar door was sent none. Nothing is decoded: %41 and + stay
  // as they came, and the error counts as a successful result that the page has to judge.
  EXPECT_EQ((*cal)["query"], "error=denied&x=%41+b&state=");
  EXPECT_EQ(browser_log().back()["answer"], signin::CALENDAR_TRIP.pages->fail);
  // A link return must bring its state back.
  config({{"door_query", "code=c&state=foreign"}});
  // A wrong state ends a link trip at once, while a sign-in ignores it and waits on. The error
  // tells a foreign state from a missing one.
  auto link = signin::link_authorize(hands, fake.base(), token, "microsoft", std::nullopt, std::nullopt);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(), "stale-return|door=link state=other");
  config({{"door_query", "code=c"}});
  link = signin::link_authorize(hands, fake.base(), token, "microsoft", std::nullopt, std::nullopt);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(), "stale-return|door=link state=missing");
}

TEST_F(Trips, DoorRefusalsAndAddressesOpenNothing) {
  struct Case {
    mobile::Json action;
    std::string error;
  };
  // An error field in the JSON is passed on, but an HTML body is replaced by the status line. A
  // 200 is refused too unless its url is a web address, so file: and javascript: do not reach the
  // browser.
  std::vector<Case> cases{
      {{{"status", 403}, {"json", {{"error", "Slack is not allowed for this team"}}}}, "Slack is not allowed for this team"},
      {{{"status", 502}, {"body", "<html>bad gateway</html>"}}, "the server answered 502 Bad Gateway"},
      {{{"status", 200}, {"json", {{"ok", true}}}}, "the server did not say where to go"},
      {{{"status", 200}, {"json", {{"url", "file:///etc/passwd"}}}}, "the server did not say where to go"},
      {{{"status", 200}, {"json", {{"url", "javascript:alert(1)"}}}}, "the server did not say where to go"},
      {{{"status", 200}, {"body", "url"}}, "the server did not say where to go"},
  };
  for (const auto& c : cases) {
    fake.script(mobile::Json::array({{{"method", "POST"}, {"path", "^/v1/me/summary-hook/slack$"},
                                      {"responses", mobile::Json::array({c.action})}}}));
    auto r = signin::calendar_authorize(hands, fake.base(), "tok-session", "slack", std::nullopt,
                                        std::string("slack"), std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // Covers all the cases above: a refused door must not have opened anything.
  EXPECT_TRUE(opened.empty());
  // An address in capitals is still a web address.
  fake.script(mobile::Json::array(
      {{{"method", "POST"}, {"path", "^/v1/calendars/connect$"},
        {"responses", mobile::Json::array({{{"status", 200}, {"json", {{"url", "HTTPS://127.0.0.1:1/x"}}}}})}}}));
  // Records the address without starting a browser, since no return is expected; the short wait
  // below then ends the trip.
  hands.open = [this](const std::string& url) -> std::expected<void, std::string> {
    opened.push_back(url);
    return {};
  };
  hands.wait = 300ms;
  auto r = signin::calendar_authorize(hands, fake.base(), "tok-session", "g", std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "connecting the calendar timed out — try again");
  // The address is passed on as the server wrote it, capitals included.
  EXPECT_EQ(opened, (std::vector<std::string>{"HTTPS://127.0.0.1:1/x"}));
}

TEST_F(Trips, TripsOfOneCounterReplaceEachOther) {
  std::promise<void> waiting_cal, waiting_link;
  std::atomic<int> calls{0};
  hands.open = [&](const std::string& url) -> std::expected<void, std::string> {
    // The calls are told apart by their order: 0 is the calendar trip, 1 the link trip, and from 2
    // on a browser really follows the address.
    int n = calls++;
    if (n == 0) waiting_cal.set_value();
    if (n == 1) waiting_link.set_value();
    if (n >= 2) browse(url);
    return {};
  };
  hands.wait = 20s;
  auto cal = std::async(std::launch::async, [&] {
    return signin::calendar_authorize(hands, fake.base(), "tok-session", "google", std::nullopt, std::nullopt,
                                      std::nullopt, std::nullopt);
  });
  // Each trip starts after the one before has opened its address; otherwise the numbers in the
  // open hand could go to the wrong trips.
  waiting_cal.get_future().wait();
  auto link = std::async(std::launch::async, [&] {
    return signin::link_authorize(hands, fake.base(), "tok-session", "google", std::nullopt, std::nullopt);
  });
  waiting_link.get_future().wait();
  // The slack door goes through calendar_authorize as well, so it takes its turn on the same
  // counter as the waiting calendar trip and ends it.
  auto slack = signin::calendar_authorize(hands, fake.base(), "tok-session", "google", std::nullopt,
                                          std::string("slack"), std::nullopt, std::nullopt);
  ASSERT_TRUE(slack) << slack.error();
  auto c = cal.get();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "canceled|why=superseded");
  EXPECT_EQ(link.wait_for(0s), std::future_status::timeout) << "a link trip is on another counter";
  // Stopping a lane by name gives its waiting trip the same error as a newer trip would. It also
  // spares the test the rest of the 20 s.
  ASSERT_TRUE(signin::stop_browser_trip("link"));
  auto l = link.get();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error(), "canceled|why=superseded");
}

TEST_F(Trips, StoppingTheLaneDuringTheDoorPostOpensNoBrowser) {
  // Holds the answer back for a second and then lets the request through to the usual handler,
  // which leaves a window to stop the lane while the POST is under way.
  fake.script(mobile::Json::array({{{"method", "POST"}, {"path", "^/v1/identities$"},
                                    {"responses", mobile::Json::array({{{"delay", 1.0}, {"pass", true}}})}}}));
  auto link = std::async(std::launch::async, [&] {
    return signin::link_authorize(hands, fake.base(), "tok-session", "google", std::nullopt, std::nullopt);
  });
  // Waits, at most 2 s, until the server has seen the request. A stop before that would test a
  // trip that has not yet posted.
  for (int i = 0; i < 200 && fake.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(signin::stop_browser_trip("link"));
  auto r = link.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "canceled|why=superseded");
  // The address did arrive after the stop, so the trip has to look at its turn again between the
  // answer and the browser.
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(oauth()["doors"].size(), 1u) << "the POST itself finished";
}

}  // namespace
