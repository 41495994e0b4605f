/*
 * Wraps POSIX file calls and reports their failures as errno values. replace_file builds on the
 * rest: make_private_dirs readies the folder, a UniqueFd holds the temporary file, write_all fills
 * it, and the rename comes only after the data is flushed and closed. A reader of the target name
 * therefore sees the old text or the whole new one. replace_failure_text turns the failed step
 * into a sentence.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace base {

std::string errno_text(int err) { return std::strerror(err); }

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  // The descriptor is given up before the close, so the destructor can't close the number again
  // after a failure, when it may already belong to another open file.
  int r = ::close(std::exchange(fd_, -1));
  return r == 0 ? 0 : errno;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that takes nothing sets no errno; EIO ends what could be an endless loop.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int make_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return 0;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  std::vector<std::filesystem::path> missing;
  // Collects from the leaf upwards: for /a/b/c with only /a present, `missing` holds /a/b/c, then
  // /a/b, and the reverse walk below makes /a/b first.
  for (auto p = dir; !p.empty(); p = p.parent_path()) {
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    // The root is its own parent, so the climb would not end without this.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST covers another process making the folder meanwhile, and a trailing slash, where
    // "a/b/" and "a/b" are both listed.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

std::expected<std::string, int> read_file(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
  std::string out;
  // The size is only a hint: the loop reads to the end, so a file that grows or reports size 0
  // still comes back whole.
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<void, ReplaceFailure> replace_file(const std::filesystem::path& file, std::string_view text,
                                                 const std::filesystem::path& temp, mode_t mode) {
  using Step = ReplaceFailure::Step;
  const auto dir = file.parent_path();
  if (int e = make_private_dirs(dir)) return std::unexpected(ReplaceFailure{Step::Folder, e});
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 07777));
  if (!fd) return std::unexpected(ReplaceFailure{Step::Open, errno});
  // `err` is taken by value before the body runs, so the close and unlink here can't change the
  // errno reported.
  auto fail = [&](Step step, int err) -> std::expected<void, ReplaceFailure> {
    fd.reset();
    ::unlink(temp.c_str());
    return std::unexpected(ReplaceFailure{step, err});
  };
  // An older temporary file may have other bits, and the umask took some.
  if (::fchmod(fd.get(), mode & 07777) != 0) return fail(Step::Open, errno);
  if (int e = write_all(fd.get(), text)) return fail(Step::Write, e);
  // Flushing before the rename keeps a crash from leaving the final name on data that never
  // reached the disk.
  if (::fsync(fd.get()) != 0) return fail(Step::Sync, errno);
  if (int e = fd.close()) return fail(Step::Close, e);
  if (::rename(temp.c_str(), file.c_str()) != 0) return fail(Step::Rename, errno);
  // The rename itself is durable once the folder is flushed.
  if (UniqueFd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d) ::fsync(d.get());
  return {};
}

std::string replace_failure_text(const std::filesystem::path& file, const ReplaceFailure& failure) {
  using Step = ReplaceFailure::Step;
  const std::string why = errno_text(failure.err);
  const std::string dir = file.parent_path().string();
  switch (failure.step) {
    case Step::Folder: return "cannot make " + dir + ": " + why;
    case Step::Open: return "cannot write in " + dir + ": " + why;
    case Step::Sync: return "cannot flush " + file.string() + ": " + why;
    case Step::Rename: return "cannot replace " + file.string() + ": " + why;
    case Step::Write:
    case Step::Close: break;
  }
  return "cannot write " + file.string() + ": " + why;
}

}  // namespace base
