// A recording's last-words note, read back after the program ended.
#include <capture/session/last_words.hpp>

#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto note = capture::last_words::read_note(fuzz::text(data, size));
  if (note && !capture::last_words::read_note(capture::last_words::serialise(*note))) __builtin_trap();
  return 0;
}
