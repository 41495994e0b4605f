// The pill's language and microphone payloads, as any page may send them.
#include <dictate/dictate.hpp>

#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static dictate::Dictate d;
  const std::string text(fuzz::text(data, size));
  (void)dictate::language_of(d, text);
  (void)dictate::mic_of(d, text);
  return 0;
}
