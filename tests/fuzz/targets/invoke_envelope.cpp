// The page's invoke message as the shell reads it, and its command name
// split into plug-in and command.
#include <shell/envelope.hpp>

#include <cstdlib>

#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto t = fuzz::text(data, size);
  (void)shell::envelope::plugin_command(t);
  auto msg = shell::envelope::read(t, "tok");
  if (!msg) return 0;
  if (!msg->args.is_object()) std::abort();
  (void)shell::Json(msg->args).dump(-1, ' ', false, shell::Json::error_handler_t::replace);
  if (auto named = shell::envelope::plugin_command(msg->cmd); named && *named) {
    // The two parts and the bar are the whole name.
    if ("plugin:" + (*named)->plugin + "|" + (*named)->command != msg->cmd) std::abort();
  }
  return 0;
}
