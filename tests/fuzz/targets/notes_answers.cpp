// The notes service's answers: an upload's final answer, the start of a
// resumable upload, and the live copy's held chunks.
#include <mobile/records.hpp>

#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto t = fuzz::text(data, size);
  (void)upload::read_answer(t);
  (void)upload::read_begun(t);
  (void)live::read_held(t);
  return 0;
}
