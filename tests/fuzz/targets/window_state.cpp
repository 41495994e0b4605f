// The windows' kept places, as the window-state file is read at start.
#include <shell/window_state.hpp>

#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)shell::window_state::from_text(fuzz::text(data, size));
  return 0;
}
