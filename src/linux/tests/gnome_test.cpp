// The GNOME road on a real, headless GNOME Shell: the extension's set-up
// from unknown to running, user extensions off and on, and the lookup
// through the packaged extension.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <future>
#include <thread>

#include "dispatch.hpp"
#include "linux/bodies.hpp"
#include "linux/focus.hpp"
#include "test_support/eventually.hpp"
#include "test_support/run.hpp"

// Drives the GNOME lookup and its set-up against a running shell, and the same calls under a
// pretended X11 session. Helpers change the shell from outside, through gsettings, gdbus, copied
// extension files and a control program that restarts it, and the tests then compare what setup,
// enable and current report. Extension files and settings persist from one test to the next, so
// each test puts in place or waits for the state it relies on. Changes inside the shell are polled
// for, as they do not take effect at once.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using linux_focus::Foreground;
using test_support::eventually;
using test_support::run_shell;

const std::string SOURCE = std::getenv("NUPI_SOURCE_DIR") ? std::getenv("NUPI_SOURCE_DIR") : ".";
const std::string UUID = "nupi-focus-legacy@nupi.io";  // the shell here is 43

// An error comes back as its bare text, so a result compares directly with constants such as
// SIGN_OUT.
std::string err(const std::expected<void, std::string>& r) { return r ? "ok" : r.error(); }
// The prefix keeps an error text from being taken for a set-up state such as "allow".
std::string val(const std::expected<std::string, std::string>& r) { return r ? *r : "error: " + r.error(); }

// linux_focus_setup through the real dispatcher, its task on a thread.
std::string setup_command() {
  nupi::LinuxDesktop bodies;
  nupi::Dispatcher d{nupi::svc::Services{.integration = &bodies},
                     [](std::function<void()> t) { std::thread(std::move(t)).detach(); },
                     [](std::function<void()> t) { std::thread(std::move(t)).detach(); }};
  d.block_on(nupi::commands::Owner::Linux);
  std::promise<nupi::Answer> p;
  nupi::Invocation inv;
  inv.name = "linux_focus_setup";
  // The answer arrives from another thread and p is captured by reference, so the function must
  // not return before the answer is in; the get() below waits for it.
  inv.respond = [&](nupi::Answer a) { p.set_value(std::move(a)); };
  EXPECT_TRUE(d.dispatch(std::move(inv)));
  auto a = p.get_future().get();
  // dump() gives JSON text, so a string keeps its quotes: the state allow is returned as
  // "\"allow\"".
  return a ? std::get<nupi::Json>(*a).dump() : "error: " + a.error();
}

// The text ends with the newline that gsettings prints, which the comparisons have to include.
std::string enabled_list() { return run_shell("gsettings get org.gnome.shell enabled-extensions").out; }

bool ctl(const char* what) {
  return run_shell(std::string(std::getenv("NUPI_GNOME_CTL")) + " " + what + " 2>&1").code == 0;
}

void install_packaged() {
  // The source path is quoted here, while the target variable is left for the shell to expand. A
  // failed assertion ends only this helper, not the calling test.
  ASSERT_EQ(run_shell("cp -r '" + SOURCE + "/packaging/focus/" + UUID + "' \"$NUPI_GNOME_EXTENSIONS/\"").code, 0);
}

struct Window {
  pid_t pid = -1;
  explicit Window(const std::string& title) {
    char* argv[] = {const_cast<char*>(NUPI_X11_WINDOW), const_cast<char*>(title.c_str()), nullptr};
    // The child receives a copy of environ, so the variable is set just for the spawn and taken
    // away again, and the test's own environment stays as it was. It makes GTK open the window as
    // a Wayland client.
    setenv("GDK_BACKEND", "wayland", 1);
    EXPECT_EQ(posix_spawn(&pid, NUPI_X11_WINDOW, nullptr, nullptr, argv, environ), 0);
    unsetenv("GDK_BACKEND");
  }
  ~Window() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

class GnomeRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("NUPI_GNOME_CTL"), nullptr) << "runs under tests/harness/with-gnome-shell";
    linux_focus::set_unlocked_check([] { return std::expected<bool, std::string>(true); });
  }
};

// Follows one installation in order: unknown to the shell (state 99), listed but not loaded,
// loaded after a restart, then switched off and on again. Each step starts from what the previous
// one left, so they cannot be reordered.
TEST_F(GnomeRoad, FromUnknownToRunningAcrossASignOut) {
  ASSERT_TRUE(linux_focus::gnome());
  // Files put in place after the shell started: it does not know them.
  install_packaged();
  {
    auto p = linux_focus::proxy();
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(linux_focus::extension(**p).value_or("?"), UUID);
    // On an error value_or gives 0, which cannot pass for the expected 99.
    EXPECT_EQ(linux_focus::state(**p, UUID).value_or(0), 99u);
  }
  EXPECT_EQ(val(linux_focus::setup()), "allow") << "not listed yet";
  EXPECT_EQ(linux_focus::current(), std::nullopt) << "nothing serves the lookup yet";

  // enable can list the extension, but this shell has not loaded the files, so the best it can
  // report is that a new session is needed.
  EXPECT_EQ(err(linux_focus::enable()), linux_focus::SIGN_OUT);
  // The entry that was there before is kept and the new one is added behind it.
  EXPECT_EQ(enabled_list(), "['nupi-test-no-overview@nupi.io', '" + UUID + "']\n");
  EXPECT_EQ(val(linux_focus::setup()), "signout");
  // Listed already: nothing written a second time.
  EXPECT_EQ(err(linux_focus::enable()), linux_focus::SIGN_OUT);
  EXPECT_EQ(enabled_list(), "['nupi-test-no-overview@nupi.io', '" + UUID + "']\n");

  // The restart plays the part of signing out and in: the new shell finds both the files and the
  // list entry.
  ASSERT_TRUE(ctl("restart"));
  EXPECT_EQ(err(linux_focus::enable()), "ok");
  EXPECT_EQ(val(linux_focus::setup()), "allow");

  Window w("GNOME notes ✓");
  setenv("NUPI_INPUT_TRACE", "", 1);
  testing::internal::CaptureStderr();
  std::optional<Foreground> got;
  // The outcome is stored and asserted only after the capture has ended; leaving the test earlier
  // would keep stderr captured and lose the trace for the failure text.
  const bool found = eventually(
      [&] {
        got = linux_focus::current();
        return got && got->pid == static_cast<std::uint32_t>(w.pid);
      },
      15s);
  const std::string trace = testing::internal::GetCapturedStderr();
  unsetenv("NUPI_INPUT_TRACE");
  ASSERT_TRUE(found) << (got ? std::to_string(got->pid) + " " + got->title : "none") << "\n" << trace;
  EXPECT_EQ(got->title, "GNOME notes ✓");
  // The trace counts bytes, not characters: "GNOME notes " is 12 bytes and the check mark 3, which
  // makes 15.
  EXPECT_NE(trace.find("Linux foreground: pid=" + std::to_string(w.pid) + " title_bytes=15\n"), std::string::npos)
      << trace;
  EXPECT_EQ(trace.find("GNOME notes"), std::string::npos) << "the title stays out of the trace";

  // Turned off by the user: enable turns it on again and waits for it.
  ASSERT_EQ(run_shell("gdbus call --session -d org.gnome.Shell -o /org/gnome/Shell "
                      "-m org.gnome.Shell.Extensions.DisableExtension " + UUID).code, 0);
  {
    auto p = linux_focus::proxy();
    // The shell's own report of state 2 is awaited, so that enable really starts from a disabled
    // extension.
    ASSERT_TRUE(eventually([&] { return linux_focus::state(**p, UUID).value_or(0) == 2; }, 5s));
  }
  EXPECT_EQ(err(linux_focus::enable()), "ok");
  EXPECT_TRUE(linux_focus::current().has_value());
}

TEST_F(GnomeRoad, UserExtensionsTurnedOff) {
  // The switch covers all user extensions, so setup must name it as the obstacle, and enable must
  // refuse with its own error.
  ASSERT_EQ(run_shell("gsettings set org.gnome.shell disable-user-extensions true").code, 0);
  ASSERT_TRUE(eventually([] { return val(linux_focus::setup()) == "extensions"; }, 5s));
  EXPECT_EQ(setup_command(), "\"extensions\"");
  EXPECT_EQ(err(linux_focus::enable()), linux_focus::EXTENSIONS_OFF);
  EXPECT_EQ(err(linux_focus::enable_user_extensions()), "ok");
  EXPECT_TRUE(eventually([] { return val(linux_focus::setup()) == "allow"; }, 5s));
  // Reads the setting itself, so the change is confirmed outside the code under test.
  EXPECT_EQ(run_shell("gsettings get org.gnome.shell disable-user-extensions").out, "false\n");
}

// Covers the wait inside enable: the extension is known and listed but never reaches the running
// state, so the call has to end on its own limit.
TEST_F(GnomeRoad, AnExtensionThatNeverRunsGivesUpAfterTwoSeconds) {
  install_packaged();
  // A broken copy: the shell knows it, and it fails each time it is enabled.
  ASSERT_EQ(run_shell("echo 'this is not JavaScript' >> \"$NUPI_GNOME_EXTENSIONS/" + UUID + "/extension.js\"").code, 0);
  ASSERT_EQ(run_shell("gsettings set org.gnome.shell enabled-extensions "
                      "\"['nupi-test-no-overview@nupi.io', '" + UUID + "']\"").code, 0);
  // The shell has to start anew to read the altered extension.js.
  ASSERT_TRUE(ctl("restart"));
  {
    auto p = linux_focus::proxy();
    ASSERT_TRUE(p.has_value());
    const auto st = linux_focus::state(**p, UUID);
    ASSERT_TRUE(st.has_value());
    // Neither running (1) nor unknown (99): either would let enable return early, and the time
    // measured below would say nothing about the poll.
    ASSERT_NE(*st, 1u);
    ASSERT_NE(*st, 99u);
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(err(linux_focus::enable()), linux_focus::NOT_ENABLED);
  // The poll ran its two seconds (and no longer than the calls allow).
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2s);
  // The upper bound leaves four seconds for the bus calls around the two-second poll.
  EXPECT_LT(took, 6s);
}

// Whether the extension was never installed or was left broken by the test before, nothing answers
// the lookup, and the reason must appear in the trace.
TEST_F(GnomeRoad, TheLookupWithoutTheExtensionTracesTheError) {
  setenv("NUPI_INPUT_TRACE", "1", 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(linux_focus::current(), std::nullopt);
  const std::string trace = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(trace.starts_with("Linux foreground: error=")) << trace;
}

// GNOME under X11: the extension plays no part, and nothing asks the bus.
TEST(GnomeUnderX11, AllowsWithoutBusTraffic) {
  setenv("XDG_SESSION_TYPE", "x11", 1);
  setenv("DISPLAY", ":99", 1);
  unsetenv("WAYLAND_DISPLAY");
  // No socket exists at this path, so a step that needed the session bus would fail instead of
  // giving the results below. The variables stay changed, so tests that need the real session have
  // to run before this one.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  ASSERT_FALSE(linux_focus::gnome());
  EXPECT_EQ(val(linux_focus::setup()), "allow");
  EXPECT_EQ(setup_command(), "\"allow\"");
  EXPECT_EQ(err(linux_focus::enable()), "ok");
  EXPECT_EQ(err(linux_focus::enable_user_extensions()), "ok");
}

}  // namespace
