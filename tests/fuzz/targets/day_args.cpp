// The all-day commands' argument records, read from the page's JSON.
#include <capture/day/args.hpp>

#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = base::records::parse(fuzz::text(data, size));
  const base::records::Json* payload = parsed ? &*parsed : nullptr;
  if (auto start = capture::day::read_start_day(payload)) {
    const double limit = capture::day::limit_of(*start);
    if (!(limit > 0)) __builtin_trap();  // a day always has a limit
  }
  (void)capture::day::read_stop_day(payload);
  (void)capture::day::read_ack_day(payload);
  return 0;
}
