// The foreground window on KDE Plasma under Wayland: KWin runs our script,
// which calls us back on the session bus.
#pragma once

#include <optional>
#include <string>

#include "linux/focus.hpp"

namespace linux_focus::kwin {

inline constexpr const char* SCRIPT = "/usr/share/nupi/kwin-focus.js";

// One query at a time; every failure gives none.
std::optional<Foreground> current();

#ifdef NUPI_TESTING
// Runs the script from another place (the packaged copy in the tree).
void set_script_for_test(std::string path);
#endif

}  // namespace linux_focus::kwin
