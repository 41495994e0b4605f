// The window-state file: its text form, strict reading, a bad file set aside
// under a new name (never overwritten), and the atomic replace.
#include <gtest/gtest.h>
#include <test_support/temp_dir.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "shell/window_state.hpp"

namespace {

namespace fs = std::filesystem;
using shell::window_state::Kept;
using shell::window_state::KeptMap;

std::string read(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(WindowStateFile, TextRoundTrip) {
  const KeptMap kept{{"main", Kept{-1920, 40, 1100, 720, true, false}}};
  const auto text = shell::window_state::to_text(kept);
  EXPECT_EQ(text,
            "{\n  \"main\": {\n    \"x\": -1920,\n    \"y\": 40,\n    \"width\": 1100,\n    \"height\": 720,\n"
            "    \"maximized\": true,\n    \"fullscreen\": false\n  }\n}\n");
  auto back = shell::window_state::from_text(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, kept);
}

TEST(WindowStateFile, MalformedTexts) {
  const struct {
    const char* text;
    const char* problem;
  } cases[] = {
      {"", "not JSON"},
      {"{\"main\": {\"x\": 1", "not JSON"},
      {"[]", "not a JSON object"},
      {"{\"main\": 3}", "the entry of \"main\" is not an object"},
      {"{\"main\": {\"x\": 1.5}}", "\"x\" is not a whole number"},
      {"{\"main\": {\"width\": \"9\"}}", "\"width\" is not a whole number"},
      {"{\"main\": {\"height\": 99999999999}}", "\"height\" is out of range"},
      {"{\"main\": {\"maximized\": 1}}", "\"maximized\" is not true or false"},
      // Which of two places is meant is not guessed.
      {"{\"main\": {\"x\": 1, \"x\": 2}}", "not JSON"},
  };
  for (const auto& c : cases) {
    auto r = shell::window_state::from_text(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.problem) << c.text;
  }
  // Missing keys take their defaults; other windows' entries are kept too.
  auto ok = shell::window_state::from_text(R"({"main": {"x": 5}, "other": {}})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->at("main"), (Kept{5, 0, 0, 0, false, false}));
  EXPECT_EQ(ok->size(), 2u);
}

TEST(WindowStateFile, ABadFileIsSetAsideNeverOverwritten) {
  test_support::TempDir dir(fs::temp_directory_path(), "window-state-");
  const auto file = dir.path / ".window-state.json";
  const auto now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 19} + std::chrono::hours(4) +
                   std::chrono::minutes(5) + std::chrono::seconds(6);

  // Absent: nothing kept, nothing to report.
  auto none = shell::window_state::load(file, now);
  EXPECT_TRUE(none.kept.empty());
  EXPECT_FALSE(none.problem.has_value());
  EXPECT_TRUE(none.writable);

  // Corrupt, twice in the same second: two set-aside copies, both kept.
  for (const char* body : {"{corrupt", "[1,2]"}) {
    std::ofstream(file) << body;
    auto l = shell::window_state::load(file, now);
    EXPECT_TRUE(l.kept.empty());
    ASSERT_TRUE(l.problem.has_value());
    ASSERT_TRUE(l.set_aside.has_value());
    EXPECT_TRUE(l.writable);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(read(*l.set_aside), body);
  }
  EXPECT_EQ(read(dir.path / ".window-state.json.bad-20261219T040506Z"), "{corrupt");
  EXPECT_EQ(read(dir.path / ".window-state.json.bad-20261219T040506Z-1"), "[1,2]");

  // A good file loads.
  ASSERT_TRUE(shell::window_state::replace_file(file, R"({"main": {"x": 7, "y": 8, "width": 9, "height": 10}})"));
  auto good = shell::window_state::load(file, now);
  EXPECT_FALSE(good.problem.has_value());
  EXPECT_EQ(good.kept.at("main"), (Kept{7, 8, 9, 10, false, false}));
}

TEST(WindowStateFile, AnUnreadableFileIsSetAsideToo) {
  test_support::TempDir dir(fs::temp_directory_path(), "window-state-");
  const auto file = dir.path / ".window-state.json";
  // Something that opens but cannot be read as a file, even by root.
  fs::create_directories(file / "inside");
  auto l = shell::window_state::load(file, std::chrono::system_clock::now());
  ASSERT_TRUE(l.problem.has_value());
  EXPECT_EQ(*l.problem, "Is a directory");
  ASSERT_TRUE(l.set_aside.has_value());
  EXPECT_TRUE(fs::exists(*l.set_aside / "inside"));
  EXPECT_FALSE(fs::exists(file));
}

TEST(WindowStateFile, ReplaceIsAtomicAndPrivate) {
  test_support::TempDir dir(fs::temp_directory_path(), "window-state-");
  const auto file = dir.path / "config" / ".window-state.json";
  ASSERT_TRUE(shell::window_state::replace_file(file, "one"));
  const auto first = fs::status(file);
  ASSERT_TRUE(shell::window_state::replace_file(file, "two"));
  EXPECT_EQ(read(file), "two");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No temporary file is left beside it.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
  (void)first;

  // A folder that cannot be written: the old file stays as it was.
  if (::geteuid() != 0) {
    fs::permissions(file.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    auto r = shell::window_state::replace_file(file, "three");
    EXPECT_FALSE(r.has_value());
    fs::permissions(file.parent_path(), fs::perms::owner_all);
    EXPECT_EQ(read(file), "two");
  }
}

}  // namespace
