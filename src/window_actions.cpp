#include "window_actions.hpp"

#include "shell/app.hpp"

namespace window_actions {

void show(shell::App& app) {
  auto main = app.window("main");
  if (!main) return;
  // Main-window placement (keep it on a monitor) hooks in here once it lands.
  (void)main->show();
  (void)main->unminimize();
  (void)main->set_focus();
}

}  // namespace window_actions
