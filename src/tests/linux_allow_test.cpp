// Asking for input permission, with a stand-in for pkexec: a /bin/sh
// script in place of the broker, through the test build's command switches.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "linux_broker.hpp"
#include "test_support/eventually.hpp"

namespace {

using namespace std::chrono_literals;

// Runs linux_input::allow_with against a shell script that plays the broker, and checks both its
// answer and whether the script was started at all. A test writes the script with broker(), asks
// with steps(), then may look for the marker file that the script's first line makes. The
// installed broker belongs to the whole process, so it is stopped before and after each test.
class Allow : public ::testing::Test {
protected:
  void SetUp() override {
    // A broker left installed would make input_ready("wayland") true, and allow_with would then
    // start no script.
    linux_input::stop_broker();
    setenv("NUPI_TEST_INPUT_PKEXEC", "/bin/sh", 1);
    setenv("NUPI_TEST_INPUT_BROKER", script.c_str(), 1);
  }
  void TearDown() override {
    linux_input::stop_broker();
    std::remove(script.c_str());
    std::remove(started.c_str());
  }
  // The temporary stream closes the file within this statement, so the script is complete before
  // it is run. The marker is touched before the body and so appears even when the body fails.
  void broker(const std::string& body) { std::ofstream(script) << "touch " << started << "\n" << body << "\n"; }
  bool was_started() { return std::ifstream(started).good(); }

  // The permitted step asks the real input_ready, so its answer follows the broker's state. The
  // accessibility step holds this, so an ask must end before the fixture does.
  linux_input::AllowSteps steps(std::string type = "wayland") {
    return {.gnome = [] { return false; },
            .enable_user_extensions = [] { return std::expected<void, std::string>{}; },
            .enable_focus = [] { return std::expected<void, std::string>{}; },
            .session_type = [type] { return type; },
            .accessibility = [this] { ++accessibility; return std::expected<void, std::string>{}; },
            .permitted = [type] { return linux_input::input_ready(type); }};
  }
  std::string script = "/tmp/nupi-allow-test-" + std::to_string(getpid()) + ".sh";
  std::string started = "/tmp/nupi-allow-test-" + std::to_string(getpid()) + ".started";
  int accessibility = 0;
};

// The script would answer ready, so a true answer alone proves little; the absent marker does.
TEST_F(Allow, X11NeverStartsPkexec) {
  broker("echo ready; cat");
  EXPECT_EQ(linux_input::allow_with(false, steps("x11")), true);
  EXPECT_FALSE(was_started());
  EXPECT_EQ(accessibility, 1);
  EXPECT_TRUE(linux_input::permitted_from(true, linux_input::input_ready("x11")));
}

TEST_F(Allow, ReadyInstallsTheBroker) {
  broker("echo ready; cat >/dev/null");
  EXPECT_FALSE(linux_input::input_ready("wayland"));
  EXPECT_EQ(linux_input::allow_with(false, steps()), true);
  EXPECT_TRUE(was_started());
  EXPECT_TRUE(linux_input::input_ready("wayland"));
  // Asked again once ready: no second broker.
  std::remove(started.c_str());
  EXPECT_EQ(linux_input::allow_with(false, steps()), true);
  EXPECT_FALSE(was_started());
}

TEST_F(Allow, FirstLinesThatAreNotReady) {
  struct Case {
    const char* what;
    std::string body;
    std::string text;
  };
  // A closing cat keeps the output open, so the first line decides and not the end of the output.
  // After "failed " the rest of the line becomes the error text.
  const std::vector<Case> cases = {
      {"cancelled: pkexec ends without a line", "exit 126", "Linux input permission was not granted"},
      {"the broker's reason", "echo 'failed unlock the active local desktop before allowing dictation'; exit 1",
       "unlock the active local desktop before allowing dictation"},
      {"unavailable", "echo 'unavailable no reply'; cat", "Linux input permission was refused"},
      {"anything else", "echo 'mods 0'; cat", "Linux input permission was refused"},
  };
  for (const auto& c : cases) {
    broker(c.body);
    const auto got = linux_input::allow_with(false, steps());
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.text) << c.what;
    EXPECT_FALSE(linux_input::input_ready("wayland")) << c.what;
  }
}

TEST_F(Allow, OneAskAtATimeAndAStopOvertakesIt) {
  broker("sleep 0.5; echo ready; cat >/dev/null");
  auto first = std::async(std::launch::async, [&] { return linux_input::allow_with(false, steps()); });
  // The second ask must come after the first has begun, which the marker shows. The 0.5 s before
  // ready leaves time for the second ask and the stop.
  ASSERT_TRUE(test_support::eventually([&] { return was_started(); }, 5s));
  const auto second = linux_input::allow_with(false, steps());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "input permission is already being asked for");
  // The trigger listener stops while the ask waits: false, nothing installed.
  linux_input::stop_broker();
  // The overtaken ask holds the value false; it is not an error.
  EXPECT_EQ(first.get(), false);
  EXPECT_FALSE(linux_input::input_ready("wayland"));
}

TEST_F(Allow, TheReadinessTraceOnAFalseAnswer) {
  setenv("NUPI_INPUT_TRACE", "", 1);
  // One capture spans both calls, so the single line also shows that a true answer prints nothing.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(linux_input::permitted_from(true, false));
  EXPECT_TRUE(linux_input::permitted_from(true, true));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Linux input readiness: focus=true input=false\n");
  unsetenv("NUPI_INPUT_TRACE");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(linux_input::permitted_from(false, false));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
