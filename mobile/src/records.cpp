/*
 * Converts between JSON and the typed records used for uploads, live pushes and attachments. Each
 * reader wraps a JSON value in Fields together with the names it knows, asks shape() first, then
 * takes the members one by one and returns a full record or a message. Server answers and the
 * parse_ functions start from text through from_text; the readers of requests also take JSON that
 * is already parsed. The to_json functions go the other way.
 */
#include "mobile/records.hpp"

#include "base/records.hpp"

#include <fmt/format.h>

#include <limits>
#include <set>

namespace mobile {

namespace strict {
std::expected<Json, std::string> parse(std::string_view text) { return base::records::parse(text); }
}  // namespace strict

std::string arg_error(std::string_view arg, std::string_view command, std::string_view message) {
  return base::records::arg_error(arg, command, message);
}

namespace {

using base::records::Err;
using base::records::Fields;
using base::records::shown;

// Bounds handed to the unsigned readers along with the type name. The casts to 32 bits further
// down rely on the U32 bound having been applied.
constexpr std::uint64_t U32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t U64 = std::numeric_limits<std::uint64_t>::max();

// The return type is the reader's own, so parse errors and reader errors reach the caller in one
// type. The parsed value ends with this call, so a reader must copy out what it keeps and not
// return references into it.
template <class F>
auto from_text(std::string_view text, F&& read) -> decltype(read(Json{})) {
  auto j = strict::parse(text);
  if (!j) return Err(std::move(j.error()));
  return read(*j);
}

}  // namespace
}  // namespace mobile

namespace upload {
using mobile::Err;
using mobile::Fields;

// Members go into locals first and move into r only after the last one was accepted, so no
// half-filled request leaves here. Those taken with the maybe_ calls can come back without a
// value.
std::expected<UploadRequest, std::string> read_upload_request(const Json& value) {
  Fields f(value, "UploadRequest",
           {"apiBase", "token", "recordingId", "path", "durationSec", "wallClockSec", "interruptions", "mime",
            "client", "lang", "singleFile", "videoSubtitle"});
  if (auto s = f.shape(); !s) return Err(s.error());
  UploadRequest r;
  TAKE(api, f.text("apiBase"));
  TAKE(token, f.text("token"));
  TAKE(id, f.text("recordingId"));
  TAKE(path, f.text("path"));
  TAKE(dur, f.maybe_number("durationSec"));
  TAKE(wall, f.maybe_number("wallClockSec"));
  TAKE(intr, f.i64("interruptions"));
  TAKE(mime, f.maybe_text("mime"));
  TAKE(client, f.text("client"));
  TAKE(lang, f.maybe_text("lang"));
  TAKE(single, f.flag("singleFile"));
  TAKE(sub, f.maybe_text("videoSubtitle"));
  r.api_base = std::move(api);
  r.token = std::move(token);
  r.recording_id = std::move(id);
  r.path = std::move(path);
  r.duration_sec = dur;
  r.wall_clock_sec = wall;
  r.interruptions = intr;
  r.mime = std::move(mime);
  r.client = std::move(client);
  r.lang = std::move(lang);
  r.single_file = single;
  r.video_subtitle = std::move(sub);
  return r;
}

std::expected<UploadRequest, std::string> parse_upload_request(std::string_view text) {
  return mobile::from_text(text, [](const Json& j) { return read_upload_request(j); });
}

// Empty optionals are left out of the object, not written as null, so whoever reads it must test
// for the key.
Json to_json(const UploadResponse& r) {
  Json j = Json::object();
  j["bytes"] = r.bytes;
  if (r.status) j["status"] = *r.status;
  if (r.error) j["error"] = *r.error;
  if (r.duplicate_of) j["duplicateOf"] = *r.duplicate_of;
  return j;
}

std::expected<Answer, std::string> read_answer(std::string_view text) {
  return mobile::from_text(text, [](const Json& j) -> std::expected<Answer, std::string> {
    Fields f(j, "Answer", {"status", "duplicateOf", "error"});
    if (auto s = f.shape(); !s) return Err(s.error());
    TAKE(status, f.maybe_text("status"));
    TAKE(dup, f.maybe_text("duplicateOf"));
    TAKE(error, f.maybe_text("error"));
    return Answer{std::move(status), std::move(dup), std::move(error)};
  });
}

std::expected<Begun, std::string> read_begun(std::string_view text) {
  return mobile::from_text(text, [](const Json& j) -> std::expected<Begun, std::string> {
    Fields f(j, "Begun", {"uploadId", "partSize", "totalParts", "have"});
    if (auto s = f.shape(); !s) return Err(s.error());
    Begun b;
    TAKE(id, f.text("uploadId"));
    b.upload_id = std::move(id);
    // Fetched by hand so that a missing member gets its own message. The part size may use all 64
    // bits, while part counts and numbers are held to 32.
    const Json* size = f.at("partSize");
    if (!size) return Err("missing field `partSize`");
    TAKE(ps, Fields::unsigned_of(*size, mobile::U64, "u64"));
    b.part_size = ps;
    TAKE(tp, f.maybe_unsigned("totalParts", mobile::U32, "u32"));
    if (tp) b.total_parts = static_cast<std::uint32_t>(*tp);
    const Json* have = f.at("have");
    // Unlike the lists in read_stream and read_held, `have` must be there: leaving it out is an
    // error, and null is refused as not an array. An empty array is fine and leaves b.have empty.
    if (!have) return Err("missing field `have`");
    if (!have->is_array()) return Err(fmt::format("invalid type: {}, expected a sequence", mobile::shown(*have)));
    for (const auto& e : *have) {
      TAKE(n, Fields::unsigned_of(e, mobile::U32, "u32"));
      b.have.push_back(static_cast<std::uint32_t>(n));
    }
    return b;
  });
}

}  // namespace upload

namespace live {
using mobile::Err;
using mobile::Fields;

// One record serves both push_live and abandon_live; the second makes no use of the path.
std::expected<LiveRequest, std::string> read_live_request(const Json& value) {
  Fields f(value, "LiveRequest", {"apiBase", "token", "recordingId", "path", "lang"});
  if (auto s = f.shape(); !s) return Err(s.error());
  TAKE(api, f.text("apiBase"));
  TAKE(token, f.text("token"));
  TAKE(id, f.text("recordingId"));
  TAKE(path, f.text("path"));
  TAKE(lang, f.maybe_text("lang"));
  return LiveRequest{std::move(api), std::move(token), std::move(id), std::move(path), std::move(lang)};
}

std::expected<LiveRequest, std::string> parse_live_request(std::string_view text) {
  return mobile::from_text(text, [](const Json& j) { return read_live_request(j); });
}

namespace {
// Missing or null `chunks` give an empty list and a missing `reach` gives 0, so {"stream":3} reads
// as stream 3 with nothing held, and sending starts at index 1 from offset 0.
std::expected<HeldStream, std::string> read_stream(const Json& j) {
  Fields f(j, "HeldStream", {"stream", "chunks", "reach"});
  if (auto s = f.shape(); !s) return Err(s.error());
  HeldStream h;
  const Json* stream = f.at("stream");
  if (!stream) return Err("missing field `stream`");
  TAKE(n, Fields::unsigned_of(*stream, mobile::U32, "u32"));
  h.stream = static_cast<std::uint32_t>(n);
  if (const Json* chunks = f.at("chunks"); chunks && !chunks->is_null()) {
    if (!chunks->is_array())
      return Err(fmt::format("invalid type: {}, expected a sequence", mobile::shown(*chunks)));
    // The order of the array matters: the sender takes position plus 1 as a chunk's index and adds
    // the lengths up to find its offset.
    for (const auto& c : *chunks) {
      TAKE(len, Fields::unsigned_of(c, mobile::U64, "u64"));
      h.chunks.push_back(len);
    }
  }
  TAKE(reach, f.maybe_unsigned("reach", mobile::U64, "u64"));
  h.reach = reach.value_or(0);
  return h;
}
}  // namespace

// One unreadable entry fails the whole answer, since sending from a partial picture would pick
// wrong offsets and indexes.
std::expected<Held, std::string> read_held(std::string_view text) {
  return mobile::from_text(text, [](const Json& j) -> std::expected<Held, std::string> {
    Fields f(j, "Held", {"held", "max", "answer"});
    if (auto s = f.shape(); !s) return Err(s.error());
    Held h;
    if (const Json* held = f.at("held"); held && !held->is_null()) {
      if (!held->is_array())
        return Err(fmt::format("invalid type: {}, expected a sequence", mobile::shown(*held)));
      for (const auto& e : *held) {
        TAKE(s, read_stream(e));
        h.held.push_back(std::move(s));
      }
    }
    TAKE(max, f.maybe_unsigned("max", mobile::U64, "u64"));
    // 0 stands for no limit named; push_live then uses CHUNK_LIMIT and finish_from_chunks uses
    // FINISH_CHUNK.
    h.max = max.value_or(0);
    // The answer may be absent or null, but once given it needs both `kind` and `at`.
    if (const Json* a = f.at("answer"); a && !a->is_null()) {
      Fields af(*a, "RemoteAnswer", {"kind", "at"});
      if (auto s = af.shape(); !s) return Err(s.error());
      TAKE(kind, af.text("kind"));
      TAKE(at, af.text("at"));
      h.answer = RemoteAnswer{std::move(kind), std::move(at)};
    }
    return h;
  });
}

// `answer` is left out when there is none, while `failed` is written in either case, as null when
// nothing went wrong.
Json to_json(const LivePush& p) {
  Json j = Json::object();
  j["sent"] = p.sent;
  j["held"] = p.held;
  j["before"] = p.before;
  j["reach"] = p.reach;
  if (p.answer) {
    Json a = Json::object();
    a["kind"] = p.answer->kind;
    a["at"] = p.answer->at;
    j["answer"] = std::move(a);
  }
  j["failed"] = p.failed ? Json(*p.failed) : Json(nullptr);
  return j;
}

}  // namespace live

namespace attach {
using mobile::Err;
using mobile::Fields;

std::expected<AttachRequest, std::string> read_attach_request(const Json& value) {
  Fields f(value, "AttachRequest",
           {"apiBase", "token", "recordingId", "attachmentId", "path", "name", "mime", "atSec", "origin"});
  if (auto s = f.shape(); !s) return Err(s.error());
  AttachRequest r;
  TAKE(api, f.text("apiBase"));
  TAKE(token, f.text("token"));
  TAKE(rid, f.text("recordingId"));
  TAKE(aid, f.text("attachmentId"));
  TAKE(path, f.text("path"));
  TAKE(name, f.text("name"));
  TAKE(mime, f.text("mime"));
  TAKE(at, f.maybe_unsigned("atSec", mobile::U32, "u32"));
  TAKE(origin, f.text("origin"));
  r.api_base = std::move(api);
  r.token = std::move(token);
  r.recording_id = std::move(rid);
  r.attachment_id = std::move(aid);
  r.path = std::move(path);
  r.name = std::move(name);
  r.mime = std::move(mime);
  // atSec is the one optional member here; without it at_sec keeps its default.
  if (at) r.at_sec = static_cast<std::uint32_t>(*at);
  r.origin = std::move(origin);
  return r;
}

std::expected<AttachRequest, std::string> parse_attach_request(std::string_view text) {
  return mobile::from_text(text, [](const Json& j) { return read_attach_request(j); });
}

}  // namespace attach
