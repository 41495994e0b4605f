// Signing in through the system browser with the real program: the page
// invokes sign_in, the opener runs xdg-open, which starts the scripted
// browser registered as the user's http/https handler; the browser follows
// the fake authorization server (over TLS) back to the loopback listener.
// Without any launcher the page is offered the link instead.
#include <gtest/gtest.h>
#include <test_support/eventually.hpp>
#include <test_support/fake_server.hpp>
#include <test_support/run.hpp>
#include <test_support/temp_dir.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "control_client.hpp"
#include "program.hpp"
#include "x11_close.hpp"

namespace {

namespace fs = std::filesystem;
using shell::testing::Child;
using shell::testing::ControlClient;
using shell::testing::Json;
using test_support::eventually;
using namespace std::chrono_literals;

// Taken from a build-time macro, so the fake server, certificate script and scripted browser are
// found whatever directory the test runs in.
const fs::path SOURCE = NUPI_SOURCE_DIR;

// The fake authorization server over TLS, stopped by PID.
class OAuthFake {
 public:
  // No certificates: plain http on loopback.
  explicit OAuthFake(const fs::path& certs, bool tls = true)
      : tls_(tls), server_(SOURCE / "tests/fakes/fake_server.py", args(certs, tls), {20s}) {
    // The fake announces itself with one line of JSON holding its port. If the line is empty port_
    // stays 0, which callers must check before using base().
    if (!server_.line().empty()) port_ = Json::parse(server_.line())["port"].get<int>();
  }
  int port() const { return port_; }
  std::string base() const { return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_); }
  // GET of a control path through curl, trusting the test authority.
  Json get(const std::string& path, const fs::path& ca) const {
    // Curl runs without a fail option, so the body of an HTTP error is parsed as well. Output that
    // is not JSON gives a discarded value instead of an exception.
    auto r = test_support::run_shell("curl -s --cacert '" + ca.string() + "' '" + base() + path + "'");
    return Json::parse(r.out, nullptr, false);
  }

 private:
  // Static because it runs in the initializer list, before the object is complete. Without TLS the
  // certs path is ignored.
  static std::vector<std::string> args(const fs::path& certs, bool tls) {
    std::vector<std::string> a{"--routes", "product,oauth"};
    if (tls)
      a.insert(a.end(), {"--tls-cert", (certs / "server.pem").string(), "--tls-key", (certs / "server.key").string()});
    return a;
  }
  bool tls_ = true;
  // Members are built in declaration order, so the server has started before port_ gets its
  // default 0. The constructor body then overwrites that with the announced port.
  test_support::FakeServer server_;
  int port_ = 0;
};

using e2e::Program;

// Whether anything listens on 127.0.0.1:port, from the kernel's own table.
bool listening(int port) {
  std::ifstream in("/proc/net/tcp");
  const std::string want = fmt::format("0100007F:{:04X}", port);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string slot, local, remote, state;
    words >> slot >> local >> remote >> state;
    // State 0A is TCP's LISTEN. Connections that are open or winding down on the same port have
    // other states and do not count. The table's heading line passes through the same parsing and
    // matches nothing.
    if (local == want && state == "0A") return true;
  }
  return false;
}

// Whether this test can listen on the port now.
bool port_free(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // With SO_REUSEADDR, finished connections still in TIME_WAIT do not make the bind fail, while a
  // socket that is still listening does.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  // The probe socket is closed before returning, so asking does not itself keep the port taken.
  return ok;
}

// Gives each test its own temporary directory, certificates and TLS authorization server, all
// under a machine-wide lock on the sign-in port. Programs are locals of the test bodies, so they
// are destroyed before TearDown lets the lock go.
class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trips listen on fixed ports; other programs of the tree using them wait.
    lock_ = ::open("/tmp/nupi-test-loopback-53170.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // Blocks until any other holder closes its descriptor. If the lock file could not be opened,
    // the test goes on without the lock.
    if (lock_ >= 0) (void)::flock(lock_, LOCK_EX);
    certs_ = dir_.path / "certs";
    fs::create_directories(certs_);
    // The certificates must exist before the fake is constructed, because it is handed their paths
    // at start. A failed assertion here skips the test body, but TearDown still runs.
    ASSERT_EQ(test_support::run_shell((SOURCE / "tests/fakes/make_test_ca.sh").string() + " " + certs_.string()).code,
              0);
    fake_ = std::make_unique<OAuthFake>(certs_);
    ASSERT_GT(fake_->port(), 0);
  }
  void TearDown() override {
    fake_.reset();
    // Closing the descriptor releases the flock. O_CLOEXEC keeps programs started by the test from
    // inheriting it and holding the lock longer.
    if (lock_ >= 0) ::close(lock_);
  }

  // The scripted browser as the user's default http and https handler.
  void register_browser() { register_handler("/usr/bin/python3 " + (SOURCE / "tests/fakes/scripted_browser.py").string()); }

  // Writes a desktop entry under XDG_DATA_HOME and makes it the default for both schemes. Call it
  // before the sign-in starts, since that is when the handler is looked up. The desktop replaces
  // %u with the address to open.
  void register_handler(const std::string& exec) {
    const char* data = std::getenv("XDG_DATA_HOME");
    ASSERT_TRUE(data) << "run under with-desktop";
    fs::path apps = fs::path(data) / "applications";
    fs::create_directories(apps);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before xdg-mime refers to it.
    std::ofstream(apps / "scripted-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Scripted Browser\nExec=" << exec
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
    for (const char* scheme : {"x-scheme-handler/http", "x-scheme-handler/https"})
      ASSERT_EQ(test_support::run_shell(std::string("xdg-mime default scripted-browser.desktop ") + scheme).code, 0);
  }

  // Reads one JSON value per line. A missing file gives an empty list and a half-written line a
  // discarded value, so it can be polled while the browser is still writing.
  std::vector<Json> browser_log() {
    std::vector<Json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line, nullptr, false));
    return out;
  }

  // PATH is a parameter so that a test can hide every launcher from the program by passing an
  // empty directory.
  std::vector<std::string> env(std::string path) {
    return {"PATH=" + path, "NUPI_TEST_CA_FILE=" + (certs_ / "ca.pem").string(), "SCRIPTED_BROWSER_LOG=" + log_.string()};
  }

  // Builds a script that parks the promise in window.__signin and returns at once, so the test can
  // act while the trip is under way and await it later. Success becomes {ok: value} and failure
  // {err: reason}, so awaiting it does not throw. A null fake means the fixture's own.
  std::string sign_in_call(const OAuthFake* fake = nullptr) {
    Json args{{"apiBase", (fake ? fake : fake_.get())->base()}, {"deviceName", "e2e laptop"}, {"provider", "google"}, {"ticket", "tk-9"}};
    return "window.__signin = window.__NUPI_IPC__.invoke('sign_in', " + args.dump() +
           ").then((v) => ({ ok: v }), (e) => ({ err: e })); return true;";
  }

  // Declared first because log_ is initialized from its path. It is also destroyed last, after
  // everything that uses the directory.
  test_support::TempDir dir_{"/tmp", "nupi-signin-e2e-"};
  fs::path certs_;
  fs::path log_ = dir_.path / "browser.jsonl";
  std::unique_ptr<OAuthFake> fake_;
  int lock_ = -1;
  // The same number is part of the lock file's name in SetUp; the two must change together.
  static constexpr int signin_port = 53170;
};

TEST_F(SignIn, TheDefaultBrowserBringsTheSignInBack) {
  register_browser();
  Program p(dir_.path, env(std::getenv("PATH")));
  ASSERT_EQ(p.problem(), "") << p.stderr_text();
  p.eval(sign_in_call());
  Json got = p.eval("return await window.__signin;");
  ASSERT_TRUE(got.contains("ok")) << got.dump() << "\n" << p.stderr_text();
  const Json& ok = got["ok"];
  std::vector<std::string> keys;
  for (auto it = ok.begin(); it != ok.end(); ++it) keys.push_back(it.key());
  // The page's own object keeps the order the program wrote.
  Json order = p.eval("const v = (await window.__signin).ok; return Object.keys(v);");
  // A list of three strings makes a JSON array, so this comparison covers the order of the keys as
  // well as their names.
  EXPECT_EQ(order, Json({"token", "user", "adopted"}));
  EXPECT_TRUE(ok["token"].get<std::string>().starts_with("tok-oauth-"));
  EXPECT_EQ(ok["user"]["id"], "u-me");
  EXPECT_EQ(ok["adopted"], 0);

  Json st = fake_->get("/__fake/state", certs_ / "ca.pem")["oauth"];
  // Exactly one authorization and one exchange: a repeated request would fail here even though the
  // page got its token.
  ASSERT_EQ(st["authorize"].size(), 1u) << st.dump();
  EXPECT_TRUE(st["authorize"][0]["ok"]);
  ASSERT_EQ(st["exchanges"].size(), 1u);
  EXPECT_TRUE(st["exchanges"][0]["pkce"]);
  EXPECT_EQ(st["exchanges"][0]["device_name"], "e2e laptop");

  // The page may have its result before the browser has logged the listener's reply, so wait until
  // the last record holds the answer.
  ASSERT_TRUE(eventually([&] {
    auto l = browser_log();
    return !l.empty() && l.back().contains("answer");
  }, 20s));
  auto log = browser_log();
  EXPECT_TRUE(log.front()["opened"].get<std::string>().starts_with(fake_->base() + "/oauth/authorize?"));
  // The record just before the answer is the browser's favicon request. The listener turned it
  // down with a 404 and still served the real return, so a stray request does not use up the trip.
  EXPECT_EQ(log[log.size() - 2]["favicon"], "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n");
  const std::string answer = log.back()["answer"];
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("<p>Nupi is finishing signing you in. You can close this tab.</p>")) << answer;
  EXPECT_EQ(p.stderr_text().find("tok-oauth-"), std::string::npos) << "no token in the log";
}

TEST_F(SignIn, WithoutABrowserThePageIsOfferedTheLink) {
  // An empty directory as the whole PATH means xdg-open cannot be found by name.
  const fs::path empty = dir_.path / "empty-bin";
  fs::create_directories(empty);
  Program p(dir_.path, env(empty.string()));
  ASSERT_EQ(p.problem(), "") << p.stderr_text();
  // The page must be listening before sign_in is invoked, or the offer could be sent with nobody
  // to collect it.
  p.eval("window.__offers = []; await window.__NUPI_IPC__.invoke('plugin:event|listen', { event: 'nupi://signin-link' });"
         " window.__NUPI_IPC__.on('nupi://signin-link', null, (e) => window.__offers.push(e.payload)); return true;");
  p.eval(sign_in_call());
  Json offer;
  ASSERT_TRUE(eventually([&] {
    // Until an offer arrives the array element is undefined; null stands in for it, and
    // is_object() keeps the polling going.
    offer = p.eval("return window.__offers[0] || null;");
    return offer.is_object();
  }, 20s)) << p.stderr_text();
  Json order = p.eval("return Object.keys(window.__offers[0]);");
  EXPECT_EQ(order, Json({"ticket", "url", "why"}));
  EXPECT_EQ(offer["ticket"], "tk-9");
  EXPECT_FALSE(offer["why"].get<std::string>().empty());
  EXPECT_TRUE(offer["url"].get<std::string>().starts_with(fake_->base() + "/oauth/authorize?")) << offer.dump();

  // The user follows the link by hand.
  auto r = test_support::run_shell("NUPI_TEST_CA_FILE='" + (certs_ / "ca.pem").string() + "' SCRIPTED_BROWSER_LOG='" +
                                   log_.string() + "' /usr/bin/python3 '" +
                                   (SOURCE / "tests/fakes/scripted_browser.py").string() + "' '" +
                                   offer["url"].get<std::string>() + "'");
  EXPECT_EQ(r.code, 0);
  // The promise from the first press is still pending after the offer, and following the link by
  // hand settles it.
  Json got = p.eval("return await window.__signin;");
  ASSERT_TRUE(got.contains("ok")) << got.dump();
  EXPECT_TRUE(got["ok"]["token"].get<std::string>().starts_with("tok-oauth-"));
}

TEST_F(SignIn, ChromiumAsTheDefaultBrowser) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "no chromium";
  // Plain http, because nothing in this test makes chromium's fresh profile accept the test
  // authority. The sign-in call below is pointed at this fake instead of the fixture's.
  OAuthFake plain(certs_, false);
  ASSERT_GT(plain.port(), 0);
  // A wrapper that becomes chromium, so its PID is the browser's.
  const fs::path wrapper = dir_.path / "chromium-wrapper.sh", pid_file = dir_.path / "chromium.pid";
  // The shell writes its own PID and then execs, which keeps that PID. "$1" is the address that
  // the desktop entry passes through %u.
  std::ofstream(wrapper) << "#!/bin/sh\necho $$ > '" << pid_file.string()
                         << "'\nexec /usr/bin/chromium --headless --no-sandbox --disable-gpu --no-first-run "
                            "--user-data-dir='"
                         << (dir_.path / "chromium-profile").string() << "' \"$1\" >/dev/null 2>&1\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  register_handler(wrapper.string());
  Program p(dir_.path, env(std::getenv("PATH")));
  ASSERT_EQ(p.problem(), "") << p.stderr_text();
  p.eval(sign_in_call(&plain));
  Json got = p.eval("return await window.__signin;");
  int pid = 0;
  if (std::ifstream in(pid_file); in) in >> pid;
  // Stopped before the assertions, so a failed sign-in does not leave a browser running.
  if (pid > 0) ::kill(pid, SIGTERM);
  ASSERT_TRUE(got.contains("ok")) << got.dump() << "\n" << p.stderr_text();
  EXPECT_TRUE(got["ok"]["token"].get<std::string>().starts_with("tok-oauth-"));
  EXPECT_EQ(got["ok"]["adopted"], 0);
  EXPECT_GT(pid, 0) << "the wrapper ran";
  if (pid > 0) {
    // Signal 0 delivers nothing and only asks whether the PID exists; a nonzero result means the
    // browser is gone.
    ASSERT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }, 10s)) << "chromium did not stop";
  }
}

// A default browser that exits at once without showing anything: a newer
// press supersedes the waiting trip, and its address, which the pages are
// told, finishes the sign-in when the user opens it by hand.
TEST_F(SignIn, ABrowserThatShowsNothingNeverLocksTheSignIn) {
  register_handler("/bin/true");
  Program p(dir_.path, env(std::getenv("PATH")));
  ASSERT_EQ(p.problem(), "") << p.stderr_text();
  p.eval("window.__waiting = []; await window.__NUPI_IPC__.invoke('plugin:event|listen', { event: 'nupi://signin-waiting' });"
         " window.__NUPI_IPC__.on('nupi://signin-waiting', null, (e) => window.__waiting.push(e.payload)); return true;");
  // Like sign_in_call, but with a chosen variable and ticket, so two presses can be pending side
  // by side in one page.
  auto call = [&](const std::string& name, const std::string& ticket) {
    Json args{{"apiBase", fake_->base()}, {"deviceName", "e2e laptop"}, {"provider", "google"}, {"ticket", ticket}};
    return "window." + name + " = window.__NUPI_IPC__.invoke('sign_in', " + args.dump() +
           ").then((v) => ({ ok: v }), (e) => ({ err: e })); return true;";
  };
  p.eval(call("__first", "tk-1"));
  // The second press must come only after the first trip has reported that it is waiting, or there
  // would be nothing to supersede.
  ASSERT_TRUE(eventually([&] { return p.eval("return window.__waiting.length;") == Json(1); }, 20s)) << p.stderr_text();
  p.eval(call("__second", "tk-2"));
  // The replaced press settles with an error instead of hanging, so its page can stop waiting.
  EXPECT_EQ(p.eval("return await window.__first;"), Json({{"err", "canceled|why=superseded"}}));
  ASSERT_TRUE(eventually([&] { return p.eval("return window.__waiting.length;") == Json(2); }, 20s));
  // Events are collected in order of arrival, so index 1 belongs to the second press; the ticket
  // check confirms it.
  const Json second = p.eval("return window.__waiting[1];");
  EXPECT_EQ(second["ticket"], "tk-2");
  const std::string url = second["url"];
  EXPECT_TRUE(url.starts_with(fake_->base() + "/oauth/authorize?")) << url;
  // The user pastes the copied address into a browser.
  auto r = test_support::run_shell("NUPI_TEST_CA_FILE='" + (certs_ / "ca.pem").string() + "' SCRIPTED_BROWSER_LOG='" +
                                   log_.string() + "' /usr/bin/python3 '" +
                                   (SOURCE / "tests/fakes/scripted_browser.py").string() + "' '" + url + "'");
  EXPECT_EQ(r.code, 0);
  Json got = p.eval("return await window.__second;");
  ASSERT_TRUE(got.contains("ok")) << got.dump() << "\n" << p.stderr_text();
  EXPECT_TRUE(got["ok"]["token"].get<std::string>().starts_with("tok-oauth-"));
}

// A default browser that exits at once without showing anything: the trip
// waits for a return that never comes. Every way out ends the program at
// once all the same, and the trip's port is free afterwards.
TEST_F(SignIn, EveryQuitEndsAWaitingTripAtOnce) {
  register_handler("/bin/true");
  struct Way {
    const char* name;
    std::function<void(Program&)> quit;
  };
  // Each way out is a callback on the running program, and its name labels any failure in the loop
  // below.
  const std::vector<Way> ways{
      {"SIGTERM", [](Program& p) { ::kill(p.pid(), SIGTERM); }},
      {"SIGHUP", [](Program& p) { ::kill(p.pid(), SIGHUP); }},
      {"quit", [](Program& p) { p.fire("request_quit"); }},
      {"close, then quit",
       [](Program& p) {
         // An error counts as zero windows, so this fails both when asking went wrong and when
         // there was no window to ask.
         ASSERT_GE(nupi::testing::ask_windows_to_close(p.pid()).value_or(0), 1);
         // Closing only hides the window; the program runs on with its trip waiting until
         // request_quit ends it.
         ASSERT_TRUE(p.wait_visible(false));
         p.fire("request_quit");
       }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    // A new program for each way, since the last one has exited. All of them use the same port, so
    // each round also relies on the one before having freed it.
    Program p(dir_.path, env(std::getenv("PATH")));
    ASSERT_EQ(p.problem(), "") << p.stderr_text();
    p.eval(sign_in_call());
    // The listener in the kernel's table shows that the trip has really begun; quitting earlier
    // would not test a waiting one.
    ASSERT_TRUE(eventually([&] { return listening(signin_port); }, 20s)) << p.stderr_text();
    // The browser has come and gone; the trip waits.
    std::this_thread::sleep_for(500ms);
    const auto asked = std::chrono::steady_clock::now();
    way.quit(p);
    // The wait allows far more than the two seconds accepted below, so a slow exit is reported
    // with its measured time instead of as a timeout.
    auto status = p.child.wait(10s);
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(status.has_value()) << status.error() << "\n" << p.stderr_text();
    // Signals must lead to an orderly exit with status 0 too, not to death by the signal.
    EXPECT_EQ(*status, 0) << p.stderr_text();
    EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(p.stderr_text().find("left behind"), std::string::npos) << p.stderr_text();
    EXPECT_FALSE(listening(signin_port));
    // Binding is a stricter check than the table lookup above: it also fails if a socket still
    // holds the port without listening.
    EXPECT_TRUE(port_free(signin_port));
  }
}

}  // namespace
