// The live-assist summaries kept between runs, read from their file.
#include <capture/assist/doors.hpp>

#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& assist = capture::assist_doors::assist();
  auto path = fuzz::scratch_file("summaries", data, size);
  assist.set_folder(fuzz::scratch_folder());
  if (assist.file() != path) {
    std::fprintf(stderr, "[fuzz] the summaries file is %s, not %s\n", assist.file().c_str(), path.c_str());
    abort();
  }
  (void)assist.take("fuzz-account");
  return 0;
}
