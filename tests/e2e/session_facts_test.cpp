// The real program on a desktop whose login1 session says "wayland" while
// the environment says X11: login1 decides what the pages are told.
#include <test_support/login1_fake.hpp>
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include "program.hpp"

namespace {

using e2e::Json;
namespace fs = std::filesystem;

TEST(SessionFacts, TheLoginSessionTypeReachesThePagesAndTheCommand) {
  test_support::Login1Fake fake;
  fake.add_session("c7", static_cast<std::uint32_t>(::getuid()), {{"Type", g_variant_new_string("wayland")}});
  fake.pid_session(0, "c7");  // whatever process asks: the program's own
  ASSERT_STREQ(std::getenv("XDG_SESSION_TYPE"), "x11");

  const test_support::TempDir dir(fs::temp_directory_path(), "nupi-session-");
  e2e::Program p;
  ASSERT_TRUE(p.start({NUPI_PROGRAM}, dir.path).has_value());
  const Json facts = p.eval("return window.__NUPI_DEVICE__");
  EXPECT_EQ(facts.value("linux_session", ""), "wayland") << facts.dump();
  EXPECT_EQ(facts.value("input_backend", ""), "evdev-uinput") << facts.dump();
  const Json context = p.invoke("linux_input_context");
  EXPECT_EQ(context.dump(), Json({{"ok",
                                   {{"linux_session", "wayland"},
                                    {"linux_desktop", facts.value("linux_desktop", "")},
                                    {"input_backend", "evdev-uinput"},
                                    {"chip", "x86_64"}}}})
                                .dump());
  EXPECT_GE(fake.calls("GetSessionByPID"), 1u);
}

}  // namespace
