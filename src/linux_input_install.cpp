// The input broker client's set-up step in the app shell.
#include "linux_input_install.hpp"

#include "linux_broker.hpp"

namespace linux_input {

void install(shell::App& app) {
  // The clipboard issue's notes_clipboard::install(app) runs here first.
  // The app lives for the whole program, as the callback does.
  set_failure([&app](const std::string& text) { app.emit(INPUT_FAILED_EVENT, shell::Json(text)); });
}

}  // namespace linux_input
