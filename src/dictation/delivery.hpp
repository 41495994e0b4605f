// The blocking work behind the delivery and context commands: the text
// before the caret, the field's words, and the delivery body that answers
// first and then watches the field for corrections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "dictation/field_linux.hpp"
#include "dictation/watch.hpp"

namespace dictation {

inline constexpr std::size_t BEFORE_LIMIT = 300;

// The last `limit` UTF-16 units before the caret (clamped to the text),
// never starting on the second half of a surrogate pair; unpaired halves
// become U+FFFD.
std::string cut_before(std::string_view text, std::size_t caret, std::size_t limit);

// The 300 units before the caret of the focused field, or none.
std::optional<std::string> before_caret();
// The focused field's text as the on-screen-words walk, or none.
std::optional<field::Walk> window_words();

// What one delivery needs of the rest of the system; the paste and the
// journal are the delivery's own.
struct Delivery {
  // The delivery: its answer, and the field pasted into, if any.
  std::function<std::pair<nlohmann::ordered_json, std::optional<field::Obj>>()> deliver;
  // Hands the answer to the waiting command; false when it is gone.
  std::function<bool(nlohmann::ordered_json)> answer;
  std::function<watch::Watched(const std::string& id, const std::string& text, std::uint64_t n, const field::Obj&)>
      watch = [](const std::string& id, const std::string& text, std::uint64_t n, const field::Obj& o) {
        return watch::watch(id, text, n, o);
      };
  // Emits "nupi://dictation-learned" to every page.
  std::function<void(const nlohmann::ordered_json&)> learned;
};

// Takes the next delivery number, delivers, answers, and then (after a
// paste into a field) watches on this same thread and emits what it learned.
void deliver_body(const Delivery& d, const std::string& id, const std::string& text);

}  // namespace dictation
