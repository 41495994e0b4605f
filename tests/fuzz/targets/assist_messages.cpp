// What the live-assist service sends over its WebSocket.
#include <capture/assist/wire.hpp>

#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)capture::assist_wire::heard(fuzz::text(data, size));
  return 0;
}
