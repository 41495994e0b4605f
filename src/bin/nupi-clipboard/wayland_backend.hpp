// The helper's request loop on KDE Plasma under Wayland.
#pragma once

namespace clipboard_wayland {

// Serves requests until end of input; the process status to end with.
int run();

}  // namespace clipboard_wayland
