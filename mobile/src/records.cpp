#include "mobile/records.hpp"

#include <fmt/format.h>

#include <limits>
#include <set>

namespace mobile {

namespace strict {

namespace {
struct Repeated {
  std::string key;
};
}  // namespace

std::expected<Json, std::string> parse(std::string_view text) {
  std::vector<std::set<std::string>> seen;
  auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        seen.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case Json::parse_event_t::key: {
        auto key = parsed.get<std::string>();
        if (!seen.empty() && !seen.back().insert(key).second) throw Repeated{key};
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), watch);
  } catch (const Repeated& r) {
    return std::unexpected(fmt::format("duplicate field `{}`", r.key));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace strict

std::string arg_error(std::string_view arg, std::string_view command, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", arg, command, message);
}

namespace {

// How a value shows in a type error, after the JSON reader's usual wording.
std::string shown(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string: return fmt::format("string {}", v.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

using Err = std::unexpected<std::string>;

// Field access by key for an object, or by place for the array form.
class Fields {
 public:
  Fields(const Json& value, std::string_view name, std::vector<std::string_view> keys)
      : value_(value), name_(name), keys_(std::move(keys)) {}

  std::expected<void, std::string> shape() const {
    if (value_.is_object()) return {};
    if (value_.is_array()) {
      if (value_.size() != keys_.size())
        return Err(fmt::format("invalid length {}, expected struct {} with {} elements", value_.size(),
                               name_, keys_.size()));
      return {};
    }
    return Err(fmt::format("invalid type: {}, expected struct {}", shown(value_), name_));
  }

  // The value under a key, or nullptr when absent.
  const Json* at(std::string_view key) const {
    if (value_.is_array()) {
      for (std::size_t i = 0; i < keys_.size(); ++i)
        if (keys_[i] == key) return &value_[i];
      return nullptr;
    }
    auto it = value_.find(std::string(key));
    return it == value_.end() ? nullptr : &*it;
  }

  std::expected<std::string, std::string> text(std::string_view key) const {
    const Json* v = at(key);
    if (!v) return Err(fmt::format("missing field `{}`", key));
    if (!v->is_string()) return Err(fmt::format("invalid type: {}, expected a string", shown(*v)));
    return v->get<std::string>();
  }

  std::expected<std::optional<std::string>, std::string> maybe_text(std::string_view key) const {
    const Json* v = at(key);
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return Err(fmt::format("invalid type: {}, expected a string", shown(*v)));
    return std::optional<std::string>(v->get<std::string>());
  }

  std::expected<std::optional<double>, std::string> maybe_number(std::string_view key) const {
    const Json* v = at(key);
    if (!v || v->is_null()) return std::optional<double>{};
    if (!v->is_number()) return Err(fmt::format("invalid type: {}, expected f64", shown(*v)));
    return std::optional<double>(v->get<double>());
  }

  std::expected<std::int64_t, std::string> i64(std::string_view key) const {
    const Json* v = at(key);
    if (!v) return Err(fmt::format("missing field `{}`", key));
    if (v->is_number_unsigned()) {
      auto u = v->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Err(fmt::format("invalid value: integer `{}`, expected i64", u));
      return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return Err(fmt::format("invalid type: {}, expected i64", shown(*v)));
  }

  std::expected<std::optional<std::uint64_t>, std::string> maybe_unsigned(std::string_view key,
                                                                          std::uint64_t max,
                                                                          std::string_view kind) const {
    const Json* v = at(key);
    if (!v || v->is_null()) return std::optional<std::uint64_t>{};
    return unsigned_of(*v, max, kind);
  }

  std::expected<bool, std::string> flag(std::string_view key) const {
    const Json* v = at(key);
    if (!v) return false;
    if (!v->is_boolean()) return Err(fmt::format("invalid type: {}, expected a boolean", shown(*v)));
    return v->get<bool>();
  }

  static std::expected<std::uint64_t, std::string> unsigned_of(const Json& v, std::uint64_t max,
                                                               std::string_view kind) {
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
      auto u = v.get<std::uint64_t>();
      if (u > max) return Err(fmt::format("invalid value: integer `{}`, expected {}", u, kind));
      return u;
    }
    if (v.is_number_integer())
      return Err(fmt::format("invalid value: integer `{}`, expected {}", v.get<std::int64_t>(), kind));
    return Err(fmt::format("invalid type: {}, expected {}", shown(v), kind));
  }

 private:
  const Json& value_;
  std::string_view name_;
  std::vector<std::string_view> keys_;
};

#define TAKE(var, expr)                                  \
  auto var##_r = (expr);                                 \
  if (!var##_r) return Err(std::move(var##_r.error()));  \
  auto var = std::move(*var##_r)

constexpr std::uint64_t U32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t U64 = std::numeric_limits<std::uint64_t>::max();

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
    const Json* size = f.at("partSize");
    if (!size) return Err("missing field `partSize`");
    TAKE(ps, Fields::unsigned_of(*size, mobile::U64, "u64"));
    b.part_size = ps;
    TAKE(tp, f.maybe_unsigned("totalParts", mobile::U32, "u32"));
    if (tp) b.total_parts = static_cast<std::uint32_t>(*tp);
    const Json* have = f.at("have");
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
    h.max = max.value_or(0);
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
  if (at) r.at_sec = static_cast<std::uint32_t>(*at);
  r.origin = std::move(origin);
  return r;
}

std::expected<AttachRequest, std::string> parse_attach_request(std::string_view text) {
  return mobile::from_text(text, [](const Json& j) { return read_attach_request(j); });
}

}  // namespace attach
