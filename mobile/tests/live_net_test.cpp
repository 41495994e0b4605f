// Live chunk push, finishing from chunks, abandoning and discarding, against
// the fake notes service.
#include <gtest/gtest.h>

#include <cstdlib>

#include "net_fixture.hpp"
#include "mobile/commands.hpp"
#include "mobile/live.hpp"
#include "mobile/upload.hpp"

using namespace testing_fake;

namespace {

// Drives live chunk pushes, finishing uploads, abandoning and discarding against the fake service,
// and checks both the returned JSON and what the service recorded. A push asks the service what it
// holds, sends chunks past that point and remembers the id. A later upload_recording sees the
// remembered id, completes the chunks and asks for a join, and falls back to the ordinary upload
// when that fails. The remembered ids live outside ctx, so they have to be cleared between tests.
// Files must lie under the two roots set here, and the error and retry texts are compared
// literally.
struct Live : NetTest {
  void SetUp() override {
    NetTest::SetUp();
    // Has to follow NetTest::SetUp, which sets the whole scratch folder as the root. With these
    // narrower roots a file directly in dir.path counts as outside.
    ctx.allowed.roots = {dir.path / "recordings", dir.path / "allday"};
    fs::create_directories(dir.path / "recordings");
  }
  void TearDown() override {
    // Ids left behind would make a later test in the same process try to finish from chunks it
    // never pushed.
    for (const auto& id : live::pushed_ids()) live::forget_pushed(id);
  }

  live::LiveRequest lreq(const fs::path& file, std::string id = "rec-1") {
    // The base carries a trailing slash here and none in ureq, so the tests cover both spellings
    // of the same service address.
    return {fake.base() + "/", NOTES_TOKEN, std::move(id), file.string(), std::string("en")};
  }
  upload::UploadRequest ureq(const fs::path& file, std::string id = "rec-1") {
    upload::UploadRequest r;
    r.api_base = fake.base();
    r.token = NOTES_TOKEN;
    r.recording_id = std::move(id);
    r.path = file.string();
    r.interruptions = 2;
    r.client = "desktop linux";
    r.mime = "audio/ogg";
    return r;
  }
  Json chunks_of(const std::string& id, int stream = 0) {
    // The fake keys its state by recording, then stream, then chunk index, and JSON object keys
    // are strings, hence to_string. The result maps each index to the size of that chunk.
    return fake.state()["chunks"][id][std::to_string(stream)];
  }
  std::size_t count(const std::string& method, const std::string& part) {
    std::size_t n = 0;
    // The match is by substring on the whole target, query included. "/chunks" therefore also
    // matches "/chunks/join" and "/chunks/0/6", and the method is what tells the ask from a chunk.
    for (auto& r : fake.requests())
      if (r["method"] == method && r["target"].get<std::string>().find(part) != std::string::npos) ++n;
    return n;
  }
};

// A real Ogg Opus recording made with sox and opusenc.
std::string ogg_bytes(const fs::path& dir) {
  std::string cmd = "sox -q -n -r 48000 -c 2 -b 16 " + (dir / "t.wav").string() + " synth 3 sine 440 vol 0.5 && " +
                    "opusenc --quiet " + (dir / "t.wav").string() + " " + (dir / "t.ogg").string();
  // An empty string stands for a failed or absent tool, and the size check in the caller then
  // stops the test.
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(dir / "t.ogg", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void append(const fs::path& p, std::string_view bytes) {
  // The stream is a temporary, so it is flushed and closed at the end of the statement and the
  // next push sees the full new size.
  std::ofstream(p, std::ios::binary | std::ios::app) << bytes;
}

}  // namespace

TEST_F(Live, GrowingRecordingPushedThenFinishedFromChunks) {
  std::string ogg = ogg_bytes(dir.path);
  ASSERT_GT(ogg.size(), 30000u);
  fs::path rec = dir.path / "recordings/rec-1.ogg";
  // With more than 30000 bytes each third is over 10000, so a limit of 8192 forces at least two
  // chunks per push.
  fake.config({{"max", 8192}, {"answer", {{"kind", "keep"}, {"at", "12:00"}}}});
  // Integer division can leave one or two bytes over; the last append takes everything from 2 *
  // third, so they are not lost. A size of 30001 gives 10000, 10000 and 10001.
  const std::size_t third = ogg.size() / 3;

  write_file(rec, ogg.substr(0, third));
  auto p1 = live::push_live(ctx, lreq(rec));
  ASSERT_TRUE(p1) << p1.error();
  EXPECT_EQ((*p1)["before"], 0);
  EXPECT_EQ((*p1)["reach"], third);
  EXPECT_EQ((*p1)["held"], third);
  EXPECT_EQ((*p1)["answer"].dump(), R"({"kind":"keep","at":"12:00"})");
  EXPECT_TRUE((*p1)["failed"].is_null());
  EXPECT_TRUE(live::server_holds_chunks("rec-1"));

  append(rec, ogg.substr(third, third));
  auto p2 = live::push_live(ctx, lreq(rec));
  ASSERT_TRUE(p2) << p2.error();
  // The second push starts where the first one reached, so only the new bytes travel.
  EXPECT_EQ((*p2)["before"], third);
  EXPECT_EQ((*p2)["reach"], 2 * third);

  append(rec, ogg.substr(2 * third));
  auto p3 = live::push_live(ctx, lreq(rec));
  ASSERT_TRUE(p3) << p3.error();
  EXPECT_EQ((*p3)["reach"], ogg.size());
  std::uint64_t held = 0;
  std::size_t n = 0;
  Json chunks = chunks_of("rec-1");
  for (auto& [index, size] : chunks.items()) {
    held += size.get<std::uint64_t>();
    ++n;
    EXPECT_LE(size.get<std::uint64_t>(), 8192u);
  }
  EXPECT_EQ(held, ogg.size());
  // The three sent counts add up to the number of chunks held, which shows that no push sent a
  // chunk again.
  EXPECT_EQ((*p1)["sent"].get<std::size_t>() + (*p2)["sent"].get<std::size_t>() + (*p3)["sent"].get<std::size_t>(), n);

  // Closing rewrote the head (as an MP4 recorder does); the finish sends the
  // head chunks again, they replace the old ones, and the join is exact.
  {
    // Opening with in as well as out keeps the contents; out alone would truncate. Fourteen bytes
    // from offset 10 change while the size stays the same, so a comparison of sizes alone would
    // not notice the difference.
    std::fstream f(rec, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(10);
    f << "HEAD REWRITTEN";
  }
  auto req = ureq(rec);
  // The mime is passed on as the request gives it: the file still holds Ogg data, and the join
  // records audio/mp4.
  req.mime = "audio/mp4";
  auto r = upload::upload_recording(ctx, req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"bytes":)" + std::to_string(ogg.size()) + R"(,"status":"uploaded"})");
  auto st = fake.state();
  // Chunks sent again go under their old indexes, so the service counts replacements instead of
  // growing the stream.
  EXPECT_GT(st["replaced"].get<int>(), 0);
  auto joined = st["chunkJoins"]["rec-1"];
  EXPECT_EQ(joined["streams"][0]["sha256"], sha256_file(rec));
  EXPECT_EQ(joined["query"], "interruptions=2&client=desktop%20linux");
  EXPECT_EQ(joined["mime"], "audio/mp4");
  EXPECT_TRUE(events.list.empty());  // the chunk road reports no progress
  // A successful finish forgets the id, so another upload of it would not look for chunks.
  EXPECT_FALSE(live::server_holds_chunks("rec-1"));
  EXPECT_TRUE(diag.empty());
}

// Our own recording grows by one-second pages while it is pushed; the
// finish joins the chunks into exactly the file.
TEST_F(Live, OurRecordingPushedPageByPageJoinsToTheFile) {
  const fs::path whole = dir.path / "whole.ogg";
  const std::string make = std::string(NUPI_CAPTURE_DEMO) + " '" + whole.string() + "' 12 >/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  std::ifstream in(whole, std::ios::binary);
  const std::string ogg(std::istreambuf_iterator<char>(in), {});
  std::vector<std::size_t> ends;  // where each page ends
  // Each Ogg page begins with "OggS", so the start of one page is the end of the one before. The
  // search begins at 1 to skip the mark of the first page. Pages starting at 0, 100 and 250 in a
  // file of 400 bytes give the ends 100, 250 and 400.
  for (std::size_t at = ogg.find("OggS", 1); at != std::string::npos; at = ogg.find("OggS", at + 1)) ends.push_back(at);
  ends.push_back(ogg.size());
  ASSERT_GE(ends.size(), 12u) << "the header pages and twelve one-second pages";

  fs::path rec = dir.path / "recordings/rec-7.ogg";
  fake.config({{"max", 8192}, {"answer", {{"kind", "keep"}, {"at", "12:00"}}}});
  std::size_t have = 0;
  // Starting at index 2 puts three pages in the first push, and each later push adds three more.
  // With 14 pages the loop pushes up to indexes 2, 5, 8 and 11.
  for (std::size_t page = 2; page < ends.size(); page += 3) {
    // The file is cut only at page ends, so every push sees whole pages.
    append(rec, std::string_view(ogg).substr(have, ends[page] - have));
    have = ends[page];
    auto p = live::push_live(ctx, lreq(rec, "rec-7"));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ((*p)["reach"], have);
  }
  std::uint64_t held = 0;
  const Json chunks = chunks_of("rec-7");
  for (auto& [index, size] : chunks.items()) held += size.get<std::uint64_t>();
  EXPECT_EQ(held, have);
  // Pages after the last pushed one reach the file only now. With 14 pages those are indexes 12
  // and 13, and the finish has to send them before it asks for the join.
  append(rec, std::string_view(ogg).substr(have));
  auto r = upload::upload_recording(ctx, ureq(rec, "rec-7"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"bytes":)" + std::to_string(ogg.size()) + R"(,"status":"uploaded"})");
  auto joined = fake.state()["chunkJoins"]["rec-7"];
  EXPECT_EQ(joined["streams"][0]["sha256"], sha256_file(whole));
  EXPECT_TRUE(diag.empty());
}

TEST_F(Live, FailedChunkJoinFallsBackToTheOrdinaryUpload) {
  fs::path rec = dir.path / "recordings/rec-2.ogg";
  write_file(rec, pattern(20000));
  ASSERT_TRUE(live::push_live(ctx, lreq(rec, "rec-2")));
  // The "$" limits the scripted refusal to the join itself, so the requests leading up to it are
  // answered as usual.
  fake.script(Json::parse(R"([{"method":"POST","path":"/chunks/join$","responses":[{"status":422,"body":"cannot join"}]}])"));
  auto r = upload::upload_recording(ctx, ureq(rec, "rec-2"));
  ASSERT_TRUE(r) << r.error();
  // The failed join goes to the diagnostics and not to the caller, who gets the result of the
  // fallback upload.
  EXPECT_EQ(diag, (std::vector<std::string>{
                      "nupi: finishing rec-2 from stretches failed: upload rejected: HTTP 422 Unprocessable Entity: "
                      "cannot join"}));
  EXPECT_EQ(fake.state()["objects"]["rec-2/0"]["sha256"], sha256_file(rec));
  // No longer held, so the small file went by one PUT.
  EXPECT_EQ(count("PUT", "/audio?interruptions=2&client=desktop%20linux"), 1u);
  // The id is forgotten after the fallback as well, otherwise the next upload would try the same
  // join again.
  EXPECT_FALSE(live::server_holds_chunks("rec-2"));
}

TEST_F(Live, MeetingWithPiecesPushesStreamsAndJoinsThem) {
  fs::path meet = dir.path / "allday/meetings/m1.ogg";
  // The meeting file becomes stream 0 and the numbered pieces become streams 1 to 3, each with
  // chunks of its own.
  write_file(meet, pattern(9000, 1));
  write_file(dir.path / "allday/meetings/segments/m1/1.ogg", pattern(5000, 2));
  write_file(dir.path / "allday/meetings/segments/m1/2.ogg", pattern(4096, 3));
  write_file(dir.path / "allday/meetings/segments/m1/3.ogg", pattern(4095, 4));  // too short to push
  auto p = live::push_live(ctx, lreq(meet, "m1"));
  ASSERT_TRUE(p) << p.error();
  // Only files of at least 4096 bytes count, so this is 18096 and the piece of 4095 is left out.
  EXPECT_EQ((*p)["held"], 9000 + 5000 + 4096);
  auto chunks = fake.state()["chunks"]["m1"];
  EXPECT_EQ(chunks.size(), 3u);
  EXPECT_FALSE(chunks.contains("3"));

  auto r = upload::upload_recording(ctx, ureq(meet, "m1"));
  ASSERT_TRUE(r) << r.error();
  // The finish also sends the piece that was too short for a live push: 9000 + 5000 + 4096 + 4095
  // = 22191. With pieces present the status is "joined" and not "uploaded".
  EXPECT_EQ(r->dump(), R"({"bytes":22191,"status":"joined"})");
  auto st = fake.state();
  auto streams = st["chunkJoins"]["m1"]["streams"];
  ASSERT_EQ(streams.size(), 4u);
  EXPECT_EQ(streams[3]["sha256"], sha256_file(dir.path / "allday/meetings/segments/m1/3.ogg"));
  EXPECT_EQ(st["joins"][0]["count"], 4);
}

TEST_F(Live, PushEdgeCases) {
  fs::path rec = dir.path / "recordings/rec-3.ogg";
  write_file(rec, pattern(4095));
  // One byte under the minimum nothing is sent and held is 0. The answer key is absent because the
  // service gave no answer, while failed is written as null.
  auto p = live::push_live(ctx, lreq(rec, "rec-3"));
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->dump(), R"({"sent":0,"held":0,"before":0,"reach":0,"failed":null})");
  EXPECT_EQ(count("POST", "/chunks"), 1u);  // the ask is made all the same
  EXPECT_FALSE(live::server_holds_chunks("rec-3"));

  // No limit from the service: 1 MiB chunks.
  write_file(rec, pattern(2500000));
  p = live::push_live(ctx, lreq(rec, "rec-3"));
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ((*p)["sent"], 3);
  // Chunk indexes start at 1. Two chunks of 1048576 take 2097152 bytes, and the third holds the
  // remaining 402848.
  EXPECT_EQ(chunks_of("rec-3").dump(), R"({"1":1048576,"2":1048576,"3":402848})");

  // A chunk answered 409 stops the push; what went before stays counted.
  fake.config({{"max", 1000}});
  // The 5000 new bytes continue at index 4, and with a limit of 1000 they would make chunks 4 to
  // 8. Chunks already held keep their old sizes.
  write_file(rec, pattern(2505000));
  fake.script(Json::parse(R"([{"method":"PUT","path":"/chunks/0/6$","responses":[{"status":409,"body":"slow down"}]}])"));
  p = live::push_live(ctx, lreq(rec, "rec-3"));
  ASSERT_TRUE(p) << p.error();
  // Chunks 4 and 5 got through before 6 was refused, so reach is 2500000 + 2 * 1000 = 2502000.
  EXPECT_EQ((*p)["sent"], 2);
  EXPECT_EQ((*p)["before"], 2500000);
  EXPECT_EQ((*p)["reach"], 2502000);
  // A refused chunk is reported in failed while the call itself succeeds. For a 409 the text is
  // the bare body; the 503 below is wrapped with the status and the attempt count.
  EXPECT_EQ((*p)["failed"], "slow down");

  fake.script(Json::parse(R"([{"method":"PUT","path":"/chunks/","responses":[{"status":503,"body":"busy"}]}])"));
  p = live::push_live(ctx, lreq(rec, "rec-3"));
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ((*p)["failed"], "upload failed: HTTP 503 Service Unavailable: busy (after 1 attempts)");
  // A live push tries a chunk once and does not wait, since the next push picks up from whatever
  // the service holds.
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST_F(Live, PushStopsAtItsBudget) {
  fs::path rec = dir.path / "recordings/rec-4.ogg";
  write_file(rec, pattern(50000));
  fake.config({{"max", 10000}});
  clock.step = std::chrono::seconds(25);  // every look at the clock moves it on
  auto p = live::push_live(ctx, lreq(rec, "rec-4"));
  ASSERT_TRUE(p) << p.error();
  // Two chunks of 10000 go out before the time is used up. Running out of time is no failure, so
  // failed stays null.
  EXPECT_EQ((*p)["sent"], 2);
  EXPECT_TRUE((*p)["failed"].is_null());
  // Here held exceeds the 20000 bytes that were sent, so it measures the files on this side and
  // not what the service has. The gap between the two is what remains to be pushed.
  EXPECT_LT((*p)["reach"].get<int>(), (*p)["held"].get<int>());
  // With the clock standing still the budget cannot run out, and the remaining three chunks go in
  // one call.
  clock.step = std::chrono::seconds(0);
  p = live::push_live(ctx, lreq(rec, "rec-4"));  // the next call goes on
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ((*p)["before"], 20000);
  EXPECT_EQ((*p)["reach"], 50000);
}

TEST_F(Live, AskFailuresFailTheCommand) {
  fs::path rec = dir.path / "recordings/rec-5.ogg";
  write_file(rec, pattern(5000));
  // A failed ask fails the whole command, unlike a failed chunk, because without the answer the
  // push cannot know where to continue. The 502 shows that the ask is tried once.
  struct Case {
    const char* action;
    std::string error;
  } cases[] = {
      {R"({"status":404,"body":"no such recording"})", "upload rejected: HTTP 404 Not Found: no such recording"},
      {R"({"status":200,"body":""})", "upload failed: the answer about stretches was not readable: "},
      {R"({"status":200,"body":"{\"held\":[{\"chunks\":[]}]}"})",
       "upload failed: the answer about stretches was not readable: missing field `stream`"},
      {R"({"status":502,"body":"gateway"})", "upload failed: HTTP 502 Bad Gateway: gateway (after 1 attempts)"},
  };
  for (const auto& c : cases) {
    fake.script(Json::array({Json{{"method", "POST"}, {"path", "/chunks$"},
                                  {"responses", Json::array({Json::parse(c.action)})}}}));
    auto p = live::push_live(ctx, lreq(rec, "rec-5"));
    ASSERT_FALSE(p) << c.action;
    // Only the start is compared, because for an empty body the parser's own message follows.
    EXPECT_TRUE(p.error().starts_with(c.error)) << p.error();
  }
  EXPECT_FALSE(live::server_holds_chunks("rec-5"));
}

TEST_F(Live, AbandonTreatsGoneAsDone) {
  // The id is registered by hand, so the forgetting can be checked without pushing anything.
  live::remember_pushed("rec-6");
  auto req = lreq(dir.path / "recordings/rec-6.ogg", "rec-6");
  auto r = live::abandon_live(ctx, req);  // nothing held: 404
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  EXPECT_FALSE(live::server_holds_chunks("rec-6"));

  // 410 is taken like 404: the chunks are no longer there, which is what abandoning wants.
  fake.script(Json::parse(R"([{"method":"DELETE","responses":[{"status":410}]}])"));
  ASSERT_TRUE(live::abandon_live(ctx, req));

  live::remember_pushed("rec-6");
  // Unlike a live chunk, the delete is retried on 503. The waits are 4000 and then 8000, with none
  // after the third try, and the error quotes the last body.
  fake.script(Json::parse(R"([{"method":"DELETE","responses":[{"status":503},{"status":503},{"status":503,"body":"x"}]}])"));
  r = live::abandon_live(ctx, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "upload failed: HTTP 503 Service Unavailable: x (after 3 attempts)");
  EXPECT_EQ(clock.sleeps, (std::vector<long long>{4000, 8000}));
  // The id is forgotten even though the delete failed, so a later upload does not build on chunks
  // the user gave up.
  EXPECT_FALSE(live::server_holds_chunks("rec-6"));

  fake.script(Json::parse(R"([{"method":"DELETE","responses":[{"status":403,"body":"no"}]}])"));
  r = live::abandon_live(ctx, req);
  ASSERT_FALSE(r);
  // A 403 is final: it reads as "rejected" and carries no attempt count.
  EXPECT_EQ(r.error(), "upload rejected: HTTP 403 Forbidden: no");
}

TEST_F(Live, FinishFailsOnAMergedFileBeforeAnyRequest) {
  fs::path meet = dir.path / "allday/meetings/m2.ogg";
  write_file(meet, pattern(5000));
  write_file(dir.path / "allday/meetings/segments/m2/merged.ogg", pattern(6000));
  // Marking the id as pushed is what sends the upload down the chunk road first, although the
  // service holds nothing for it.
  live::remember_pushed("m2");
  auto r = upload::upload_recording(ctx, ureq(meet, "m2"));
  ASSERT_TRUE(r) << r.error();  // fell back to the ordinary road
  ASSERT_EQ(diag.size(), 1u);
  EXPECT_EQ(diag[0], "nupi: finishing m2 from stretches failed: upload failed: " +
                         (dir.path / "allday/meetings/segments/m2/merged.ogg").string() + " has no stretch stream");
  // The merged file has no stream number, and that is found before the ask. As count matches
  // substrings, zero rules out a join request too.
  EXPECT_EQ(count("POST", "/chunks"), 0u);
  // The ordinary upload sends the merged file in place of the meeting file.
  EXPECT_EQ(fake.state()["objects"]["m2/0"]["sha256"],
            sha256_file(dir.path / "allday/meetings/segments/m2/merged.ogg"));
}

TEST_F(Live, PathsOutsideTheServedFoldersAreRefused) {
  TempDir outside;
  write_file(outside.path / "x.ogg", pattern(5000));
  auto p = live::push_live(ctx, lreq(outside.path / "x.ogg"));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), (outside.path / "x.ogg").string() + " lies outside the folders of this app");
  // A piece that links out of the folder is refused too.
  fs::path rec = dir.path / "recordings/rec-7.ogg";
  write_file(rec, pattern(5000));
  fs::create_directories(dir.path / "recordings/segments/rec-7");
  // The link's name lies inside the served folder and only its target lies outside, so the check
  // has to follow links. One such piece refuses the whole push, although the main file is fine.
  fs::create_symlink(outside.path / "x.ogg", dir.path / "recordings/segments/rec-7/1.ogg");
  p = live::push_live(ctx, lreq(rec, "rec-7"));
  ASSERT_FALSE(p);
  // Covers both refusals above: neither push got as far as the ask.
  EXPECT_EQ(fake.requests().size(), 0u);
}

TEST_F(Live, DiscardRemovesFileAndPiecesInsideTheFoldersOnly) {
  fs::path meet = dir.path / "allday/meetings/m3.ogg";
  write_file(meet, "main");
  write_file(dir.path / "allday/meetings/segments/m3/1.ogg", "one");
  write_file(dir.path / "allday/meetings/segments/m3/deeper/x", "x");
  auto r = upload::discard_local(ctx, meet.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  EXPECT_FALSE(fs::exists(meet));
  EXPECT_FALSE(fs::exists(dir.path / "allday/meetings/segments/m3"));
  // The shared parent stays, because other recordings keep their pieces in it.
  EXPECT_TRUE(fs::exists(dir.path / "allday/meetings/segments"));
  // Already gone: still done.
  ASSERT_TRUE(upload::discard_local(ctx, meet.string()));

  TempDir outside;
  write_file(outside.path / "keep.ogg", "keep");
  write_file(outside.path / "segments/keep/1.ogg", "keep");
  r = upload::discard_local(ctx, (outside.path / "keep.ogg").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (outside.path / "keep.ogg").string() + " lies outside the folders of this app");
  EXPECT_TRUE(fs::exists(outside.path / "keep.ogg"));
  // A file the user chose may be uploaded, but it is the user's: never deleted.
  auto served = ctx.allowed.chosen;
  // Even when chosen accepts the path, discarding refuses it: that permission covers reading for
  // an upload, and only the roots allow deletion.
  ctx.allowed.chosen = [&](const fs::path& p) { return p == outside.path / "keep.ogg"; };
  r = upload::discard_local(ctx, (outside.path / "keep.ogg").string());
  // The lambda refers to this test's locals, and the steps below need the usual rules back.
  ctx.allowed.chosen = served;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (outside.path / "keep.ogg").string() + " lies outside the folders of this app");
  EXPECT_TRUE(fs::exists(outside.path / "keep.ogg"));
  EXPECT_TRUE(fs::exists(outside.path / "segments/keep/1.ogg"));

  // A path that is not on this machine at all is refused too, unless it is
  // a stored one that re-roots into our folders.
  r = upload::discard_local(ctx, "/nowhere/r.ogg");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "/nowhere/r.ogg lies outside the folders of this app");
  {
    const char* old = std::getenv("HOME");
    // Copied because setenv may invalidate the pointer that getenv returned.
    std::string saved = old ? old : "";
    ::setenv("HOME", (dir.path / "recordings").c_str(), 1);
    write_file(dir.path / "recordings/Library/old.ogg", "old");
    // The part from "Library" on is looked up under the current HOME, so this path leads to
    // recordings/Library/old.ogg, which lies inside a root.
    r = upload::discard_local(ctx, "/Users/u/Library/old.ogg");
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(fs::exists(dir.path / "recordings/Library/old.ogg"));
    if (old) ::setenv("HOME", saved.c_str(), 1);
  }

  // A "segments" link leading out is not followed into a recursive delete.
  fs::path rec = dir.path / "recordings/r9.ogg";
  write_file(rec, "rec");
  // The target has no r9 folder, so the refusal comes from the link itself and not from any piece
  // found behind it.
  fs::create_symlink(outside.path / "segments", dir.path / "recordings/segments");
  r = upload::discard_local(ctx, rec.string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::exists(outside.path / "segments/keep/1.ogg"));
  // The pieces are checked before the recording is removed, so a refusal leaves both in place.
  EXPECT_TRUE(fs::exists(rec));
}

TEST_F(Live, SegmentsThatCannotGoKeepTheRecording) {
  fs::path rec = dir.path / "recordings/r10.ogg";
  fs::path seg = dir.path / "recordings/segments/r10";
  write_file(rec, "rec");
  write_file(seg / "1.ogg", "one");
  // Make the pieces folder undeletable: immutable for root, read-only else.
  bool root = ::geteuid() == 0;
  // Root is not held back by permission bits, so only the immutable flag can make the deletion
  // fail.
  std::string lock = "chattr +i " + seg.string() + " 2>/dev/null";
  if (root && std::system(lock.c_str()) != 0) GTEST_SKIP() << "no immutable folders here";
  // Without write permission on the folder its entries can be listed but not removed.
  if (!root) fs::permissions(seg, fs::perms::owner_read | fs::perms::owner_exec);
  auto r = upload::discard_local(ctx, rec.string());
  // Undone before the assertions, because a failing ASSERT leaves the test at once and the scratch
  // folder could then not be cleared away.
  if (root) std::system(("chattr -i " + seg.string()).c_str());
  else fs::permissions(seg, fs::perms::owner_all);
  ASSERT_FALSE(r);
  // The reason in the middle of the text is not compared; only the fixed start and end are.
  EXPECT_TRUE(r.error().starts_with("cannot delete the segments of " + rec.string() + ": ")) << r.error();
  EXPECT_TRUE(r.error().ends_with("                      — the recording is kept rather than half-deleted"));
  EXPECT_TRUE(fs::exists(rec));
}

TEST_F(Live, ArgumentErrorsRejectBeforeAnythingIsTouched) {
  fs::path rec = dir.path / "recordings/rec-8.ogg";
  write_file(rec, pattern(5000));
  // Each text is valid JSON, so the refusal comes from reading the record and is prefixed with the
  // command's name. A value such as 2.0 is refused for an integer field although it is whole.
  struct Case {
    std::string command, req, error;
  } cases[] = {
      {"push_live", R"({"apiBase":"a","token":"t","recordingId":"r"})",
       "invalid args `req` for command `push_live`: missing field `path`"},
      {"abandon_live", R"({"apiBase":"a","recordingId":"r","path":"p"})",
       "invalid args `req` for command `abandon_live`: missing field `token`"},
      {"push_live", R"({"apiBase":"a","token":"t","recordingId":"r","path":"p","lang":5})",
       "invalid args `req` for command `push_live`: invalid type: integer `5`, expected a string"},
      {"upload_recording", R"({"apiBase":"a","token":"t","recordingId":"r","path":"p","interruptions":0})",
       "invalid args `req` for command `upload_recording`: missing field `client`"},
      {"upload_recording",
       R"({"apiBase":"a","token":"t","recordingId":"r","path":"p","interruptions":2.0,"client":"c"})",
       "invalid args `req` for command `upload_recording`: invalid type: floating point `2.0`, expected i64"},
      {"upload_recording", R"("req")",
       "invalid args `req` for command `upload_recording`: invalid type: string \"req\", expected struct "
       "UploadRequest"},
      {"upload_attachment",
       R"({"apiBase":"a","token":"t","recordingId":"r","attachmentId":"x","path":"p","name":"n","mime":"m",
          "origin":"o","atSec":-1})",
       "invalid args `req` for command `upload_attachment`: invalid value: integer `-1`, expected u32"},
  };
  for (const auto& c : cases) {
    auto req = mobile::strict::parse(c.req);
    ASSERT_TRUE(req) << c.req;
    // A default std::expected holds a value, so a command name that matches no branch fails the
    // ASSERT below.
    std::expected<Json, std::string> r;
    if (c.command == "push_live") r = mobile::commands::push_live(ctx, *req);
    if (c.command == "abandon_live") r = mobile::commands::abandon_live(ctx, *req);
    if (c.command == "upload_recording") r = mobile::commands::upload_recording(ctx, *req);
    if (c.command == "upload_attachment") r = mobile::commands::upload_attachment(ctx, *req);
    ASSERT_FALSE(r) << c.req;
    EXPECT_EQ(r.error(), c.error);
  }
  // A repeated key is caught when the arguments are read from their text.
  auto dup = mobile::strict::parse(R"({"req":{"apiBase":"a","token":"t","token":"u"}})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "duplicate field `token`");
  EXPECT_EQ(fake.requests().size(), 0u);

  // The same entry points run the bodies when the record reads.
  Json ok = {{"apiBase", fake.base()}, {"token", NOTES_TOKEN}, {"recordingId", "rec-8"}, {"path", rec.string()}};
  // lang is left out here, which the reader accepts.
  auto pushed = mobile::commands::push_live(ctx, ok);
  ASSERT_TRUE(pushed) << pushed.error();
  EXPECT_EQ((*pushed)["reach"], 5000);
  ASSERT_TRUE(mobile::commands::abandon_live(ctx, ok));
  // discard_local takes the plain path, not a request record like the other entry points.
  ASSERT_TRUE(mobile::commands::discard_local(ctx, rec.string()));
  EXPECT_FALSE(fs::exists(rec));
}
