// Upload of recording files to the notes service: failure classes, the one
// retry rule, single PUT or resumable multipart upload, the join of pieces,
// and the progress reporter behind "nupi://upload-reach".
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "mobile/context.hpp"
#include "mobile/net.hpp"
#include "mobile/records.hpp"

namespace upload {

namespace fs = std::filesystem;

constexpr std::uint64_t SINGLE_LIMIT = 50'331'648;  // 48 MiB
constexpr std::uint32_t ATTEMPTS = 3;

enum class FaultKind { Rejected, TooLarge, Conflict, Failed };
struct UploadFault {
  FaultKind kind;
  std::string message;
};

// Sorts an answer outside 200–299 into its class and text.
UploadFault classify(std::uint16_t status, std::string_view body);

// "interruptions=0&durationSec=12.5&client=desktop%20linux".
std::string measurements(const UploadRequest& request);

// Progress of one recording's upload. `total` 0 silences it.
struct Reach {
  mobile::Emit emit;
  std::string recording_id;
  std::uint64_t total = 0;
  std::atomic<std::uint64_t> before{0};  // finished earlier files
  std::atomic<std::uint64_t> opened{0};  // held bytes of the current file

  void opened_with(std::uint64_t bytes);  // replaces `opened`, then emits
  void add(std::uint64_t bytes);          // adds to `opened`, then emits
  void emit_now() const;
};

// The retry rule: n attempts, 4 s before the second and 8 s before the
// third; retries only transport failures and 5xx. Any other answer comes
// back as it is. Exhausted: "{last error} (after {n} attempts)".
std::expected<net::Response, std::string> send_n(net::Client& client, mobile::Clock& clock, std::uint32_t n,
                                                 const net::Request& request);

// Exactly `length` bytes at `offset`; "no audio at …" / "cannot read …".
std::expected<std::string, std::string> read_part(const fs::path& path, std::uint64_t offset,
                                                  std::uint64_t length);
// The same checks without reading the bytes (the part is then streamed).
std::expected<void, std::string> check_part(const fs::path& path, std::uint64_t offset, std::uint64_t length);

// "no audio at {path}: {error}" or "cannot read {path}: {error}".
std::expected<std::uint64_t, std::string> size_of(const fs::path& path);

// Shared by one call: client, clock, headers and the request's facts.
struct Call {
  net::Client& client;
  mobile::Clock& clock;
  std::string recording_id;
  std::string base;           // apiBase without trailing "/"
  std::string authorization;  // "Bearer …"
  std::string id_path;        // "/v1/recordings/" + percent-encoded id
  std::string lang;           // "x-nupi-lang", empty when none
};

// One file, whole or in parts. Answers the final answer text and the size.
std::expected<std::pair<std::string, std::uint64_t>, std::string> send_one(const Call& call, std::string_view query,
                                                                          const fs::path& path, std::string_view mime,
                                                                          Reach& reach, std::uint32_t piece);
std::expected<std::string, UploadFault> upload_in_parts(const Call& call, std::string_view query, const fs::path& path,
                                                        std::string_view mime, std::uint64_t size, Reach& reach,
                                                        std::uint32_t piece);
std::expected<std::string, std::string> join_pieces(const Call& call, std::string_view query, std::uint32_t count);

// Builds the per-call values; refuses a server address that is not https:
// (http: only to loopback).
// Refuses a token or language holding a line break.
std::expected<Call, std::string> make_call(net::Client& client, mobile::Clock& clock, std::string_view api_base,
                                           std::string_view token, std::string_view recording_id,
                                           const std::optional<std::string>& lang);

// Command bodies (block: run them off the main thread).
//
// upload_recording: the recording at req.path (checked against ctx.allowed),
// finished from live chunks when the service holds them, else sent file by
// file and joined. Emits "nupi://upload-reach" {recordingId, sent, total}.
std::expected<mobile::Json, std::string> upload_recording(const mobile::Context& ctx, const UploadRequest& req);

// discard_local: deletes the recording's pieces folder, then the file.
std::expected<mobile::Json, std::string> discard_local(const mobile::Context& ctx, const std::string& path);

}  // namespace upload
