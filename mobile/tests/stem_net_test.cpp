// A recording's file stem names its pieces folder: names that are no id are
// refused by every command that derives that folder, and nothing of any
// other recording is read, sent or deleted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "net_fixture.hpp"
#include "mobile/live.hpp"
#include "mobile/upload.hpp"

using namespace testing_fake;

namespace {

// Every entry below `root`: files by content hash, links by target, folders.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    auto rel = fs::relative(it->path(), root).string();
    if (it->is_symlink())
      out[rel] = "link " + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[rel] = "folder";
    else
      out[rel] = sha256_file(it->path());
  }
  return out;
}

struct Layout {
  const char* name;
  const char* folder;  // where recordings of this layout lie, below the recordings folder
};
constexpr Layout LAYOUTS[] = {{"recordings", ""}, {"all-day meetings", "allday/meetings"}};

struct Stems : NetTest {
  fs::path recordings;

  void SetUp() override {
    NetTest::SetUp();
    recordings = dir.path / "recordings";
    ctx.allowed.roots = {recordings};
    // Other recordings and meetings, each with pieces, in both layouts.
    for (const auto& l : LAYOUTS) {
      fs::path at = recordings / l.folder;
      unsigned seed = 10;
      for (const char* id : {"keep", "other"}) {
        write_file(at / (std::string(id) + ".ogg"), pattern(5000, seed++));
        write_file(at / "segments" / id / "1.ogg", pattern(4500, seed++));
        write_file(at / "segments" / id / "2.ogg", pattern(4200, seed++));
      }
    }
    write_file(recordings / "allday/day.json", R"({"day":"2026-12-19"})");
  }
  void TearDown() override {
    for (const auto& id : live::pushed_ids()) live::forget_pushed(id);
  }

  upload::UploadRequest ureq(const fs::path& file, const std::string& id) {
    upload::UploadRequest r;
    r.api_base = fake.base();
    r.token = NOTES_TOKEN;
    r.recording_id = id;
    r.path = file.string();
    r.interruptions = 0;
    r.client = "desktop linux";
    r.mime = "audio/ogg";
    return r;
  }
  live::LiveRequest lreq(const fs::path& file, const std::string& id) {
    return {fake.base(), NOTES_TOKEN, id, file.string(), std::nullopt};
  }
  std::size_t sent() { return fake.requests().size(); }
};

}  // namespace

TEST_F(Stems, NamesThatAreNoIdAreRefusedAndTouchNothing) {
  const std::string refusal = " cannot be a recording: its name before the extension must hold only letters, digits";
  struct Case {
    const char* what;
    std::string file;   // the recording's file name
    std::string piece;  // a pieces folder this name would reach, made so that its survival shows
  } cases[] = {
      {"stem .", "..ogg", ""},  // would be "segments/." itself
      {"stem ..", "...ogg", ""},  // would be the folder above "segments"
      {"stem ...", "....ogg", "..."},
      {"stem .hidden", ".hidden.ogg", ".hidden"},
      {"no extension, hidden", ".hidden", ".hidden"},
      {"over-long stem", std::string(129, 'a') + ".ogg", std::string(129, 'a')},
      {"blank in the stem", "a b.ogg", "a b"},
  };
  for (const auto& l : LAYOUTS) {
    fs::path at = recordings / l.folder;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(l.name) + ": " + c.what);
      fs::path file = at / c.file;
      write_file(file, pattern(6000, 3));
      if (!c.piece.empty()) write_file(at / "segments" / c.piece / "1.ogg", pattern(4800, 4));
      const auto before = tree(dir.path);
      const auto requests = sent();
      const std::string want = file.string() + refusal;

      auto d = upload::discard_local(ctx, file.string());
      ASSERT_FALSE(d);
      EXPECT_TRUE(d.error().starts_with(want)) << d.error();

      auto u = upload::upload_recording(ctx, ureq(file, "rec-x"));
      ASSERT_FALSE(u);
      EXPECT_TRUE(u.error().starts_with(want)) << u.error();

      auto p = live::push_live(ctx, lreq(file, "rec-x"));
      ASSERT_FALSE(p);
      EXPECT_TRUE(p.error().starts_with(want)) << p.error();

      // Finishing from chunks: the service is known to hold this recording.
      live::remember_pushed("rec-x");
      u = upload::upload_recording(ctx, ureq(file, "rec-x"));
      live::forget_pushed("rec-x");
      ASSERT_FALSE(u);
      EXPECT_TRUE(u.error().starts_with(want)) << u.error();

      EXPECT_EQ(tree(dir.path), before);
      EXPECT_EQ(sent(), requests);
      EXPECT_TRUE(events.list.empty());
      EXPECT_TRUE(diag.empty());
    }
  }
}

TEST_F(Stems, StoredPathIsRefusedBeforeItIsReRooted) {
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  ::setenv("HOME", recordings.c_str(), 1);
  write_file(recordings / "Library/..ogg", pattern(5000, 6));
  write_file(recordings / "Library/segments/1.ogg", pattern(5000, 7));
  const auto before = tree(dir.path);
  auto d = upload::discard_local(ctx, "/Users/u/Library/..ogg");
  if (old) ::setenv("HOME", saved.c_str(), 1);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().starts_with("/Users/u/Library/..ogg cannot be a recording")) << d.error();
  EXPECT_EQ(tree(dir.path), before);
}

TEST_F(Stems, GoodIdsStillWorkAndTouchOnlyTheirOwnFiles) {
  struct Case {
    const char* what;
    std::string path;  // below the layout's folder
    std::string id;
    std::string pieces;  // its pieces folder, below the layout's folder
  } cases[] = {
      {"good id", "meet-2.v1_b.ogg", "meet-2", "segments/meet-2.v1_b"},
      {"longest id", std::string(128, 'z') + ".ogg", "meet-long", "segments/" + std::string(128, 'z')},
      // A page that puts "a/b" into a path names the recording "b" in the
      // folder "a": its pieces are a/segments/b, never another meeting's.
      {"a/b pasted into the path", "a/b.ogg", "meet-ab", "a/segments/b"},
  };
  for (const auto& l : LAYOUTS) {
    fs::path at = recordings / l.folder;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(l.name) + ": " + c.what);
      const auto others = tree(dir.path);
      fs::path file = at / c.path;
      write_file(file, pattern(5000, 7));
      write_file(at / c.pieces / "1.ogg", pattern(4400, 8));
      write_file(at / c.pieces / "2.ogg", pattern(4300, 9));
      const std::string id = std::string(c.id) + "-" + (l.folder[0] ? "day" : "rec");

      // Live push, then the upload finishes from those chunks.
      auto p = live::push_live(ctx, lreq(file, id));
      ASSERT_TRUE(p) << p.error();
      EXPECT_EQ((*p)["sent"], 3);
      auto u = upload::upload_recording(ctx, ureq(file, id));
      ASSERT_TRUE(u) << u.error();
      EXPECT_EQ((*u)["bytes"], 13700);
      auto joined = fake.state()["chunkJoins"][id]["streams"];
      ASSERT_EQ(joined.size(), 3u);
      EXPECT_EQ(joined[2]["sha256"], sha256_file(at / c.pieces / "2.ogg"));

      // The ordinary road sends the three files as pieces and joins them.
      u = upload::upload_recording(ctx, ureq(file, id + "-again"));
      ASSERT_TRUE(u) << u.error();
      auto objects = fake.state()["objects"];
      EXPECT_EQ(objects[id + "-again/1"]["sha256"], sha256_file(file));
      EXPECT_EQ(objects[id + "-again/3"]["sha256"], sha256_file(at / c.pieces / "2.ogg"));

      // Discarding removes exactly its file and its pieces folder.
      auto d = upload::discard_local(ctx, file.string());
      ASSERT_TRUE(d) << d.error();
      EXPECT_FALSE(fs::exists(file));
      EXPECT_FALSE(fs::exists(at / c.pieces));
      auto after = tree(dir.path);
      // Folders the case made for itself may stay ("a", "a/segments").
      std::erase_if(after, [&](const auto& e) { return !others.contains(e.first) && e.second == "folder"; });
      EXPECT_EQ(after, others);
    }
  }
}

TEST_F(Stems, RecursiveDeleteStaysStrictlyBelowTheSegmentsFolder) {
  // A pieces "folder" that is a link back to the segments folder itself, or
  // to the folder above it, is not deleted through.
  for (const auto& l : LAYOUTS) {
    fs::path at = recordings / l.folder;
    for (const char* target : {".", "..", "../segments", "../.."}) {
      SCOPED_TRACE(std::string(l.name) + ": link to " + target);
      fs::path file = at / "loop.ogg";
      write_file(file, pattern(5000, 5));
      fs::create_directory_symlink(target, at / "segments/loop");
      const auto before = tree(dir.path);
      auto d = upload::discard_local(ctx, file.string());
      ASSERT_FALSE(d);
      // A link that resolves to the recordings folder itself (or above it)
      // is outside what the command serves; any other is not below.
      const std::string below = "cannot delete the segments of " + file.string() + ": " +
                                (at / "segments/loop").string() +
                                " does not lie below its segments folder                      — the recording is "
                                "kept rather than half-deleted";
      EXPECT_TRUE(d.error() == below || d.error().ends_with(" lies outside the folders of this app")) << d.error();
      EXPECT_EQ(tree(dir.path), before);
      fs::remove(at / "segments/loop");
      fs::remove(file);
    }
  }
}
