// The helper as shipped on a real X display (Xvfb), run as the unprivileged
// account when the test runs as root, read back with xclip and xsel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "test_support/clipboard_driver.hpp"
#include "test_support/eventually.hpp"
#include "test_support/run.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::ClipboardDriver;
using test_support::run_shell;

// Drives the helper over its line protocol and checks the X clipboard from outside with xclip,
// xsel and a fixture program that can own formats of other item sizes. A typical case puts an
// original on the clipboard, starts a helper, borrows, ends the lease in one of several ways, and
// looks at what is left. The reply is read before the clipboard is checked, since it marks the
// request as done; where none can come, the clipboard is polled instead. Deadlines and notices are
// measured against a lease of 3 s.
constexpr const char* LEASE = "application/x-nupi-clipboard-lease";

class ClipboardX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "runs under with-desktop";
    // No owner from an earlier case.
    run_shell("xsel -b -c 2>/dev/null");
    if (geteuid() == 0) {
      // The folder also serves as XDG_RUNTIME_DIR, so it is closed to everyone but its owner
      // before it changes hands.
      std::filesystem::permissions(home.path, std::filesystem::perms::owner_all);
      ASSERT_EQ(::chown(home.path.c_str(), 65534, 65534), 0);
    }
  }

  // The helper in its own session: a private HOME and runtime folder, as
  // the unprivileged account when the test is root (the helper refuses root).
  std::unique_ptr<ClipboardDriver> start(std::vector<std::string> extra_env = {}) {
    std::vector<std::string> argv;
    // setpriv replaces itself with the helper and keeps the process id, so the driver's pid is
    // also the one the helper writes into its lease token.
    if (geteuid() == 0)
      argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    argv.push_back(NUPI_CLIPBOARD_PROGRAM);
    std::vector<std::string> env = {std::string("DISPLAY=") + getenv("DISPLAY"), "HOME=" + home.path.string(),
                                    "XDG_RUNTIME_DIR=" + home.path.string(), "PATH=/usr/bin:/bin"};
    for (auto& e : extra_env) env.push_back(e);
    return std::make_unique<ClipboardDriver>(argv, env);
  }

  // The text lands between single quotes, so it must not contain one itself. printf '%s' adds no
  // line feed, which lets later reads compare exactly.
  static void put(const std::string& text) {
    auto r = run_shell("printf '%s' '" + text + "' | timeout 5 xclip -i -selection clipboard >/dev/null 2>&1");
    ASSERT_EQ(r.code, 0);
  }
  // Without a target the -t option is left out and xclip asks for its default text. An absent
  // result means xclip failed, as it does when nobody owns the clipboard.
  static std::optional<std::string> clip(const std::string& target = "") {
    auto r = run_shell("timeout 5 xclip -o -selection clipboard" + (target.empty() ? "" : " -t '" + target + "'") +
                       " 2>/dev/null");
    if (r.code != 0) return std::nullopt;
    return r.out;
  }
  // Empty stands for a ready reply; a failure gives its reason, and a missing reply its own text.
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
  // The token has the form pid, colon, time, so for a helper with pid 4321 it must begin with
  // "4321:". The colon keeps pid 432 from matching.
  EXPECT_TRUE(token->starts_with(std::to_string(h->pid()) + ":")) << *token;
  // No ending request: the lease runs out after 3 s.
  EXPECT_TRUE(h->notice("expired", 5s));
  EXPECT_EQ(clip(), "original words");
  // A second client reads the restored text too, so the result does not rest on xclip alone.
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
  // The wait outlasts the 3 s lease, so an expiry timer left running after the commit would show
  // up here.
  EXPECT_FALSE(h->notice("expired", 3500ms));
  EXPECT_EQ(clip(), "kept");
}

TEST_F(ClipboardX11, AnotherCopyDuringTheLeaseStays) {
  put("original");
  auto h = start();
  ASSERT_TRUE(h->send("borrow", "dictated"));
  EXPECT_EQ(why(h->reply()), "");
  // xclip becomes the owner in the helper's place, so the confirmed request has to succeed without
  // putting "original" back.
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
  // All deadlines count from this one reading. The row that uses it unchanged is already expired,
  // because a request lives only while the clock is strictly below its deadline.
  const auto now = test_support::monotonic_ms();
  // Raw lines allow what a normal request would not carry, such as no deadline at all, which
  // counts as expired. The last text has 1,048,577 bytes, one more than MAX_TEXT.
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
  // The JSON is cut short but its line is complete, so it reaches the parser and fails there. The
  // reason is the JSON reader's own wording, hence only its presence is checked.
  ASSERT_TRUE(h->write_raw("{\"op\":\n"));
  auto bad = h->reply();
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->value("event", ""), "failed");
  EXPECT_FALSE(bad->value("why", "").empty());
  // None of the refused requests may have touched the clipboard, the failed copies included.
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
  // The request fails and still has an effect: the open lease is ended before the missing text is
  // reported, so the lent text is gone by the time the answer arrives.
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
  // Absent rather than empty: the clipboard must have no owner again, as it had before the borrow.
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
  // End of input brings no reply to wait for. The 2 s limit is shorter than the lease, so a
  // restore in time comes from the closed input and not from expiry.
  EXPECT_TRUE(test_support::eventually([&] { return clip() == "original"; }, 2s));
  EXPECT_EQ(h->exit_status(300ms), std::nullopt) << "ended while it still owned the clipboard";
  EXPECT_EQ(clip(), "original");
  // The new owner relieves the helper of the selection, and with its input already closed nothing
  // keeps it running.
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
  // The commit has ended the lease, so closing the input must not bring "original" back. The
  // helper stays only to serve the committed text.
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
  // Started directly, without setpriv, so the helper really runs as root.
  ClipboardDriver h({NUPI_CLIPBOARD_PROGRAM}, {std::string("DISPLAY=") + getenv("DISPLAY")});
  EXPECT_EQ(h.exit_status(2s), 1);
  // The order of the redirections matters: standard error goes to the captured output first, then
  // standard output is dropped, so only the error text is compared.
  auto r = run_shell(std::string("DISPLAY=") + getenv("DISPLAY") + " " + NUPI_CLIPBOARD_PROGRAM +
                     " </dev/null 2>&1 >/dev/null");
  EXPECT_EQ(r.out, "clipboard must stay in the desktop user's session\n");
  EXPECT_EQ(r.code, 1);
}

// The fixture owner holds the clipboard in the background until it is taken.
class FixtureOwner {
 public:
  // exec turns the shell into the fixture, so the later pclose waits for the fixture itself.
  explicit FixtureOwner(const std::string& args) {
    out_ = ::popen(("exec " NUPI_X_FIXTURE " own " + args + " 2>&1").c_str(), "r");
    char line[64] = {};
    // fgets blocks until the fixture reports, so ownership is settled when the constructor
    // returns. An error message, folded in by 2>&1, or an early exit leaves owned_ false.
    owned_ = out_ && std::fgets(line, sizeof line, out_) && std::string(line) == "owned\n";
  }
  ~FixtureOwner() {
    if (!out_) return;
    // Clearing the selection takes it from the fixture and lets it end. This has to come before
    // pclose, which waits for that exit.
    run_shell("xsel -b -c 2>/dev/null");
    ::pclose(out_);
  }
  bool owned() const { return owned_; }

 private:
  FILE* out_ = nullptr;
  bool owned_ = false;
};

std::string hex(const std::string& bytes) {
  std::string out;
  char b[3];
  // The bytes are taken as unsigned so that 0xff prints as "ff"; a negative char would be widened
  // to "ffffffff" and cut off in the three-byte buffer.
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

TEST_F(ClipboardX11, PreservesFormatsByteForByte) {
  std::string image;
  // The index reaches 299,999, and times 7919 that is about 2.38 billion: too much for a signed
  // 32-bit int, but within unsigned range.
  for (unsigned i = 0; i < 300'000; ++i) image.push_back(static_cast<char>((i * 7919u) >> 3));
  // An early zero byte exposes any step that treats the content as a C string.
  image[10] = '\0';
  const std::string words16("\x01\x02\x00\xff\x7f\x80", 6);
  auto write = [&](const char* name, const std::string& bytes) {
    auto path = home.path / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  };
  // Two items of 32 bits, as the six bytes above are three of 16. Xlib keeps format 32 items in
  // longs, which are wider on 64-bit systems, so a wrong item size would change the bytes read
  // back.
  const std::string longs32("\x01\x02\x03\x04\xff\xfe\xfd\xfc", 8);
  const auto image_file = write("image", image), words_file = write("words", words16),
             longs_file = write("longs", longs32);
  FixtureOwner owner("image/png 8 " + image_file + " application/x-words 16 " + words_file +
                     " application/x-longs 32 " + longs_file);
  ASSERT_TRUE(owner.owned());
  // Read before the borrow as the reference. Checking it here shows that the fixture reports
  // faithfully, so a later difference comes from the helper.
  const auto before16 = run_shell("timeout 5 " NUPI_X_FIXTURE " read application/x-words").out;
  ASSERT_EQ(before16, "application/x-words 16 " + hex(words16) + "\n");

  auto h = start();
  ASSERT_TRUE(h->send("borrow", "dictated"));
  EXPECT_EQ(why(h->reply()), "");
  EXPECT_EQ(clip(), "dictated");
  ASSERT_TRUE(h->send("finish", std::nullopt));
  EXPECT_EQ(why(h->reply()), "");
  EXPECT_EQ(clip("image/png"), image);
  EXPECT_EQ(run_shell("timeout 5 " NUPI_X_FIXTURE " read application/x-words").out, before16);
  EXPECT_EQ(run_shell("timeout 5 " NUPI_X_FIXTURE " read application/x-longs").out,
            "application/x-longs 32 " + hex(longs32) + "\n");
  auto targets = clip("TARGETS");
  ASSERT_TRUE(targets);
  EXPECT_EQ(targets->find(LEASE), std::string::npos);
}

TEST_F(ClipboardX11, RefusesWhatItCannotPreserve) {
  struct Case {
    std::string args;
    std::string why;
  };
  // One byte over 8,388,608, so this content is too large even on its own.
  std::ofstream(home.path / "big", std::ios::binary) << std::string(8'388'609, 'z');
  // This leaves 8,388,482 bytes, which together with 126 one-byte fillers makes exactly 8,388,608.
  std::ofstream(home.path / "most", std::ios::binary) << std::string(8'388'608 - 126, 'z');
  // The count limit is 128 including TARGETS, so 127 fillers just fit. With 127 fillers and the
  // large format there are 129 targets and also one byte too many, and the count is what gets
  // reported. With 126 both limits are met exactly.
  const Case cases[] = {
      // TARGETS itself is among the 129 offered.
      {"--filler 128", "too many clipboard formats to preserve"},
      {"--filler 127", ""},
      {"x-fixture/big 8 " + (home.path / "big").string(), "clipboard is too large to borrow safely"},
      // 127 one-byte fillers and the rest: exactly the most.
      {"--filler 127 x-fixture/most 8 " + (home.path / "most").string(), "too many clipboard formats to preserve"},
      {"--filler 126 x-fixture/most 8 " + (home.path / "most").string(), ""},
  };
  // One helper goes through all rows, so a refusal must leave it able to accept the next borrow.
  auto h = start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    FixtureOwner owner(c.args);
    ASSERT_TRUE(owner.owned());
    // The long deadline gives the helper time to fetch up to 8 MiB in many separate formats before
    // it lends.
    ASSERT_TRUE(h->send("borrow", "dictated", 20'000));
    EXPECT_EQ(why(h->reply(20s)), c.why);
    // This ends the lease after an accepted borrow and succeeds just as well after a refused one,
    // so the next row starts without a lease.
    ASSERT_TRUE(h->send("finish", std::nullopt));
    EXPECT_EQ(why(h->reply()), "");
  }
}

TEST_F(ClipboardX11, ServedOnceForAnotherClientsFirstPaste) {
  auto h = start();
  ASSERT_TRUE(h->send("borrow", "dictated"));
  EXPECT_EQ(why(h->reply()), "");
  EXPECT_TRUE(clip(LEASE));
  EXPECT_FALSE(h->notice("served", 200ms)) << "a read of the lease target is no paste";
  EXPECT_EQ(clip(), "dictated");
  // The paste just before was the first request for the text itself. The notice comes once per
  // borrow, so the second paste below must stay silent.
  EXPECT_TRUE(h->notice("served", 2s));
  EXPECT_EQ(clip(), "dictated");
  EXPECT_FALSE(h->notice("served", 200ms));
  // A copy has no lease to report on, so even its first paste brings no notice.
  ASSERT_TRUE(h->send("copy", "copied"));
  EXPECT_EQ(why(h->reply()), "");
  EXPECT_EQ(clip(), "copied");
  EXPECT_FALSE(h->notice("served", 200ms));
}

TEST_F(ClipboardX11, LongestLineIsReadALongerOneEndsInput) {
  put("original");
  auto h = start();
  const auto expires = std::to_string(test_support::monotonic_ms() + 60'000);
  std::string line = R"({"expires":)" + expires + R"(,"op":"finish","pad":")";
  // The 3 stands for the closing quote, the brace and the line feed still to be added, which
  // brings the line to exactly MAX_LINE.
  line += std::string(8'388'608 - line.size() - 3, 'p') + "\"}\n";
  ASSERT_EQ(line.size(), 8'388'608u);
  ASSERT_TRUE(h->write_raw(line));
  EXPECT_EQ(why(h->reply(10s)), "");
  ASSERT_TRUE(h->send("borrow", "dictated"));
  EXPECT_EQ(why(h->reply()), "");
  // The extra letter goes in before the closing quote. The line is still valid JSON, and its
  // length of 8,388,609 bytes is the only thing wrong with it.
  line.insert(line.size() - 3, "p");
  // The result is not checked, because the helper may stop reading before the whole line is
  // written.
  h->write_raw(line);
  // An overlong line gets no answer, not even a failure. It counts as end of input, which is why
  // the open borrow is then restored.
  EXPECT_EQ(h->reply(3s), std::nullopt);
  EXPECT_TRUE(test_support::eventually([&] { return clip() == "original"; }, 3s));
}

// A requester that no longer reads must not end the helper: it still
// restores at expiry.
TEST_F(ClipboardX11, RequesterThatStopsReadingDoesNotKillTheHelper) {
  put("original");
  auto h = start();
  ASSERT_TRUE(h->send("borrow", "dictated"));
  EXPECT_EQ(why(h->reply()), "");
  h->close_output();
  ASSERT_TRUE(h->send("finish", std::nullopt, -1));  // answered into the closed pipe
  // The dead finish left the first lease open, so this borrow meets a live one. What it must give
  // back later is still "original", not the "dictated" that was on the clipboard.
  ASSERT_TRUE(h->send("borrow", "again", 1800));
  EXPECT_TRUE(test_support::eventually([&] { return clip() == "again"; }, 2s));
  // The limit goes beyond the 3 s lease, since only its expiry can bring the original back here.
  EXPECT_TRUE(test_support::eventually([&] { return clip() == "original"; }, 5s));
  EXPECT_EQ(h->exit_status(100ms), std::nullopt);
}

}  // namespace
