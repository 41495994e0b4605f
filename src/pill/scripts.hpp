// The pill page's init scripts: the meeting boot flag and whether the page
// follows the pointer itself.
#pragma once

#include <string>
#include <vector>

namespace pill {

// On Wayland moves are only requests and the pointer is not ours to read:
// the page follows the pointer inside its own window.
inline bool local_hover(const std::string& session_type, bool wayland_display) {
  return session_type == "wayland" || wayland_display;
}

inline std::vector<std::string> init_scripts(bool meeting, bool local) {
  std::vector<std::string> out;
  if (meeting) out.emplace_back("window.__NUPI_PILL_MEETING_BOOT__ = true");
  out.push_back(std::string("window.__NUPI_PILL_LOCAL_HOVER__ = ") + (local ? "true" : "false"));
  return out;
}

}  // namespace pill
