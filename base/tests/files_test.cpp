// The shared file helpers, the serial lane and the text helpers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/set_aside.hpp"
#include "base/lane.hpp"
#include "base/text.hpp"

namespace {

namespace fs = std::filesystem;
using Step = base::ReplaceFailure::Step;

// A fresh folder for each test, so that leftovers of one run cannot change another. mkdtemp writes
// the unique letters over the XXXXXX in place, which is why the name sits in a string that can be
// changed.
struct Scratch {
  fs::path path;
  Scratch() {
    std::string t = (fs::temp_directory_path() / "base-files-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~Scratch() {
    std::error_code ec;
    // Access is given back before the removal, as a folder without owner write or search
    // permission would keep its entries. The error_code forms keep the destructor from throwing.
    fs::permissions(path, fs::perms::owner_all, ec);
    fs::remove_all(path, ec);
  }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives the permission bits alone. A path that stat cannot reach gives 0, which no test here
// expects, so a missing file fails the comparison.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(ReplaceFile, WritesThroughTheCallersTemporaryNameAndLeavesItNot) {
  Scratch s;
  const auto file = s.path / "a" / "b" / "state.jsonl";
  const auto temp = s.path / "a" / "b" / "state.jsonl.forget";
  // The first call has to make both folders; the second meets a file that is already there and
  // must replace its text.
  ASSERT_TRUE(base::replace_file(file, "one\n", temp));
  ASSERT_TRUE(base::replace_file(file, "two\n", temp));
  EXPECT_EQ(slurp(file), "two\n");
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(s.path / "a"), 0700u);
  EXPECT_EQ(mode_of(s.path / "a" / "b"), 0700u);
}

TEST(ReplaceFile, SaysWhichStepFailed) {
  Scratch s;
  const auto file = s.path / "j";
  ASSERT_TRUE(base::replace_file(file, "kept", s.path / "j.tmp"));
  // A temporary name inside a missing folder cannot be opened.
  auto open = base::replace_file(file, "x", s.path / "none" / "j.tmp");
  // Only the folders of the target are made, not those of the temporary name, hence ENOENT at Open
  // and not a failure at Folder.
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().step, Step::Open);
  EXPECT_EQ(open.error().err, ENOENT);
  // A rename over a non-empty folder fails after the write.
  fs::create_directories(s.path / "dir" / "inside");
  auto rename = base::replace_file(s.path / "dir", "x", s.path / "dir.tmp");
  ASSERT_FALSE(rename);
  EXPECT_EQ(rename.error().step, Step::Rename);
  // A failed rename must take its temporary file away again.
  EXPECT_FALSE(fs::exists(s.path / "dir.tmp"));
  // A folder where a file stands.
  auto folder = base::replace_file(file / "below", "x", file / "below.tmp");
  // j is a regular file, so no folder can be made at that path and the call stops before a
  // temporary file is opened.
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().step, Step::Folder);
  EXPECT_EQ(slurp(file), "kept");
}

TEST(ReplaceFile, GivesTheModeAskedForWhateverTheUmask) {
  Scratch s;
  const auto file = s.path / "saved.txt";
  // This mask would cut 0644 to 0600 and 0755 to 0700 if the mode were only handed to open, so the
  // loop passes only when the mode is set regardless of it.
  const mode_t old = ::umask(077);
  for (mode_t mode : {0644u, 0600u, 0755u}) {
    ASSERT_TRUE(base::replace_file(file, "x", s.path / ".saved.txt.part", mode));
    EXPECT_EQ(mode_of(file), mode);
  }
  ::umask(old);
  // Here the missing folder is the target's own parent, which is made, so the call succeeds.
  auto r = base::replace_file(s.path / "none" / "f", "x", s.path / "none" / "f.tmp");
  ASSERT_TRUE(r);
  fs::create_directories(s.path / "dir" / "inside");
  auto failed = base::replace_file(s.path / "dir", "x", s.path / "dir.tmp");
  ASSERT_FALSE(failed);
  EXPECT_EQ(base::replace_failure_text(s.path / "dir", failed.error()),
            "cannot replace " + (s.path / "dir").string() + ": " + base::errno_text(failed.error().err));
}

TEST(SetAsideAs, NeverTakesATakenName) {
  Scratch s;
  const auto file = s.path / "state.json";
  // With no file to move, the answer is a success that holds an empty path.
  EXPECT_EQ(*base::set_aside_as(file, "20261219T040506Z"), fs::path());
  // The file is written anew in each pass, since the pass before moved it away. The stamp stays
  // the same, so the second and third passes must find -1 and -2.
  for (const char* body : {"first", "second", "third"}) {
    std::ofstream(file) << body;
    ASSERT_TRUE(base::set_aside_as(file, "20261219T040506Z"));
  }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(slurp(s.path / "state.json.bad-20261219T040506Z"), "first");
  EXPECT_EQ(slurp(s.path / "state.json.bad-20261219T040506Z-1"), "second");
  EXPECT_EQ(slurp(s.path / "state.json.bad-20261219T040506Z-2"), "third");
}

TEST(ReadFile, AnswersTheBytesOrTheErrno) {
  Scratch s;
  EXPECT_EQ(base::read_file(s.path / "none").error(), ENOENT);
  // Linux lets a folder be opened for reading and fails the first read, so checking the open alone
  // would miss this.
  EXPECT_EQ(base::read_file(s.path).error(), EISDIR);
  // The length is given because a string built from the bare literal would end at the zero byte.
  std::ofstream(s.path / "f", std::ios::binary) << std::string("a\0b", 3);
  EXPECT_EQ(*base::read_file(s.path / "f"), std::string("a\0b", 3));
}

TEST(Lane, RunsWorkInArrivalOrderOffTheCallersThread) {
  // No lock guards seen: the lane runs one job at a time, and the promise set by the last job
  // orders the earlier writes before the checks below.
  std::vector<int> seen;
  std::promise<void> done;
  std::thread::id ran_on;
  {
    base::Lane lane("test-lane");
    for (int i = 0; i < 100; ++i) lane.post([&, i] { seen.push_back(i); ran_on = std::this_thread::get_id(); });
    // The throw must not end the lane's thread: the next job sets the promise, and without it the
    // wait runs out after ten seconds.
    lane.post([] { throw std::runtime_error("one bad job"); });
    lane.post([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

// Each byte that fits no valid sequence becomes its own U+FFFD, written EF BF BD, so the three
// bytes of an overlong form give three marks. The literals are split before "b" because b is a hex
// digit and would join the escape.
TEST(Text, LossyUtf8ReplacesOnlyTheBadBytes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"h\xC3\xA9", "h\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},                                // cut sequence
      {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::lossy_utf8(c.in), c.out) << c.in;
}

// Covers U+00A0, U+3000 and U+2003 at the ends; the space inside "x y" stays.
TEST(Text, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(base::trim_unicode("\xC2\xA0 hi\t\xE3\x80\x80"), "hi");
  EXPECT_EQ(base::trim_unicode("\xE2\x80\x83x y\n"), "x y");
  EXPECT_EQ(base::trim_unicode("   "), "");
  EXPECT_EQ(base::trim_unicode("h\xC3\xA9"), "h\xC3\xA9");
}

TEST(Text, Base64IsTheStandardAlphabetWithPadding) {
  EXPECT_EQ(base::base64(""), "");
  EXPECT_EQ(base::base64("f"), "Zg==");
  EXPECT_EQ(base::base64("fo"), "Zm8=");
  EXPECT_EQ(base::base64("foo"), "Zm9v");
  // These bytes split into the six-bit values 62, 63, 62, 63, which reach the last two signs of
  // the alphabet.
  EXPECT_EQ(base::base64("\xFB\xFF\xBF"), "+/+/");
}

TEST(Text, PercentEncodingKeepsOnlyWhatItIsTold) {
  // A given keep list replaces the default one and does not add to it: this one lacks the tilde,
  // so "~" becomes %7E here but stays as it is under the default form.
  const base::PercentForm form_body{.keep = "-._*", .space_as_plus = true};
  struct Case {
    std::string_view text;
    base::PercentForm form;
    std::string_view out;
  } cases[] = {
      {"", {}, ""},
      {"A-z_0.9~", {}, "A-z_0.9~"},
      {"a b+c/\xC3\xA9", {}, "a%20b%2Bc%2F%C3%A9"},
      {"!'()*&=", {}, "%21%27%28%29%2A%26%3D"},
      {"(1)'s copy!.txt", {.keep = "!'()*-._~"}, "(1)'s%20copy!.txt"},
      {"a b*~", form_body, "a+b*%7E"},
      {std::string_view("\xFF\x00\n", 3), {.lower_hex = true}, "%ff%00%0a"},
      {"\xAB", {}, "%AB"},
      {std::string_view("a\0b", 3), {}, "a%00b"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::percent_encoded(c.text, c.form), c.out) << c.text;
}

}  // namespace
