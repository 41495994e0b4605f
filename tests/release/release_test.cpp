// The release program, built without test hooks, run under a private desktop
// as a user runs it: the test-only switches in its environment do nothing,
// its pages cannot be inspected, and none of the hooks' texts are inside it.
// Each check is also run against a program that has the hook, so a check
// that could never fail would show.
#include <gtest/gtest.h>
#include <test_support/run.hpp>
#include <test_support/temp_dir.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control_client.hpp"
#include "shell/start_marks.hpp"
#include "x11_close.hpp"

namespace {

namespace fs = std::filesystem;
using shell::testing::Child;
using namespace std::chrono_literals;

const char* const RELEASE = NUPI_RELEASE_PROGRAM;
const char* const TESTING = NUPI_PROGRAM;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Texts that exist only for the test hooks: the switches' environment names
// (all begin with NUPI_TEST_, so a new switch is caught too), the control
// socket's requests, answers and thread names, and the hooks' own function
// names (in the symbol table).
const char* const HOOK_TEXTS[] = {
    "NUPI_TEST_",
    "NUPI_TEST_SOCKET",
    "NUPI_TEST_CA_FILE",
    "NUPI_TEST_CONTEXT_FAIL",
    "screenshot needs an absolute path",
    "unknown op \"",
    "nupi-test-ctl",
    "nupi-test-conn",
    "test socket path too long",
    "_ZN5shell12test_control",
    "test_control.cpp",
    "add_test_ca",
    "set_source_for_testing",
    "set_open_delay",
};

// A loopback port that was free a moment ago.
int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

bool accepts(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// The web engine's page processes among the direct children of `pid`.
int web_processes(pid_t pid) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const std::string stat = read_all(e.path() / "stat");
    // pid (comm) state ppid ...
    const auto close = stat.rfind(')');
    const auto open = stat.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid && stat.substr(open + 1, close - open - 1) == "WebKitWebProces") ++n;
  }
  return n;
}

bool unix_socket_listed(const std::string& path) {
  const std::string table = read_all("/proc/net/unix");
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);)
    if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) return true;
  return false;
}

// A program on the desktop, up once one of its windows is on screen.
struct Running {
  Child child;
  unsigned long window = 0;

  std::expected<void, std::string> start(const std::string& program, const std::vector<std::string>& env) {
    if (auto ok = child.start({program}, env); !ok) return ok;
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      if (::kill(child.pid(), 0) != 0 || child.wait(0ms)) return std::unexpected(program + " ended before its window showed");
      auto w = nupi::testing::visible_windows(child.pid());
      if (!w) return std::unexpected(w.error());
      if (!w->empty()) {
        window = w->front();
        // The page loads behind the window; give it a moment to settle.
        std::this_thread::sleep_for(2s);
        return {};
      }
      std::this_thread::sleep_for(100ms);
    }
    return std::unexpected(program + " showed no window in 60 s");
  }

  // Right-clicks the page and takes the last entry of its menu, where the
  // web engine puts "Inspect Element" when developer tools are on.
  std::expected<void, std::string> take_last_menu_entry() const {
    const int before = nupi::testing::popups_shown().value_or(0);
    test_support::run_shell("timeout 10 xdotool mousemove --window " + std::to_string(window) +
                            " 550 400 click 3 2>&1");
    for (auto until = std::chrono::steady_clock::now() + 10s;; std::this_thread::sleep_for(100ms)) {
      if (nupi::testing::popups_shown().value_or(0) > before) break;
      if (std::chrono::steady_clock::now() > until) return std::unexpected(std::string("no menu came up"));
    }
    // The menu takes the keyboard once it is up.
    std::this_thread::sleep_for(300ms);
    test_support::run_shell("timeout 10 xdotool key End Return 2>&1");
    return {};
  }

  // Whether a new page process (an inspector's) comes up within `wait`.
  bool web_process_added(int before, std::chrono::milliseconds wait) const {
    for (auto until = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < until;) {
      if (web_processes(child.pid()) > before) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // The clean way out; the status it ended with.
  std::expected<int, std::string> stop() {
    ::kill(child.pid(), SIGTERM);
    return child.wait(15s);
  }
};

// Both programs share one identity and hand a second start over to the
// first, so each test runs one program at a time.
class Release : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(RELEASE)) << "no release program at " << RELEASE
                                     << ": build the release tree first (make build-release, or cmake with "
                                        "-DNUPI_TESTING=OFF into the folder named by NUPI_RELEASE_DIR)";
  }
  test_support::TempDir dir_{fs::temp_directory_path(), "nupi-release-"};
  const std::string socket_ = (dir_.path / "control.sock").string();
};

TEST_F(Release, HoldsNoneOfTheHookTexts) {
  const std::string release = read_all(RELEASE);
  const std::string testing = read_all(TESTING);
  ASSERT_FALSE(release.empty());
  for (const char* text : HOOK_TEXTS) {
    SCOPED_TRACE(text);
    EXPECT_NE(testing.find(text), std::string::npos) << "the test build lacks it: the text is stale";
    EXPECT_EQ(release.find(text), std::string::npos) << "the release program holds it";
  }
}

// The input broker runs as root: a test build reads stand-in devices from a
// folder and takes its installed path from the environment. The release
// broker holds neither.
const char* const BROKER_HOOK_TEXTS[] = {
    "NUPI_TEST_",
    "NUPI_TEST_INPUT_BROKER",
    "NUPI_TEST_INPUT_DEVICES",
    "/run/nupi-test-input",
    "UI_SET_KEYBIT ",
};

TEST_F(Release, TheInputBrokerHoldsNoneOfItsHookTexts) {
  const std::string release = read_all(NUPI_RELEASE_BROKER);
  const std::string testing = read_all(NUPI_BROKER);
  ASSERT_FALSE(release.empty()) << "no release broker at " << NUPI_RELEASE_BROKER;
  for (const char* text : BROKER_HOOK_TEXTS) {
    SCOPED_TRACE(text);
    EXPECT_NE(testing.find(text), std::string::npos) << "the test broker lacks it: the text is stale";
    EXPECT_EQ(release.find(text), std::string::npos) << "the release broker holds it";
  }
  // The main program's switch for another pkexec is a test build's only.
  EXPECT_NE(read_all(TESTING).find("NUPI_TEST_INPUT_PKEXEC"), std::string::npos);
  EXPECT_EQ(read_all(RELEASE).find("NUPI_TEST_INPUT_PKEXEC"), std::string::npos);
}

// The voice helper's only local ICE address, and the main program's other
// helper path, are a test build's only.
TEST_F(Release, TheVoiceHelperHoldsNoneOfItsHookTexts) {
  const std::string release = read_all(NUPI_RELEASE_TALK);
  const std::string testing = read_all(NUPI_TALK);
  ASSERT_FALSE(release.empty()) << "no release voice helper at " << NUPI_RELEASE_TALK;
  for (const char* text : {"NUPI_TEST_", "NUPI_TEST_TALK_ICE", "add-local-ip-address"}) {
    SCOPED_TRACE(text);
    EXPECT_NE(testing.find(text), std::string::npos) << "the test helper lacks it: the text is stale";
    EXPECT_EQ(release.find(text), std::string::npos) << "the release helper holds it";
  }
  EXPECT_NE(read_all(TESTING).find("NUPI_TEST_TALK_HELPER"), std::string::npos);
  EXPECT_EQ(read_all(RELEASE).find("NUPI_TEST_TALK_HELPER"), std::string::npos);
}

// Test seams live in namespaces called testing; by that name a seam no one
// listed above is caught too.
std::vector<std::string> seams_in(const char* program) {
  const auto r = test_support::run_shell(std::string("nm -C --defined-only '") + program + "' 2>&1");
  std::vector<std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (line.find("::testing::") != std::string::npos || line.find(" testing::") != std::string::npos)
      out.push_back(line);
  return out;
}

TEST_F(Release, ExportsNoTestSeam) {
  ASSERT_EQ(test_support::run_shell(std::string("nm --defined-only '") + RELEASE + "' >/dev/null 2>&1").code, 0)
      << "the release program has no symbol table to look in";
  EXPECT_FALSE(seams_in(TESTING).empty()) << "the test build holds no seam: the check is stale";
  const auto seams = seams_in(RELEASE);
  EXPECT_TRUE(seams.empty()) << seams.size() << " seams, the first: " << (seams.empty() ? "" : seams.front());
}

// The checks of the release program below, first seen to fail on the test
// build, which has the hooks.
TEST_F(Release, TheTestBuildAnswersItsHooks) {
  Running testing;
  ASSERT_TRUE(testing.start(TESTING, {"NUPI_TEST_SOCKET=" + socket_}));
  EXPECT_TRUE(unix_socket_listed(socket_));
  shell::testing::ControlClient client;
  EXPECT_TRUE(client.connect(socket_, 10s).has_value());
  client.close();
  // Developer tools are on: the page menu's last entry opens the inspector,
  // which runs in a page process of its own.
  const int before = web_processes(testing.child.pid());
  ASSERT_GE(before, 1);
  auto menu = testing.take_last_menu_entry();
  ASSERT_TRUE(menu) << menu.error();
  EXPECT_TRUE(testing.web_process_added(before, 10s)) << "no inspector came up";
  testing.stop();

  // The web engine serves a remote inspector to any program whose
  // environment asks for one; the shell test host does not refuse it.
  Running host;
  const int port = free_port();
  ASSERT_TRUE(host.start(SHELL_TEST_HOST, {"WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:" + std::to_string(port)}));
  EXPECT_TRUE(accepts(port)) << "the web engine started no inspector";
  host.stop();
}

TEST_F(Release, TheReleaseProgramIgnoresTheTestSwitches) {
  std::ofstream(dir_.path / "ca.pem") << "not a certificate\n";
  const int http_port = free_port(), remote_port = free_port();
  Running release;
  // The test build ends at once with status 101 on NUPI_TEST_CONTEXT_FAIL.
  ASSERT_TRUE(release.start(RELEASE, {
                                         "NUPI_TEST_SOCKET=" + socket_,
                                         "NUPI_TEST_CA_FILE=" + (dir_.path / "ca.pem").string(),
                                         "NUPI_TEST_CONTEXT_FAIL=1",
                                         "WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:" + std::to_string(http_port),
                                         "WEBKIT_INSPECTOR_SERVER=127.0.0.1:" + std::to_string(remote_port),
                                     }));

  // No control socket: no file, nothing listening, nothing to connect to.
  EXPECT_FALSE(fs::exists(socket_)) << socket_;
  EXPECT_FALSE(unix_socket_listed(socket_));
  shell::testing::ControlClient client;
  EXPECT_FALSE(client.connect(socket_, 500ms).has_value());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.path)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"ca.pem"});

  // No inspector: none served on the ports asked for, none from the menu.
  EXPECT_FALSE(accepts(http_port));
  EXPECT_FALSE(accepts(remote_port));
  const int before = web_processes(release.child.pid());
  ASSERT_GE(before, 1);
  auto menu = release.take_last_menu_entry();
  ASSERT_TRUE(menu) << menu.error();
  EXPECT_FALSE(release.web_process_added(before, 5s));

  // And it ends cleanly when asked.
  EXPECT_EQ(release.stop().value_or(-1), 0);
}

// Start marks: the test build writes them where its environment asks, the
// release build has neither the switch nor the page's side of them.
TEST_F(Release, WritesNoStartMarks) {
  namespace marks = shell::start_marks;
  const std::string page_side = marks::PAGE_HANDLER;
  EXPECT_NE(read_all(TESTING).find(page_side), std::string::npos) << "the test build lacks it: the text is stale";
  EXPECT_EQ(read_all(RELEASE).find(page_side), std::string::npos) << "the release program holds " << page_side;

  const fs::path file = dir_.path / "marks.jsonl";
  const std::string ask = std::string(marks::ENV) + "=" + file.string();
  Running testing;
  ASSERT_TRUE(testing.start(TESTING, {ask}));
  testing.stop();
  EXPECT_NE(read_all(file).find("\"process-start\""), std::string::npos) << "the test build wrote no marks";

  fs::remove(file);
  Running release;
  ASSERT_TRUE(release.start(RELEASE, {ask}));
  EXPECT_EQ(release.stop().value_or(-1), 0);
  EXPECT_FALSE(fs::exists(file)) << "the release program wrote marks";
}

}  // namespace
