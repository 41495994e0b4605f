// Asks the windows of one process to close, the way a title-bar close button
// does: a WM_DELETE_WINDOW message to each of its top-level windows.
#pragma once

#include <expected>
#include <string>
#include <sys/types.h>

namespace nupi::testing {

// The number of windows asked, or an error when the display cannot be opened.
std::expected<int, std::string> ask_windows_to_close(pid_t pid);

}  // namespace nupi::testing
