// The day journal "day.json" as it is read at start.
#include <capture/day/journal.hpp>

#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto j = capture::day::read_journal_text(fuzz::text(data, size));
  // What was read writes out again and reads back.
  if (j && !capture::day::read_journal_text(capture::day::journal_text(j->facts, j->plan))) __builtin_trap();
  return 0;
}
