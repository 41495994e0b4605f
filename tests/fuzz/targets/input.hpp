// What the targets share: the input as text, and a scratch file for the
// parsers that read a path.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace fuzz {

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A private folder for this process, removed when it ends.
inline const std::filesystem::path& scratch_folder() {
  static const std::filesystem::path folder = [] {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/nupi-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) {
      std::perror("[fuzz] mkdtemp");
      abort();
    }
    std::filesystem::path made = pattern;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_folder(), ec);
    });
    return made;
  }();
  return folder;
}

// Writes the input as the file `name` in the scratch folder, replacing what
// the last input left. The old file is removed, not truncated: ext4 writes
// a truncated file's new data back at its close, which costs more than the
// parser.
inline std::filesystem::path scratch_file(std::string_view name, const uint8_t* data, size_t size) {
  auto path = scratch_folder() / name;
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror("[fuzz] scratch file");
    abort();
  }
  size_t at = 0;
  while (at < size) {
    ssize_t n = ::write(fd, data + at, size - at);
    if (n <= 0) {
      std::perror("[fuzz] scratch write");
      abort();
    }
    at += static_cast<size_t>(n);
  }
  ::close(fd);
  return path;
}

}  // namespace fuzz
