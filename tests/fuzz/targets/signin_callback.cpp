// The browser's return to the sign-in listener: the request line taken as
// UTF-8 (invalid bytes replaced), then the query of its target.
#include <mobile/signin_back.hpp>

#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line = signin::back::lossy(fuzz::text(data, size));
  const auto q = line.find('?');
  auto cb = signin::back::parse_query(q == std::string::npos ? std::string_view{} : std::string_view(line).substr(q + 1));
  (void)cb;
  return 0;
}
