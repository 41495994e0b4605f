// Saving where the user chose: replaced whole or not at all, the old file's
// mode kept, links followed; a full tmpfs in a private mount namespace.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "dictation/list.hpp"
#include "save/save.hpp"
#include "test_support/run.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/unprivileged.hpp"

namespace {

namespace fs = std::filesystem;

// One folder per test, so names_in can compare its whole content with an exact list.
struct Dir : test_support::TempDir {
  Dir() : TempDir(fs::temp_directory_path(), "save-") {}
};

// Makes missing parent folders too. The mode is set by chmod after the write because the umask
// would cut bits from a mode given at creation.
void put(const fs::path& file, std::string_view bytes, mode_t mode = 0644) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(file.c_str(), mode);
}

// A file that is missing or cannot be opened also reads as an empty string, so a test expecting
// empty text needs a second check, such as the mode or the folder listing, to prove the file is
// there.
std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Follows links, as stat does, and answers 0 when the file cannot be examined. The mask is the one
// save::write uses, so the special bits above 0777 are compared as well.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Nothing but the named entries stays in the folder: no temporary file.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order; sorting lets the result be compared with a literal
  // list.
  std::sort(out.begin(), out.end());
  return out;
}

// Both slash kinds separate, whatever the platform. In "dir/" the last slash is at index 3, so the
// rest from index 4 is empty; ".." has no slash and is emptied by its own rule. A leading dot or a
// colon is kept.
TEST(SaveName, KeepsOnlyTheLastComponent) {
  struct Case {
    std::string_view in, out;
  } cases[] = {{"notes.txt", "notes.txt"},   {"../../x.txt", "x.txt"}, {"/etc/passwd", "passwd"},
               {"a\\b\\c.ogg", "c.ogg"},     {"..", ""},               {"dir/", ""},
               {"", ""},                     {".hidden", ".hidden"},   {"Meeting: 1.txt", "Meeting: 1.txt"}};
  for (const auto& c : cases) EXPECT_EQ(save::bare_name(c.in), c.out) << c.in;
}

TEST(SaveWrite, ReplacesWholeAndKeepsTheMode) {
  Dir d;
  // The expected mode of a new file depends on the umask, which belongs to the whole process:
  // fixed at 022 here, it makes 0666 into 0644. It is put back at the end for the tests that
  // follow.
  const mode_t old_umask = ::umask(022);
  // A new file: 0666 less the umask.
  ASSERT_TRUE(save::write(d.path / "new.txt", "hello"));
  EXPECT_EQ(slurp(d.path / "new.txt"), "hello");
  EXPECT_EQ(mode_of(d.path / "new.txt"), 0644u);
  // An existing file keeps its mode; empty text makes an empty file.
  put(d.path / "kept.txt", "a much longer old content", 0640);
  ASSERT_TRUE(save::write(d.path / "kept.txt", ""));
  EXPECT_EQ(slurp(d.path / "kept.txt"), "");
  EXPECT_EQ(mode_of(d.path / "kept.txt"), 0640u);
  // Execute bits come from the replaced file alone, since the default of 0666 has none; 0750
  // surviving shows the old mode was carried over.
  put(d.path / "run.sh", "old", 0750);
  ASSERT_TRUE(save::write(d.path / "run.sh", "new"));
  EXPECT_EQ(mode_of(d.path / "run.sh"), 0750u);
  ::umask(old_umask);
  // Hidden names are listed too, so a leftover such as ".kept.txt." with its random ending would
  // show up here.
  EXPECT_EQ(names_in(d.path), (std::vector<std::string>{"kept.txt", "new.txt", "run.sh"}));
}

TEST(SaveWrite, ALinkKeepsPointingAtTheReplacedFile) {
  Dir d;
  put(d.path / "real" / "notes.txt", "old", 0600);
  fs::create_directories(d.path / "links");
  fs::create_symlink("../real/notes.txt", d.path / "links" / "relative");
  fs::create_symlink(d.path / "links" / "relative", d.path / "links" / "chain");
  // Two hops: chain holds an absolute path and is taken as it is, then relative holds
  // "../real/notes.txt", which is joined to the links folder and not to the process's working
  // directory.
  ASSERT_TRUE(save::write(d.path / "links" / "chain", "new"));
  EXPECT_TRUE(fs::is_symlink(d.path / "links" / "chain"));
  EXPECT_TRUE(fs::is_symlink(d.path / "links" / "relative"));
  EXPECT_EQ(slurp(d.path / "real" / "notes.txt"), "new");
  EXPECT_EQ(mode_of(d.path / "real" / "notes.txt"), 0600u);
  // The temporary file is made beside the real file, not beside the link, so this is the folder
  // where one could be left behind.
  EXPECT_EQ(names_in(d.path / "real"), (std::vector<std::string>{"notes.txt"}));
  // A dangling link names the file to make.
  fs::create_symlink("made.txt", d.path / "links" / "dangling");
  // The link is followed although its target does not exist, which gives links/made.txt; with no
  // old file there, the write takes the path for a new one.
  ASSERT_TRUE(save::write(d.path / "links" / "dangling", "made"));
  EXPECT_EQ(slurp(d.path / "links" / "made.txt"), "made");
}

TEST(SaveWrite, FailuresNameTheCauseAndChangeNothing) {
  Dir d;
  fs::create_directories(d.path / "folder" / "inside");
  // A directory is refused before a temporary file is made. In the next case the missing parent
  // makes mkstemp fail, and with no old file there is nothing to write in place.
  EXPECT_EQ(save::write(d.path / "folder", "x").error(), "the file could not be written: Is a directory");
  EXPECT_EQ(save::write(d.path / "missing" / "x.txt", "x").error(),
            "the file could not be written: No such file or directory");
  const auto locked = d.path / "locked";
  put(locked / "writable.txt", "old", 0644);
  put(locked / "readonly.txt", "old", 0444);
  // Run without root's rights, because root could create files in the 0555 folder and neither the
  // refusal nor the in-place path would be reached.
  test_support::as_unprivileged({d.path}, [&] {
    ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
    // The folder takes no new file: a new name fails, a writable file is written in place.
    EXPECT_EQ(save::write(locked / "new.txt", "x").error(), "the file could not be written: Permission denied");
    // mkstemp is refused by the folder, but the file exists and access grants writing, so the
    // bytes go into the existing file.
    ASSERT_TRUE(save::write(locked / "writable.txt", "in place"));
    EXPECT_EQ(slurp(locked / "writable.txt"), "in place");
    // Here access refuses as well, so the answer is mkstemp's own error and the file is never
    // opened for truncation, which is why the old text is still there.
    EXPECT_EQ(save::write(locked / "readonly.txt", "x").error(), "the file could not be written: Permission denied");
    EXPECT_EQ(slurp(locked / "readonly.txt"), "old");
    ::chmod(locked.c_str(), 0755);
  });
  EXPECT_EQ(names_in(locked), (std::vector<std::string>{"readonly.txt", "writable.txt"}));
}

// Root ignores modes, so only a real full file system makes the write fail.
// A dictation's kept audio saved as: the audio is read before the dialog, so
// a refusal never opens one; the bytes land unchanged under the bare name.
TEST(SaveAs, DictationAudioIsReadBeforeTheDialog) {
  Dir d;
  const fs::path home = d.path / "home";
  // The length is given because the bytes contain NULs: without it the string would end after the
  // four bytes of "OggS".
  const std::string ogg("OggS\0\x02\0\0\xff\x01 audio", 16);
  put(home / "dictations" / "b-d2.ogg", ogg);
  put(home / "dictations.jsonl",
      R"({"id":"b-d2","at":"2023-01-02T00:00:00.000Z","audio":"dictations/b-d2.ogg","ms":900})" "\n"
      R"({"id":"c-d3","at":"2023-01-03T00:00:00.000Z","heard":"no audio kept"})" "\n");
  put(d.path / "old.ogg", "old");
  using Where = std::expected<std::optional<fs::path>, std::string>;
  // Each case pairs what the dialog would answer with what save_as must answer. When asked is
  // false, asked_name stays empty, which shows the dialog callback was not run at all.
  struct Case {
    const char* what;
    std::string id, name;
    Where chosen;
    std::expected<bool, std::string> answer;
    bool asked;
    std::string asked_name;
  };
  // A successful answer holding no path means the dialog was closed without a choice; it must come
  // back as false, not as an error.
  const Where cancel = std::optional<fs::path>();
  const Where to_old = std::optional<fs::path>(d.path / "old.ogg");
  const Where nowhere = std::optional<fs::path>(d.path / "missing" / "x.ogg");
  const std::vector<Case> cases = {
      {"a path for an id", "../b-d2", "x.ogg", to_old, std::unexpected("not a dictation id"), false, ""},
      {"an empty id", "", "x.ogg", to_old, std::unexpected("not a dictation id"), false, ""},
      {"no kept audio", "c-d3", "x.ogg", to_old, std::unexpected("this dictation has no kept audio"), false, ""},
      {"an unknown id", "z-d9", "x.ogg", to_old, std::unexpected("this dictation has no kept audio"), false, ""},
      {"cancelled", "b-d2", "../../Dictation 1.ogg", cancel, false, true, "Dictation 1.ogg"},
      {"the dialog failed", "b-d2", "a.ogg", std::unexpected("the save panel gave back somewhere unusable"),
       std::unexpected("the save panel gave back somewhere unusable"), true, "a.ogg"},
      {"no such folder", "b-d2", "a/b.ogg", nowhere,
       std::unexpected("the file could not be written: No such file or directory"), true, "b.ogg"},
      {"written over the old file", "b-d2", "Dictation.ogg", to_old, true, true, "Dictation.ogg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Restored on each round, so a case cannot pass or fail on what an earlier one wrote.
    put(d.path / "old.ogg", "old");
    bool asked = false;
    std::string asked_name;
    auto r = save::save_as([&] { return dictation::list::audio(home, c.id); }, c.name, [&](const std::string& n) {
      asked = true;
      asked_name = n;
      return c.chosen;
    });
    EXPECT_EQ(r, c.answer);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(asked_name, c.asked_name);
    // A cancelled dialog also has a value, namely false, so both tests are needed to pick out the
    // cases that wrote.
    const bool written = c.answer.has_value() && *c.answer;
    EXPECT_EQ(slurp(d.path / "old.ogg"), written ? ogg : "old");
    EXPECT_EQ(names_in(d.path), (std::vector<std::string>{"home", "old.ogg"}));
  }
}

TEST(SaveTmpfs, AFullDiskLeavesTheOldFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root in a mount namespace";
  Dir d;
  // The test starts its own binary again inside a new mount namespace, filtered to SaveInside.
  // Private propagation keeps the small tmpfs from appearing outside, and it goes away with the
  // namespace. The environment variable tells the inner run which folder to fill.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  auto r = test_support::run_shell("unshare -m sh -c 'mount --make-rprivate / && mount -t tmpfs -o size=256k tmpfs " +
                                   d.path.string() + " && NUPI_SAVE_TMPFS=" + d.path.string() + " " + self +
                                   " --gtest_filter=SaveInside.*' 2>&1");
  EXPECT_EQ(r.code, 0) << r.out;
  // Exit code 0 is not enough: a skipped test, or a filter that matches none, also exits with 0.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

// In an ordinary run the variable is unset and this test skips itself; it does its work when
// started by the test above.
TEST(SaveInside, FullTmpfs) {
  const char* tmpfs = std::getenv("NUPI_SAVE_TMPFS");
  if (!tmpfs) GTEST_SKIP() << "run by SaveTmpfs.AFullDiskLeavesTheOldFile";
  const fs::path home = tmpfs;
  const std::string old(64 * 1024, 'o');
  put(home / "notes.txt", old, 0640);
  {
    std::ofstream fill(home / "fill", std::ios::binary);
    const std::string block(4096, 'z');
    // Flushing each block makes a full disk show in the stream state at once. The limit of 1000
    // blocks, about 4 MB, is far above the 256 KiB mount yet still ends the loop if the space
    // never runs out.
    for (int i = 0; i < 1000 && fill.good(); ++i) fill.write(block.data(), block.size()), fill.flush();
  }
  // "No space left" is not among the errors that allow writing in place, so the old file is not
  // opened for truncation even though it is writable.
  const auto r = save::write(home / "notes.txt", std::string(128 * 1024, 'n'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the file could not be written: No space left on device");
  EXPECT_EQ(slurp(home / "notes.txt"), old);
  EXPECT_EQ(mode_of(home / "notes.txt"), 0640u);
  EXPECT_EQ(names_in(home), (std::vector<std::string>{"fill", "notes.txt"}));
}

}  // namespace
