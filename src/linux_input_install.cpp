// The input broker client's set-up step in the app shell.
#include "linux_input_install.hpp"

#include "linux_broker.hpp"
#include "notes_clipboard.hpp"

namespace linux_input {

void install(shell::App& app) {
  notes_clipboard::install(app);
  // The app lives for the whole program, as the callback does.
  set_failure([&app](const std::string& text) { app.emit(INPUT_FAILED_EVENT, shell::Json(text)); });
}

}  // namespace linux_input
