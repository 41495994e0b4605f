// What dpkg-query and rpm print about the installed package, and the
// version comparison it feeds.
#include <update_place.hpp>

#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto t = fuzz::text(data, size);
  namespace up = update_place::linux;
  if (auto v = up::deb_version(t)) (void)up::newer(*v, "0.2.302");
  (void)up::newer(t, "0.2.302");
  (void)up::numbers(t);
  return 0;
}
