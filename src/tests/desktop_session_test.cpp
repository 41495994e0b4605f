// This program's login1 session as the desktop facts hold it, against the
// login1 fake on a private system bus. Every case is its own process: the
// session type is computed once per process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "device_facts.hpp"
#include "test_support/login1_fake.hpp"

namespace {

std::uint32_t me() { return static_cast<std::uint32_t>(::getuid()); }
std::uint32_t my_pid() { return static_cast<std::uint32_t>(::getpid()); }

TEST(ConfirmedUnlocked, ALockForgetsTheSessionSoTheNextCallResolvesAgain) {
  test_support::Login1Fake fake;
  fake.add_session("c1", me());
  fake.pid_session(my_pid(), "c1");
  EXPECT_EQ(linux_input::confirmed_unlocked(), true);
  EXPECT_EQ(linux_input::confirmed_unlocked(), true);
  EXPECT_EQ(fake.calls("GetSessionByPID"), 1u);  // kept while confirmed
  const auto kept = linux_input::current_session();
  ASSERT_TRUE(kept);

  fake.set("c1", "LockedHint", g_variant_new_boolean(TRUE));
  EXPECT_EQ(linux_input::confirmed_unlocked(), false);
  EXPECT_EQ(fake.calls("GetSessionByPID"), 1u);
  EXPECT_EQ(linux_input::confirmed_unlocked(), false);
  EXPECT_EQ(fake.calls("GetSessionByPID"), 2u);  // looked up again

  fake.set("c1", "LockedHint", g_variant_new_boolean(FALSE));
  EXPECT_EQ(linux_input::confirmed_unlocked(), true);
  EXPECT_EQ(fake.calls("GetSessionByPID"), 3u);
  EXPECT_NE(linux_input::current_session(), kept);  // a fresh one, kept now
  EXPECT_EQ(fake.calls("GetSessionByPID"), 3u);
}

TEST(ConfirmedUnlocked, SaysWhyWhenTheSessionCannotBeFoundOrRead) {
  test_support::Login1Fake fake;
  EXPECT_EQ(linux_input::current_session(), nullptr);
  EXPECT_EQ(linux_input::confirmed_unlocked().error(), "Linux could not identify the active session");

  fake.add_session("c1", me());
  fake.remove("c1", "Remote");
  fake.pid_session(my_pid(), "c1");
  EXPECT_EQ(linux_input::confirmed_unlocked().error(),
            "Linux could not confirm the active session: missing login1 property");
  EXPECT_EQ(fake.calls("GetSessionByPID"), 3u);
  // An error forgets the session too.
  fake.set("c1", "Remote", g_variant_new_boolean(FALSE));
  EXPECT_EQ(linux_input::confirmed_unlocked(), true);
  EXPECT_EQ(fake.calls("GetSessionByPID"), 4u);
}

TEST(SessionType, LoginTypeWinsOverTheEnvironment) {
  test_support::Login1Fake fake;
  fake.add_session("c1", me(), {{"Type", g_variant_new_string("wayland")}});
  fake.pid_session(my_pid(), "c1");
  ::setenv("XDG_SESSION_TYPE", "x11", 1);
  ::setenv("DISPLAY", ":99", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  linux_input::use_login1_session_type();  // as the program's start does
  const auto c = linux_input::linux_input_context();
  EXPECT_EQ(c.linux_session, "wayland");
  EXPECT_EQ(c.input_backend, "evdev-uinput");
  // What every page reads as window.__NUPI_DEVICE__.
  const auto facts = nlohmann::json::parse(device::facts_json(linux_input::device_facts()));
  EXPECT_EQ(facts.at("linux_session"), "wayland");
  EXPECT_EQ(facts.at("input_backend"), "evdev-uinput");
  // Computed once: a later change of the session does not move it.
  fake.set("c1", "Type", g_variant_new_string("x11"));
  EXPECT_EQ(linux_input::session_type(), "wayland");
}

TEST(SessionType, AnotherLoginTypeSkipsXdgSessionType) {
  test_support::Login1Fake fake;
  fake.add_session("c1", me(), {{"Type", g_variant_new_string("tty")}});
  fake.pid_session(my_pid(), "c1");
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  ::setenv("DISPLAY", ":99", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  linux_input::use_login1_session_type();
  EXPECT_EQ(linux_input::session_type(), "x11");
}

}  // namespace
