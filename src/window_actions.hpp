// The one way to bring the main window to the front.
#pragma once

namespace shell {
class App;
}

namespace window_actions {

// Shows, un-minimises and focuses the window "main"; does nothing when there
// is none. Any thread; failures are ignored.
void show(shell::App& app);

}  // namespace window_actions
