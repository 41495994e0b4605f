// The helper's request reader, its messages and the cutting of standard
// input into lines.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "protocol.hpp"

namespace {

using clipboard::Op;

// A null text, one that is no string and a missing one all read as nullopt. Unknown operations
// still give a request, so the caller can test the deadline before it rejects the operation; only
// text that is no valid JSON gives an error.
TEST(ClipboardRequest, ReadsOperationsTextAndDeadline) {
  struct Case {
    const char* line;
    Op op;
    std::optional<std::string> text;
    std::optional<std::uint64_t> expires;
  };
  // 18446744073709551615 is the largest 64-bit unsigned value: a reader that went through a signed
  // integer or a double would lose it. The row with "extra" shows that keys the reader doesn't
  // know are skipped.
  const Case cases[] = {
      {R"({"expires":1800,"op":"borrow","text":"hello"})", Op::borrow, "hello", 1800},
      {R"({"text":"a\nb","op":"copy","expires":5})", Op::copy, "a\nb", 5},
      {R"({"op":"commit","text":null,"expires":7})", Op::commit, std::nullopt, 7},
      {R"({"op":"finish","expires":18446744073709551615})", Op::finish, std::nullopt,
       18446744073709551615ull},
      {R"({"op":"confirmed","expires":0,"extra":[1,2]})", Op::confirmed, std::nullopt, 0},
      // Bad deadlines read as absent: the request is then expired.
      {R"({"op":"copy","text":"x","expires":-1})", Op::copy, "x", std::nullopt},
      {R"({"op":"copy","text":"x","expires":1.5})", Op::copy, "x", std::nullopt},
      {R"({"op":"copy","text":"x","expires":"9"})", Op::copy, "x", std::nullopt},
      {R"({"op":"copy","text":7})", Op::copy, std::nullopt, std::nullopt},
      // Unknown, missing or non-string operations, and JSON that is no object.
      {R"({"op":"paste"})", Op::unknown, std::nullopt, std::nullopt},
      {R"({"op":"Copy"})", Op::unknown, std::nullopt, std::nullopt},
      {R"({"op":1})", Op::unknown, std::nullopt, std::nullopt},
      {R"({})", Op::unknown, std::nullopt, std::nullopt},
      {R"(["copy"])", Op::unknown, std::nullopt, std::nullopt},
      {R"(null)", Op::unknown, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = clipboard::parse_request(c.line);
    // ASSERT leaves the test here on failure; the lines below dereference r, which is undefined
    // when it holds an error.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->op, c.op);
    EXPECT_EQ(r->text, c.text);
    EXPECT_EQ(r->expires, c.expires);
  }
}

TEST(ClipboardRequest, BadJsonGivesTheReadersText) {
  // In order: no input, an object left open, text after a complete object, bytes that are not
  // UTF-8, and a key given twice.
  for (const char* line : {"", "{", "{\"op\":\"copy\"} x", "\xff\xfe", "{\"op\":\"copy\",\"op\":\"borrow\"}"}) {
    SCOPED_TRACE(line);
    auto r = clipboard::parse_request(line);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
    // The reply carrying it is still one valid JSON line.
    auto reply = clipboard::failed_line(r.error());
    ASSERT_EQ(reply.back(), '\n');
    // The first line feed found must be the last byte. One inside the reply would make its reader
    // see two lines, neither of them whole JSON.
    EXPECT_EQ(reply.find('\n'), reply.size() - 1);
    auto back = nlohmann::json::parse(reply);
    EXPECT_EQ(back["event"], "failed");
  }
  auto dup = clipboard::parse_request(R"({"op":"copy","op":"borrow"})");
  EXPECT_EQ(dup.error(), "duplicate field `op`");
}

// The deadline itself already counts as expired: with 1000, a clock at 999 passes and one at 1000
// does not.
TEST(ClipboardRequest, AliveOnlyStrictlyBeforeTheDeadline) {
  clipboard::Request r;
  r.expires = 1000;
  EXPECT_TRUE(clipboard::alive(r, 999));
  EXPECT_FALSE(clipboard::alive(r, 1000));
  EXPECT_FALSE(clipboard::alive(r, 1001));
  EXPECT_FALSE(clipboard::alive(r, std::nullopt));  // the clock could not be read
  // Without a deadline the request is dead even at clock 0, which is how the malformed deadlines
  // above end up refused.
  r.expires.reset();
  EXPECT_FALSE(clipboard::alive(r, 0));
  auto now = clipboard::monotonic_ms();
  ASSERT_TRUE(now);
  // A minute of margin keeps a slow test machine from reaching the deadline between the two clock
  // readings.
  r.expires = *now + 60'000;
  EXPECT_TRUE(clipboard::alive(r, clipboard::monotonic_ms()));
}

TEST(ClipboardMessages, CompactSortedLines) {
  EXPECT_EQ(clipboard::ready_line(), "{\"event\":\"ready\"}\n");
  EXPECT_EQ(clipboard::expired_line(), "{\"event\":\"expired\"}\n");
  EXPECT_EQ(clipboard::served_line(), "{\"event\":\"served\"}\n");
  EXPECT_EQ(clipboard::failed_line("clipboard lease expired"),
            "{\"event\":\"failed\",\"why\":\"clipboard lease expired\"}\n");
  // Quotes, the line feed and the control byte 1 come out escaped, so the raw line feed stays free
  // to mark the end of the message.
  EXPECT_EQ(clipboard::failed_line("a \"b\"\n\x01"), "{\"event\":\"failed\",\"why\":\"a \\\"b\\\"\\n\\u0001\"}\n");
  // Bytes that are not UTF-8 are replaced, never thrown.
  EXPECT_EQ(clipboard::failed_line("x\xff"), "{\"event\":\"failed\",\"why\":\"x\xef\xbf\xbd\"}\n");
}

// Nanoseconds are padded to nine digits: 5 becomes 000000005. Unpadded, 17 s and 5 ns would read
// like 17.5 s.
TEST(ClipboardMessages, LeaseToken) {
  EXPECT_EQ(clipboard::lease_token(4321, 17, 5), "4321:17.000000005");
  EXPECT_EQ(clipboard::lease_token(1, 0, 999'999'999), "1:0.999999999");
}

// Takes until the framer has no complete line left. A blank line comes back as an optional holding
// "", which counts as true, so it doesn't stop the loop.
std::vector<std::string> all_lines(clipboard::LineFramer& f) {
  std::vector<std::string> lines;
  while (auto l = f.take()) lines.push_back(*l);
  return lines;
}

TEST(ClipboardFraming, LinesAcrossReadsAndTheirEnd) {
  clipboard::LineFramer f;
  // The first read ends inside the second object: one line is ready and {"b" must wait in the
  // framer for the next push.
  f.push("{\"a\":1}\n{\"b\"");
  EXPECT_EQ(all_lines(f), std::vector<std::string>{"{\"a\":1}"});
  EXPECT_FALSE(f.ended());
  f.push(":2}\n\n{\"c\":3}");
  EXPECT_EQ(all_lines(f), (std::vector<std::string>{"{\"b\":2}", ""}));
  EXPECT_FALSE(f.ended());
  // A last line without its line feed is end of input, not a request.
  f.close();
  EXPECT_TRUE(all_lines(f).empty());
  EXPECT_TRUE(f.ended());
}

TEST(ClipboardFraming, LinesClosedWithTheirFeedsAreStillTaken) {
  clipboard::LineFramer f;
  f.push("one\ntwo\n");
  f.close();
  // Closing doesn't drop complete lines: the framer reports its end once "one" and "two" have been
  // taken.
  EXPECT_FALSE(f.ended());
  EXPECT_EQ(all_lines(f), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(f.ended());
  f.push("three\n");  // nothing after the end is taken
  EXPECT_TRUE(all_lines(f).empty());
}

TEST(ClipboardFraming, LongestLineIsReadOneMoreEndsInput) {
  for (bool in_pieces : {false, true}) {
    SCOPED_TRACE(in_pieces ? "in pieces" : "whole");
    // The limit includes the line feed: MAX_LINE - 1 characters plus the feed just fit, while
    // MAX_LINE characters plus the feed are one byte too many.
    const std::string longest = std::string(clipboard::MAX_LINE - 1, 'x') + "\n";
    const std::string over = std::string(clipboard::MAX_LINE, 'y') + "\n";
    // Pushes the bytes, taking lines between the reads as the helper does.
    auto feed = [&](clipboard::LineFramer& f, const std::string& s) {
      std::vector<std::string> got;
      // The whole case uses the full size as its step, so the loop pushes once; the other case
      // cuts the same bytes into reads of at most 65536.
      const std::size_t step = in_pieces ? 65536 : s.size();
      for (std::size_t at = 0; at < s.size(); at += step) {
        f.push(std::string_view(s).substr(at, step));
        for (auto l : all_lines(f)) got.push_back(l);
      }
      return got;
    };
    clipboard::LineFramer ok;
    // A short line goes first, so the longest one passes only if the limit applies to each line
    // and not to the total input.
    ok.push("first\n");
    EXPECT_EQ(ok.take(), "first");
    auto got = feed(ok, longest);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), clipboard::MAX_LINE - 1);
    EXPECT_FALSE(ok.ended());

    clipboard::LineFramer bad;
    EXPECT_TRUE(feed(bad, over).empty());
    // A well-formed request after the overlong line is refused too: the framer doesn't look for
    // the next line feed to start afresh.
    bad.push("{\"op\":\"finish\"}\n");
    EXPECT_TRUE(all_lines(bad).empty());
    EXPECT_TRUE(bad.ended());
  }
}

TEST(ClipboardBackEnd, OnlyKdeUnderWaylandTakesDataControl) {
  struct Case {
    const char* session;
    const char* desktop;
    bool wayland;
  };
  // The desktop is a colon-separated list in which one whole entry must equal KDE in any letter
  // case, so "X-Generic:kde" matches and "KDE-Plasma" doesn't. The session must be exactly
  // "wayland", and null stands for an unset variable.
  const Case cases[] = {
      {"wayland", "KDE", true},          {"wayland", "X-Generic:kde", true}, {"wayland", "kDe:GNOME", true},
      {"wayland", "plasma", false},      {"wayland", "KDE-Plasma", false},   {"Wayland", "KDE", false},
      {"x11", "KDE", false},             {"wayland", nullptr, false},        {nullptr, "KDE", false},
      {"wayland", "", false},            {"wayland", "::kde", true},         {"wayland", "kd", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.session ? c.session : "(unset)") + " " + (c.desktop ? c.desktop : "(unset)"));
    EXPECT_EQ(clipboard::wants_wayland(c.session, c.desktop), c.wayland);
  }
}

TEST(ClipboardQueue, OneLineAtATimeThenTheEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  clipboard::RequestQueue queue;
  std::thread reader([&] { clipboard::read_stdin(fds[0], queue); });
  const std::string input = "{\"op\":\"finish\"}\nsecond\nunended";
  // The 30 bytes fit into the pipe's buffer, so one write takes them all.
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  std::vector<std::string> got;
  bool closed = false;
  // The poll is bounded: 2000 rounds with a 1 ms sleep when nothing is there, so a queue that
  // never closes fails the test instead of hanging it.
  for (int i = 0; i < 2000 && !closed; ++i) {
    if (auto line = queue.try_take(closed)) got.push_back(*line);
    else std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The thread uses queue and fds, which live on this stack frame, so it must have ended before
  // they go.
  reader.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, (std::vector<std::string>{"{\"op\":\"finish\"}", "second"}));
  ::close(fds[0]);
}

}  // namespace
