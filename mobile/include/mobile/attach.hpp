// Attachments of a recording: one PUT per command, no retry.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "mobile/context.hpp"
#include "mobile/records.hpp"

namespace attach {

// The 8-4-4-4-12 hexadecimal form the service mints.
bool is_id(std::string_view id);

// upload_attachment: answers {"status": <HTTP status>} whatever the status;
// fails only when the file, the address, the ids or the transport fail.
std::expected<Json, std::string> upload_attachment(const mobile::Context& ctx, const AttachRequest& req);

}  // namespace attach

namespace notes_calls {

// Call-recordings import is not offered on Linux: the state answers
// "unsupported", copy/scan/choose fail with "unsupported", forget is null.
mobile::Json notes_calls_state();
std::expected<mobile::Json, std::string> notes_calls_copy(const std::string& media);
std::expected<mobile::Json, std::string> notes_calls_scan(const std::vector<std::string>& skip);
std::expected<mobile::Json, std::string> notes_calls_choose(const std::string& title);
mobile::Json notes_calls_forget();

}  // namespace notes_calls
