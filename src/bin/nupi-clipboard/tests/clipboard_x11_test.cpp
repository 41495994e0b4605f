// The helper as shipped on a real X display (Xvfb), run as the unprivileged
// account when the test runs as root, read back with xclip and xsel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "test_support/clipboard_driver.hpp"
#include "test_support/eventually.hpp"
#include "test_support/run.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::ClipboardDriver;
using test_support::run_shell;

constexpr const char* LEASE = "application/x-nupi-clipboard-lease";

class ClipboardX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "runs under with-desktop";
    // No owner from an earlier case.
    run_shell("xsel -b -c 2>/dev/null");
    if (geteuid() == 0) {
      std::filesystem::permissions(home.path, std::filesystem::perms::owner_all);
      ASSERT_EQ(::chown(home.path.c_str(), 65534, 65534), 0);
    }
  }

  // The helper in its own session: a private HOME and runtime folder, as
  // the unprivileged account when the test is root (the helper refuses root).
  std::unique_ptr<ClipboardDriver> start(std::vector<std::string> extra_env = {}) {
    std::vector<std::string> argv;
    if (geteuid() == 0)
      argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    argv.push_back(NUPI_CLIPBOARD_PROGRAM);
    std::vector<std::string> env = {std::string("DISPLAY=") + getenv("DISPLAY"), "HOME=" + home.path.string(),
                                    "XDG_RUNTIME_DIR=" + home.path.string(), "PATH=/usr/bin:/bin"};
    for (auto& e : extra_env) env.push_back(e);
    return std::make_unique<ClipboardDriver>(argv, env);
  }

  static void put(const std::string& text) {
    auto r = run_shell("printf '%s' '" + text + "' | timeout 5 xclip -i -selection clipboard >/dev/null 2>&1");
    ASSERT_EQ(r.code, 0);
  }
  static std::optional<std::string> clip(const std::string& target = "") {
    auto r = run_shell("timeout 5 xclip -o -selection clipboard" + (target.empty() ? "" : " -t '" + target + "'") +
                       " 2>/dev/null");
    if (r.code != 0) return std::nullopt;
    return r.out;
  }
  static std::string why(const std::optional<nlohmann::json>& reply) {
    if (!reply) return "(no reply)";
    return reply->value("event", "") == "ready" ? "" : reply->value("why", "(no why)");
  }

  test_support::TempDir home{std::filesystem::temp_directory_path(), "nupi-clipboard-home-"};
};

TEST_F(ClipboardX11, BorrowLendsTheTextThenGivesTheOriginalBack) {
  put("original words");
  auto h = start();
  ASSERT_TRUE(h->send("borrow", "dictated words"));
  EXPECT_EQ(why(h->reply()), "");
  EXPECT_EQ(clip(), "dictated words");
  auto targets = clip("TARGETS");
  ASSERT_TRUE(targets);
  EXPECT_NE(targets->find(LEASE), std::string::npos) << *targets;
  auto token = clip(LEASE);
  ASSERT_TRUE(token);
  EXPECT_TRUE(token->starts_with(std::to_string(h->pid()) + ":")) << *token;
  // No ending request: the lease runs out after 3 s.
  EXPECT_TRUE(h->notice("expired", 5s));
  EXPECT_EQ(clip(), "original words");
  EXPECT_EQ(run_shell("timeout 5 xsel -b -o").out, "original words");
  auto after = clip("TARGETS");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->find(LEASE), std::string::npos) << *after;
}

TEST_F(ClipboardX11, CommittedTextStays) {
  put("original");
  // The helper forces GDK's X11 back end whatever the session asked for.
  auto h = start({"GDK_BACKEND=wayland"});
  ASSERT_TRUE(h->send("borrow", "kept"));
  EXPECT_EQ(why(h->reply()), "");
  ASSERT_TRUE(h->send("commit", std::nullopt));
  EXPECT_EQ(why(h->reply()), "");
  ASSERT_TRUE(h->send("finish", std::nullopt));
  EXPECT_EQ(why(h->reply()), "");
  EXPECT_EQ(clip(), "kept");
  EXPECT_FALSE(h->notice("expired", 3500ms));
  EXPECT_EQ(clip(), "kept");
}

TEST_F(ClipboardX11, AnotherCopyDuringTheLeaseStays) {
  put("original");
  auto h = start();
  ASSERT_TRUE(h->send("borrow", "dictated"));
  EXPECT_EQ(why(h->reply()), "");
  put("someone else");
  ASSERT_TRUE(h->send("confirmed", std::nullopt));
  EXPECT_EQ(why(h->reply()), "");
  EXPECT_EQ(clip(), "someone else");
}

TEST_F(ClipboardX11, FailuresAreAnsweredAndTheHelperGoesOn) {
  put("original");
  auto h = start();
  struct Case {
    std::string line;
    std::string why;
  };
  const auto now = test_support::monotonic_ms();
  const Case cases[] = {
      {R"({"expires":)" + std::to_string(now + 1800) + R"(,"op":"commit","text":null})", "clipboard lease expired"},
      {R"({"expires":)" + std::to_string(now + 1800) + R"(,"op":"paste","text":null})", "unknown clipboard operation"},
      {R"({"op":"copy","text":"x"})", "clipboard request expired"},
      {R"({"expires":)" + std::to_string(now) + R"(,"op":"copy","text":"x"})", "clipboard request expired"},
      {R"({"expires":)" + std::to_string(now + 1800) + R"(,"op":"copy","text":")" + std::string(1'048'577, 'a') +
           "\"}",
       "dictation is too large for the clipboard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_TRUE(h->write_raw(c.line + "\n"));
    EXPECT_EQ(why(h->reply()), c.why);
  }
  ASSERT_TRUE(h->write_raw("{\"op\":\n"));
  auto bad = h->reply();
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->value("event", ""), "failed");
  EXPECT_FALSE(bad->value("why", "").empty());
  EXPECT_EQ(clip(), "original");
  // The longest text is placed.
  ASSERT_TRUE(h->send("copy", std::string(1'048'576, 'b')));
  EXPECT_EQ(why(h->reply()), "");
  EXPECT_EQ(clip(), std::string(1'048'576, 'b'));
  EXPECT_TRUE(h->garbled().empty());
}

TEST_F(ClipboardX11, CopyWithoutTextDuringALeaseRestoresFirst) {
  put("original");
  auto h = start();
  ASSERT_TRUE(h->send("borrow", "dictated"));
  EXPECT_EQ(why(h->reply()), "");
  ASSERT_TRUE(h->send("copy", std::nullopt));
  EXPECT_EQ(why(h->reply()), "missing clipboard text");
  EXPECT_EQ(clip(), "original");
}

TEST_F(ClipboardX11, BorrowOfAnEmptyClipboardClearsItAtTheEnd) {
  auto h = start();
  ASSERT_TRUE(h->send("borrow", "dictated"));
  EXPECT_EQ(why(h->reply()), "");
  EXPECT_EQ(clip(), "dictated");
  ASSERT_TRUE(h->send("finish", std::nullopt));
  EXPECT_EQ(why(h->reply()), "");
  EXPECT_EQ(clip(), std::nullopt);
}

// The requester goes away: what the helper owns then lives only in it, so
// it keeps serving until another client takes the clipboard.
TEST_F(ClipboardX11, EndOfInputRestoresAndKeepsServing) {
  put("original");
  auto h = start();
  ASSERT_TRUE(h->send("borrow", "dictated"));
  EXPECT_EQ(why(h->reply()), "");
  h->close_input();
  EXPECT_TRUE(test_support::eventually([&] { return clip() == "original"; }, 2s));
  EXPECT_EQ(h->exit_status(300ms), std::nullopt) << "ended while it still owned the clipboard";
  EXPECT_EQ(clip(), "original");
  put("another copy");
  EXPECT_EQ(h->exit_status(3s), 0);
  EXPECT_EQ(clip(), "another copy");
}

TEST_F(ClipboardX11, EndOfInputAfterACommitKeepsTheText) {
  put("original");
  auto h = start();
  ASSERT_TRUE(h->send("borrow", "dictated"));
  EXPECT_EQ(why(h->reply()), "");
  ASSERT_TRUE(h->send("commit", std::nullopt));
  EXPECT_EQ(why(h->reply()), "");
  h->close_input();
  EXPECT_EQ(h->exit_status(300ms), std::nullopt);
  EXPECT_EQ(clip(), "dictated");
  put("another copy");
  EXPECT_EQ(h->exit_status(3s), 0);
}

TEST_F(ClipboardX11, OwningNothingEndsAtOnce) {
  auto h = start();
  h->close_input();
  EXPECT_EQ(h->exit_status(2s), 0);
}

TEST_F(ClipboardX11, RefusesRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ClipboardDriver h({NUPI_CLIPBOARD_PROGRAM}, {std::string("DISPLAY=") + getenv("DISPLAY")});
  EXPECT_EQ(h.exit_status(2s), 1);
  auto r = run_shell(std::string("DISPLAY=") + getenv("DISPLAY") + " " + NUPI_CLIPBOARD_PROGRAM +
                     " </dev/null 2>&1 >/dev/null");
  EXPECT_EQ(r.out, "clipboard must stay in the desktop user's session\n");
  EXPECT_EQ(r.code, 1);
}

}  // namespace
