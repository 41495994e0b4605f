/*
 * Turns the card's two events into outcomes: a copy press puts its text on the clipboard through
 * the hooks, a dismissal only reports "closed". Each posted task holds its own reference to the
 * shared hooks.
 */
#include "dictation/pill_card.hpp"

#include <fmt/format.h>

#include "base/records.hpp"

namespace dictation {

std::expected<Pressed, std::string> read_pressed(const Json& payload) {
  base::records::Fields f(payload, "Pressed", {"id", "text", "quote"});
  if (auto s = f.shape(); !s) return std::unexpected(s.error());
  Pressed p;
  auto id = f.maybe_text("id");
  if (!id) return std::unexpected(id.error());
  auto text = f.maybe_text("text");
  if (!text) return std::unexpected(text.error());
  auto quote = f.flag("quote");
  if (!quote) return std::unexpected(quote.error());
  return Pressed{std::move(*id), std::move(*text), *quote};
}

void on_copy(const CardHooks& h, const Json& payload) {
  auto p = read_pressed(payload);
  if (!p) {
    h.after("copy-failed", std::nullopt, fmt::format("pill-copy payload: {}", p.error()));
    return;
  }
  // A quote reports only failure, by its own event and not through `after`; a missing text and a
  // refused copy look the same there.
  if (p->quote) {
    if (p->text && h.copy(*p->text)) return;
    Json q = {{"chars", 0}, {"lines", 0}, {"what", "failed"}, {"why", REFUSED}};
    h.emit("dictation-quote", q);
    return;
  }
  if (!p->text) {
    h.after("copy-failed", p->id, "pill-copy carried no text");
    return;
  }
  if (h.copy(*p->text)) h.after("copied", p->id, std::nullopt);
  else h.after("copy-failed", p->id, REFUSED);
}

void on_closed(const CardHooks& h, const Json& payload) {
  auto p = read_pressed(payload);
  // An unreadable payload still counts as a dismissal, just without an id.
  h.after("closed", p ? p->id : std::nullopt, std::nullopt);
}

Cards::Cards(CardHooks hooks) : hooks_(std::make_shared<const CardHooks>(std::move(hooks))), lane_("pill-card") {}

void Cards::copy(Json payload) {
  lane_.post([h = hooks_, payload = std::move(payload)] { on_copy(*h, payload); });
}

void Cards::closed(Json payload) {
  lane_.post([h = hooks_, payload = std::move(payload)] { on_closed(*h, payload); });
}

}  // namespace dictation
