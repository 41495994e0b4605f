// The pill's copy card: its copy button and its dismissal. The bodies run
// one at a time, in arrival order, on a lane of their own: a copy may wait
// 2 s for the clipboard helper, and the events arrive on the main thread.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/lane.hpp"

namespace dictation {

using Json = nlohmann::ordered_json;

// The payload of "nupi://pill-copy" and "nupi://pill-card-closed".
struct Pressed {
  std::optional<std::string> id;
  std::optional<std::string> text;
  bool quote = false;
};
std::expected<Pressed, std::string> read_pressed(const Json& payload);

// What the card needs of the delivery: the clipboard helper's copy, the
// card's fate (journal, pill, "nupi://dictation-after"), and an event to
// every page.
struct CardHooks {
  std::function<bool(const std::string& text)> copy;
  std::function<void(const std::string& outcome, std::optional<std::string> id, std::optional<std::string> error)>
      after;
  std::function<void(const std::string& event, const Json& payload)> emit;
};

inline constexpr const char* REFUSED = "the clipboard refused the copy";

void on_copy(const CardHooks& h, const Json& payload);
void on_closed(const CardHooks& h, const Json& payload);

// Queues the bodies on one lane; the listeners only post.
class Cards {
 public:
  explicit Cards(CardHooks hooks);
  void copy(Json payload);
  void closed(Json payload);

 private:
  std::shared_ptr<const CardHooks> hooks_;
  base::Lane lane_;
};

}  // namespace dictation
