/*
 * Brings a dictated text to the focused field or, failing that, to the pill's card, and journals
 * what was said and what became of it. Delivery finds the front process, then the field, then
 * pastes. A card's id is kept in shared state under a mutex until a later outcome claims it.
 * Journal errors do not stop a delivery; they travel in its answer.
 */
#include "dictation/deliver.hpp"

#include <chrono>
#include <limits>

#include "dictation/history.hpp"
#include "dictation/paste.hpp"

namespace dictation {

namespace {

using Json = nlohmann::ordered_json;

Json opt(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

std::uint64_t ms_since(std::chrono::steady_clock::time_point t) {
  auto d = std::chrono::steady_clock::now() - t;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Appends one line; the error text of a missing folder or a failed append.
std::optional<std::string> journal(const Folder& folder, const history::Record& r) {
  if (!folder) return folder.error();
  if (auto w = history::append(*folder, r); !w) return w.error();
  return std::nullopt;
}

// Each missing step is filled on its own, so a caller may replace just one of them.
Route filled(Route r) {
  if (!r.front) r.front = [] { return front(); };
  if (!r.target) r.target = [](const std::optional<Front>& f) { return target_woken(f); };
  if (!r.paste) r.paste = [](const std::string& text, const field::Obj& o) { return paste::paste(text, o); };
  return r;
}

}  // namespace

Json Delivered::to_json() const {
  return Json{{"id", id},
              {"outcome", outcome},
              {"waitMs", wait_ms},
              {"targetMs", target_ms},
              {"pasteMs", paste_ms ? Json(*paste_ms) : Json(nullptr)},
              {"app", opt(app)},
              {"role", opt(role)},
              {"why", opt(why)},
              {"method", method},
              {"woke", nullptr},
              {"notAllowed", false},
              {"historyError", opt(history_error)}};
}

std::optional<Front> front() {
  const field::Desktop d = field::desktop();
  auto fg = d.current ? d.current() : std::nullopt;
  if (!fg || fg->pid == 0) return std::nullopt;
  // The id is narrowed to a signed 32-bit number below; 2147483648 would turn negative.
  if (fg->pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
  auto name = d.process_name ? d.process_name(fg->pid) : std::nullopt;
  if (!name) return std::nullopt;
  return Front{*name, *name, static_cast<std::int32_t>(fg->pid)};
}

Target target_woken(const std::optional<Front>& f) {
  const field::Desktop d = field::desktop();
  if (!d.permitted || !d.permitted()) return {Target::Nothing{NOT_PERMITTED}};
  auto o = field::focused();
  if (!o) return {Target::Nothing{NO_FIELD}};
  auto who = field::identity(*o);
  // The focused field must belong to the process found in front. If focus has moved from process
  // 400 to 500 in between, there is no target and the text goes to the card.
  if (!who || !f || who->pid != static_cast<std::uint32_t>(f->pid)) return {Target::Nothing{NO_FIELD}};
  return {Target::Field{who->pid, std::move(*o)}};
}

Delivered deliver(const Dictated& d, const Folder& folder, const Emit& emit, const Route& given) {
  const Route route = filled(given);
  Delivered out;
  out.id = d.id;

  auto fg = route.front();
  if (fg) out.app = fg->app;
  // Written before the search and the paste, so the words are already journalled if a later step
  // fails.
  auto said_error = journal(folder, history::Said{d.id, history::stamp(d.released_at), d.said, d.text, d.language,
                                                  fg ? std::optional(fg->app) : std::nullopt,
                                                  fg ? std::optional(fg->bundle) : std::nullopt});

  const auto searched = std::chrono::steady_clock::now();
  Target target = route.target(fg);
  out.target_ms = ms_since(searched);
  const auto routed = std::chrono::steady_clock::now();

  if (auto* f = std::get_if<Target::Field>(&target.to)) {
    out.method = "field_paste";
    out.role = ROLE;
    auto pasted = route.paste(d.text, f->object);
    // Taken for a failed paste too; it stays empty only when no field was found.
    out.paste_ms = ms_since(routed);
    if (pasted) {
      out.outcome = "pasted";
      // Set only after a successful paste, so a card leaves no field to watch.
      out.field = std::move(f->object);
    } else {
      out.outcome = "card";
      out.why = std::move(pasted.error());
    }
  } else {
    out.method = "none";
    out.outcome = "card";
    out.why = std::get<Target::Nothing>(target.to).why;
  }

  // The id is stored before the event, so a quick answer from the card finds it. The lock is
  // released first, so a listener that leads straight to after can take it.
  if (out.outcome == "card") {
    {
      std::lock_guard lock(ON_CARD.mutex);
      ON_CARD.id = d.id;
    }
    if (emit) emit("nupi://pill-card", Json{{"id", d.id}, {"text", d.text}});
  }

  const std::uint64_t now = history::now_ms();
  // Released at 5000 and finished at 5800 gives 800. A clock that has stepped back gives 0 instead
  // of wrapping round.
  out.wait_ms = now > d.released_at ? now - d.released_at : 0;
  auto became_error = journal(folder, history::Became{d.id, history::stamp(now), out.outcome, out.why});
  // The earlier error wins when both lines fail.
  out.history_error = said_error ? said_error : became_error;
  return out;
}

void after(const Folder& folder, const Emit& emit, const std::string& outcome, std::optional<std::string> id,
           std::optional<std::string> error) {
  {
    std::lock_guard lock(ON_CARD.mutex);
    if (id) {
      // An outcome for an older dictation leaves a newer one's id on the card.
      if (ON_CARD.id == id) ON_CARD.id.reset();
    } else {
      // Without an id the outcome belongs to whatever is on the card. The reset is needed because
      // a moved-from optional still counts as holding a value.
      id = std::move(ON_CARD.id);
      ON_CARD.id.reset();
    }
  }
  // With no id given and none on the card nothing is journalled, yet the event still goes out with
  // a null id.
  if (id) {
    auto failed = journal(folder, history::Became{*id, history::stamp(history::now_ms()), outcome, std::nullopt});
    // An error passed in by the caller is kept over a journal error.
    if (failed && !error) error = std::move(failed);
  }
  if (emit) emit("nupi://dictation-after", Json{{"id", opt(id)}, {"outcome", outcome}, {"error", opt(error)}});
}

}  // namespace dictation
