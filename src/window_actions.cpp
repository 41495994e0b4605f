#include "window_actions.hpp"

#include "shell/app.hpp"
#include "window_place.hpp"

namespace window_actions {

void show(shell::App& app) {
  auto main = app.window("main");
  if (!main) return;
  // It may have been left on a monitor that is gone.
  window_place::keep_on_screen(*main);
  (void)main->show();
  (void)main->unminimize();
  (void)main->set_focus();
}

}  // namespace window_actions
