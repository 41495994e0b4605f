/*
 * Passes a version string from one run of the app to the next through a small file in the local
 * data folder. The write side fills a temporary file, flushes it and renames it into place. The
 * start side opens the file once, judges its age and its text apart, then tries to delete it
 * whatever the answer, so that one marker serves one start. The file is the sole state shared
 * between the two sides, and every failure ends as "no marker" instead of an error.
 */
#include "relaunch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/text.hpp"
#include "config.hpp"
#include "shell/app.hpp"

namespace relaunch {

namespace {

using base::trim;

// UTF-8 well-formedness (no overlongs, no surrogates, at most U+10FFFF).
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    unsigned cp;
    if (c < 0x80) { ++i; continue; }
    // C0 and C1 could only begin overlong two-byte forms, so leaving them out here spares the
    // two-byte case a range check below.
    if (c >= 0xC2 && c <= 0xDF) { n = 1; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 2; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 3; cp = c & 0x07; }
    else return false;
    // The last continuation byte sits at i + n, so that index must exist: a lone C3 gives 0 + 1 >=
    // 1 and is refused before any read past the end.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // ED A0 80 builds D, then 360, then D800 in hex: a surrogate, refused although each byte has
    // the right shape.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> quietly_path(shell::App& app) {
  const auto& local = app.folders().local_data;
  if (local.empty()) return std::nullopt;
  return local / FILE_NAME;
}

bool came_back_quietly_at(const std::filesystem::path& path, std::string_view version,
                          std::chrono::system_clock::time_point now) {
  bool fresh = false;
  std::string text;
  // Not following a link and never waiting on a FIFO; only a small regular
  // file is read, so a strange marker cannot hold the start up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) <= MAX_BYTES) {
      const auto mtime = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      // A modification time in the future leaves fresh false, so a clock set back cannot keep a
      // marker alive.
      if (mtime <= now) fresh = std::chrono::floor<std::chrono::seconds>(now - mtime) < FRESH_FOR;
      // The spare byte reveals a file that grew after fstat: 4097 bytes read is over the limit,
      // and text stays empty.
      char buf[MAX_BYTES + 1];
      std::size_t got = 0;
      while (got < sizeof buf) {
        const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got <= MAX_BYTES) text.assign(buf, got);
      if (!valid_utf8(text)) text.clear();
    }
    ::close(fd);
  }
  std::error_code ec;
  // Runs even when the open failed. A symbolic link is itself removed, not its target, and a
  // missing file is no error.
  std::filesystem::remove(path, ec);
  return fresh && !text.empty() && trim(text) == version;
}

bool came_back_quietly(shell::App& app) {
  auto path = quietly_path(app);
  if (!path) return false;
  return came_back_quietly_at(*path, nupi::config::VERSION, std::chrono::system_clock::now());
}

void write(const std::filesystem::path& path, std::string_view version) {
  std::error_code ec;
  const auto dir = path.parent_path();
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
  }
  // Written beside and renamed over, so a reader never sees half a marker.
  const auto tmp = std::filesystem::path(path.string() + ".tmp");
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  std::size_t done = 0;
  bool ok = true;
  while (done < version.size()) {
    const ssize_t n = ::write(fd, version.data() + done, version.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) { ok = false; break; }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so the final name is not given to bytes that may still be lost in a
  // crash.
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  // On failure just the temporary file goes; an earlier marker at the path stays as it was.
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

void remove(shell::App& app) {
  if (auto p = quietly_path(app)) {
    std::error_code ec;
    std::filesystem::remove(*p, ec);
  }
}

}  // namespace relaunch
