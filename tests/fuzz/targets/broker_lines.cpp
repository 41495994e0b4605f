// The main program's reading of the input broker's lines: the state a
// line leaves in the broker record.
#include "input.hpp"
#include "linux_broker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto line = fuzz::text(data, size);
  std::atomic<bool> ready{true};
  std::atomic<std::uint32_t> mods{77};
  linux_input::observe(ready, mods, line);
  // Only the four state lines change anything, and "mods" only with a
  // number that reads back.
  if (line == "ready" || line == "lost" || line == "suspended") return 0;
  if (line.starts_with("mods ")) {
    const auto n = linux_input::parse_mods(line.substr(5));
    if (mods.load() != (n ? *n : 77u) || !ready.load()) __builtin_trap();
    if (n) {
      auto digits = line.substr(5);
      if (digits.starts_with('+')) digits.remove_prefix(1);
      while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
      if (std::to_string(*n) != digits) __builtin_trap();
    }
    return 0;
  }
  if (mods.load() != 77u || !ready.load()) __builtin_trap();
  return 0;
}
