// What the speech-scan child prints: the parent takes the last line that
// begins with "{" as the answer.
#include <capture/day/child.hpp>
#include <capture/day/scan.hpp>

#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto t = fuzz::text(data, size);
  auto answer = capture::day_scan::last_answer(t);
  (void)capture::day_scan::from_line(t);
  // An answer read back is one the child could have written.
  if (answer) (void)capture::day_scan::from_line(capture::day_scan::to_line(*answer));
  return 0;
}
