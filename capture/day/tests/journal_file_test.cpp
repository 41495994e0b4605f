// The journal's files on a real folder: whole replacement through the
// temporary file, and an unreadable journal kept byte for byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include <test_support/temp_dir.hpp>

#include "base/set_aside.hpp"
#include "capture/day/day.hpp"
#include "capture/day/journal_file.hpp"
#include "capture/pieces.hpp"

namespace {

namespace fs = std::filesystem;
using namespace capture::day;

// A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Opening for output cuts an existing file to nothing first, and the stream closes at the end of
// the function, so the bytes can be read by the next call.
void spill(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Keeps the permission bits and drops the file type, which st_mode carries too.
    return st.st_mode & 07777;
}

TEST(JournalFile, ReplacesWholeAndMakesPrivateFolders) {
    test_support::TempDir tmp(fs::temp_directory_path(), "nupi-journal-");
    const fs::path folder = tmp.path / "recordings" / "allday";
    ASSERT_TRUE(replace_journal(folder, R"({"a":1})").has_value());
    EXPECT_EQ(slurp(folder / "day.json"), R"({"a":1})");
    EXPECT_FALSE(fs::exists(folder / "day.json.tmp"));
    // Nothing for group or others, on the parent folder as well, since the call made both. For the
    // file the mask 0177 also rules out the owner's execute bit: 0600 passes, 0700 does not.
    EXPECT_EQ(mode_of(folder) & 0077, 0u);
    EXPECT_EQ(mode_of(tmp.path / "recordings") & 0077, 0u);
    EXPECT_EQ(mode_of(folder / "day.json") & 0177, 0u);

    // A temporary file left by an interrupted write is simply truncated.
    spill(folder / "day.json.tmp", std::string(5000, 'x'));
    // The leftover is far longer than the new text, so without truncation the journal would be two
    // good characters followed by 4998 of the old ones.
    ASSERT_TRUE(replace_journal(folder, "{}").has_value());
    EXPECT_EQ(slurp(folder / "day.json"), "{}");
}

TEST(JournalFile, FailedWriteLeavesTheJournal) {
    test_support::TempDir tmp(fs::temp_directory_path(), "nupi-journal-");
    ASSERT_TRUE(replace_journal(tmp.path, "old").has_value());
    // A folder in the place of the temporary file makes the open fail for every user, root
    // included, which taking away permissions would not.
    fs::create_directory(tmp.path / "day.json.tmp");  // cannot be opened for writing
    auto r = replace_journal(tmp.path, "new");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("day.json.tmp"), std::string::npos) << r.error();
    EXPECT_EQ(slurp(tmp.path / "day.json"), "old");

    // A folder that is a file.
    spill(tmp.path / "plain", "x");
    EXPECT_FALSE(replace_journal(tmp.path / "plain", "new").has_value());
}

TEST(JournalFile, SetAsideRenamesWithoutReplacing) {
    test_support::TempDir tmp(fs::temp_directory_path(), "nupi-journal-");
    // The last two bytes are not valid UTF-8, so the file survives only if it is moved as bytes
    // and not as text.
    const std::string bad = "not json \xff\xfe";
    spill(tmp.path / "day.json", bad);
    // The name of this millisecond is taken: the next one is used, the
    // other file stays as it was.
    spill(tmp.path / "day.json.bad-1700000000000", "earlier");
    // The second argument is the time in milliseconds that goes into the name; a taken name moves
    // it up by one, here from ...000 to ...001.
    auto r = set_aside(tmp.path, 1'700'000'000'000ULL);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, "day.json.bad-1700000000001");
    EXPECT_EQ(slurp(tmp.path / *r), bad);
    EXPECT_EQ(slurp(tmp.path / "day.json.bad-1700000000000"), "earlier");
    EXPECT_FALSE(fs::exists(tmp.path / "day.json"));

    // Nothing to set aside.
    auto none = set_aside(tmp.path, 5);
    // Having no journal counts as success with an empty name, which sets it apart from a refusal.
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, "");
}

TEST(JournalFile, SetAsideRefusedLeavesTheFile) {
    test_support::TempDir tmp(fs::temp_directory_path(), "nupi-journal-");
    spill(tmp.path / "day.json", "{broken");
    base::testing::refuse_set_aside(base::testing::Refuse::Everything);
    auto r = set_aside(tmp.path, 42);
    // The refusal is a setting that outlasts the call, so it is lifted before any check can leave
    // the test early.
    base::testing::refuse_set_aside(base::testing::Refuse::Nothing);
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(slurp(tmp.path / "day.json"), "{broken");
    // One entry in the folder: the failed attempt left no half-made copy beside the journal.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path), fs::directory_iterator()), 1);
}

TEST(JournalFile, SetAsideCopiesWhenItCannotRename) {
    test_support::TempDir tmp(fs::temp_directory_path(), "nupi-journal-");
    const std::string bad(200'000, '\x01');
    spill(tmp.path / "day.json", bad);
    spill(tmp.path / "day.json.bad-42", "earlier");
    // With renaming refused, the bytes have to be copied into a new file. That path must still
    // skip the taken name 42 and must give the copy private permissions of its own, which a rename
    // would have carried over from the journal.
    base::testing::refuse_set_aside(base::testing::Refuse::Rename);
    auto r = set_aside(tmp.path, 42);
    base::testing::refuse_set_aside(base::testing::Refuse::Nothing);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, "day.json.bad-43");
    EXPECT_EQ(slurp(tmp.path / "day.json.bad-43"), bad);
    EXPECT_EQ(slurp(tmp.path / "day.json.bad-42"), "earlier");
    EXPECT_EQ(mode_of(tmp.path / "day.json.bad-43") & 0177, 0u);
}

TEST(JournalFile, ModificationTime) {
    test_support::TempDir tmp(fs::temp_directory_path(), "nupi-journal-");
    spill(tmp.path / "f", "x");
    struct timespec times[2] = {{1'600'000'000, 250'000'000}, {1'600'000'000, 250'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (tmp.path / "f").c_str(), times, 0), 0);
    // A quarter of a second is exact in binary, so the nanoseconds must come through without
    // rounding.
    EXPECT_DOUBLE_EQ(mtime(tmp.path / "f"), 1'600'000'000.25);
    // A missing file answers the current time.
    const double before = capture::pieces::now_sec();
    const double t = mtime(tmp.path / "missing");
    EXPECT_GE(t, before);
    EXPECT_LE(t, capture::pieces::now_sec());
}

}  // namespace
