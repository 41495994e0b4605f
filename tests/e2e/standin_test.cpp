// `make run` as a newcomer meets it: the release program of make run's tree
// against the same stand-in the make target starts (scripts/standin on the
// tree's loopback port), under a desktop and a sound server. Driven only as
// a user drives it, through the accessible tree: sign in through the
// browser (a scripted browser is the desktop's web handler here), record
// ten seconds through the rail's record dock, then the meeting is in the
// list and its file at the stand-in.
#include <gtest/gtest.h>
#include <test_support/eventually.hpp>
#include <test_support/fake_server.hpp>
#include <test_support/run.hpp>
#include <test_support/temp_dir.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "a11y.hpp"
#include "control_client.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::a11y_count;
using e2e::a11y_press;
using e2e::a11y_text;
using e2e::a11y_tree;
using shell::testing::Child;
using shell::testing::Json;
using test_support::eventually;
using namespace std::chrono_literals;

const fs::path SOURCE = NUPI_SOURCE_DIR;
const fs::path RUN_TREE = NUPI_RUN_DIR;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The loopback port make run's tree was built to call, from its cache.
int run_tree_port() {
  std::smatch m;
  const std::string cache = slurp(RUN_TREE / "CMakeCache.txt");
  if (!std::regex_search(cache, m, std::regex(R"(NUPI_API_BASE:STRING=http://127\.0\.0\.1:(\d+))"))) return 0;
  return std::stoi(m[1]);
}

// Holds a lock file for a fixed loopback port while the test uses it.
struct PortLock {
  int fd = -1;
  explicit PortLock(int port) {
    fd = ::open(("/tmp/nupi-test-loopback-" + std::to_string(port) + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
                0666);
    if (fd >= 0) (void)::flock(fd, LOCK_EX);
  }
  ~PortLock() {
    if (fd >= 0) ::close(fd);
  }
};

double duration_of(const std::string& info) {
  // "Playback length: 0m:14.920s"
  const auto at = info.find("Playback length: ");
  if (at == std::string::npos) return -1;
  const auto m = info.find("m:", at);
  return std::stoi(info.substr(at + 17, m - at - 17)) * 60 + std::stod(info.substr(m + 2));
}

class StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run under with-pulse";
    program_ = RUN_TREE / "src/nupi";
    ASSERT_TRUE(fs::exists(program_)) << "no program at " << program_
                                      << ": build make run's tree first (make build-run, or cmake with "
                                         "-DNUPI_TESTING=OFF -DNUPI_API_BASE=http://127.0.0.1:PORT into the folder "
                                         "named by NUPI_RUN_DIR)";
    port_ = run_tree_port();
    ASSERT_GT(port_, 0) << "make run's tree names no loopback stand-in: " << RUN_TREE / "CMakeCache.txt";
    standin_lock_ = std::make_unique<PortLock>(port_);
    // The browser trip's listener uses fixed ports too.
    trip_lock_ = std::make_unique<PortLock>(53170);
    standin_ = std::make_unique<test_support::FakeServer>(SOURCE / "scripts/standin",
                                                          std::vector<std::string>{"--port", std::to_string(port_)});
    ASSERT_NE(standin_->line().find(std::to_string(port_)), std::string::npos)
        << "the stand-in did not start on port " << port_ << " (a make run still running?)";
    // The scripted browser is the desktop's web browser.
    const char* data = std::getenv("XDG_DATA_HOME");
    ASSERT_TRUE(data) << "run under with-desktop";
    const fs::path apps = fs::path(data) / "applications";
    fs::create_directories(apps);
    std::ofstream(apps / "scripted-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Scripted Browser\nExec=/usr/bin/python3 "
        << (SOURCE / "tests/fakes/scripted_browser.py").string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
    for (const char* scheme : {"x-scheme-handler/http", "x-scheme-handler/https"})
      ASSERT_EQ(test_support::run_shell(std::string("xdg-mime default scripted-browser.desktop ") + scheme).code, 0);
  }
  void TearDown() override {
    child_.kill();
    standin_.reset();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  Json get(const std::string& path) const {
    return Json::parse(test_support::run_shell("timeout 20 curl -s " + base() + path).out, nullptr, false);
  }
  // Waits until the accessible tree shows `name` (as `role`).
  bool shows(const std::string& name, const std::string& role, std::chrono::milliseconds t) {
    return eventually([&] { return a11y_count(tree_ = a11y_tree(child_.pid()), name, role) > 0; }, t);
  }
  // What reached the stand-in, one request a line.
  std::string requests() const {
    std::string out;
    for (const auto& r : get("/__fake/requests")) out += r.value("method", "") + " " + r.value("target", "") + "\n";
    return out;
  }
  bool shows_holding(const std::string& part, const std::string& role, std::chrono::milliseconds t) {
    return eventually([&] { return e2e::a11y_count_holding(tree_ = a11y_tree(child_.pid()), part, role) > 0; }, t);
  }
  void shot(const std::string& name) {
    const fs::path dir = fs::path(NUPI_SHOT_DIR) / "screens";
    fs::create_directories(dir);
    (void)test_support::run_shell("import -window root '" + (dir / name).string() + "' 2>&1");
  }

  fs::path program_;
  int port_ = 0;
  std::unique_ptr<PortLock> standin_lock_, trip_lock_;
  std::unique_ptr<test_support::FakeServer> standin_;
  const test_support::TempDir tmp_{fs::temp_directory_path(), "nupi-standin-"};
  Child child_;
  Json tree_;
};

TEST_F(StandIn, SignInRecordTenSecondsAndFindTheMeeting) {
  const fs::path log = tmp_.path / "browser.jsonl";
  ASSERT_TRUE(child_.start({program_.string()}, {"SCRIPTED_BROWSER_LOG=" + log.string()}).has_value());

  // First start: the sign-in screen; one press signs the demo in through the browser.
  ASSERT_TRUE(shows("Continue with Google", "push button", 90s)) << a11y_text(tree_);
  shot("standin-signin.png");
  ASSERT_TRUE(a11y_press(child_.pid(), "Continue with Google", "push button"));
  ASSERT_TRUE(shows_holding("Weekly product sync", "push button", 60s)) << a11y_text(tree_) << slurp(log);
  shot("standin-meetings.png");

  std::set<std::string> before;
  const Json listed = get("/__fake/state")["product"]["recordings"];
  for (const auto& [k, _] : listed.items()) before.insert(k);

  // Ten seconds through the record dock.
  ASSERT_TRUE(a11y_press(child_.pid(), "Record", "push button")) << a11y_text(tree_);
  ASSERT_TRUE(shows("Stop", "push button", 30s)) << a11y_text(tree_);
  std::string id;
  ASSERT_TRUE(eventually(
      [&] {
        const Json now = get("/__fake/state")["product"]["recordings"];
        for (const auto& [k, _] : now.items())
          if (!before.count(k)) id = k;
        return !id.empty();
      },
      30s))
      << requests() << a11y_text(a11y_tree(child_.pid()));
  std::this_thread::sleep_for(10s);
  shot("standin-recording.png");
  ASSERT_TRUE(a11y_press(child_.pid(), "Stop", "push button")) << a11y_text(a11y_tree(child_.pid()));

  // Its file reaches the stand-in whole and decodes as about ten seconds.
  const fs::path got = tmp_.path / "got.ogg";
  ASSERT_TRUE(eventually(
      [&] {
        return test_support::run_shell("timeout 20 curl -sf -o '" + got.string() + "' " + base() + "/__fake/notes/bytes/" +
                                       id)
                       .code == 0 &&
               fs::file_size(got) > 0;
      },
      90s))
      << get("/__fake/state")["notes"].dump().substr(0, 2000);
  const std::string info = test_support::run_shell("opusinfo '" + got.string() + "' 2>&1").out;
  EXPECT_GE(duration_of(info), 9.0) << info;
  EXPECT_LE(duration_of(info), 30.0) << info;

  // And the meeting is in the list the user sees, beside the demo's.
  ASSERT_TRUE(a11y_press(child_.pid(), "Meetings", "push button")) << a11y_text(a11y_tree(child_.pid()));
  ASSERT_TRUE(shows_holding("Untitled meeting", "push button", 60s)) << a11y_text(tree_);
  EXPECT_EQ(e2e::a11y_count_holding(tree_, "Weekly product sync", "push button"), 1) << a11y_text(tree_);
  shot("standin-recorded.png");
}

}  // namespace
