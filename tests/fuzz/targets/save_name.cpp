// The name a page suggests for save-as, as the save dialog gets it: a last
// component only, so no page points the dialog at another folder.
#include <save/save.hpp>

#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto suggested = fuzz::text(data, size);
  const std::string name = save::bare_name(suggested);
  if (name.find_first_of("/\\") != std::string::npos || name == "." || name == "..") __builtin_trap();
  if (!suggested.ends_with(name)) __builtin_trap();
  return 0;
}
