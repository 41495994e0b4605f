#include "save/save.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "base/files.hpp"

namespace save {

namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> failed(int err) {
  return std::unexpected("the file could not be written: " + base::errno_text(err));
}

// The process's umask without changing it (umask(2) would, for every thread).
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  return 022;
}

// Where the bytes go: the file a symbolic link leads to, followed through
// every link (a dangling one names the file to make).
fs::path resolved(const fs::path& target) {
  fs::path at = target;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(at, ec))) return at;
    const fs::path to = fs::read_symlink(at, ec);
    if (ec) return at;
    at = to.is_absolute() ? to : at.parent_path() / to;
  }
  return at;
}

// The folder refused a new file: an existing, writable file is written in place.
std::expected<void, std::string> in_place(const fs::path& file, std::string_view bytes) {
  base::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!fd) return failed(errno);
  if (int e = base::write_all(fd.get(), bytes)) return failed(e);
  if (::fsync(fd.get()) != 0) return failed(errno);
  if (int e = fd.close()) return failed(e);
  return {};
}

}  // namespace

std::string bare_name(std::string_view suggested) {
  const auto slash = suggested.find_last_of("/\\");
  std::string name(slash == std::string_view::npos ? suggested : suggested.substr(slash + 1));
  if (name == "." || name == "..") name.clear();
  return name;
}

std::expected<void, std::string> write(const fs::path& chosen, std::string_view bytes) {
  const fs::path target = resolved(chosen);
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return failed(EISDIR);
  const mode_t mode = exists ? (st.st_mode & 07777) : (0666 & ~current_umask());

  // A fresh name beside the target, taken exclusively.
  std::string temp = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  const int made = ::mkstemp(temp.data());
  if (made < 0) {
    const int err = errno;
    if (exists && (err == EACCES || err == EPERM || err == EROFS) && ::access(target.c_str(), W_OK) == 0)
      return in_place(target, bytes);
    return failed(err);
  }
  ::close(made);
  if (auto r = base::replace_file(target, bytes, temp, mode); !r) {
    ::unlink(temp.c_str());
    return failed(r.error().err);
  }
  return {};
}

std::expected<bool, std::string> save_as(const Bytes& bytes, std::string_view suggested, const AskWhere& ask) {
  auto content = bytes();
  if (!content) return std::unexpected(std::move(content.error()));
  auto where = ask(bare_name(suggested));
  if (!where) return std::unexpected(std::move(where.error()));
  if (!*where) return false;
  if (auto w = write(**where, *content); !w) return std::unexpected(std::move(w.error()));
  return true;
}

}  // namespace save
