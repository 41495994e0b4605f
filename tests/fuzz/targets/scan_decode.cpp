// The speech-scan child's reading and decoding of a piece file: any bytes
// must give an answer, never a crash.
#include <algorithm>
#include <cstring>

#include <capture/day/child.hpp>

#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  // Small reads too, so pages cross block edges.
  const size_t step = size > 0 ? 1 + data[0] % 64 : 1;
  auto d = capture::day_scan::decode(
      [&](char* buf, size_t room, std::string&) -> std::ptrdiff_t {
        const size_t n = std::min({room, step * 128, size - at});
        if (n) std::memcpy(buf, data + at, n);
        at += n;
        return static_cast<std::ptrdiff_t>(n);
      },
      false);
  if (d.failed && !d.failed->why) __builtin_trap();  // every failure says why
  if (d.left.size() != d.right.size()) __builtin_trap();
  return 0;
}
