#include "dictation/delivery.hpp"

#include <vector>

#include "dictation/learn.hpp"

namespace dictation {

namespace {

bool high(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string cut_before(std::string_view text, std::size_t caret, std::size_t limit) {
  std::vector<char16_t> units;
  for (char32_t c : uni::decode(text)) {
    if (c > 0xFFFF) {
      c -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(c));
    }
  }
  std::size_t end = std::min(caret, units.size());
  std::size_t start = end > limit ? end - limit : 0;
  if (start < end && low(units[start])) ++start;
  std::u32string out;
  for (std::size_t i = start; i < end; ++i) {
    char16_t u = units[i];
    if (high(u) && i + 1 < end && low(units[i + 1])) {
      out.push_back(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (high(u) || low(u)) {
      out.push_back(0xFFFD);
    } else {
      out.push_back(u);
    }
  }
  return uni::encode(out);
}

std::optional<std::string> before_caret() {
  auto r = field::read();
  if (!r) return std::nullopt;
  return cut_before(r->text, r->caret, BEFORE_LIMIT);
}

std::optional<field::Walk> window_words() {
  using namespace std::chrono_literals;
  return field::window_text(150ms, 4000, 60000);
}

void deliver_body(const Delivery& d, const std::string& id, const std::string& text) {
  const std::uint64_t n = watch::DELIVERIES.fetch_add(1) + 1;
  auto [answer, target] = d.deliver();
  // A command that went away loses its answer; the watch still runs.
  (void)d.answer(std::move(answer));
  if (!target) return;
  auto w = d.watch(id, text, n, *target);
  if (d.learned) d.learned(watch::to_json(w));
}

}  // namespace dictation
