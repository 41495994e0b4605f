// The update server's manifest, read as the updater's check reads a 200.
// Before a first NUL (within 64 bytes): the version running, else ours.
#include <shell/updater.hpp>

#include <cstdlib>

#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto body = fuzz::text(data, size);
  std::string_view current = "0.2.302";
  if (auto nul = body.find('\0'); nul < 64) {
    current = body.substr(0, nul);
    body.remove_prefix(nul + 1);
  }
  auto got = shell::updater::read_manifest(body, current);
  if (got && got->is_object()) {
    // The answer goes to the page whole, as the reply writes it.
    (void)got->dump(-1, ' ', false, shell::Json::error_handler_t::replace);
    // A release is never newer than itself.
    auto again = shell::updater::read_manifest(body, (*got)["version"].get<std::string>());
    if (!again || !again->is_null()) std::abort();
  }
  return 0;
}
