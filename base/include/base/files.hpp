// File work every component shares: an owned descriptor, whole writes,
// private folders and the one atomic replace.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// The system's description of an errno value.
std::string errno_text(int err);

// Owns one file descriptor; closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now and answers the close's errno (0 when it went well).
  int close();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of `data`, retrying short writes and EINTR; 0 or the errno.
int write_all(int fd, std::string_view data);

// Creates `dir` and its missing parents, each new one 0700; an existing
// folder is no error. Answers 0 or the errno.
int make_private_dirs(const std::filesystem::path& dir);

// Reads a whole file. Not found is ENOENT in the error.
std::expected<std::string, int> read_file(const std::filesystem::path& file);

// The step of an atomic replace that failed, with its errno.
struct ReplaceFailure {
  enum class Step { Folder, Open, Write, Sync, Close, Rename } step;
  int err;
};

// Replaces `file` with `text`: writes the caller's temporary file `temp`
// (created or truncated, given `mode` exactly, in the same folder), flushes it
// to disk and renames it over `file`, then flushes the folder. Missing folders
// are made private. On failure `file` is as it was and the temporary file is
// removed.
std::expected<void, ReplaceFailure> replace_file(const std::filesystem::path& file, std::string_view text,
                                                 const std::filesystem::path& temp, mode_t mode = 0600);

// The text of a failed replace: what was done to which file, and why.
std::string replace_failure_text(const std::filesystem::path& file, const ReplaceFailure& failure);

}  // namespace base
