// macOS crash reports, both forms: the reader on the text, and the scan's
// reading of a ".ips" file (decoding, identity, summary).
#include <crash_reports/parsers.hpp>
#include <crash_reports/reports.hpp>

#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::text(data, size);
  if (auto s = crash_reports::mac(text)) {
    // What goes to the page is filtered ASCII.
    for (unsigned char c : s->detail + s->build)
      if (c >= 0x80) __builtin_trap();
    (void)crash_reports::field(s->detail);
  }
  const auto file = fuzz::scratch_file("desktop-1.ips", data, size);
  if (auto row = crash_reports::read_with_notes(file))
    if (row->id.size() != 64) __builtin_trap();
  (void)crash_reports::release_version(text);
  return 0;
}
