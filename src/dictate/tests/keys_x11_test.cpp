// The X11 listener on a real X server. Raw events of XTest devices are
// dropped on purpose (the program's own paste keystroke), and under a bare
// Xvfb every xdotool event comes from one; so the listener watches a
// nested Xephyr, and xdotool types on the outer display into Xephyr's
// window, whose events reach the inner server from its own keyboard and
// mouse. xdotool on the inner display stands for our own XTest keystrokes.
// The login1 fake gives the session; each case runs in its own process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "dictate/keys_linux.hpp"
#include "test_support/eventually.hpp"
#include "test_support/login1_fake.hpp"
#include "test_support/nested_x.hpp"
#include "test_support/run.hpp"
#include "dictate/tests/trigger_print.hpp"

namespace {

using namespace std::chrono_literals;
using dictate::keys_linux::Tap;
using Events = std::vector<std::string>;

struct Heard {
  std::mutex mu;
  Events keys;
  Events get() {
    std::lock_guard lock(mu);
    return keys;
  }
  trigger::Callback callback() {
    return [this](const trigger::Key& k) {
      std::lock_guard lock(mu);
      keys.push_back(trigger_print::text(k));
    };
  }
};

class Nested : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto problem = x_.start("640x480");
    ASSERT_EQ(problem, "");
    setenv("DISPLAY", x_.inner().c_str(), 1);

    fake_.add_session("c1", static_cast<std::uint32_t>(::getuid()));
    fake_.pid_session(static_cast<std::uint32_t>(::getpid()), "c1");
    chord::configure(true, std::vector<std::int64_t>{2}, {}, {});
  }
  void TearDown() override {
    if (tap_) {
      tap_.reset();
      // The listener ends on its own: its Lost comes just before it closes
      // its display, which must not meet a server already gone.
      EXPECT_TRUE(test_support::eventually(
          [&] {
            const auto k = heard_.get();
            return !k.empty() && k.back() == "Lost";
          },
          2s));
      std::this_thread::sleep_for(100ms);
    }
    x_.stop();
  }
  std::string outer(const std::string& args) const {
    return "DISPLAY=" + x_.outer() + " timeout 10 xdotool " + args + " 2>&1";
  }
  void type_outer(const std::string& args) { test_support::run_shell(outer(args)); }
  void type_inner(const std::string& args) {
    test_support::run_shell("DISPLAY=" + x_.inner() + " timeout 10 xdotool " + args + " 2>&1");
  }
  void arm() {
    auto t = Tap::start(heard_.callback());
    ASSERT_TRUE(t) << t.error();
    tap_.emplace(std::move(*t));
    // The first session check runs as the listener starts.
    std::this_thread::sleep_for(200ms);
  }
  bool heard(const Events& want, std::chrono::milliseconds within = 3s) {
    return test_support::eventually([&] { return heard_.get() == want; }, within);
  }

  test_support::Login1Fake fake_;
  test_support::NestedX x_;
  Heard heard_;
  std::optional<Tap> tap_;
};

TEST_F(Nested, AHeldChordAndAMiddleClick) {
  arm();
  type_outer("keydown Control_L keydown Super_L");
  EXPECT_TRUE(heard({"Down 195"})) << ::testing::PrintToString(heard_.get());
  type_outer("keyup Super_L keyup Control_L");
  EXPECT_TRUE(heard({"Down 195", "Up 195"})) << ::testing::PrintToString(heard_.get());
  type_outer("click 2");
  EXPECT_TRUE(heard({"Down 195", "Up 195", "Down mouse 2", "Up mouse 2"})) << ::testing::PrintToString(heard_.get());
  // Left and right buttons are never triggers, not even in choose mode.
  trigger::CHOOSING = true;
  type_outer("click 1 click 3");
  std::this_thread::sleep_for(300ms);
  trigger::CHOOSING = false;
  EXPECT_EQ(heard_.get().size(), 4u) << ::testing::PrintToString(heard_.get());
  // Dropping the listener releases whatever it held.
  tap_.reset();
  EXPECT_TRUE(heard({"Down 195", "Up 195", "Down mouse 2", "Up mouse 2", "Lost"}));
}

TEST_F(Nested, OurOwnXTestKeysNeitherStartNorBreakAChord) {
  arm();
  type_inner("keydown Control_L keydown Super_L");
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(heard_.get(), Events{});
  type_inner("keyup Super_L keyup Control_L");

  type_outer("keydown Control_L keydown Super_L");
  EXPECT_TRUE(heard({"Down 195"}));
  type_inner("key v");
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(heard_.get(), Events{"Down 195"});
  type_outer("keyup Super_L keyup Control_L");
  EXPECT_TRUE(heard({"Down 195", "Up 195"}));
}

TEST_F(Nested, AReleaseTheEventsMissedIsCorrectedFromTheKeymap) {
  arm();
  type_outer("keydown Control_L keydown Super_L");
  ASSERT_TRUE(heard({"Down 195"}));
  // Released only through XTest: no raw event reaches the listener, the
  // keyboard map shows the key up.
  type_inner("keyup Super_L");
  EXPECT_TRUE(heard({"Down 195", "Up 195"}, 1s)) << ::testing::PrintToString(heard_.get());
  type_outer("keyup Super_L keyup Control_L");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(heard_.get(), (Events{"Down 195", "Up 195"}));
}

// An armed listener with nothing held waits for the X server alone: no
// session check and no keymap read until a key comes. While a key is held
// the checks run on time, so a lock or a missed release is seen.
TEST_F(Nested, AnIdleListenerAsksTheBusNothing) {
  arm();
  const auto asked_over = [&](std::chrono::milliseconds span) {
    const auto before = fake_.calls("GetAll");
    std::this_thread::sleep_for(span);
    return fake_.calls("GetAll") - before;
  };
  EXPECT_EQ(asked_over(1s), 0u);
  type_outer("keydown Control_L keydown Super_L");
  ASSERT_TRUE(heard({"Down 195"}));
  EXPECT_GE(asked_over(1s), 5u);
  type_outer("keyup Super_L keyup Control_L");
  ASSERT_TRUE(heard({"Down 195", "Up 195"}));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(asked_over(1s), 0u);
  // A key after the quiet is checked first: during a lock it is nobody's.
  fake_.set("c1", "LockedHint", g_variant_new_boolean(TRUE));
  std::this_thread::sleep_for(200ms);
  type_outer("keydown Control_L keydown Super_L keyup Super_L keyup Control_L");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(heard_.get(), (Events{"Down 195", "Up 195", "Lost"}));
  fake_.set("c1", "LockedHint", g_variant_new_boolean(FALSE));
  type_outer("keydown Control_L keydown Super_L keyup Super_L keyup Control_L");
  EXPECT_TRUE(heard({"Down 195", "Up 195", "Lost", "Down 195", "Up 195"})) << ::testing::PrintToString(heard_.get());
}

TEST_F(Nested, LockingTheSessionWhileHeldLosesThePress) {
  arm();
  type_outer("keydown Control_L keydown Super_L");
  ASSERT_TRUE(heard({"Down 195"}));
  fake_.set("c1", "LockedHint", g_variant_new_boolean(TRUE));
  EXPECT_TRUE(heard({"Down 195", "Lost"}, 2s)) << ::testing::PrintToString(heard_.get());
  // Keys on a locked screen are nobody's trigger.
  type_outer("keyup Super_L keyup Control_L keydown Control_L keydown Super_L keyup Super_L keyup Control_L");
  type_outer("click 2");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(heard_.get(), (Events{"Down 195", "Lost"}));
  fake_.set("c1", "LockedHint", g_variant_new_boolean(FALSE));
  std::this_thread::sleep_for(300ms);
  type_outer("keydown Control_L keydown Super_L keyup Super_L keyup Control_L");
  EXPECT_TRUE(heard({"Down 195", "Lost", "Down 195", "Up 195"})) << ::testing::PrintToString(heard_.get());
}

TEST(NoLogin1, ArmingNeedsADesktopSession) {
  Heard heard;
  const auto tap = Tap::start(heard.callback());
  ASSERT_FALSE(tap);
  EXPECT_EQ(tap.error(), "no active local desktop session");
  EXPECT_EQ(heard.get(), Events{});
}

TEST(NoLogin1, NoDisplayIsNamed) {
  unsetenv("DISPLAY");
  Heard heard;
  const Tap::Desktop x11{[] { return std::string("x11"); }, [] { return std::expected<void, std::string>{}; }};
  const auto tap = Tap::start(heard.callback(), x11);
  ASSERT_FALSE(tap);
  EXPECT_EQ(tap.error(), "X11 display is unavailable");
}

}  // namespace
