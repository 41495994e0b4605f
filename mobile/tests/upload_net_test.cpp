// Uploads against the fake notes service on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "net_fixture.hpp"
#include "mobile/attach.hpp"
#include <fmt/format.h>

#include "mobile/files.hpp"
#include "mobile/live.hpp"
#include "mobile/text.hpp"
#include "mobile/upload.hpp"

using namespace testing_fake;

namespace {

// Runs the recording and attachment uploads against a local fake service, then checks both the
// returned value or error text and what went over the wire. A test writes files into its temporary
// folder, builds a request, may queue answers with fake.script or settings with fake.config, makes
// the call, and reads back the request log, stored objects, progress events and recorded sleeps.
// Log and events pile up within a test, so later steps look at the last entry, compare counts or
// clear the lists first. The closing tests check the fake itself and the Linux answers of
// notes_calls.
constexpr const char* TOKEN = NOTES_TOKEN;

struct Upload : NetTest {
  // Gives a request that succeeds as it stands, so a test changes only the field it is about. The
  // mime audio/ogg keeps small files on the single PUT; tests that want parts set a video mime.
  upload::UploadRequest request(const fs::path& file, std::string id = "rec-1") {
    upload::UploadRequest r;
    // The doubled slash is deliberate: the targets checked below start with a single "/v1", so
    // trailing slashes of the base must be dropped before the path is joined on.
    r.api_base = fake.base() + "//";
    r.token = TOKEN;
    r.recording_id = std::move(id);
    r.path = file.string();
    r.interruptions = 0;
    r.duration_sec = 12.5;
    r.client = "desktop linux";
    r.mime = "audio/ogg";
    r.lang = "de";
    return r;
  }

  // Copies matching entries in arrival order from the whole log of the test, including requests of
  // earlier calls. Use back() for the newest one, or count across calls.
  std::vector<Json> log_of(const std::string& method) {
    std::vector<Json> out;
    for (auto& r : fake.requests())
      if (r["method"] == method) out.push_back(r);
    return out;
  }

  // Each "nupi://upload-reach" payload, checked for shape on the way.
  std::vector<std::uint64_t> reach_sent(std::uint64_t total) {
    // Reads every event gathered so far, so all uploads since the list was last empty must share
    // the same total. An event of another name or total fails the test here but is still
    // collected.
    std::vector<std::uint64_t> sent;
    for (auto& [name, p] : events.list) {
      EXPECT_EQ(name, "nupi://upload-reach");
      EXPECT_EQ(p["total"].get<std::uint64_t>(), total);
      // Json keeps keys in insertion order here, so this pins recordingId as the first key of the
      // payload as sent.
      EXPECT_EQ(p.begin().key(), "recordingId");
      sent.push_back(p["sent"].get<std::uint64_t>());
    }
    return sent;
  }
};

// Turns the logged [name, value] arrays into pairs, keeping order, letter case and repeats.
// Comparing the result with a vector therefore checks header order as well as content.
std::vector<std::pair<std::string, std::string>> headers_of(const Json& entry) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& h : entry["headers"]) out.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
  return out;
}

}  // namespace

TEST_F(Upload, SinglePutCarriesTheMeasurementsAndHeaders) {
  fs::path file = dir.path / "rec-1.ogg";
  write_file(file, pattern(5000));
  auto r = upload::upload_recording(ctx, request(file));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"bytes":5000,"status":"uploaded"})");
  auto obj = fake.state()["objects"]["rec-1/0"];
  EXPECT_EQ(obj["sha256"], sha256_file(file));
  // The measurements travel in the query, in this order, and the space in the client name becomes
  // %20 rather than a plus sign.
  EXPECT_EQ(obj["query"], "interruptions=0&durationSec=12.5&client=desktop%20linux");
  auto puts = log_of("PUT");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0]["target"], "/v1/recordings/rec-1/audio?interruptions=0&durationSec=12.5&client=desktop%20linux");
  auto h = headers_of(puts[0]);
  std::vector<std::pair<std::string, std::string>> want{{"authorization", std::string("Bearer ") + TOKEN},
                                                         {"x-nupi-lang", "de"},
                                                         {"content-type", "audio/ogg"}};
  std::vector<std::pair<std::string, std::string>> ours;
  // Host and Content-Length are added by the HTTP client, as the FakeLog test shows, so they are
  // taken out before comparing the headers the upload code sets itself.
  for (auto& kv : h)
    if (kv.first != "Host" && kv.first != "Content-Length") ours.push_back(kv);
  EXPECT_EQ(ours, want);
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_TRUE(events.list.empty());  // the single road has no progress of its own

  // Without a language the header still goes, empty.
  auto no_lang = request(file);
  no_lang.lang.reset();
  ASSERT_TRUE(upload::upload_recording(ctx, no_lang));
  // The count is what proves the header was sent: without it, the loop would also pass when no
  // x-nupi-lang header exists.
  int seen = 0;
  for (auto& [k, v] : headers_of(log_of("PUT").back()))
    if (k == "x-nupi-lang") {
      ++seen;
      EXPECT_EQ(v, "");
    }
  EXPECT_EQ(seen, 1);
}

TEST_F(Upload, ThreeServiceUnavailableAnswersGiveTheAttemptsText) {
  fs::path file = dir.path / "rec-1.ogg";
  write_file(file, "abc");
  // Queued answers are used up one per matching request. The path pattern is tried without the
  // query, which is why "/audio$" matches a target that ends in "client=desktop%20linux".
  fake.script(Json::parse(R"([{"method":"PUT","path":"/audio$","responses":[
      {"status":503,"body":"busy 1"},{"status":503,"body":"busy 2"},{"status":503,"body":"busy 3"}]}])"));
  auto r = upload::upload_recording(ctx, request(file));
  ASSERT_FALSE(r);
  // The text carries the body of the last answer, not the first, together with the standard reason
  // phrase for 503.
  EXPECT_EQ(r.error(), "upload failed: HTTP 503 Service Unavailable: busy 3 (after 3 attempts)");
  // The wait doubles from 4000 to 8000 and there is none after the last try: three attempts, two
  // waits.
  EXPECT_EQ(clock.sleeps, (std::vector<long long>{4000, 8000}));
  EXPECT_EQ(log_of("PUT").size(), 3u);
}

TEST_F(Upload, NotFoundIsNotRetried) {
  fs::path file = dir.path / "rec-1.ogg";
  write_file(file, "abc");
  // With no path given, the script applies to any PUT. One answer is enough, because a second
  // attempt would get the fake's normal reply and the upload would succeed.
  fake.script(Json::parse(R"([{"method":"PUT","responses":[{"status":404,"body":"gone away"}]}])"));
  auto r = upload::upload_recording(ctx, request(file));
  ASSERT_FALSE(r);
  // "rejected" marks a final refusal, without an attempts suffix; "failed" is the prefix for
  // trouble that was retried, as with the 503 answers above.
  EXPECT_EQ(r.error(), "upload rejected: HTTP 404 Not Found: gone away");
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST_F(Upload, RefusedPortGivesTheConnectText) {
  fs::path file = dir.path / "rec-1.ogg";
  write_file(file, "abc");
  auto req = request(file);
  req.api_base = "http://127.0.0.1:" + std::to_string(closed_port());
  auto r = upload::upload_recording(ctx, req);
  ASSERT_FALSE(r);
  // Only the two ends are compared, since the text between them comes from the system. No
  // connection counts as retryable, so the same three attempts and two waits apply.
  EXPECT_TRUE(r.error().starts_with("upload failed: could not connect: ")) << r.error();
  EXPECT_TRUE(r.error().ends_with(" (after 3 attempts)")) << r.error();
  EXPECT_EQ(r.error().find(TOKEN), std::string::npos);
  EXPECT_EQ(clock.sleeps, (std::vector<long long>{4000, 8000}));
}

TEST_F(Upload, HangingServiceTimesOutInsteadOfHanging) {
  fs::path file = dir.path / "rec-1.ogg";
  write_file(file, "abc");
  // Short limits let each hanging answer end quickly; with longer ones the test would sit through
  // every hang for real.
  ctx.limits = {std::chrono::seconds(2), std::chrono::milliseconds(700)};
  // A hang and a closed connection each use up one attempt, so the third answer, a 201, is the
  // last one that can still save the upload.
  fake.script(Json::parse(R"([{"method":"PUT","responses":[{"hang":true},{"close":true},{"status":201,"json":{"status":"late"}}]}])"));
  auto r = upload::upload_recording(ctx, request(file));
  ASSERT_TRUE(r) << r.error();  // third attempt answers
  // The status word is taken from the service's JSON, while bytes is the size of the local file.
  EXPECT_EQ(r->dump(), R"({"bytes":3,"status":"late"})");
  EXPECT_EQ(clock.sleeps.size(), 2u);

  fake.script(Json::parse(R"([{"method":"PUT","responses":[{"hang":true},{"hang":true},{"hang":true}]}])"));
  r = upload::upload_recording(ctx, request(file));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("upload failed: timed out")) << r.error();
}

TEST_F(Upload, ResumesAMultipartUploadSendingOnlyMissingParts) {
  // 60 MiB, sparse, with a little data spread over it.
  fs::path file = dir.path / "rec-1.ogg";
  {
    std::ofstream out(file, std::ios::binary);
    // Seeking past the end leaves holes that read as zeros. The last block starts 4096 bytes
    // before 60 MiB, so writing it makes the file exactly that long.
    for (std::uint64_t at : {0ull, 9ull << 20, 17ull << 20, 33ull << 20, (60ull << 20) - 4096}) {
      out.seekp(static_cast<std::streamoff>(at));
      out << pattern(4096, static_cast<unsigned>(at));
    }
  }
  const std::uint64_t size = 60ull << 20;
  ASSERT_EQ(fs::file_size(file), size);
  // The fake claims to hold parts 1 and 3 already and takes their bytes from the same file.
  // Without haveFrom the joined object could not match the file's hash.
  fake.config({{"have", {1, 3}}, {"haveFrom", file.string()}});
  auto r = upload::upload_recording(ctx, request(file));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"bytes":62914560,"status":"uploaded"})");

  auto st = fake.state();
  EXPECT_EQ(st["objects"]["rec-1/0"]["sha256"], sha256_file(file));
  EXPECT_EQ(st["objects"]["rec-1/0"]["size"], size);
  EXPECT_EQ(st["objects"]["rec-1/0"]["query"], "interruptions=0&durationSec=12.5&client=desktop%20linux");
  auto up = st["uploads"].begin().value();
  // The fake's parts are 8 MiB here, so 60 MiB makes seven full parts and one of 4 MiB. Taking
  // away the held 1 and 3 leaves these six.
  EXPECT_EQ(up["sent"], Json::parse("[2,4,5,6,7,8]"));
  std::vector<std::string> parts;
  for (auto& e : log_of("PUT")) parts.push_back(e["target"].get<std::string>());
  ASSERT_EQ(parts.size(), 6u);
  // The upload id is "up 1/x", so it must be percent-encoded or its space and slash would break
  // the target. Parts carry only this id; the measurements wait for the complete call.
  EXPECT_EQ(parts[0], "/v1/recordings/rec-1/audio/multipart/2?uploadId=up%201%2Fx");
  auto complete = log_of("POST").back();
  EXPECT_EQ(complete["target"],
            "/v1/recordings/rec-1/audio/multipart/complete?uploadId=up%201%2Fx&interruptions=0&durationSec=12.5&"
            "client=desktop%20linux");
  std::vector<std::pair<std::string, std::string>> done_headers;
  for (auto& kv : headers_of(complete))
    if (kv.first != "Host") done_headers.push_back(kv);
  // Only Host is filtered out, because the lower-case content-length is set by the upload code
  // itself on this call without a body. The client's own header is spelled Content-Length.
  EXPECT_EQ(done_headers, (std::vector<std::pair<std::string, std::string>>{
                              {"authorization", std::string("Bearer ") + TOKEN}, {"x-nupi-lang", "de"},
                              {"content-length", "0"}}));
  EXPECT_EQ(complete["bodyLength"], 0);

  // Progress: held parts first, then rising to total and never past it.
  auto sent = reach_sent(size);
  // One event for the held parts plus one for each of the six sent parts. The first reports 2 x 8
  // MiB = 16 MiB, the last the full 60 MiB.
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_EQ(sent.front(), 16ull << 20);
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_GE(sent[i], sent[i - 1]);
  EXPECT_EQ(sent.back(), size);
}

TEST_F(Upload, TooLargeSwitchesToMultipart) {
  fs::path file = dir.path / "rec-1.ogg";
  write_file(file, pattern(10000));
  // 10000 bytes exceed the fake's single limit of 1000, so the first PUT is refused. The parts are
  // then 4096, 4096 and 1808 bytes.
  fake.config({{"singleLimit", 1000}, {"partSize", 4096}});
  auto r = upload::upload_recording(ctx, request(file));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fake.state()["objects"]["rec-1/0"]["sha256"], sha256_file(file));
  // The unfiltered log shows the order of the switch: the single PUT is tried first, and only its
  // refusal leads to the begin call.
  auto all = fake.requests();
  EXPECT_EQ(all[0]["method"], "PUT");
  EXPECT_EQ(all[1]["target"], "/v1/recordings/rec-1/audio/multipart");
  EXPECT_EQ(log_of("PUT").size(), 4u);  // the refused single PUT and three parts
  EXPECT_EQ(reach_sent(10000).back(), 10000u);
}

TEST_F(Upload, ConflictOnAPartStartsOverOnce) {
  fs::path file = dir.path / "rec-1.ogg";
  write_file(file, pattern(10000));
  fake.config({{"partSize", 4096}});
  auto req = request(file);
  req.mime = "video/webm";  // videos always go in parts
  // Only one 409 is queued, so part 2 of the second upload gets a normal answer and the restart
  // can finish.
  fake.script(Json::parse(R"([{"method":"PUT","path":"/multipart/2$","responses":[{"status":409,"body":"parts moved"}]}])"));
  auto r = upload::upload_recording(ctx, req);
  ASSERT_TRUE(r) << r.error();
  // Starting over means a new begin call and a new upload id, not a repeat of the part, so the
  // fake ends up knowing two uploads.
  EXPECT_EQ(fake.state()["uploads"].size(), 2u);

  // The first 409 uses up the one restart and the second ends the call. Its body, "and again", is
  // the one quoted in the error.
  fake.script(Json::parse(R"([{"method":"PUT","path":"/multipart/1$","responses":[
      {"status":409,"body":"again"},{"status":409,"body":"and again"}]}])"));
  r = upload::upload_recording(ctx, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "upload failed: the upload had to start over and did not finish: and again");
}

TEST_F(Upload, BeginAnswersThatDoNotFit) {
  fs::path file = dir.path / "rec-1.ogg";
  write_file(file, pattern(100));
  auto req = request(file);
  req.mime = "video/mp4";
  // Each answer is readable JSON whose plan cannot be used for 100 bytes: parts of size zero, a
  // missing count, and a part size that is too big although one such part would cover the file.
  // The count is printed as Some(n) or None, so its absence shows in the text.
  struct Case {
    const char* answer;
    std::string error;
  } cases[] = {
      {R"({"uploadId":"u","partSize":0,"totalParts":1,"have":[]})",
       "upload failed: the server wants Some(1) parts of 0 bytes for a 100-byte file"},
      {R"({"uploadId":"u","partSize":64,"have":[]})",
       "upload failed: the server wants None parts of 64 bytes for a 100-byte file"},
      {R"({"uploadId":"u","partSize":60000000,"totalParts":1,"have":[]})",
       "upload failed: the server wants Some(1) parts of 60000000 bytes for a 100-byte file"},
  };
  for (const auto& c : cases) {
    // Json::array is spelled out because a braced list of string-keyed pairs would turn into an
    // object. The answer goes in as a body string, so the client parses exactly the text of the
    // case.
    fake.script(Json::array({Json{{"method", "POST"}, {"path", "/multipart$"},
                                  {"responses", Json::array({Json{{"status", 200}, {"body", c.answer}}})}}}));
    auto r = upload::upload_recording(ctx, req);
    ASSERT_FALSE(r) << c.answer;
    EXPECT_EQ(r.error(), c.error);
  }
  // An empty object is valid JSON but lacks uploadId, which gives the parse error rather than the
  // error about parts. Only the start is compared, because the parser may add a position.
  fake.script(Json::parse(R"([{"method":"POST","path":"/multipart$","responses":[{"status":200,"body":"{}"}]}])"));
  auto r = upload::upload_recording(ctx, req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("upload failed: the answer to begin was not readable: missing field `uploadId`"))
      << r.error();
  // A 429 to the begin call of a video has a text of its own, "deferred", instead of the failed or
  // rejected wording.
  fake.script(Json::parse(R"([{"method":"POST","path":"/multipart$","responses":[{"status":429}]}])"));
  r = upload::upload_recording(ctx, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "video upload deferred (status 429)");
}

TEST_F(Upload, VideoTheServiceAlreadyHasFinishesAtOnce) {
  fs::path file = dir.path / "rec-1.webm";
  write_file(file, pattern(777));
  auto req = request(file);
  req.mime = "video/webm";
  // The service reports as many bytes as the file has, so no part is sent. Progress still gets one
  // event, straight at the total.
  fake.config({{"receivedBytes", 777}});
  auto r = upload::upload_recording(ctx, req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"bytes":777,"status":"uploaded"})");
  EXPECT_EQ(log_of("PUT").size(), 0u);
  EXPECT_EQ(reach_sent(777), (std::vector<std::uint64_t>{777}));
}

TEST_F(Upload, EmptyFileGoesAsOneEmptyPart) {
  fs::path file = dir.path / "rec-1.ogg";
  write_file(file, "");
  // The video mime forces the multipart road. Dividing 0 bytes into parts would give none, yet one
  // empty PUT must go out.
  auto req = request(file);
  req.mime = "video/mp4";
  auto r = upload::upload_recording(ctx, req);
  ASSERT_TRUE(r) << r.error();
  auto puts = log_of("PUT");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0]["bodyLength"], 0);
  EXPECT_TRUE(events.list.empty());  // total 0 silences progress
}

TEST_F(Upload, MissingFileAndRefusedPlaces) {
  auto r = upload::upload_recording(ctx, request(dir.path / "nothing.ogg"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no audio at " + (dir.path / "nothing.ogg").string() + ": No such file or directory");
  EXPECT_TRUE(events.list.empty());

  // This file exists and differs from the missing one only in where it lies, so the refusal is
  // about the folder and not about reading.
  r = upload::upload_recording(ctx, request("/etc/passwd"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "/etc/passwd lies outside the folders of this app");

  fs::path file = dir.path / "rec-1.ogg";
  write_file(file, "abc");
  auto req = request(file);
  req.api_base = "http://notes.example.org";
  r = upload::upload_recording(ctx, req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("the server address must begin with https:")) << r.error();
  req = request(file);
  // A line break would end the authorization header and begin another one, so the token is refused
  // before any request is built.
  req.token = "abc\r\nx-evil: 1";
  r = upload::upload_recording(ctx, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the account token holds a line break");
  // Covers all four calls above: each of them stops before the network is touched.
  EXPECT_EQ(fake.requests().size(), 0u);
}

TEST_F(Upload, RecordingIdIsPercentEncodedInPaths) {
  fs::path file = dir.path / "x.ogg";
  write_file(file, "abc");
  // The id holds slashes, a question mark and an equals sign. Escaped, it stays one path segment,
  // so it can neither climb to another path nor start the query.
  auto r = upload::upload_recording(ctx, request(file, "../../admin?x=1"));
  ASSERT_TRUE(r) << r.error();
  // 40 characters reach just past the encoded id to the "/a" of "/audio", which shows that the
  // real path carries on after it.
  EXPECT_EQ(log_of("PUT")[0]["target"].get<std::string>().substr(0, 40),
            "/v1/recordings/..%2F..%2Fadmin%3Fx%3D1/a");
}

TEST_F(Upload, DaySplitRecordingGoesAsPiecesThenJoin) {
  fs::path file = dir.path / "m.ogg";
  write_file(file, pattern(3000, 1));
  // Pieces are found by number in segments/<stem of the main file>/. The extension may be in any
  // letter case, as 2.OGG shows, and x.ogg is left out because its name is not a number.
  write_file(dir.path / "segments/m/1.ogg", pattern(2000, 2));
  write_file(dir.path / "segments/m/2.OGG", pattern(1000, 3));
  write_file(dir.path / "segments/m/x.ogg", "skip");
  auto r = upload::upload_recording(ctx, request(file, "meet-1"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"bytes":6000,"status":"joined"})");
  auto st = fake.state();
  // The main file is piece 1, so the files in the folder move up by one: 1.ogg becomes piece 2 and
  // 2.OGG piece 3. The bytes add up to 3000 + 2000 + 1000 = 6000.
  EXPECT_EQ(st["objects"]["meet-1/1"]["sha256"], sha256_file(file));
  EXPECT_EQ(st["objects"]["meet-1/2"]["sha256"], sha256_file(dir.path / "segments/m/1.ogg"));
  EXPECT_EQ(st["objects"]["meet-1/3"]["sha256"], sha256_file(dir.path / "segments/m/2.OGG"));
  // A piece carries only its number. The measurements belong to the whole recording and go once,
  // with the join.
  EXPECT_EQ(st["objects"]["meet-1/1"]["query"], "piece=1");
  EXPECT_EQ(st["joins"][0]["count"], 3);
  EXPECT_EQ(st["joins"][0]["query"], "interruptions=0&durationSec=12.5&client=desktop%20linux");
  auto join = log_of("POST").back();
  bool knows = false;
  for (auto& [k, v] : headers_of(join)) knows |= k == "x-nupi-knows" && v == "401,404,410,413,422";
  EXPECT_TRUE(knows);

  // With singleFile only the main file goes, as piece 0.
  auto single = request(file, "meet-2");
  // The segments folder is still there, so this shows that the flag, and not a lack of pieces,
  // picks the single upload.
  single.single_file = true;
  r = upload::upload_recording(ctx, single);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"bytes":3000,"status":"uploaded"})");
  EXPECT_TRUE(fake.state()["objects"].contains("meet-2/0"));
}

TEST_F(Upload, JoinConflictAndForeignAccountTexts) {
  fs::path file = dir.path / "m.ogg";
  write_file(file, "main");
  write_file(dir.path / "segments/m/1.ogg", "one");
  // One answer is used per upload, so neither 409 is retried. Both have the same status, which
  // means the body decides between "not all in place" and a rejection. The 2 in the text counts
  // the main file and 1.ogg.
  fake.script(Json::parse(R"([{"method":"POST","path":"/pieces$","responses":[
      {"status":409,"body":"still waiting"},{"status":409,"body":"this belongs to another account"}]}])"));
  auto r = upload::upload_recording(ctx, request(file, "meet-1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "upload failed: the 2 pieces are not all in place yet: still waiting");
  r = upload::upload_recording(ctx, request(file, "meet-1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "upload rejected: HTTP 409 Conflict: this belongs to another account");
}

TEST_F(Upload, FinalAnswerKeysCopiedOrDropped) {
  fs::path file = dir.path / "rec-1.ogg";
  write_file(file, "abc");
  fake.script(Json::parse(R"([{"method":"PUT","responses":[
      {"status":200,"body":"{\"status\":\"duplicate\",\"duplicateOf\":\"r0\"}"},{"status":200,"body":"not json"}]}])"));
  auto r = upload::upload_recording(ctx, request(file));
  ASSERT_TRUE(r);
  // The order matters in this comparison: bytes comes first, then the keys copied from the answer.
  // Sorted keys would put duplicateOf before status.
  EXPECT_EQ(r->dump(), R"({"bytes":3,"status":"duplicate","duplicateOf":"r0"})");
  // A 200 whose body is not JSON still counts as success; the result then holds only the local
  // size.
  r = upload::upload_recording(ctx, request(file));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), R"({"bytes":3})");
}

// Attachments: one PUT, exact headers, the service's status as the answer.
struct Attachment : Upload {
  // Gives an attachment request that passes every check. The upper-case tail of the recording id
  // is kept as it is in the target, so ids are accepted in either case and not rewritten.
  attach::AttachRequest areq(const fs::path& file) {
    attach::AttachRequest r;
    r.api_base = fake.base() + "/";
    r.token = TOKEN;
    r.recording_id = "0123abcd-0000-4000-8000-00000000ABCD";
    r.attachment_id = "ffffffff-1111-2222-3333-444444444444";
    r.path = file.string();
    r.name = "a b.png";
    r.mime = "image/png";
    r.origin = "clipboard";
    // Zero is a real position and must be sent as "0". Leaving the value unset is what drops the
    // header, as the second call in HeadersExact shows.
    r.at_sec = 0;
    return r;
  }
};

TEST_F(Attachment, HeadersExact) {
  fs::path file = dir.path / "shot.png";
  write_file(file, pattern(3333));
  auto r = attach::upload_attachment(ctx, areq(file));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"status":201})");
  auto puts = log_of("PUT");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0]["target"],
            "/v1/recordings/0123abcd-0000-4000-8000-00000000ABCD/attachments/ffffffff-1111-2222-3333-444444444444");
  EXPECT_EQ(puts[0]["sha256"], sha256_file(file));
  std::vector<std::pair<std::string, std::string>> ours;
  for (auto& kv : headers_of(puts[0]))
    if (kv.first != "Host" && kv.first != "Content-Length") ours.push_back(kv);
  // Only the name is percent-encoded, so "a b.png" becomes "a%20b.png"; the origin goes out as
  // given.
  EXPECT_EQ(ours, (std::vector<std::pair<std::string, std::string>>{{"authorization", std::string("Bearer ") + TOKEN},
                                                                     {"content-type", "image/png"},
                                                                     {"x-nupi-name", "a%20b.png"},
                                                                     {"x-nupi-origin", "clipboard"},
                                                                     {"x-nupi-at-sec", "0"}}));
  auto no_sec = areq(file);
  no_sec.at_sec.reset();
  ASSERT_TRUE(attach::upload_attachment(ctx, no_sec));
  for (auto& kv : headers_of(log_of("PUT").back())) EXPECT_NE(kv.first, "x-nupi-at-sec");
}

TEST_F(Attachment, StatusIsTheAnswerAndNothingIsRetried) {
  fs::path file = dir.path / "shot.png";
  write_file(file, "png");
  fake.script(Json::parse(R"([{"method":"PUT","responses":[{"status":500,"body":"oops"}]}])"));
  auto r = attach::upload_attachment(ctx, areq(file));
  // Even a 500 is a successful result here: the caller gets the status to judge. An error means
  // that no answer was obtained, and nothing is sent a second time.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"status":500})");
  EXPECT_EQ(log_of("PUT").size(), 1u);
}

TEST_F(Attachment, Refusals) {
  fs::path file = dir.path / "shot.png";
  write_file(file, "png");
  auto bad_origin = areq(file);
  // The origin is not encoded, so a line break makes it an invalid header value and the request
  // cannot be built.
  bad_origin.origin = "clip\nboard";
  auto r = attach::upload_attachment(ctx, bad_origin);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("attachment upload failed: could not be built: ")) << r.error();

  // The ids break the 8-4-4-4-12 form one way each: last group one digit short, last group one
  // digit long, first dash moved with the length unchanged, and a letter that is not hexadecimal.
  for (std::string id : {"ffffffff-1111-2222-3333-44444444444", "ffffffff-1111-2222-3333-4444444444444",
                         "ffffffff1-111-2222-3333-444444444444", "gfffffff-1111-2222-3333-444444444444"}) {
    auto bad = areq(file);
    bad.attachment_id = id;
    r = attach::upload_attachment(ctx, bad);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), "that is not an id нупи minted");
  }
  // A read failure is reported before a bad id.
  auto missing = areq(dir.path / "gone.png");
  // Both the path and the id are wrong, so the error shows which check comes first. Swapping the
  // checks would change the text.
  missing.attachment_id = "nope";
  r = attach::upload_attachment(ctx, missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot read " + (dir.path / "gone.png").string());
  EXPECT_EQ(log_of("PUT").size(), 0u);
}

TEST_F(Attachment, StoredPathIsReadUnderThisHome) {
  const char* old = std::getenv("HOME");
  // Copied because the setenv calls below may overwrite or release the string that getenv points
  // to.
  std::string saved = old ? old : "";
  ::setenv("HOME", dir.path.c_str(), 1);
  write_file(dir.path / "Library/Caches/shot.png", "moved");
  // The stored path belongs to another home. Its part from Library onwards is looked up under the
  // current HOME, which finds the file of 5 bytes written above.
  auto r = attach::upload_attachment(ctx, areq("/Users/someone/Library/Caches/shot.png"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(log_of("PUT").back()["bodyLength"], 5);
  r = attach::upload_attachment(ctx, areq("/Users/someone/Library/Caches/none.png"));
  ASSERT_FALSE(r);
  // The error names the path as stored, not the place that was tried, so the caller recognises
  // what it passed in.
  EXPECT_EQ(r.error(), "cannot read /Users/someone/Library/Caches/none.png: No such file or directory");
  ::setenv("HOME", "/etc", 1);  // the re-rooted place is no folder of ours
  r = attach::upload_attachment(ctx, areq("/Users/someone/Library/passwd"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot read /Users/someone/Library/passwd: /etc/Library/passwd lies outside the folders of "
                       "this app");
  if (old) ::setenv("HOME", saved.c_str(), 1);
  // This path is not under a home's Library, so it is not moved to HOME; the folder check refuses
  // it directly, without the "cannot read" prefix.
  r = attach::upload_attachment(ctx, areq("/etc/hostname"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "/etc/hostname lies outside the folders of this app");
}

TEST_F(Upload, SizeDecidesTheRoadAndHeldChunksSendPieceZeroInParts) {
  // The limit itself still fits a single PUT and one byte more does not. Remembered chunks send
  // even a 100-byte piece 0 in parts, while piece 1 of the same size stays a single PUT.
  struct Case {
    std::uint64_t size;
    std::uint32_t piece;
    bool held;
    bool multipart;
  } cases[] = {
      {upload::SINGLE_LIMIT, 0, false, false},
      {upload::SINGLE_LIMIT + 1, 0, false, true},
      {100, 0, true, true},
      {100, 1, true, false},
  };
  auto client = net::Client::make();
  ASSERT_TRUE(client);
  int n = 0;
  for (const auto& c : cases) {
    fs::path file = dir.path / fmt::format("f{}.ogg", n++);
    { std::ofstream(file, std::ios::binary).close(); }
    // Growing an empty file leaves a hole, so sizes around the limit take hardly any disk space.
    fs::resize_file(file, c.size);  // sparse
    // Every case needs its own id, because the log keeps the begin calls of earlier cases and the
    // search below goes by id.
    auto id = fmt::format("road-{}", n);
    if (c.held) live::remember_pushed(id);
    auto call = upload::make_call(*client, clock, fake.base(), TOKEN, id, std::nullopt);
    ASSERT_TRUE(call) << call.error();
    upload::Reach reach;
    auto r = upload::send_one(*call, "", file, "audio/ogg", reach, c.piece);
    // Remembered ids live outside the fixture, so the id is dropped before any assertion can leave
    // the test.
    live::forget_pushed(id);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->second, c.size);
    bool begun = false;
    for (auto& e : log_of("POST")) begun |= e["target"].get<std::string>().find(id + "/audio/multipart") != std::string::npos;
    EXPECT_EQ(begun, c.multipart) << c.size << " piece " << c.piece;
  }
}

TEST_F(Upload, RefusedTokenGivesTheRejectedTextAndShowsTheTokenNowhere) {
  const std::string refused = "upload rejected: HTTP 401 Unauthorized: missing or wrong token";
  fs::path single = dir.path / "rec-1.ogg";
  write_file(single, pattern(5000));
  fs::path meeting = dir.path / "m.ogg";
  write_file(meeting, pattern(5000, 2));
  write_file(dir.path / "segments/m/1.ogg", pattern(4500, 3));

  for (const std::string bad : {"refused-token-9f2c41", "fake-notes-token-old", " fake-notes-token"}) {
    SCOPED_TRACE(bad);
    // One way of using the token, kept as a function so that it runs later, once output is being
    // captured and the lists are cleared.
    struct Road {
      const char* what;
      std::function<std::expected<Json, std::string>()> run;
      std::string error;  // empty: the call answers
    };
    auto ureq = [&](const fs::path& f, const char* id) {
      auto r = request(f, id);
      r.token = bad;
      return r;
    };
    live::LiveRequest lreq{fake.base(), bad, "rec-live", single.string(), std::nullopt};
    Road roads[] = {
        {"single PUT", [&] { return upload::upload_recording(ctx, ureq(single, "rec-a")); }, refused},
        {"multipart", [&] {
           auto r = ureq(single, "rec-b");
           r.mime = "video/webm";
           return upload::upload_recording(ctx, r);
         }, refused},
        {"pieces", [&] { return upload::upload_recording(ctx, ureq(meeting, "rec-c")); }, refused},
        {"from chunks, then the ordinary road", [&] {
           // A remembered id makes the upload try to finish from the chunks first. That is
           // refused, then the ordinary road is tried and refused too, and its error is what comes
           // back.
           live::remember_pushed("rec-d");
           auto r = upload::upload_recording(ctx, ureq(meeting, "rec-d"));
           live::forget_pushed("rec-d");
           return r;
         }, refused},
        {"push", [&] { return live::push_live(ctx, lreq); }, refused},
        {"abandon", [&] { return live::abandon_live(ctx, lreq); }, refused},
        {"attachment", [&] {
           attach::AttachRequest a;
           a.api_base = fake.base();
           a.token = bad;
           a.recording_id = "0123abcd-0000-4000-8000-00000000abcd";
           a.attachment_id = "ffffffff-1111-2222-3333-444444444444";
           a.path = single.string();
           a.name = "n.png";
           a.mime = "image/png";
           a.origin = "clipboard";
           return attach::upload_attachment(ctx, a);
         }, ""},
    };
    for (auto& road : roads) {
      SCOPED_TRACE(road.what);
      events.list.clear();
      clock.sleeps.clear();
      // The log cannot be cleared like the lists above, so its length is noted to prove later that
      // this road really sent something.
      const auto before = fake.requests().size();
      // With no diag callback the lines go to standard error, where the capture below picks them
      // up and the search for the token can include them.
      ctx.diag = nullptr;  // lines go to the real standard error
      ::testing::internal::CaptureStdout();
      ::testing::internal::CaptureStderr();
      auto r = road.run();
      std::string out = ::testing::internal::GetCapturedStdout();
      std::string err = ::testing::internal::GetCapturedStderr();
      if (road.error.empty()) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->dump(), R"({"status":401})");
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), road.error);
      }
      EXPECT_TRUE(clock.sleeps.empty());  // a refusal is not tried again
      // The fake did see the token it refused.
      auto seen = fake.requests();
      ASSERT_GT(seen.size(), before);
      for (auto& [k, v] : headers_of(seen.back()))
        if (k == "authorization") {
          // The value must arrive unchanged: for the token with a leading space, two spaces follow
          // "Bearer".
          EXPECT_EQ(v, "Bearer " + bad);
        }

      // Gathers everything a user or a log could see: the result or error, both output streams,
      // and the name and payload of each event.
      std::string shown = (r ? r->dump() : r.error()) + out + err;
      for (auto& [name, payload] : events.list) shown += name + payload.dump();
      EXPECT_EQ(shown.find(bad), std::string::npos) << shown;
      EXPECT_EQ(shown.find("Bearer"), std::string::npos) << shown;
    }
    // The chunk road's failure reached standard error as its one line.
    ctx.diag = [this](std::string_view l) { diag.emplace_back(l); };
    live::remember_pushed("rec-e");
    auto r = upload::upload_recording(ctx, ureq(meeting, "rec-e"));
    live::forget_pushed("rec-e");
    ASSERT_FALSE(r);
    ASSERT_FALSE(diag.empty());
    // The failure on the chunk road does not reach the caller, so this line is its only trace.
    // Comparing the whole line also shows that the token is not in it.
    EXPECT_EQ(diag.back(), "nupi: finishing rec-e from stretches failed: " + refused);
  }
}

// A path inside the app's folders can still lead outside through a link. The refusal names the
// link as found in the folder, not its target.
TEST_F(Upload, PieceLinkedOutOfTheFoldersIsRefusedAndNothingIsSent) {
  TempDir outside;
  write_file(outside.path / "secret.ogg", pattern(6000, 5));
  write_file(outside.path / "pieces/1.ogg", pattern(6000, 6));
  const fs::path meeting = dir.path / "m.ogg";
  write_file(meeting, pattern(5000, 4));
  struct Case {
    const char* what;
    fs::path main_file;
    std::function<void()> make;
    fs::path named;  // the path the refusal names
  } cases[] = {
      {"a piece linked to a file outside", meeting,
       [&] {
         // The first piece is an ordinary file and only the second leads outside. Since nothing
         // may be sent, all pieces must be checked before the first one goes out.
         write_file(dir.path / "segments/m/1.ogg", pattern(4500, 7));
         fs::create_symlink(outside.path / "secret.ogg", dir.path / "segments/m/2.ogg");
       },
       dir.path / "segments/m/2.ogg"},
      {"the pieces folder linked outside", meeting,
       [&] {
         fs::create_directories(dir.path / "segments");
         fs::create_directory_symlink(outside.path / "pieces", dir.path / "segments/m");
       },
       dir.path / "segments/m/1.ogg"},
      {"the main file linked outside", dir.path / "linked.ogg",
       [&] { fs::create_symlink(outside.path / "secret.ogg", dir.path / "linked.ogg"); }, dir.path / "linked.ogg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes what the last case built. remove_all deletes a link and not what it points to, so
    // the linked folder outside survives.
    fs::remove_all(dir.path / "segments");
    fs::remove(dir.path / "linked.ogg");
    c.make();
    for (bool held : {false, true}) {  // the ordinary road and the one from chunks
      if (held) live::remember_pushed("rec-l");
      auto r = upload::upload_recording(ctx, request(c.main_file, "rec-l"));
      live::forget_pushed("rec-l");
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.named.string() + " lies outside the folders of this app");
    }
  }
  EXPECT_EQ(fake.requests().size(), 0u);
  EXPECT_TRUE(events.list.empty());
  // The chunk road reports its failures here, so an empty list shows that the refusal came before
  // that road was tried.
  EXPECT_TRUE(diag.empty());
}

TEST(FakeNotes, RefusesAMissingOrWrongTokenAndPartsUnderAnotherRecording) {
  Fake fake;
  auto client = net::Client::make();
  ASSERT_TRUE(client);
  const std::string bearer = std::string("Bearer ") + NOTES_TOKEN;
  auto send = [&](std::string method, std::string path, std::vector<std::pair<std::string, std::string>> headers,
                  std::string body = {}) {
    auto r = client->send({std::move(method), fake.base() + path, std::move(headers), std::move(body)});
    EXPECT_TRUE(r) << net::why(r.error());
    // A failed send has already been recorded, so an empty response is returned and the remaining
    // checks can still run.
    return r ? *r : net::Response{};
  };
  // The token must follow "Bearer " and match in full: the bare token, another token, and the
  // right one with an extra letter are all refused.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {{}, 401},
      {{{"authorization", NOTES_TOKEN}}, 401},
      {{{"authorization", "Bearer other"}}, 401},
      {{{"authorization", bearer + "x"}}, 401},
      {{{"authorization", bearer}}, 200},
  };
  for (const auto& c : cases) {
    for (auto [method, path] : {std::pair{"PUT", "/v1/recordings/a/audio"}, {"POST", "/v1/recordings/a/audio/chunks"},
                                {"PUT", "/v1/recordings/a/attachments/x"}}) {
      auto r = send(method, path, c.headers, "abc");
      // The three routes answer success with 200 or 201; both are folded into 200 so one expected
      // status serves them all.
      EXPECT_EQ(r.status == 201 ? 200 : r.status, c.status) << method << " " << path;
      if (r.status == 401) {
        EXPECT_EQ(r.body, "missing or wrong token");
      }
    }
  }
  EXPECT_EQ(fake.state()["objects"].size(), 1u);  // the one accepted PUT

  auto begun = Json::parse(send("POST", "/v1/recordings/a/audio/multipart", {{"authorization", bearer}},
                                R"({"totalBytes":3,"mime":"audio/ogg"})")
                               .body);
  const std::string id = upload::urlencode(begun["uploadId"].get<std::string>());
  // The upload was begun for recording a. Its id under recording b gives 404, both for a part and
  // for complete.
  auto part = send("PUT", "/v1/recordings/b/audio/multipart/1?uploadId=" + id, {{"authorization", bearer}}, "xyz");
  EXPECT_EQ(part.status, 404);
  auto done = send("POST", "/v1/recordings/b/audio/multipart/complete?uploadId=" + id, {{"authorization", bearer}});
  EXPECT_EQ(done.status, 404);
  // The refused tries did not harm the upload: under its own recording the same id still takes the
  // part and completes.
  EXPECT_EQ(send("PUT", "/v1/recordings/a/audio/multipart/1?uploadId=" + id, {{"authorization", bearer}}, "xyz").status,
            200);
  EXPECT_EQ(send("POST", "/v1/recordings/a/audio/multipart/complete?uploadId=" + id, {{"authorization", bearer}}).status,
            200);
  auto st = fake.state();
  EXPECT_FALSE(st["objects"].contains("b/0"));
  EXPECT_EQ(st["objects"]["a/0"]["size"], 3);
}

TEST(FakeLog, OneJsonLinePerRequest) {
  TempDir dir;
  fs::path log = dir.path / "requests.jsonl";
  {
    // The fake lives in its own scope so that it has ended, and its log is complete, before the
    // file is read.
    Fake fake({"--log", log.string()});
    auto client = net::Client::make();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send({"PUT", fake.base() + "/v1/recordings/a/audio?x=%20", {{"x-one", "1"}, {"x-two", ""}}, "hello"}));
    ASSERT_TRUE(client->send({"POST", fake.base() + "/v1/recordings/a/audio/chunks", {}, {}}));
  }
  std::ifstream in(log);
  std::vector<Json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["method"], "PUT");
  // The target is logged as received, with %20 left undecoded, which the encoding checks in the
  // tests above depend on.
  EXPECT_EQ(lines[0]["target"], "/v1/recordings/a/audio?x=%20");
  EXPECT_EQ(lines[0]["bodyLength"], 5);
  EXPECT_EQ(lines[0]["sha256"], "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  std::vector<std::string> names;
  for (auto& h : lines[0]["headers"]) names.push_back(h[0]);
  // The client puts Host first and Content-Length last around the caller's headers, and a header
  // with an empty value is still sent.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "x-one", "x-two", "Content-Length"}));
  EXPECT_EQ(lines[1]["bodyLength"], 0);
}

// Every call except forget answers "unsupported", as a plain state or as an error. Forget returns
// null and may be called again with the same result.
TEST(NotesCalls, UnsupportedOnLinux) {
  EXPECT_EQ(notes_calls::notes_calls_state(), "unsupported");
  EXPECT_EQ(notes_calls::notes_calls_copy("m").error(), "unsupported");
  EXPECT_EQ(notes_calls::notes_calls_scan({}).error(), "unsupported");
  EXPECT_EQ(notes_calls::notes_calls_choose("t").error(), "unsupported");
  EXPECT_TRUE(notes_calls::notes_calls_forget().is_null());
  EXPECT_TRUE(notes_calls::notes_calls_forget().is_null());
}
