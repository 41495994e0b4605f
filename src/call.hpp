// What a command body sees besides its typed arguments.
#pragma once

#include <string>
#include <string_view>

#include "commands.hpp"

namespace shell {
class App;
}

namespace nupi {

struct Call {
  std::string_view command;    // the name the page invoked
  std::string window;          // label of the calling window
  shell::App* app = nullptr;   // the application handle (absent in pure tests)
};

// The honest answer of a body whose subsystem has not landed yet.
std::string not_available_text(std::string_view command);
inline Answer not_available(std::string_view command) {
  return std::unexpected(not_available_text(command));
}

inline Answer json(Json v) { return Reply{std::move(v)}; }
inline Answer null() { return Reply{Json(nullptr)}; }
inline Answer fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace nupi
