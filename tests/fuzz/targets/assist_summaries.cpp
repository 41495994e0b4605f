// The live-assist summaries kept between runs, read from their file.
#include <capture/assist/doors.hpp>

#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& assist = capture::assist_doors::assist();
  // Naming the folder forgets what the last input left read.
  assist.set_folder(fuzz::scratch_folder());
  fuzz::scratch_file(assist.file().filename().string(), data, size);
  (void)assist.take("acct-1");
  return 0;
}
