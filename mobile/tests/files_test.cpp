// Files of a recording, stream numbers, the live-push memory, path checks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "mobile/context.hpp"
#include "mobile/files.hpp"
#include "mobile/live.hpp"
#include "mobile/upload.hpp"
#include "test_support/unprivileged.hpp"

namespace fs = std::filesystem;

namespace {

// Gives each test a new folder under /tmp, so file names can repeat between tests without
// clashing.
class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/nupi-mobile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // A test may have taken all rights from the pieces folder, and remove_all could not enter it
    // then. Errors are ignored, since other tests never create these folders.
    fs::permissions(root / "segments", fs::perms::owner_all, ec);
    fs::permissions(root / "segments" / "abc", fs::perms::owner_all, ec);
    fs::remove_all(root, ec);
  }
  void touch(const fs::path& p, std::size_t bytes = 1) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << std::string(bytes, 'x');
  }
  // Paths are made relative to the root, so expected lists do not depend on the random folder
  // name.
  std::vector<std::string> names(const std::vector<fs::path>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(fs::relative(p, root).string());
    return out;
  }
  fs::path root;
};

}  // namespace

// Sorting goes by value, so 10 comes after 4 and not after 1. The extension must match the main
// file's but not its case, and a leading plus is accepted. Left out are names that are no number,
// -4, and 4294967296, which is one more than 32 bits can hold.
TEST_F(TempTree, PiecesInNumberOrderIgnoringOthers) {
  touch(root / "abc.ogg");
  for (const char* n : {"2.ogg", "1.ogg", "10.ogg", "notes.txt", "x.ogg", "1.wav", "+4.ogg", "-4.ogg",
                        "4294967296.ogg", "3.OGG", "merged.wav", ".ogg"})
    touch(root / "segments" / "abc" / n);
  auto list = upload::pieces_of(root / "abc.ogg");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(names(*list), (std::vector<std::string>{"abc.ogg", "segments/abc/1.ogg", "segments/abc/2.ogg",
                                                   "segments/abc/3.OGG", "segments/abc/+4.ogg",
                                                   "segments/abc/10.ogg"}));
  // Live push pairs them with their streams.
  auto streams = live::with_streams(*list);
  ASSERT_EQ(streams.size(), 6u);
  // The main file is stream 0. Index 4 is "+4.ogg" and index 5 is "10.ogg", so a stream number
  // comes from the name and not from the place in the list.
  EXPECT_EQ(streams[0].first, 0u);
  EXPECT_EQ(streams[4].first, 4u);
  EXPECT_EQ(streams[5].first, 10u);

  // A merged file with the right extension replaces the whole list, the main file included. It has
  // no stream number, so live push finds nothing to pair; the merged.wav above had no such effect.
  touch(root / "segments" / "abc" / "merged.ogg");
  list = upload::pieces_of(root / "abc.ogg");
  ASSERT_TRUE(list);
  EXPECT_EQ(names(*list), (std::vector<std::string>{"segments/abc/merged.ogg"}));
  EXPECT_TRUE(live::with_streams(*list).empty());
}

// "1" and "01" are the same number but different files. Neither may be dropped as a duplicate, so
// the main file and both pieces make three.
TEST_F(TempTree, EqualNumbersBothStay) {
  touch(root / "m.ogg");
  touch(root / "segments" / "m" / "1.ogg");
  touch(root / "segments" / "m" / "01.ogg");
  auto list = upload::pieces_of(root / "m.ogg");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 3u);
}

TEST_F(TempTree, AloneWithoutFolderOrExtension) {
  touch(root / "abc.ogg");
  EXPECT_EQ(upload::pieces_of(root / "abc.ogg")->size(), 1u);
  // A numbered file does exist here, but the recording has no extension, so the folder is not
  // searched for pieces.
  touch(root / "segments" / "plain" / "1");
  EXPECT_EQ(upload::pieces_of(root / "plain")->size(), 1u);
}

// This has to be an error and not a list with just the main file, because upload_recording would
// then send an incomplete recording as if it were whole.
TEST_F(TempTree, PiecesFolderThatIsNoFolderIsAnError) {
  touch(root / "abc.ogg");
  touch(root / "segments" / "abc");  // a file where the folder should be
  auto list = upload::pieces_of(root / "abc.ogg");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "cannot read the pieces of " + (root / "abc.ogg").string() + ": Not a directory");
}

TEST_F(TempTree, UnreadablePiecesFolderIsAnError) {
  touch(root / "abc.ogg");
  touch(root / "segments" / "abc" / "1.ogg");
  // Root ignores permission bits, so the check has to run as an ordinary user to see the refusal.
  test_support::as_unprivileged({root}, [&] {
    fs::permissions(root / "segments" / "abc", fs::perms::none);
    auto list = upload::pieces_of(root / "abc.ogg");
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), "cannot read the pieces of " + (root / "abc.ogg").string() + ": Permission denied");
  });
}

// A file name that is not a number in 32-bit range counts as stream 0, the main file. "merged" and
// a path without a file name have no stream at all. 4294967295 is the largest number still
// accepted, and one more falls back to 0.
TEST(StreamOf, Table) {
  struct Case {
    const char* path;
    std::optional<std::uint32_t> want;
  } cases[] = {{"/r/abc.ogg", 0u},     {"/r/12.ogg", 12u},         {"/r/+7.ogg", 7u},
               {"/r/merged.ogg", {}},  {"/r/", {}},                {"/r/4294967296.ogg", 0u},
               {"/r/4294967295.ogg", 4294967295u}, {"/r/+.ogg", 0u}};
  for (const auto& c : cases) EXPECT_EQ(upload::stream_of(c.path), c.want) << c.path;
}

// The folder is named after the file without its extension, inside "segments" next to the file.
// There is no result without a file name, without a parent folder, or for a name with the byte
// 0xFF.
TEST(SegmentsDir, Forms) {
  EXPECT_EQ(upload::segments_dir("/r/abc.ogg"), fs::path("/r/segments/abc"));
  EXPECT_EQ(upload::segments_dir("/r/abc.wav"), fs::path("/r/segments/abc"));
  EXPECT_FALSE(upload::segments_dir("/r/"));
  EXPECT_FALSE(upload::segments_dir("abc.ogg"));
  EXPECT_FALSE(upload::segments_dir("/r/\xFF.ogg"));
}

TEST(SegmentsDir, StemsThatAreNoIdNameNoFolder) {
  // "." and ".." would name the segments folder itself or the one above it.
  for (const std::string& name : std::vector<std::string>{"..ogg", "...ogg", "....ogg", ".hidden.ogg", ".hidden", "a b.ogg", "\xFF.ogg",
                           std::string(129, 'a') + ".ogg"}) {
    // The extension starts at the last dot, so "..ogg" has the stem "." and "...ogg" has "..".
    // discard_local relies on both being refused before it deletes a folder.
    fs::path p = fs::path("/r") / name;
    EXPECT_FALSE(upload::segments_dir(p)) << name;
    auto ok = upload::check_stem(p);
    ASSERT_FALSE(ok) << name;
    EXPECT_EQ(ok.error(), p.string() +
                              " cannot be a recording: its name before the extension must hold only letters, digits, "
                              "'.', '_' and '-', must not begin with a dot and is at most 128 bytes");
    auto pieces = upload::pieces_of(p);
    ASSERT_FALSE(pieces) << name;
    // pieces_of reports the same error as check_stem, so such a file is not listed for upload
    // either.
    EXPECT_EQ(pieces.error(), ok.error());
  }
  // 128 bytes is the longest stem accepted; the list above has one of 129. Dots inside a name are
  // fine, and only the last extension is cut off.
  EXPECT_EQ(upload::segments_dir("/r/" + std::string(128, 'a') + ".ogg"), fs::path("/r/segments/" + std::string(128, 'a')));
  EXPECT_EQ(upload::segments_dir("/r/a.b.ogg"), fs::path("/r/segments/a.b"));
}

// Keeps the path from "/Library" on and puts the current home in front; the slash at the end of
// HOME is not doubled. There is no result without a Library folder in the path, without HOME, or
// when the new path would equal the old one.
TEST(Rerooted, UnderHome) {
  const char* old = std::getenv("HOME");
  // Copied at once, because setenv may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  ::setenv("HOME", "/home/u/", 1);
  EXPECT_EQ(upload::rerooted("/a/Library/x"), "/home/u/Library/x");
  EXPECT_EQ(upload::rerooted("/Users/u/Library/Caches/x.ogg"), "/home/u/Library/Caches/x.ogg");
  EXPECT_FALSE(upload::rerooted("/a/b/x"));
  ::setenv("HOME", "/a", 1);
  EXPECT_FALSE(upload::rerooted("/a/Library/x"));
  ::unsetenv("HOME");
  EXPECT_FALSE(upload::rerooted("/a/Library/x"));
  // If HOME was not set at the start, the unsetenv above has already restored that state.
  if (old) ::setenv("HOME", saved.c_str(), 1);
}

// With parts of 4 in a 10-byte file, part 1 holds 4 bytes and part 3 the last 2, so 6 in all.
// Parts 4 and 0 do not exist and add nothing, while a part listed twice counts twice.
TEST(HeldBytes, PartsOfAFile) {
  EXPECT_EQ(upload::held_bytes({1, 3}, 4, 10), 6u);
  EXPECT_EQ(upload::held_bytes({4, 0}, 4, 10), 0u);
  EXPECT_EQ(upload::held_bytes({2, 2}, 4, 10), 8u);
  EXPECT_EQ(upload::held_bytes({}, 4, 10), 0u);
  // Multiplying part number by part size would pass 64 bits here, so a number beyond the file has
  // to be ruled out first.
  EXPECT_EQ(upload::held_bytes({4294967295u}, 1ull << 40, 10), 0u);  // no overflow
}

// Of 25 ids the first five are pushed out, which leaves rec-5 to rec-24. Forgetting an unknown id
// changes nothing.
TEST(LiveMemory, KeepsTheNewestTwenty) {
  for (int i = 0; i < 25; ++i) live::remember_pushed("rec-" + std::to_string(i));
  auto ids = live::pushed_ids();
  ASSERT_EQ(ids.size(), 20u);
  EXPECT_EQ(ids.front(), "rec-5");
  EXPECT_FALSE(live::server_holds_chunks("rec-4"));
  EXPECT_TRUE(live::server_holds_chunks("rec-24"));
  live::remember_pushed("rec-10");  // already listed: order unchanged
  EXPECT_EQ(live::pushed_ids(), ids);
  live::forget_pushed("nope");
  EXPECT_EQ(live::pushed_ids(), ids);
  live::forget_pushed("rec-10");
  EXPECT_EQ(live::pushed_ids().size(), 19u);
  // The list belongs to the process and not to this test, so it is emptied for the tests that
  // follow.
  for (const auto& id : live::pushed_ids()) live::forget_pushed(id);
}

// The type is compared without regard to case, surrounding spaces or parameters after the
// semicolon. Other types and an empty one give 0.
TEST(RewrittenHead, Mp4Only) {
  EXPECT_EQ(live::rewritten_head("Audio/MP4; codecs=mp4a.40.2"), 262144u);
  EXPECT_EQ(live::rewritten_head(" audio/x-m4a "), 262144u);
  EXPECT_EQ(live::rewritten_head("audio/ogg"), 0u);
  EXPECT_EQ(live::rewritten_head(""), 0u);
}

TEST(FinishEntries, KeysInOrder) {
  auto j = live::finish_entries({{0, "/r/a.ogg", 1048576}, {1, "/r/segments/a/1.ogg", 524288}});
  // The keys come out in alphabetical order, not in the order of the fields, and the local path is
  // not sent.
  EXPECT_EQ(j.dump(), R"([{"bytes":1048576,"stream":0},{"bytes":524288,"stream":1}])");
}

// Allowed are files inside the folder, even ones that do not exist yet, and the single file the
// predicate accepts. Refused are a link that leads out, a way out through "..", the folder itself,
// a relative path, and "recordings-x", which only shares the beginning of its name.
TEST_F(TempTree, AllowedPathsStayInsideTheirFolders) {
  fs::path rec = root / "recordings";
  fs::path other = root / "elsewhere";
  touch(rec / "a.ogg");
  touch(other / "b.ogg");
  fs::create_symlink(other / "b.ogg", rec / "link.ogg");
  mobile::Allowed allowed{{rec}, [&](const fs::path& p) { return p == other / "chosen.ogg"; }};
  EXPECT_TRUE(mobile::allowed_path(allowed, rec / "a.ogg"));
  EXPECT_TRUE(mobile::allowed_path(allowed, rec / "missing.ogg"));
  EXPECT_TRUE(mobile::allowed_path(allowed, other / "chosen.ogg"));
  for (const fs::path& bad : {other / "b.ogg", rec / "link.ogg", rec / ".." / "elsewhere" / "b.ogg", rec,
                              fs::path("relative.ogg"), fs::path(root.string() + "/recordings-x/a.ogg")}) {
    auto r = mobile::allowed_path(allowed, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), bad.string() + " lies outside the folders of this app");
  }
}

TEST(Reach, NeverPastTotalAndSilentWithoutOne) {
  std::vector<mobile::Json> seen;
  upload::Reach reach;
  reach.emit = [&](std::string_view name, const mobile::Json& p) {
    EXPECT_EQ(name, "nupi://upload-reach");
    seen.push_back(p);
  };
  reach.recording_id = "r";
  reach.total = 100;
  // The 60 bytes stand for files already finished. Opening with 30 reports 90, and the cap applies
  // after the next 30.
  reach.before = 60;
  reach.opened_with(30);
  reach.add(30);  // 120 held by the counters, 100 reported
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].dump(), R"({"recordingId":"r","sent":90,"total":100})");
  EXPECT_EQ(seen[1].dump(), R"({"recordingId":"r","sent":100,"total":100})");
  reach.opened_with(5);  // replaces, does not add
  // 60 finished plus the new 5 gives 65, so the earlier 60 of the current file are gone.
  EXPECT_EQ(seen.back()["sent"], 65);

  // Its total stays 0, so neither call emits and the list keeps its three entries.
  upload::Reach quiet;
  quiet.emit = reach.emit;
  quiet.opened_with(10);
  quiet.add(10);
  EXPECT_EQ(seen.size(), 3u);

  // An exception from the listener must stay inside Reach, or a closed page would abort a running
  // upload.
  upload::Reach throwing;
  throwing.total = 1;
  throwing.emit = [](std::string_view, const mobile::Json&) { throw std::runtime_error("page gone"); };
  EXPECT_NO_THROW(throwing.opened_with(1));
}
