// Strict reading of request records and server answers.
#include <gtest/gtest.h>

#include "mobile/records.hpp"

namespace {
// Checks how request records and server answers are read from JSON text, and how results are
// written back. The readers return either a filled struct or an error text, and the request tests
// compare that text literally because it is passed on to the caller. FULL holds just the required
// upload keys, and with() adds further ones to build variants. Unknown keys are skipped, while
// repeated keys, missing required keys and wrong types are refused. The tests share no changing
// state and can run in any order.
const char* FULL = R"({"apiBase":"https://a","token":"t","recordingId":"r","path":"/p.ogg",
  "interruptions":3,"client":"desktop linux"})";

std::string with(std::string_view extra) {
  std::string s = FULL;
  // Inserts before the last character, so FULL has to end in its closing brace. The extra text may
  // hold several pairs separated by commas.
  s.insert(s.size() - 1, std::string(",") + std::string(extra));
  return s;
}
}  // namespace

TEST(UploadRequestReader, OptionalKeysDefault) {
  auto r = upload::parse_upload_request(std::string_view(FULL));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->api_base, "https://a");
  EXPECT_EQ(r->interruptions, 3);
  EXPECT_FALSE(r->single_file);
  // This tests presence, not value: an optional holding 0 would count as set and fail here.
  EXPECT_FALSE(r->mime || r->lang || r->duration_sec || r->wall_clock_sec || r->video_subtitle);

  // null reads the same as a missing key, an integer is accepted for a floating point field, and
  // the unknown key is passed over whatever its value.
  auto n = upload::parse_upload_request(with(R"("mime":null,"durationSec":12,"wallClockSec":1.5,"unknown":[1])"));
  ASSERT_TRUE(n) << n.error();
  EXPECT_FALSE(n->mime);
  EXPECT_EQ(*n->duration_sec, 12.0);
  EXPECT_EQ(*n->wall_clock_sec, 1.5);
}

TEST(UploadRequestReader, Refusals) {
  // In the second interruptions case the repetition is reported before the wrong type of 2.0.
  // 10000000000000000000 is above the i64 maximum of 9223372036854775807, so it is a range error
  // and not a type error.
  struct Case {
    std::string text, error;
  } cases[] = {
      {R"({"apiBase":"https://a","token":"t","recordingId":"r","path":"/p","interruptions":0})",
       "missing field `client`"},
      {with(R"("token":"again")"), "duplicate field `token`"},
      {with(R"("interruptions":2.0)"), "duplicate field `interruptions`"},
      {R"({"apiBase":"a","token":"t","recordingId":"r","path":"/p","interruptions":2.0,"client":"c"})",
       "invalid type: floating point `2.0`, expected i64"},
      {R"({"apiBase":"a","token":"t","recordingId":"r","path":"/p","interruptions":10000000000000000000,"client":"c"})",
       "invalid value: integer `10000000000000000000`, expected i64"},
      {R"({"apiBase":1,"token":"t","recordingId":"r","path":"/p","interruptions":0,"client":"c"})",
       "invalid type: integer `1`, expected a string"},
      {with(R"("singleFile":"yes")"), "invalid type: string \"yes\", expected a boolean"},
      {R"("text")", "invalid type: string \"text\", expected struct UploadRequest"},
      {R"([1,2])", "invalid length 2, expected struct UploadRequest with 12 elements"},
  };
  for (const auto& c : cases) {
    auto r = upload::parse_upload_request(std::string_view(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // The field is a signed integer without a lower limit, so -1 is accepted.
  auto neg = upload::parse_upload_request(std::string_view(R"({"apiBase":"a","token":"t","recordingId":"r","path":"/p","interruptions":-1,"client":"c"})"));
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->interruptions, -1);
}

TEST(UploadRequestReader, ArrayFormInKeyOrder) {
  // A record may also come as an array with its fields by position, all twelve present and null
  // where an optional one is unset. Inserting or moving a field would shift the meaning of such
  // arrays.
  auto r = upload::parse_upload_request(std::string_view(R"(["https://a","t","r","/p",null,2.5,7,"audio/ogg","c",null,true,null])"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r->wall_clock_sec, 2.5);
  EXPECT_EQ(r->interruptions, 7);
  EXPECT_TRUE(r->single_file);
  EXPECT_EQ(*r->mime, "audio/ogg");
}

TEST(AttachRequestReader, AtSecRange) {
  // Left without its closing brace, which each tail supplies.
  std::string base = R"({"apiBase":"a","token":"t","recordingId":"r","attachmentId":"x","path":"/p",
    "name":"n","mime":"image/png","origin":"o")";
  // The accepted range is that of u32, 0 to 4294967295, and one step beyond either end is refused.
  // A value of 0 must stay distinct from an absent one.
  struct Case {
    std::string tail;
    bool ok;
    std::optional<std::uint32_t> at;
    std::string error;
  } cases[] = {
      {"}", true, std::nullopt, ""},
      {R"(,"atSec":null})", true, std::nullopt, ""},
      {R"(,"atSec":0})", true, 0u, ""},
      {R"(,"atSec":4294967295})", true, 4294967295u, ""},
      {R"(,"atSec":-1})", false, std::nullopt, "invalid value: integer `-1`, expected u32"},
      {R"(,"atSec":4294967296})", false, std::nullopt, "invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& c : cases) {
    auto r = attach::parse_attach_request(std::string_view(base + c.tail));
    // Has to stop on a mismatch, since the lines below read the value or the error according to
    // c.ok.
    ASSERT_EQ(r.has_value(), c.ok) << c.tail;
    if (c.ok) EXPECT_EQ(r->at_sec, c.at);
    else EXPECT_EQ(r.error(), c.error);
  }
  auto no_mime = attach::parse_attach_request(std::string_view(
      R"({"apiBase":"a","token":"t","recordingId":"r","attachmentId":"x","path":"/p","name":"n","mime":null,"origin":"o"})"));
  // An attachment's mime is required, so null is refused here, whereas the upload request takes it
  // as unset.
  ASSERT_FALSE(no_mime);
  EXPECT_EQ(no_mime.error(), "invalid type: null, expected a string");
}

TEST(LiveRequestReader, RequiredAndOptional) {
  auto ok = live::parse_live_request(std::string_view(R"({"apiBase":"a","token":"t","recordingId":"r","path":"/p"})"));
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->lang);
  auto missing = live::parse_live_request(std::string_view(R"({"apiBase":"a","token":"t","recordingId":"r"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `path`");
}

TEST(Responses, KeyOrderAndOmittedKeys) {
  // Unset optionals are left out entirely rather than written as null.
  EXPECT_EQ(upload::to_json(upload::UploadResponse{5, {}, {}, {}}).dump(), R"({"bytes":5})");
  EXPECT_EQ(upload::to_json(upload::UploadResponse{5, "done", "e", "d"}).dump(),
            R"({"bytes":5,"status":"done","error":"e","duplicateOf":"d"})");
  live::LivePush p{3, 10, 1, 4, live::RemoteAnswer{"stop", "now"}, std::nullopt};
  // failed is written even when unset, as null, while an unset answer is dropped. The comparison
  // by text also fixes the key order.
  EXPECT_EQ(live::to_json(p).dump(),
            R"({"sent":3,"held":10,"before":1,"reach":4,"answer":{"kind":"stop","at":"now"},"failed":null})");
  p.answer.reset();
  p.failed = "x";
  EXPECT_EQ(live::to_json(p).dump(), R"({"sent":3,"held":10,"before":1,"reach":4,"failed":"x"})");
}

TEST(ServerAnswers, BegunAnswerAndHeld) {
  auto b = upload::read_begun(R"({"uploadId":"u","partSize":4,"totalParts":null,"have":[1,3],"x":1})");
  ASSERT_TRUE(b) << b.error();
  EXPECT_FALSE(b->total_parts);
  EXPECT_EQ(b->have, (std::vector<std::uint32_t>{1, 3}));
  // Three refusals: a repeated key, a missing have list, and a negative size for an unsigned
  // field.
  EXPECT_FALSE(upload::read_begun(R"({"uploadId":"u","partSize":4,"have":[],"have":[]})"));
  EXPECT_FALSE(upload::read_begun(R"({"uploadId":"u","partSize":4})"));
  EXPECT_FALSE(upload::read_begun(R"({"uploadId":"u","partSize":-4,"have":[]})"));

  auto a = upload::read_answer(R"({"status":"uploaded","duplicateOf":null})");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a->status, "uploaded");
  EXPECT_FALSE(a->duplicate_of);
  // Even an empty array is refused here, and so is a status that is not a string.
  EXPECT_FALSE(upload::read_answer("[]"));
  EXPECT_FALSE(upload::read_answer(R"({"status":1})"));

  auto h = live::read_held(R"({"held":[{"stream":0,"chunks":[5,6],"reach":11},{"stream":2}],"max":9,
    "answer":{"kind":"keep","at":"t"}})");
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->held.size(), 2u);
  // The second entry gives only its stream, so its reach defaults to 0, as for a stream with
  // nothing stored.
  EXPECT_EQ(h->held[1].reach, 0u);
  EXPECT_EQ(h->max, 9u);
  EXPECT_EQ(h->answer->kind, "keep");
  // An empty object is a valid answer meaning nothing is held, but empty text is refused.
  auto empty = live::read_held("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->held.empty());
  EXPECT_FALSE(live::read_held(""));
  EXPECT_FALSE(live::read_held(R"({"held":[{"chunks":[]}]})"));
  // An answer needs both kind and at, so one without the time fails the whole reading.
  EXPECT_FALSE(live::read_held(R"({"answer":{"kind":"stop"}})"));
}

TEST(StrictParse, NestedDuplicatesToo) {
  // Keys have to be unique only within one object; the same name in two sibling objects is fine.
  EXPECT_TRUE(mobile::strict::parse(R"({"a":{"b":1},"c":{"b":2}})"));
  auto dup = mobile::strict::parse(R"({"a":{"b":1,"b":2}})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "duplicate field `b`");
  EXPECT_EQ(mobile::arg_error("req", "upload_recording", "missing field `client`"),
            "invalid args `req` for command `upload_recording`: missing field `client`");
}
