// Saving bytes where the user chose: never by truncating the user's file
// first, so a failed write leaves the old content whole.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace save {

// The suggested name as the dialog gets it: its last component only, so a
// page cannot point the dialog at another folder ("../../x.txt" is "x.txt").
std::string bare_name(std::string_view suggested);

// Writes `bytes` to `target`: a temporary file beside it (the replaced file's
// mode, else 0666 less the umask), flushed and renamed over it; a symbolic
// link's target is what gets replaced. Only where the folder takes no new
// file is an existing writable file written in place. Failures read "the file
// could not be written: <the system's description>", and leave no temporary
// file behind.
std::expected<void, std::string> write(const std::filesystem::path& target, std::string_view bytes);

// Where the user chose to save, given the bare suggested name: a path,
// nothing when the dialog ended without a place, or an error text.
using AskWhere =
    std::function<std::expected<std::optional<std::filesystem::path>, std::string>(const std::string& name)>;
using Bytes = std::function<std::expected<std::string, std::string>()>;

// One save-as: the bytes first, so a refusal answers before any dialog;
// then the dialog with the bare suggested name; then `write`. Answers true
// when written, false when no place was chosen, or the first error text.
std::expected<bool, std::string> save_as(const Bytes& bytes, std::string_view suggested, const AskWhere& ask);

}  // namespace save
