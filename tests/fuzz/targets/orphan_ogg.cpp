// A recording left behind: its last Ogg page, read back from the file.
#include <capture/orphans.hpp>

#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto path = fuzz::scratch_file("orphan.ogg", data, size);
  auto last = capture::orphans::last_page(path);
  if (last && *last && !((*last)->seconds >= 0)) __builtin_trap();  // a length is never negative
  return 0;
}
