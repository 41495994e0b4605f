// The quiet-relaunch marker, read from its file at start.
#include <chrono>

#include <relaunch.hpp>

#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto path = fuzz::scratch_file("relaunched-quietly", data, size);
  (void)relaunch::came_back_quietly_at(path, "1.2.3", std::chrono::system_clock::now());
  return 0;
}
