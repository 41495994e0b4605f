// The WebM track check on any bytes: it answers or refuses, never reads
// more than the file holds, and never holds a large element in memory.
#include <sys/mman.h>
#include <unistd.h>

#include <pick/webm_tracks.hpp>

#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::memfd_create("webm", MFD_CLOEXEC);
  if (fd < 0) abort();
  size_t at = 0;
  while (at < size) {
    ssize_t n = ::write(fd, data + at, size - at);
    if (n <= 0) abort();
    at += static_cast<size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  if (auto t = pick::webm_tracks(fd))
    if (t->bytes_read > size) __builtin_trap();
  ::close(fd);
  return 0;
}
