#include <cstdlib>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "dictate/microsoft/wire.hpp"

namespace dictate::microsoft {

std::string endpoint(std::string_view url) {
  // A second "?" would turn the client's pairs into part of the last value.
  std::string_view join = url.find('?') == std::string_view::npos ? "?"
                          : (url.ends_with('?') || url.ends_with('&')) ? ""
                                                                       : "&";
  return fmt::format("{}{}format=simple&lidEnabled=true&segmentationSilenceTimeoutMs={}", url, join, 2000);
}

std::string connection_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The id only tells requests apart; it need not be secret.
    for (auto& b : bytes) b = static_cast<unsigned char>(std::rand());
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02X}", b);
  return out;
}

}  // namespace dictate::microsoft
