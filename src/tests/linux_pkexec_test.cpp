// Asking for input permission through the real pkexec and polkitd
// (tests/harness/with-polkit): this program runs as `nobody`, the test
// rule's answer sits in /run/nupi-test-polkit/answer, and the test build of
// the broker, overlaid at its installed path, reads the stand-in devices in
// /run/nupi-test-input against the login1 fake.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "linux_broker.hpp"
#include "test_support/eventually.hpp"
#include "test_support/login1_fake.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
const fs::path DEVICES = "/run/nupi-test-input";

// One field of /proc/PID/status ("Uid", "PPid"), as written there.
std::string status_field(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(in, l);)
    if (l.starts_with(name + ":")) {
      auto v = l.substr(name.size() + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  return "";
}

struct Collected {
  std::mutex mu;
  std::vector<std::string> failures, events;
  std::vector<std::string> take(std::vector<std::string>& from) {
    std::lock_guard lock(mu);
    return from;
  }
};
Collected& collected() {
  static Collected c;
  return c;
}

class Pkexec : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(::getuid(), 65534u) << "runs as nobody under tests/harness/with-polkit";
    for (const char* d : {"input", "state", "udev"}) fs::create_directories(DEVICES / d);
    std::ofstream(DEVICES / "uinput");
    fake.add_session("c1", ::getuid(), {{"Type", g_variant_new_string("wayland")}});
    fake.pid_session(0, "c1");
    linux_input::stop_broker();
    linux_input::set_failure([](const std::string& text) {
      std::lock_guard lock(collected().mu);
      collected().failures.push_back(text);
    });
    linux_input::events([](const std::string& line) {
      std::lock_guard lock(collected().mu);
      collected().events.push_back(line);
    });
  }
  void TearDown() override {
    linux_input::stop_broker();
    linux_input::events(nullptr);
  }
  static void answer(const std::string& a) { std::ofstream("/run/nupi-test-polkit/answer") << a << "\n"; }
  static linux_input::AllowSteps steps() {
    return {.gnome = [] { return false; },
            .enable_user_extensions = [] { return std::expected<void, std::string>{}; },
            .enable_focus = [] { return std::expected<void, std::string>{}; },
            .session_type = [] { return std::string("wayland"); },
            .accessibility = [] { return std::expected<void, std::string>{}; },
            .permitted = [] { return linux_input::input_ready("wayland"); }};
  }
  test_support::Login1Fake fake;
};

TEST_F(Pkexec, AllowedTheBrokerRunsAsRootForItsCaller) {
  answer("yes");
  EXPECT_FALSE(linux_input::permitted_from(true, linux_input::input_ready("wayland")));
  ASSERT_EQ(linux_input::allow_with(false, steps()), true);
  EXPECT_TRUE(linux_input::permitted_from(true, linux_input::input_ready("wayland")));

  auto broker = linux_input::current_broker();
  ASSERT_TRUE(broker);
  const pid_t pid = broker->process.pid();
  // pkexec became the broker: root, and this program its parent.
  EXPECT_EQ(status_field(pid, "Uid"), "0\t0\t0\t0");
  EXPECT_EQ(status_field(pid, "PPid"), std::to_string(::getpid()));

  // A paste through it types Ctrl+V on its keyboard.
  EXPECT_TRUE(linux_input::paste_wayland([] { return std::expected<void, std::string>{}; }));
  std::ifstream log(DEVICES / "uinput.log");
  std::string all((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(all.find("UI_DEV_CREATE"), std::string::npos) << all;

  // The broker ends without a reason while still in use (27 digits end it
  // silently): one failure report, then "lost" to the listener.
  {
    std::lock_guard lock(broker->process_mu);
    ASSERT_TRUE(broker->process.send("paste " + std::string(27, '1')));
  }
  broker.reset();
  ASSERT_TRUE(test_support::eventually([] { return !collected().take(collected().failures).empty(); }, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(collected().take(collected().failures),
            (std::vector<std::string>{"The Linux input helper stopped unexpectedly"}));
  EXPECT_TRUE(test_support::eventually(
      [] {
        const auto e = collected().take(collected().events);
        return !e.empty() && e.back() == "lost";
      },
      5s));
  EXPECT_FALSE(linux_input::input_ready("wayland"));
}

TEST_F(Pkexec, RefusedOrUnansweredIsNotGranted) {
  for (const char* a : {"no", "ask"}) {
    answer(a);
    // pkexec itself: status 127 and not one byte from the broker.
    FILE* p = ::popen("/usr/bin/pkexec /usr/libexec/nupi-input </dev/null 2>/dev/null", "r");
    ASSERT_TRUE(p) << a;
    std::string out;
    for (int c; (c = std::fgetc(p)) != EOF;) out += static_cast<char>(c);
    const int status = ::pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127) << a << " status " << status;
    EXPECT_EQ(out, "") << a;

    const auto started = std::chrono::steady_clock::now();
    const auto got = linux_input::allow_with(false, steps());
    ASSERT_FALSE(got) << a;
    EXPECT_EQ(got.error(), "Linux input permission was not granted") << a;
    // Answered when pkexec ends, not after the 120 s wait for a first line.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << a;
    EXPECT_FALSE(linux_input::input_ready("wayland")) << a;
  }
  EXPECT_TRUE(collected().take(collected().failures).empty());
}

TEST_F(Pkexec, OneAskAtATimeAndAStopDuringItWins) {
  // The rule takes 3 s to say yes.
  answer("slow");
  const auto events_before = collected().take(collected().events).size();
  auto first = std::async(std::launch::async, [] { return linux_input::allow_with(false, steps()); });
  std::this_thread::sleep_for(500ms);
  const auto second = linux_input::allow_with(false, steps());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "input permission is already being asked for");
  linux_input::stop_broker();
  EXPECT_EQ(first.get(), false);
  EXPECT_FALSE(linux_input::current_broker());
  EXPECT_FALSE(linux_input::input_ready("wayland"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(collected().take(collected().events).size(), events_before);
  EXPECT_TRUE(collected().take(collected().failures).empty());
}

}  // namespace
