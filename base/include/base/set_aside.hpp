// A state file that cannot be read is kept, never written over: it is moved
// aside under "<name>.bad-<epoch ms>" (or another stamp) before a new one is
// written.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace base {

// Renames `file` to "<file>.bad-<now_ms>" without replacing anything (a taken
// name gets the next millisecond); when it cannot be renamed, copies its bytes
// to that name instead (created exclusively, 0600, flushed). Answers the path
// used, an empty path when there was no such file, or the system's error;
// on an error nothing was moved and nothing should be written over `file`.
std::expected<std::filesystem::path, std::string> set_aside(const std::filesystem::path& file, uint64_t now_ms);

// The same under "<file>.bad-<stamp>", a taken name getting "-1", "-2", ...
std::expected<std::filesystem::path, std::string> set_aside_as(const std::filesystem::path& file,
                                                               const std::string& stamp);

#if NUPI_TESTING
namespace testing {
// Makes set-aside's rename fail (so the copy is used), or the copy too.
enum class Refuse { Nothing, Rename, Everything };
void refuse_set_aside(Refuse what);
}  // namespace testing
#endif

}  // namespace base
