// The helper as shipped on real Wayland compositors (headless sway under
// with-sway, KWin under with-kwin), speaking data-control; wl-copy and wl-paste are the other
// applications. The helper runs as the unprivileged account when the test
// is root (it refuses root), like the compositor.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "test_support/clipboard_driver.hpp"
#include "test_support/eventually.hpp"
#include "test_support/run.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::ClipboardDriver;
using test_support::run_shell;

// Each case starts its own helper process, sends it requests through a driver, and checks the
// clipboard from outside with wl-copy and wl-paste. The fixture clears the clipboard before and
// after a case, while the compositor itself is shared by all of them. A reply is boiled down to an
// error text that is empty on success, so one comparison checks both outcome and reason. Case
// order matters only at the end, where a second seat is added that would make later copies
// ambiguous.
constexpr const char* LEASE = "application/x-nupi-clipboard-lease";
constexpr const char* HINT = "x-kde-passwordManagerHint";

class WaylandHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getenv("WAYLAND_DISPLAY"), nullptr) << "runs under with-sway";
    // The case that borrows an empty clipboard copies nothing first, so it relies on this clear.
    run_shell("timeout 5 wl-copy --clear >/dev/null 2>&1");
    if (geteuid() == 0) {
      // This is the same numeric account that start() hands to setpriv, so the helper owns the
      // folder it gets as HOME.
      ASSERT_EQ(::chown(home_.path.c_str(), 65534, 65534), 0);
      // A compositor started as root (with-kwin) keeps its socket to root;
      // on a desktop it and the helper are the same user, so the helper's
      // account is let in.
      const fs::path runtime = getenv("XDG_RUNTIME_DIR");
      struct stat st {};
      // Only a runtime folder owned by root is opened up; for another owner the modes stay as they
      // are.
      if (::stat(runtime.c_str(), &st) == 0 && st.st_uid == 0) {
        // Execute permission lets others pass through a folder without listing it. The parent
        // needs it too, because the path to the socket crosses both.
        fs::permissions(runtime.parent_path(), fs::perms::others_exec, fs::perm_options::add);
        fs::permissions(runtime, fs::perms::others_exec, fs::perm_options::add);
        // Connecting to a Unix socket needs write permission on the socket file itself, not just a
        // reachable path.
        fs::permissions(runtime / getenv("WAYLAND_DISPLAY"), fs::perms::all, fs::perm_options::add);
      }
    }
  }
  void TearDown() override { run_shell("timeout 5 wl-copy --clear >/dev/null 2>&1"); }

  // The session variables satisfy wants_wayland: the type is exactly "wayland", and "KDE" matches
  // in any case. The data-control back end is therefore chosen under sway as well as under KWin.
  std::unique_ptr<ClipboardDriver> start() {
    std::vector<std::string> argv;
    if (geteuid() == 0) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    argv.push_back(NUPI_CLIPBOARD_PROGRAM);
    return std::make_unique<ClipboardDriver>(
        argv, std::vector<std::string>{std::string("WAYLAND_DISPLAY=") + getenv("WAYLAND_DISPLAY"),
                                       std::string("XDG_RUNTIME_DIR=") + getenv("XDG_RUNTIME_DIR"),
                                       "XDG_SESSION_TYPE=wayland", "XDG_CURRENT_DESKTOP=KDE",
                                       "HOME=" + home_.path.string(), "PATH=/usr/bin:/bin"});
  }

  // The text goes through a file, so no shell quoting touches it, and the temporary stream is
  // closed before wl-copy reads it. A failed ASSERT leaves only this function: the case goes on,
  // already marked as failed.
  void copy(const std::string& text, const std::string& type = "text/plain") {
    const auto file = home_.path / "copy";
    std::ofstream(file, std::ios::binary) << text;
    ASSERT_EQ(run_shell("timeout 5 wl-copy --type '" + type + "' <'" + file.string() + "' >/dev/null 2>&1").code, 0);
  }
  // An absent result means wl-paste failed, which stays distinct from pasting an empty text. With
  // -n no line feed is added, so results compare exactly.
  static std::optional<std::string> paste(const std::string& type = "text/plain") {
    auto r = run_shell("timeout 5 wl-paste -n -t '" + type + "' 2>/dev/null");
    if (r.code != 0) return std::nullopt;
    return r.out;
  }
  static std::string listed() { return run_shell("timeout 5 wl-paste -l 2>/dev/null").out; }
  // The line feed ties the match to the end of a line, so a type that merely begins with the
  // wanted one does not count.
  static bool lists(const std::string& type) { return listed().find(type + "\n") != std::string::npos; }
  // Success gives an empty string, and a missing reply gets a text of its own, so silence can
  // never pass for success.
  static std::string why(const std::optional<nlohmann::json>& reply) {
    if (!reply) return "(no reply)";
    return reply->value("event", "") == "ready" ? "" : reply->value("why", "(no why)");
  }

  test_support::TempDir home_{fs::temp_directory_path(), "nupi-wl-helper-"};
};

TEST_F(WaylandHelper, BorrowLendsTheTextWithTheHintThenGivesTheOriginalBack) {
  copy("original words");
  auto h = start();
  ASSERT_TRUE(h->send("borrow", "dictated words"));
  ASSERT_EQ(why(h->reply()), "");
  EXPECT_EQ(paste(), "dictated words");
  EXPECT_EQ(paste("UTF8_STRING"), "dictated words");
  EXPECT_TRUE(lists(LEASE)) << listed();
  EXPECT_EQ(paste(HINT), "secret");

  // No ending request is sent, so the lease has to run out by itself. The notice is awaited first,
  // and only then is the restored text checked.
  EXPECT_TRUE(h->notice("expired", 4s));
  EXPECT_EQ(paste(), "original words");
  EXPECT_FALSE(lists(HINT)) << "a restore carries no hint: " << listed();
  EXPECT_FALSE(lists(LEASE)) << listed();
}

TEST_F(WaylandHelper, ACopyCarriesNoHintAndACommittedTextStays) {
  copy("before");
  auto h = start();
  ASSERT_TRUE(h->send("copy", "copied"));
  ASSERT_EQ(why(h->reply()), "");
  EXPECT_EQ(paste(), "copied");
  EXPECT_FALSE(lists(HINT)) << listed();

  ASSERT_TRUE(h->send("borrow", "kept words"));
  ASSERT_EQ(why(h->reply()), "");
  ASSERT_TRUE(h->send("commit", std::nullopt));
  EXPECT_EQ(why(h->reply()), "");
  // After a commit there is nothing left to give back: finish still succeeds, and the committed
  // text must survive it.
  ASSERT_TRUE(h->send("finish", std::nullopt));
  EXPECT_EQ(why(h->reply()), "");
  EXPECT_EQ(paste(), "kept words");

  // End of input: the helper still serves what it holds, and ends once
  // another application copies.
  h->close_input();
  // An absent status means the process was still running when the 300 ms were over.
  EXPECT_EQ(h->exit_status(300ms), std::nullopt) << "ended while it still owned the clipboard";
  EXPECT_EQ(paste(), "kept words");
  copy("someone else");
  EXPECT_EQ(h->exit_status(5s), 0);
}

// Both ways of ending are covered. The first helper has to put the original back and then stay to
// serve it, while the second never owned a selection and can leave with status 0.
TEST_F(WaylandHelper, EndOfInputDuringABorrowRestoresAndOwningNothingEndsAtOnce) {
  copy("the user's");
  auto h = start();
  ASSERT_TRUE(h->send("borrow", "dictated"));
  ASSERT_EQ(why(h->reply()), "");
  h->close_input();
  // End of input is not answered by a message, so the restore can only be found by polling.
  EXPECT_TRUE(test_support::eventually([] { return paste() == "the user's"; }, 3s));
  EXPECT_EQ(h->exit_status(300ms), std::nullopt);
  copy("next");
  EXPECT_EQ(h->exit_status(5s), 0);

  auto idle = start();
  idle->close_input();
  EXPECT_EQ(idle->exit_status(2s), 0);
}

TEST_F(WaylandHelper, AnotherCopyDuringTheLeaseStaysAfterConfirmed) {
  copy("original");
  auto h = start();
  ASSERT_TRUE(h->send("borrow", "lent"));
  ASSERT_EQ(why(h->reply()), "");
  // This takes the selection away from the helper. The confirmed request then succeeds without a
  // restore, and "original" must not come back over the newer copy.
  copy("theirs");
  ASSERT_TRUE(h->send("confirmed", std::nullopt));
  EXPECT_EQ(why(h->reply()), "");
  EXPECT_EQ(paste(), "theirs");
}

TEST_F(WaylandHelper, ARequesterThatStopsReadingDoesNotStopTheRestore) {
  copy("original");
  auto h = start();
  ASSERT_TRUE(h->send("borrow", "lent"));
  ASSERT_EQ(why(h->reply()), "");
  // The expiry notice then meets a closed pipe.
  h->close_output();
  // With the output closed the clipboard is the only sign left to watch; 5 s leaves room for the
  // lease to run out.
  EXPECT_TRUE(test_support::eventually([] { return paste() == "original"; }, 5s));
  EXPECT_EQ(h->exit_status(200ms), std::nullopt) << "the closed pipe ended the helper";
}

TEST_F(WaylandHelper, EveryRequestMeetsItsDeadlineFirst) {
  copy("original");
  auto h = start();
  ASSERT_TRUE(h->send("borrow", "lent"));
  ASSERT_EQ(why(h->reply()), "");
  const struct {
    const char* op;
    std::optional<std::string> text;
  } dead[] = {{"finish", std::nullopt}, {"confirmed", std::nullopt}, {"no-such-op", std::nullopt}, {"copy", "x"}};
  for (const auto& d : dead) {
    SCOPED_TRACE(d.op);
    // A lifetime of -1 puts the deadline in the past. Even the unknown operation is then answered
    // as expired, and the dead copy must not replace the lent text.
    ASSERT_TRUE(h->send(d.op, d.text, -1));
    EXPECT_EQ(why(h->reply()), "clipboard request expired");
  }
  // The lease is still in place: it commits.
  EXPECT_EQ(paste(), "lent");
  ASSERT_TRUE(h->send("commit", std::nullopt));
  EXPECT_EQ(why(h->reply()), "");
}

TEST_F(WaylandHelper, ALeaseTargetOverTwoHundredFiftySixBytesIsRefusedAtCommit) {
  auto h = start();
  ASSERT_TRUE(h->send("borrow", "lent"));
  ASSERT_EQ(why(h->reply()), "");
  // The other application offers the lease type itself with 257 bytes, one over the limit. The
  // commit is refused for the size rather than answered as an expired lease.
  copy(std::string(257, 't'), LEASE);
  ASSERT_TRUE(h->send("commit", std::nullopt));
  EXPECT_EQ(why(h->reply()), "clipboard is too large to borrow safely");
}

TEST_F(WaylandHelper, BorrowOfAnEmptyClipboardClearsItAfterwards) {
  auto h = start();
  ASSERT_TRUE(h->send("borrow", "lent"));
  ASSERT_EQ(why(h->reply()), "");
  EXPECT_EQ(paste(), "lent");
  ASSERT_TRUE(h->send("finish", std::nullopt));
  EXPECT_EQ(why(h->reply()), "");
  // The original state was no content at all, so the list of types must be empty, not hold an
  // empty text.
  EXPECT_EQ(listed(), "");
}

TEST_F(WaylandHelper, AStoppedCompositorEndsTheHelperWithStatusTwo) {
  const char* compositor = getenv("NUPI_SWAY_PID");
  if (!compositor) compositor = getenv("NUPI_KWIN_PID");
  ASSERT_NE(compositor, nullptr);
  const pid_t pid = std::atoi(compositor);
  copy("original");
  auto h = start();
  ASSERT_TRUE(h->send("copy", "first"));
  ASSERT_EQ(why(h->reply()), "");
  // A stopped process keeps its sockets open, so the helper sees no error or hang-up and only its
  // own deadline can end the wait.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const auto sent = test_support::monotonic_ms();
  h->send("borrow", "stuck", 300);
  // Status and time are collected before anything is checked, so the compositor is resumed even
  // when an expectation fails; the clean-up and the next case need it running.
  const auto status = h->exit_status(3s);
  const auto took = test_support::monotonic_ms() - sent;
  ::kill(pid, SIGCONT);
  EXPECT_EQ(status, 2);
  // The request has 300 ms to live. The lower bound leaves 10 ms of slack for clock rounding, the
  // upper one allows 500 ms for the process to end.
  EXPECT_GE(took, 290);
  EXPECT_LT(took, 800) << "well after its deadline";
}

// Last: the second seat stays for the compositor's life.
TEST_F(WaylandHelper, TwoSeatsAreNoSeatToChoose) {
  const auto sock = run_shell("ls \"$XDG_RUNTIME_DIR\"/sway-ipc.*.sock 2>/dev/null | head -n1").out;
  if (sock.empty()) GTEST_SKIP() << "adds a seat through sway's own control socket";
  // The output of ls ends in a line feed, which the substr drops from the socket path.
  ASSERT_EQ(run_shell("SWAYSOCK='" + sock.substr(0, sock.size() - 1) +
                      "' timeout 5 swaymsg seat seat1 fallback false >/dev/null 2>&1")
                .code,
            0);
  auto h = start();
  // Only operations that must reach a seat report the seat error. With no lease open, finish and
  // confirmed have nothing to do and succeed, while commit fails for want of a lease.
  const struct {
    const char* op;
    std::optional<std::string> text;
    const char* why;
  } cases[] = {
      {"copy", "x", "clipboard needs one unambiguous Wayland seat"},
      {"borrow", "x", "clipboard needs one unambiguous Wayland seat"},
      {"finish", std::nullopt, ""},
      {"confirmed", std::nullopt, ""},
      {"commit", std::nullopt, "clipboard lease expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    ASSERT_TRUE(h->send(c.op, c.text));
    EXPECT_EQ(why(h->reply()), c.why);
  }
}

}  // namespace
