/*
 * Turns modifier-key sets into trigger events, and keeps the process-wide choice of chords and
 * mouse buttons. configure fills KEYS and MICE from the pages' settings, and a listener passes a
 * snapshot of KEYS with each new modifier set to its own Chord. In choose mode that Chord collects
 * keys instead, and chosen checks the result and reports it. Chords are bit sets throughout; text
 * is parsed and written only at the edges.
 */
#include "dictate/chord.hpp"

#include <algorithm>
#include <bit>

#include "linux_broker.hpp"

namespace chord {

// Ctrl+Super works from the start, before any configure call.
std::array<std::atomic<std::uint32_t>, SLOTS> KEYS{CTRL_SUPER, 0, 0, 0, 0, 0, 0, 0};

std::array<std::uint32_t, SLOTS> configured() {
  std::array<std::uint32_t, SLOTS> out{};
  for (std::size_t i = 0; i < SLOTS; ++i) out[i] = KEYS[i].load(std::memory_order_relaxed);
  return out;
}

// LEFT_CTRL|LEFT_ALT (5) touches two groups and passes. Both Ctrl keys (3) are one group and fail,
// while RIGHT_CTRL (2) alone passes.
bool valid(std::uint32_t code) {
  int groups = 0;
  for (auto g : GROUPS)
    if (code & g) ++groups;
  return groups >= 2 || code == RIGHT_CTRL || code == RIGHT_ALT || code == RIGHT_SUPER;
}

std::uint32_t widen(std::uint32_t code) {
  std::uint32_t out = 0;
  for (auto g : GROUPS)
    if (code & g) out |= g;
  return out;
}

// For code 195, mods 65 (left Ctrl, left Super) fit. Adding left Shift gives 81, which has a bit
// outside the code and does not.
bool fits(std::uint32_t code, std::uint32_t mods) {
  if (code == 0 || (mods & ~code) != 0) return false;
  for (auto g : GROUPS)
    if ((code & g) && !(mods & g)) return false;
  return true;
}

namespace {

trigger::Key key(trigger::Kind kind, std::uint32_t code = 0) { return {kind, trigger::Chord{code}}; }

// The first configured chord other than `skip` that the set holds.
std::uint32_t first_fit(std::span<const std::uint32_t, SLOTS> keys, std::uint32_t mods, std::uint32_t skip) {
  for (auto c : keys)
    if (c != 0 && c != skip && fits(c, mods)) return c;
  return 0;
}

}  // namespace

std::vector<trigger::Key> Chord::modifiers(std::uint32_t mods, std::span<const std::uint32_t, SLOTS> keys,
                                           bool choosing) {
  using trigger::Kind;
  std::vector<trigger::Key> out;
  // Keys that went down since the last call; zero when keys were only released.
  const std::uint32_t fresh = mods & ~last;
  last = mods;

  if (choosing) {
    // Keys add up until all are let go: 1, 65, 64, 0 reports 65, whatever the order of release.
    if (fresh) seen |= mods;
    if (mods == 0) {
      if (seen != 0 && !spoiled) out.push_back(key(Kind::ChosenChord, seen));
      seen = 0;
      spoiled = false;
    }
  } else {
    seen = 0;
    spoiled = false;
  }

  if (!held) {
    // Only a new key starts a chord. Letting go of Shift from 81 leaves 65, which fits 195 but
    // starts nothing.
    if (choosing || fresh == 0) return out;
    if (const auto c = first_fit(keys, mods, 0)) {
      held = true;
      code = c;
      out.push_back(key(Kind::Down, c));
    }
    return out;
  }

  // The chord ends once one of its groups has no key down, even in choose mode, so a held press is
  // still released.
  for (auto g : GROUPS)
    if ((code & g) && !(mods & g)) {
      held = false;
      out.push_back(key(Kind::Up, code));
      return out;
    }

  if (fresh == 0) return out;

  // Growing into another configured chord, such as 195 into 207 by adding Alt, breaks the old
  // press before its Up, so it is dropped and not transcribed. The Down then starts the new one.
  if (!choosing)
    if (const auto c = first_fit(keys, mods, code)) {
      out.push_back(key(Kind::ChordBroken));
      out.push_back(key(Kind::Up, code));
      out.push_back(key(Kind::Down, c));
      code = c;
      return out;
    }

  if (mods & ~code & ~SHIFT)
    out.push_back(key(Kind::ChordBroken));
  else if (fresh & SHIFT)
    out.push_back(key(Kind::NextStyle));
  return out;
}

namespace {

std::uint32_t token(std::string_view t) {
  if (t == "ctrl") return CTRL;
  if (t == "alt") return ALT;
  if (t == "shift") return SHIFT;
  if (t == "win") return SUPER;
  return 0;
}

}  // namespace

std::pair<bool, std::uint32_t> parse_on(std::string_view text) {
  constexpr std::string_view right = "right-";
  if (text.starts_with(right)) {
    // "right-ctrl" gives 3 & 138 = 2. Shift has no right-hand trigger bit, so "right-shift" is
    // refused.
    const auto code = token(text.substr(right.size())) & (RIGHT_CTRL | RIGHT_ALT | RIGHT_SUPER);
    if (code == 0) return {false, 0};
    return {true, code};
  }
  std::uint32_t code = 0;
  while (true) {
    const auto dash = text.find('-');
    const auto t = token(text.substr(0, dash));
    if (t == 0) return {false, 0};
    code |= t;
    if (dash == std::string_view::npos) break;
    text.remove_prefix(dash + 1);
  }
  if (!valid(code)) return {false, 0};
  return {true, code};
}

std::string name_on(std::uint32_t code) {
  if (code == RIGHT_CTRL) return "right-ctrl";
  if (code == RIGHT_ALT) return "right-alt";
  if (code == RIGHT_SUPER) return "right-win";
  std::string out;
  constexpr std::array<std::pair<std::uint32_t, const char*>, 4> names{
      {{CTRL, "ctrl"}, {ALT, "alt"}, {SHIFT, "shift"}, {SUPER, "win"}}};
  for (const auto& [g, name] : names)
    if (code & g) {
      if (!out.empty()) out += '-';
      out += name;
    }
  return out;
}

namespace {

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The pages' spelling of a chord: Super, not Win.
std::string page_name(std::uint32_t code) { return replace_all(name_on(code), "win", "super"); }

void refused(const Emit& emit, const std::string& why, const std::string& keys) {
  if (!emit) return;
  nlohmann::ordered_json payload;
  payload["why"] = why;
  payload["keys"] = keys;
  emit("dictate-trigger-refused", payload);
}

}  // namespace

// Fn comes first, then the shortcuts in order without duplicates; chords beyond SLOTS are left
// out, and unused slots are cleared.
void configure(bool fn_on, std::span<const std::int64_t> mice, std::span<const std::string> shortcuts,
               const std::function<bool()>& armed) {
  std::vector<std::uint32_t> codes;
  if (fn_on) codes.push_back(CTRL_SUPER);
  for (const auto& s : shortcuts) {
    if (s.find("win") != std::string::npos) continue;
    const auto [ok, code] = parse_on(replace_all(s, "super", "win"));
    if (!ok || code == RIGHT_ALT) continue;
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
  }
  for (std::size_t i = 0; i < SLOTS; ++i) KEYS[i].store(i < codes.size() ? codes[i] : 0);

  std::uint64_t set = 0;
  // The range check comes before the shift, which is undefined for negative counts or counts of 64
  // and more.
  for (auto b : mice)
    if (trigger::is_mouse_trigger(b)) set |= std::uint64_t{1} << b;
  trigger::MICE.store(set);

  if (!codes.empty() && armed && armed()) (void)linux_input::permitted();
}

void chosen(const Emit& emit, std::uint32_t code) {
  if (code == RIGHT_ALT) {
    refused(emit, "altgr", "right-alt");
    return;
  }
  // A single key keeps its side, so right Ctrl stays valid alone. Several are widened: 65 becomes
  // 195, "ctrl-super". A refusal leaves choose mode on for another try.
  const auto e = std::has_single_bit(code) ? code : widen(code);
  if (valid(e)) {
    trigger::CHOOSING.store(false);
    if (emit) emit("dictate-trigger-chosen", nlohmann::ordered_json(page_name(e)));
    return;
  }
  refused(emit, "alone", page_name(e));
}

void refuse(const Emit& emit, const std::string& why, std::uint32_t code) {
  refused(emit, why, page_name(std::has_single_bit(code) ? code : widen(code)));
}

}  // namespace chord

namespace trigger {

std::atomic<std::uint64_t> MICE{0};
std::atomic<bool> CHOOSING{false};

bool is_mouse_trigger(std::int64_t button) { return button >= 2 && button <= 63; }

}  // namespace trigger
