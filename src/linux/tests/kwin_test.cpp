// The KDE road against a real KWin (Wayland, virtual output), through the
// packaged script and stand-in scripts that misbehave.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "linux/focus.hpp"
#include "linux/gio_util.hpp"
#include "linux/kwin.hpp"
#include "test_support/eventually.hpp"
#include "test_support/run.hpp"

// Tests the KWin lookup, in which a script loaded into KWin answers by calling Reply on the
// io.nupi.Focus bus name. Tests choose that script: the packaged one for a real window, or small
// ones written on the spot that reply wrongly, twice or not at all. Other tests call Reply from
// outside KWin, overlap two queries, occupy the script's name or take KWin off the bus. After each
// test the fixture asks KWin whether the query's script is still loaded, so a test that loads it
// by hand must unload it too.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using linux_focus::Foreground;
using test_support::eventually;
using test_support::run_shell;

// Falls back to the working directory when the variable is unset.
const std::string SOURCE = std::getenv("NUPI_SOURCE_DIR") ? std::getenv("NUPI_SOURCE_DIR") : ".";
const std::string PACKAGED = SOURCE + "/packaging/focus/kwin-focus.js";

std::string script(const std::string& name, const std::string& body) {
  const std::string path = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/" + name + ".js";
  // The temporary stream closes at the end of the statement, so the file is complete before its
  // path is handed on.
  std::ofstream(path) << body;
  return path;
}

// Both arguments are pasted in as JavaScript expressions, so a string has to bring its own quotes.
// That lets "'x'.repeat(16384)" build the long title inside KWin instead of in the file.
std::string reply_call(const std::string& pid, const std::string& title) {
  return "callDBus('io.nupi.Focus', '/io/nupi/Focus', 'io.nupi.Focus', 'Reply', " + pid + ", " + title + ");\n";
}

bool loaded(const std::string& name) {
  // Asks KWin itself rather than the code under test. A call that fails prints no "boolean true"
  // and so counts as not loaded.
  return run_shell("dbus-send --session --print-reply --dest=org.kde.KWin /Scripting "
                   "org.kde.kwin.Scripting.isScriptLoaded string:" + name)
             .out.find("boolean true") != std::string::npos;
}

// Has to equal the name under which the lookup loads its script. If the two drifted apart, the
// checks that it is unloaded would pass without proving anything; ANameStillLoadedIsLeftAlone
// would show it, since its query would no longer collide.
const std::string NAME = "nupi-foreground-" + std::to_string(getpid());

struct Window {
  pid_t pid = -1;
  explicit Window(const std::string& title) {
    char* argv[] = {const_cast<char*>(NUPI_X11_WINDOW), const_cast<char*>(title.c_str()), nullptr};
    // Set only around the spawn: the child gets its copy of environ and the test's own environment
    // is restored.
    setenv("GDK_BACKEND", "wayland", 1);
    EXPECT_EQ(posix_spawn(&pid, NUPI_X11_WINDOW, nullptr, nullptr, argv, environ), 0);
    unsetenv("GDK_BACKEND");
  }
  ~Window() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

class KWinRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("NUPI_KWIN_PID"), nullptr) << "runs under tests/harness/with-kwin";
    // Other tests swap the script, so each one starts again from the packaged file.
    linux_focus::kwin::set_script_for_test(PACKAGED);
    linux_focus::set_unlocked_check([] { return std::expected<bool, std::string>(true); });
  }
  void TearDown() override { EXPECT_FALSE(loaded(NAME)) << "a query leaves its script loaded"; }
};

TEST_F(KWinRoad, AWaylandWindowsPidAndTitleThroughThePackagedScript) {
  Window w("Plasma notes ✓");
  std::optional<Foreground> got;
  ASSERT_TRUE(eventually(
      [&] {
        got = linux_focus::current();  // the KDE road: Wayland and XDG_CURRENT_DESKTOP=KDE
        // The window takes time to appear and gain focus; answers for anything else are passed
        // over until its pid shows up.
        return got && got->pid == static_cast<std::uint32_t>(w.pid);
      },
      15s))
      << (got ? std::to_string(got->pid) + " " + got->title : "none");
  EXPECT_EQ(got->title, "Plasma notes ✓");
}

// Each row is a script body and the answer expected from it. The title limit is 16384 bytes
// inclusive. A refused reply does not end the query, so a valid one after it still counts, whereas
// a second valid reply changes nothing.
TEST_F(KWinRoad, WhatTheReplyAccepts) {
  struct Case {
    const char* what;
    std::string calls;
    std::optional<Foreground> want;
  } cases[] = {
      {"a 16384-byte title", reply_call("7", "'x'.repeat(16384)"), Foreground{7, std::string(16384, 'x')}},
      {"a 16385-byte title", reply_call("7", "'x'.repeat(16385)"), std::nullopt},
      {"pid -1", reply_call("-1", "'t'"), std::nullopt},
      {"two replies: the first counts", reply_call("5", "'first'") + reply_call("6", "'second'"), Foreground{5, "first"}},
      {"a refused reply, then a good one", reply_call("-1", "'bad'") + reply_call("8", "'good'"), Foreground{8, "good"}},
      {"no reply at all", "// nothing\n", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each row gets a file of its own, case0.js, case1.js and so on, so no row can run the text of
    // an earlier one.
    linux_focus::kwin::set_script_for_test(script("case" + std::to_string(n++), c.calls));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(linux_focus::kwin::current(), c.want) << c.what;
    // Every step is bounded: a query that hangs is a fault, however slow
    // the machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.what;
    EXPECT_FALSE(loaded(NAME)) << c.what << ": unloaded afterwards";
  }
}

TEST_F(KWinRoad, OnlyKWinMayReply) {
  // The script never replies, so each query waits and keeps the bus name for a while, which gives
  // the intruder time to reach it.
  linux_focus::kwin::set_script_for_test(script("silent", "// nothing\n"));
  auto bus = gio::session_bus();
  ASSERT_TRUE(bus.has_value());
  std::atomic<bool> stop{false}, answered{false};
  std::string refused;  // written by the intruder before `answered`
  std::thread intruder([&] {
    while (!stop) {
      GError* err = nullptr;
      GVariant* r = g_dbus_connection_call_sync(bus->get(), "io.nupi.Focus", "/io/nupi/Focus", "io.nupi.Focus",
                                                "Reply", g_variant_new("(is)", 1, "spoofed"), nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, &err);
      if (r) {
        g_variant_unref(r);
        refused = "accepted";
        answered = true;
        return;
      }
      // These two errors only mean that no query owns the name at the moment, so the intruder
      // tries again. Any other error is the verdict being looked for.
      if (!g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) &&
          !g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        // The remote name is read before the strip, which removes it from the message; the two are
        // then joined in a fixed form for the comparison at the end.
        gchar* remote = g_dbus_error_get_remote_error(err);
        g_dbus_error_strip_remote_error(err);
        refused = std::string(remote ? remote : "?") + ": " + err->message;
        g_free(remote);
        g_error_free(err);
        answered = true;
        return;
      }
      g_error_free(err);
    }
  });
  std::optional<Foreground> got;
  // At most 50 queries, ending early once the intruder has its verdict. None of them may return
  // the spoofed reply.
  for (int i = 0; i < 50 && !answered; ++i) {
    got = linux_focus::kwin::current();
    EXPECT_EQ(got, std::nullopt);
  }
  stop = true;
  // The thread uses refused and the bus connection, so it has to end before the text is read and
  // before those locals go away.
  intruder.join();
  EXPECT_EQ(refused, "org.freedesktop.DBus.Error.AccessDenied: Only KWin may answer the foreground query");
}

TEST_F(KWinRoad, QueriesRunOneAfterTheOther) {
  linux_focus::kwin::set_script_for_test(script("answer", reply_call("9", "'nine'")));
  // Each query owns io.nupi.Focus without queueing: overlapping ones would fail.
  auto a = std::async(std::launch::async, [] { return linux_focus::kwin::current(); });
  auto b = std::async(std::launch::async, [] { return linux_focus::kwin::current(); });
  // Both callers get the full answer, so the later query must have waited for the name instead of
  // failing.
  EXPECT_EQ(a.get(), (Foreground{9, "nine"}));
  EXPECT_EQ(b.get(), (Foreground{9, "nine"}));
}

TEST_F(KWinRoad, ANameStillLoadedIsLeftAlone) {
  const std::string other = script("other", reply_call("3", "'x'"));
  // Occupies the query's script name in advance. loadScript answers with an int32 id, which is how
  // success is recognised in the output.
  ASSERT_NE(run_shell("dbus-send --session --print-reply --dest=org.kde.KWin /Scripting "
                      "org.kde.kwin.Scripting.loadScript string:" + other + " string:" + NAME)
                .out.find("int32"),
            std::string::npos);
  ASSERT_TRUE(loaded(NAME));
  // Had the query gone on with the script already there, the answer could have been pid 3; it must
  // give none and leave that script in place.
  EXPECT_EQ(linux_focus::kwin::current(), std::nullopt);
  EXPECT_TRUE(loaded(NAME)) << "not ours to unload";
  // Unloaded by hand, as the fixture's closing check would otherwise find the name still loaded.
  run_shell("dbus-send --session --print-reply --dest=org.kde.KWin /Scripting "
            "org.kde.kwin.Scripting.unloadScript string:" + NAME);
}

TEST_F(KWinRoad, NoKWinOnTheBus) {
  // A session bus of its own, without KWin.
  const std::string addr = "unix:path=" + std::string(std::getenv("XDG_RUNTIME_DIR")) + "/empty-bus";
  pid_t daemon = -1;
  const std::string address_arg = "--address=" + addr;
  char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--session"), const_cast<char*>("--nofork"),
                  const_cast<char*>("--nopidfile"), const_cast<char*>(address_arg.c_str()), nullptr};
  ASSERT_EQ(posix_spawnp(&daemon, "dbus-daemon", nullptr, nullptr, argv, environ), 0);
  // Copied into a string, because the setenv below may invalidate the pointer from getenv.
  const std::string real = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("DBUS_SESSION_BUS_ADDRESS", addr.c_str(), 1);
  // The daemon needs a moment to open its socket. Waiting for it makes the failure below one of
  // KWin missing, not of the bus.
  EXPECT_TRUE(eventually([] { return gio::session_bus().has_value(); }, 5s));
  EXPECT_EQ(linux_focus::current(), std::nullopt);
  // Put back before loaded() is called here and in TearDown, since dbus-send would otherwise ask
  // the empty bus.
  setenv("DBUS_SESSION_BUS_ADDRESS", real.c_str(), 1);
  kill(daemon, SIGTERM);
  waitpid(daemon, nullptr, 0);
  EXPECT_FALSE(loaded(NAME));
}

}  // namespace
