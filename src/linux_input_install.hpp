// The input broker client's set-up step in the app shell.
#pragma once

#include "shell/app.hpp"

namespace linux_input {

// Sent to every window with the text when a running broker fails.
inline constexpr const char* INPUT_FAILED_EVENT = "nupi://linux-input-failed";

// Reports broker failures to the pages; a later call keeps the first.
void install(shell::App& app);

}  // namespace linux_input
