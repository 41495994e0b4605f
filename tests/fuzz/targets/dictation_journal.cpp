// The dictation journal "dictations.jsonl": the upload loop's fold and the
// history list over the whole file, and each line as its readers take it.
#include <dictation/history.hpp>
#include <dictation/list.hpp>
#include <dictation/upload.hpp>

#include "input.hpp"

namespace {

// The seeds' clock: dictations on both sides of the settling cutoff.
constexpr std::uint64_t NOW = 1700000000000;  // 2023-11-14T22:13:20.000Z

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dictation;
  const auto text = fuzz::text(data, size);
  // What the page is answered must dump: a bad byte must not reach it.
  (void)upload::pending_in(text, NOW).to_json().dump();
  // The list reads the file itself, without the lock.
  fuzz::scratch_file(history::FILE_NAME, data, size);
  auto entries = list::read(fuzz::scratch_folder());
  if (!entries) __builtin_trap();
  (void)list::to_json(*entries).dump();
  list::each_line(text, [](std::string_view line) {
    (void)upload::parse_stamp(line);
    (void)history::read_measured_text(line);
    auto l = upload::read_line(line);
    if (!l) return;
    if (!l->at) return;
    if (l->transcription) (void)l->transcription->dump();
    // A stamp that reads writes out as one that reads back the same.
    if (auto ms = upload::parse_stamp(*l->at)) {
      const auto again = history::stamp(*ms);
      if (again.size() == 24 && upload::parse_stamp(again) != ms) __builtin_trap();
    }
  });
  return 0;
}
