// Windows Error Reporting files: the reader on the text, and the scan's
// reading of a "Report.wer" (UTF-16 with its byte-order mark, or UTF-8).
#include <crash_reports/parsers.hpp>
#include <crash_reports/reports.hpp>

#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::text(data, size);
  if (auto s = crash_reports::wer(text))
    for (unsigned char c : s->detail + s->build)
      if (c >= 0x80) __builtin_trap();
  const auto file = fuzz::scratch_file("Report.wer", data, size);
  if (auto row = crash_reports::read_with_notes(file))
    if (row->id.size() != 64) __builtin_trap();
  return 0;
}
