/*
 * Sends one attachment file of a recording to the notes service and reports the HTTP status. The
 * file is first located and probed, under its given path or a rerooted one, then the server
 * address and both ids are checked, and only then does a single PUT stream the bytes from disk.
 * Nothing is retried here. The notes_calls functions at the end are fixed answers for a platform
 * without that feature.
 */
#include "mobile/attach.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "mobile/files.hpp"
#include "mobile/net.hpp"
#include "mobile/text.hpp"

namespace attach {

// Accepts the 8-4-4-4-12 shape, hex digits of either case with dashes at indexes 8, 13, 18 and 23;
// version digits are not looked at.
bool is_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

namespace {

// Size of a readable regular file, or the reason it cannot be read. The
// bytes themselves are streamed from the file when the request goes out.
std::expected<std::uint64_t, std::string> readable(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct stat st {};
  int rc = ::fstat(fd, &st);
  int err = errno;
  char probe;
  // Opening a directory read-only succeeds, so the type is checked here, and reading one byte
  // brings out errors that open does not report. An empty file yields 0 bytes, which counts as
  // readable with size 0.
  ssize_t got = rc == 0 && !S_ISDIR(st.st_mode) ? ::pread(fd, &probe, 1, 0) : -1;
  // The reason is saved before close, which may overwrite errno.
  if (got < 0 && rc == 0) err = S_ISDIR(st.st_mode) ? EISDIR : errno;
  ::close(fd);
  if (rc != 0 || got < 0) return std::unexpected(std::string(std::strerror(err)));
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

std::expected<Json, std::string> upload_attachment(const mobile::Context& ctx, const AttachRequest& req) {
  std::string base(mobile::text::trim_slashes(req.api_base));

  std::string source;
  std::uint64_t size = 0;
  // Read only inside the served folders (or a file chosen in a dialog); a
  // stored path that cannot be used here may live under this home instead.
  auto first = mobile::allowed_path(ctx.allowed, req.path);
  auto direct = first ? readable(first->string()) : std::unexpected(first.error());
  if (direct) {
    source = first->string();
    size = *direct;
  } else {
    auto other = upload::rerooted(req.path);
    // Without a second candidate, the text depends on what failed: a permitted path that could not
    // be read, or the refusal itself.
    if (!other) return std::unexpected(first ? "cannot read " + req.path : first.error());
    // The rerooted path passes the same folder check, so rerooting never widens what may be read.
    // Errors from here on still name req.path, the one the caller knows.
    auto moved = mobile::allowed_path(ctx.allowed, *other);
    if (!moved) return std::unexpected(fmt::format("cannot read {}: {}", req.path, moved.error()));
    auto again = readable(moved->string());
    if (!again) return std::unexpected(fmt::format("cannot read {}: {}", req.path, again.error()));
    source = moved->string();
    size = *again;
  }

  auto client = net::Client::make(ctx.limits);
  if (!client) return std::unexpected("cannot build an http client: " + net::why(client.error()));
  // Must precede the request, which carries the bearer token.
  if (auto ok = net::check_server(base); !ok) return std::unexpected(ok.error());
  if (!is_id(req.recording_id) || !is_id(req.attachment_id))
    return std::unexpected(std::string("that is not an id нупи minted"));

  net::Request put{"PUT",
                   base + "/v1/recordings/" + upload::urlencode(req.recording_id) + "/attachments/" +
                       upload::urlencode(req.attachment_id),
                   {{"authorization", "Bearer " + req.token},
                    {"content-type", req.mime},
                    {"x-nupi-name", percent(req.name)},
                    {"x-nupi-origin", req.origin}},
                   net::FileRange{source, 0, size}};
  if (req.at_sec) put.headers.emplace_back("x-nupi-at-sec", std::to_string(*req.at_sec));
  auto answer = client->send(put);
  if (!answer) {
    // A non-empty body_error is reported as a failure to read the local file, apart from transport
    // failures.
    if (!answer.error().body_error.empty())
      return std::unexpected(fmt::format("cannot read {}: {}", req.path, answer.error().body_error));
    return std::unexpected("attachment upload failed: " + net::why(answer.error()));
  }
  Json out = Json::object();
  // The status is passed on unjudged: an answer of 500 returns as {"status": 500}, so the caller
  // has to look at it.
  out["status"] = answer->status;
  return out;
}

}  // namespace attach

namespace notes_calls {

// The state query succeeds with the text "unsupported", while copy, scan and choose fail with it;
// forgetting succeeds with null.
mobile::Json notes_calls_state() { return "unsupported"; }
std::expected<mobile::Json, std::string> notes_calls_copy(const std::string&) {
  return std::unexpected(std::string("unsupported"));
}
std::expected<mobile::Json, std::string> notes_calls_scan(const std::vector<std::string>&) {
  return std::unexpected(std::string("unsupported"));
}
std::expected<mobile::Json, std::string> notes_calls_choose(const std::string&) {
  return std::unexpected(std::string("unsupported"));
}
mobile::Json notes_calls_forget() { return nullptr; }

}  // namespace notes_calls
