// A text field's contents as another application left them: the correction
// judgement against the text after the paste, and the on-screen words.
// Input: the text after the paste, a NUL, the text now, a NUL, the
// dictation.
#include <dictation/learn.hpp>
#include <dictation/screen.hpp>

#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::text(data, size);
  auto a = in.find('\0');
  std::string_view base = in.substr(0, a);
  std::string_view rest = a == std::string_view::npos ? std::string_view() : in.substr(a + 1);
  auto b = rest.find('\0');
  std::string_view now = rest.substr(0, b);
  std::string_view said = b == std::string_view::npos ? base : rest.substr(b + 1);

  if (auto span = dictation::learn::locate(base, said, std::nullopt)) {
    if (span->end - span->start != dictation::uni::decode(said).size()) __builtin_trap();
    auto v = dictation::learn::judge(base, span->start, span->end, now);
    if (v.kind == dictation::learn::Kind::Learned && (v.pairs.empty() || v.pairs.size() > 3)) __builtin_trap();
    if (v.kind != dictation::learn::Kind::Learned && !v.pairs.empty()) __builtin_trap();
  }
  // Spans out of range are judged Lost, never read past the text.
  (void)dictation::learn::judge(base, size % 7, size % 13, now);
  auto words = dictation::screen::pick({std::string(base), std::string(now)});
  if (words.size() > dictation::screen::MAX_WORDS) __builtin_trap();
  return 0;
}
