// The clipboard helper's standard input: the stream cut into lines, each
// line read as a request, and the failure reply built from the reader's text.
#include <protocol.hpp>

#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::text(data, size);
  clipboard::LineFramer framer;
  // Two reads, split where the input says, then the end of the stream.
  const std::size_t cut = size ? data[0] % (size + 1) : 0;
  framer.push(text.substr(0, cut));
  framer.push(text.substr(cut));
  framer.close();
  while (auto line = framer.take()) {
    auto request = clipboard::parse_request(*line);
    if (!request) (void)clipboard::failed_line(request.error());
    else (void)clipboard::alive(*request, clipboard::monotonic_ms());
  }
  (void)framer.ended();
  (void)clipboard::parse_request(text);
  return 0;
}
