// Request records of the upload, live-push and attachment commands, the
// server answers they read, and the strict JSON reader behind them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mobile {

using Json = nlohmann::ordered_json;

namespace strict {
// Parses JSON text; a key given twice in one object is refused with
// "duplicate field `key`". Other errors carry the parser's message.
std::expected<Json, std::string> parse(std::string_view text);
}  // namespace strict

// The app shell's wording of an argument that did not read:
// "invalid args `req` for command `upload_recording`: missing field `client`".
std::string arg_error(std::string_view arg, std::string_view command, std::string_view message);

}  // namespace mobile

namespace upload {

using mobile::Json;

struct UploadRequest {
  std::string api_base;       // "apiBase"
  std::string token;          // "token"
  std::string recording_id;   // "recordingId"
  std::string path;           // "path"
  std::optional<double> duration_sec;    // "durationSec"
  std::optional<double> wall_clock_sec;  // "wallClockSec"
  std::int64_t interruptions = 0;        // "interruptions"
  std::optional<std::string> mime;       // "mime"
  std::string client;                    // "client"
  std::optional<std::string> lang;       // "lang"
  bool single_file = false;              // "singleFile"
  std::optional<std::string> video_subtitle;  // "videoSubtitle"
};

// A JSON object (or an array of the twelve values in key order).
std::expected<UploadRequest, std::string> read_upload_request(const Json& value);
// Same from text, refusing repeated keys.
std::expected<UploadRequest, std::string> parse_upload_request(std::string_view text);
// Text goes through parse_upload_request, never through a JSON string value.
std::expected<UploadRequest, std::string> read_upload_request(std::string_view) = delete;

struct UploadResponse {
  std::uint64_t bytes = 0;
  std::optional<std::string> status;
  std::optional<std::string> error;
  std::optional<std::string> duplicate_of;
};
Json to_json(const UploadResponse& response);  // keys bytes, status, error, duplicateOf

// Final answer of an upload.
struct Answer {
  std::optional<std::string> status;
  std::optional<std::string> duplicate_of;
  std::optional<std::string> error;
};
std::expected<Answer, std::string> read_answer(std::string_view text);

// Answer to the start of a resumable upload.
struct Begun {
  std::string upload_id;
  std::uint64_t part_size = 0;
  std::optional<std::uint32_t> total_parts;
  std::vector<std::uint32_t> have;
};
std::expected<Begun, std::string> read_begun(std::string_view text);

}  // namespace upload

namespace live {

using mobile::Json;

struct LiveRequest {
  std::string api_base;
  std::string token;
  std::string recording_id;
  std::string path;
  std::optional<std::string> lang;
};
std::expected<LiveRequest, std::string> read_live_request(const Json& value);
std::expected<LiveRequest, std::string> parse_live_request(std::string_view text);
// Text goes through parse_live_request, never through a JSON string value.
std::expected<LiveRequest, std::string> read_live_request(std::string_view) = delete;

struct RemoteAnswer {
  std::string kind;
  std::string at;
};

struct HeldStream {
  std::uint32_t stream = 0;
  std::vector<std::uint64_t> chunks;
  std::uint64_t reach = 0;
};

struct Held {
  std::vector<HeldStream> held;
  std::uint64_t max = 0;
  std::optional<RemoteAnswer> answer;
};
std::expected<Held, std::string> read_held(std::string_view text);

struct LivePush {
  std::uint32_t sent = 0;
  std::uint64_t held = 0;
  std::uint64_t before = 0;
  std::uint64_t reach = 0;
  std::optional<RemoteAnswer> answer;
  std::optional<std::string> failed;
};
Json to_json(const LivePush& push);  // keys sent, held, before, reach, [answer], failed

}  // namespace live

namespace attach {

using mobile::Json;

struct AttachRequest {
  std::string api_base;
  std::string token;
  std::string recording_id;
  std::string attachment_id;
  std::string path;
  std::string name;
  std::string mime;
  std::optional<std::uint32_t> at_sec;
  std::string origin;
};
std::expected<AttachRequest, std::string> read_attach_request(const Json& value);
std::expected<AttachRequest, std::string> parse_attach_request(std::string_view text);
// Text goes through parse_attach_request, never through a JSON string value.
std::expected<AttachRequest, std::string> read_attach_request(std::string_view) = delete;

}  // namespace attach
