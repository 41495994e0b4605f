/*
 * Turns the JSON arguments of the page's commands into typed records and hands them to the upload,
 * live and attach code. Results and errors of those bodies pass through unchanged. discard_local
 * takes a plain path, so it skips the reading step.
 */
#include "mobile/commands.hpp"

namespace mobile::commands {

namespace {
// The body runs only once the whole record has been read; a reading error is worded by arg_error
// with the command's name instead. It runs before this returns, so the callers' lambdas may
// capture ctx by reference.
template <class Read, class Body>
std::expected<Json, std::string> run(std::string_view command, const Json& req, Read read, Body body) {
  auto record = read(req);
  if (!record) return std::unexpected(arg_error("req", command, record.error()));
  return body(*record);
}
}  // namespace

std::expected<Json, std::string> upload_recording(const Context& ctx, const Json& req) {
  return run("upload_recording", req, [](const Json& j) { return upload::read_upload_request(j); },
             [&](const upload::UploadRequest& r) { return upload::upload_recording(ctx, r); });
}

std::expected<Json, std::string> discard_local(const Context& ctx, const std::string& path) {
  return upload::discard_local(ctx, path);
}

std::expected<Json, std::string> push_live(const Context& ctx, const Json& req) {
  return run("push_live", req, [](const Json& j) { return live::read_live_request(j); },
             [&](const live::LiveRequest& r) { return live::push_live(ctx, r); });
}

std::expected<Json, std::string> abandon_live(const Context& ctx, const Json& req) {
  return run("abandon_live", req, [](const Json& j) { return live::read_live_request(j); },
             [&](const live::LiveRequest& r) { return live::abandon_live(ctx, r); });
}

std::expected<Json, std::string> upload_attachment(const Context& ctx, const Json& req) {
  return run("upload_attachment", req, [](const Json& j) { return attach::read_attach_request(j); },
             [&](const attach::AttachRequest& r) { return attach::upload_attachment(ctx, r); });
}

}  // namespace mobile::commands
