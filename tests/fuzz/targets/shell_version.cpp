// GNOME Shell's ShellVersion text, which picks the focus extension's build.
#include <linux/focus.hpp>

#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::text(data, size);
  const auto major = linux_focus::shell_major(text);
  const auto uuid = linux_focus::uuid_for(text);
  // A version that has a major gives a UUID, one that has none an error.
  if (major.has_value() != uuid.has_value()) __builtin_trap();
  return 0;
}
