// The correction watch: after a paste, the target field is read every 3 s
// for up to about 46.5 s and judged against what was delivered.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dictation/field_linux.hpp"
#include "dictation/learn.hpp"

namespace dictation::watch {

// Deliveries begun in this process; a watch ends once it moved past its own.
inline std::atomic<std::uint64_t> DELIVERIES{0};

inline constexpr std::size_t MAX_CHARS = 20000;
inline constexpr int MAX_READINGS = 15;

struct Watched {
  std::string id;
  std::string outcome;
  std::vector<learn::Pair> pairs;
  std::uint32_t reads = 0;
  std::uint64_t answer_ms = 1500;
};
nlohmann::ordered_json to_json(const Watched& w);

// What the watch asks of the field and of time; the program's are the
// target on the accessibility bus and a real sleep.
struct Probe {
  std::function<bool()> still_here;
  std::function<std::optional<field::Reading>()> read;
  std::function<void(std::chrono::milliseconds)> sleep;
  const std::atomic<std::uint64_t>* deliveries = &DELIVERIES;
};

Watched watch_with(const std::string& id, std::string_view text, std::uint64_t n, const Probe& p);
Watched watch(const std::string& id, std::string_view text, std::uint64_t n, const field::Obj& target);

// A caret in UTF-16 units as a character count; none inside a surrogate
// pair or past the text.
std::optional<std::size_t> chars_before(std::string_view text, std::size_t caret);

// The target is still the focused safe field on the same connection; the
// paste asks the same (paste::still_here).
bool still_here(const field::Obj& target);

}  // namespace dictation::watch
