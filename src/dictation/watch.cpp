/*
 * Waits after a delivery, takes one baseline reading of the field, finds the delivered text in it,
 * then keeps rereading and judges each reading against that baseline. The last verdict reached
 * becomes the outcome. The loop touches time, the field and the delivery counter only through a
 * Probe, and watch() supplies the one with the real sleep and field.
 */
#include "dictation/watch.hpp"

#include <thread>

namespace dictation::watch {

using namespace std::chrono_literals;

nlohmann::ordered_json to_json(const Watched& w) {
  nlohmann::ordered_json pairs = nlohmann::ordered_json::array();
  for (const auto& p : w.pairs) pairs.push_back({{"heard", p.heard}, {"written", p.written}});
  return {{"id", w.id}, {"outcome", w.outcome}, {"pairs", pairs}, {"reads", w.reads}, {"answerMs", w.answer_ms}};
}

// For an "a", an emoji above U+FFFF and a "b", caret 1 gives 1, caret 3 gives 2 and caret 4 gives
// 3. Caret 2 falls inside the emoji: units jumps from 1 to 3 and passes it, so there is no answer.
std::optional<std::size_t> chars_before(std::string_view text, std::size_t caret) {
  std::size_t units = 0, chars = 0;
  for (char32_t c : uni::decode(text)) {
    if (units == caret) return chars;
    units += c > 0xFFFF ? 2 : 1;
    if (units > caret) return std::nullopt;
    ++chars;
  }
  if (units == caret) return chars;
  return std::nullopt;
}

Watched watch_with(const std::string& id, std::string_view text, std::uint64_t n, const Probe& p) {
  Watched w{id, "", {}, 0, 1500};
  auto fixed = [&](const char* outcome) {
    w.outcome = outcome;
    return w;
  };
  auto moved_on = [&] { return p.deliveries->load() != n; };
  p.sleep(1500ms);
  if (moved_on()) return fixed("next");
  if (!p.still_here()) return fixed("moved");
  auto first = p.read();
  // The read is given no target, so the focus is checked again after it: a switch during the read
  // could have returned another field's text.
  if (!first || !p.still_here()) return fixed("unreadable");
  const std::u32string base = uni::decode(first->text);
  if (base.size() > MAX_CHARS) return fixed("too-long");
  auto span = learn::locate(first->text, text, chars_before(first->text, first->caret));
  if (!span) return fixed("not-found");

  learn::Verdict verdict{learn::Kind::Unchanged, {}};
  for (int judged = 0; judged < MAX_READINGS;) {
    p.sleep(3000ms);
    if (moved_on() || !p.still_here()) break;
    auto r = p.read();
    if (!r || !p.still_here()) break;
    // Counted before the reading is judged, while answer_ms grows only after it. If the third
    // reading is Lost, reads is 3 and answer_ms is 1500 + 2 * 3000 = 7500.
    ++w.reads;
    if (uni::decode(r->text).size() > MAX_CHARS) break;
    // The comparison is with the first reading, not the previous one, because the span holds
    // positions in that text.
    auto v = learn::judge(first->text, span->start, span->end, r->text);
    if (v.kind == learn::Kind::Lost) break;
    verdict = std::move(v);
    w.answer_ms += 3000;
    ++judged;
  }
  switch (verdict.kind) {
    case learn::Kind::Learned:
      w.outcome = "learned";
      w.pairs = std::move(verdict.pairs);
      break;
    case learn::Kind::NotAWord: w.outcome = "not-a-word"; break;
    case learn::Kind::Rewritten: w.outcome = "rewritten"; break;
    // Also the outcome when the loop ends before any reading was judged, as verdict starts as
    // Unchanged.
    default: w.outcome = "unchanged"; break;
  }
  return w;
}

bool still_here(const field::Obj& target) {
  if (!field::allowed()) return false;
  if (!target.connection || g_dbus_connection_is_closed(target.connection.get())) return false;
  if (!field::safe(target)) return false;
  auto now = field::focused();
  return now && *now == target;
}

// Blocks the calling thread until the watch ends, which is why the lambda may hold target by
// reference.
Watched watch(const std::string& id, std::string_view text, std::uint64_t n, const field::Obj& target) {
  Probe p;
  p.still_here = [&] { return still_here(target); };
  p.read = [] { return field::read(); };
  p.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return watch_with(id, text, n, p);
}

}  // namespace dictation::watch
