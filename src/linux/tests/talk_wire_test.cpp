// The voice helper's frames as both sides read and write them.
#include "linux/talk_wire.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using linux_talk::wire::FRAME_LIMIT;
using linux_talk::wire::Json;

// Everything a reader makes of `bytes`: each frame, then "<end>" or "!error".
std::vector<std::string> read_all(const std::string& bytes) {
  // The reader works on the descriptor, not on the stream. The bytes must therefore leave the
  // stream's buffer and the offset must return to the start, or the reader would find nothing.
  FILE* f = std::tmpfile();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fflush(f);
  std::rewind(f);
  linux_talk::wire::Reader r(fileno(f));
  std::vector<std::string> got;
  for (;;) {
    auto frame = linux_talk::wire::read_frame(r);
    // There are three outcomes: an error, an empty optional for a proper end, or a frame that
    // keeps its line feed. The first two end the loop, so nothing is read after an error.
    if (!frame) {
      got.push_back("!" + frame.error());
      break;
    }
    if (!*frame) {
      got.push_back("<end>");
      break;
    }
    got.push_back(**frame);
  }
  std::fclose(f);
  return got;
}

// The total includes the line feed: line_of(3) is "xx" and a line feed.
std::string line_of(std::size_t total) { return std::string(total - 1, 'x') + "\n"; }

TEST(TalkWire, FramesAndLimits) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> want;
  };
  // The limit counts the line feed too, so a frame of exactly FRAME_LIMIT bytes passes and one
  // byte more fails. An end of input is proper only right after a line feed or in an empty stream;
  // leftover bytes are an incomplete frame.
  const std::vector<Case> cases = {
      {"the limit with its line feed last", line_of(FRAME_LIMIT), {line_of(FRAME_LIMIT), "<end>"}},
      {"one byte over, line feed last", line_of(FRAME_LIMIT + 1), {"!voice frame exceeds its limit"}},
      {"over the limit with no line feed", std::string(FRAME_LIMIT + 5, 'x'), {"!voice frame exceeds its limit"}},
      {"a frame after a full-size one", line_of(FRAME_LIMIT) + "{}\n", {line_of(FRAME_LIMIT), "{}\n", "<end>"}},
      {"cut-off last frame", "{\"kind\":\"open\"}\n{\"ki", {"{\"kind\":\"open\"}\n", "!voice frame is incomplete"}},
      {"end right after a line feed", "{}\n{}\n", {"{}\n", "{}\n", "<end>"}},
      {"empty stream", "", {"<end>"}},
      {"lone line feed is a frame", "\n", {"\n", "<end>"}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_all(c.bytes), c.want) << c.name;
}

TEST(TalkWire, ReadErrorIsTheSystemsText) {
  // A directory can be opened for reading, but reading from it fails, which gives a dependable
  // read error without special devices.
  const int fd = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  linux_talk::wire::Reader r(fd);
  auto got = linux_talk::wire::read_frame(r);
  ::close(fd);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Is a directory");
}

TEST(TalkWire, ReadForms) {
  struct Case {
    const char* frame;
    // Empty when the kind is absent or is not a string. That is still a successful parse, and it
    // is left to the caller to reject the frame.
    std::optional<std::string> kind;
    Json data;
  };
  // Key order, spaces and unknown keys make no difference. Data that is left out reads as null,
  // and a frame that is no object gives no kind and null data.
  const std::vector<Case> cases = {
      {"{\"data\":1,\"kind\":\"level\"}\n", "level", 1},
      {"{\"kind\":\"level\",\"data\":1}\n", "level", 1},
      {"{ \"x\": [1], \"kind\" : \"level\", \"data\":1, \"y\":null }\n", "level", 1},
      {"{\"kind\":\"open\"}\n", "open", nullptr},
      {"{\"kind\":5,\"data\":\"a\"}\n", std::nullopt, "a"},
      {"{\"data\":\"a\"}\n", std::nullopt, "a"},
      {"[\"open\"]\n", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    auto p = linux_talk::wire::parse(c.frame);
    ASSERT_TRUE(p) << c.frame << ": " << p.error();
    EXPECT_EQ(p->kind, c.kind) << c.frame;
    EXPECT_EQ(p->data, c.data) << c.frame;
  }
  // An empty line and broken JSON give the JSON reader's text.
  for (const char* bad : {"\n", "{\"kind\":\n", "{\"kind\":\"a\",\"kind\":\"b\"}\n"}) {
    // The last of these repeats a key, which is refused instead of letting the later value win.
    auto p = linux_talk::wire::parse(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_FALSE(p.error().empty());
  }
}

TEST(TalkWire, WrittenFormTravelsInOneFrame) {
  const std::string text = "line one\nline two\n\"quoted\" \\ \x01 é";
  auto f = linux_talk::wire::frame_text("send", text);
  ASSERT_TRUE(f) << f.error();
  // The first line feed is also the last byte: those inside the text were escaped, so they cannot
  // split the frame.
  EXPECT_EQ(f->find('\n'), f->size() - 1);
  // Keys are written in alphabetical order. The control character is escaped, while the accented
  // letter stays as UTF-8.
  EXPECT_TRUE(f->starts_with("{\"data\":\"line one\\nline two\\n\\\"quoted\\\" \\\\ \\u0001 é\",\"kind\":\"send\"}"))
      << *f;
  auto back = read_all(*f);
  // One frame and the end mark.
  ASSERT_EQ(back.size(), 2u);
  auto p = linux_talk::wire::parse(back[0]);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, "send");
  EXPECT_EQ(p->data, text);
  // Null data is written, not left out.
  EXPECT_EQ(*linux_talk::wire::frame_text("finished", nullptr), "{\"data\":null,\"kind\":\"finished\"}\n");
  // A text that is not UTF-8 is the writer's error, and nothing is written.
  auto bad = linux_talk::wire::frame_text("send", std::string("\xff\xfe"));
  ASSERT_FALSE(bad);
  // Looks only for the name of the encoding, since the rest of the message is the JSON library's
  // own wording.
  EXPECT_NE(bad.error().find("UTF-8"), std::string::npos) << bad.error();
}

}  // namespace
