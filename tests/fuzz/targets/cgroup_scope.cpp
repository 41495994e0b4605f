// A process's /proc cgroup text, read to tell a Flatpak app from its D-Bus
// proxy: the unified line's last part names the app's scope.
#include <linux/focus.hpp>

#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::text(data, size);
  if (auto scope = linux_focus::process::flatpak_scope(text)) {
    // The scope is the unified path, a part of the text as it stands.
    if (text.find(*scope) == std::string_view::npos) __builtin_trap();
  }
  return 0;
}
