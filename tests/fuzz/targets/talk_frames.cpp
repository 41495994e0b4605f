// The voice helper's frames as either side reads them: a stream cut into
// frames, each read as kind and data, and written back the same.
#include <sys/mman.h>
#include <unistd.h>

#include "linux/talk_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace wire = linux_talk::wire;
  const int fd = ::memfd_create("talk_frames", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  ::lseek(fd, 0, SEEK_SET);
  wire::Reader reader(fd);
  std::size_t seen = 0;
  for (;;) {
    auto frame = wire::read_frame(reader);
    if (!frame || !*frame) break;
    const std::string& f = **frame;
    // One line feed, the last byte, and never over the limit.
    if (f.empty() || f.size() > wire::FRAME_LIMIT || f.find('\n') != f.size() - 1) __builtin_trap();
    seen += f.size();
    if (seen > size) __builtin_trap();
    auto parsed = wire::parse(f);
    if (!parsed || !parsed->kind) continue;
    auto text = wire::frame_text(*parsed->kind, parsed->data);
    if (!text) continue;
    auto back = wire::parse(*text);
    if (!back || back->kind != parsed->kind || back->data != parsed->data) __builtin_trap();
  }
  ::close(fd);
  return 0;
}
