/*
 * Manages the single record of an open helper window: closing it, reporting how it ended and
 * answering its page. Whoever ends a helper first takes the record out under the lock, then closes
 * the window and tells main with the lock released. Taking it out is what makes each record
 * reported once.
 */
#include "helper.hpp"

#include <algorithm>
#include <cmath>

#include "shell/app.hpp"

namespace helper {

namespace {

// A holder that failed while holding the lock leaves nothing half done
// here, so the record is simply used.
std::optional<Open> take_if(const std::string* label) {
  // A null label takes whatever is open, a given one only its own record. Of two callers racing to
  // end a helper, one gets the record and the other gets nothing.
  auto& r = OPEN();
  std::lock_guard lock(r.mu);
  if (!r.open || (label && r.open->label != *label)) return std::nullopt;
  auto out = std::move(r.open);
  // Moving from an optional leaves it engaged, so without the reset an emptied record would still
  // look open.
  r.open.reset();
  return out;
}

}  // namespace

Record& OPEN() {
  static Record r;
  return r;
}

nupi::Json told(const Open& record, std::string_view kind, std::optional<std::string> why,
                std::optional<bool> accepted, std::chrono::steady_clock::time_point now) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - record.opened).count();
  nupi::Json out = nupi::Json::object();
  out["kind"] = std::string(kind);
  out["which"] = record.which;
  // Whole seconds plus the remainder: 2,500,000,000 ns gives 2 + 0.5 = 2.5.
  out["sec"] = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  if (why) out["why"] = *why;
  if (accepted) out["accepted"] = *accepted;
  if (kind == "closed" || kind == "granted") out["dragged"] = record.dragged;
  return out;
}

void show(shell::App& app, std::string_view) {
  if (auto old = take_if(nullptr)) {
    shut(app, old->label);
    tell(app, *old, "closed", std::string("replaced"), std::nullopt);
  }
}

// False when the label is not the open record's, in which case nothing is closed or reported.
bool finish(shell::App& app, const std::string& label, std::string_view kind, std::optional<std::string> why) {
  auto rec = take_if(&label);
  if (!rec) return false;
  shut(app, rec->label);
  tell(app, *rec, kind, std::move(why), std::nullopt);
  return true;
}

void tell(shell::App& app, const Open& record, std::string_view kind, std::optional<std::string> why,
          std::optional<bool> accepted) {
  app.emit_to("main", TOLD_EVENT,
              shell::Json(told(record, kind, std::move(why), accepted, std::chrono::steady_clock::now())));
}

void shut(shell::App& app, const std::string& label) {
  if (auto w = app.window(label)) (void)w->close();
}

double clamp_height(double height) {
  // std::clamp would pass NaN through, since it compares false with both bounds, and NaN cannot be
  // rounded to a pixel count.
  if (std::isnan(height)) return 60;
  return std::clamp(height, 60.0, 320.0);
}

nupi::Answer Bodies::helper_close(const nupi::Call& c) {
  if (!c.app) return nupi::null();
  // A window without a record is still closed, but main hears nothing of it.
  if (!finish(*c.app, c.window, "closed", std::string("dismissed"))) shut(*c.app, c.window);
  return nupi::null();
}

nupi::Answer Bodies::helper_tile(const nupi::Call&, const nupi::args::helper_tile&) { return nupi::null(); }

nupi::Answer Bodies::helper_height(const nupi::Call& c, const nupi::args::helper_height& a) {
  if (!c.app) return nupi::null();
  if (auto w = c.app->window(c.window)) {
    // At scale 1.5 a requested height of 400 is clamped to 320 and becomes 480 pixels, with a
    // width of 660. An unreadable scale counts as 1.
    const double scale = w->scale_factor().value_or(1.0);
    (void)w->set_size({static_cast<int>(std::lround(WIDTH * scale)),
                       static_cast<int>(std::lround(clamp_height(a.height) * scale))});
  }
  return nupi::null();
}

nupi::Answer Bodies::helper_subject(const nupi::Call& c) {
  auto& r = OPEN();
  std::lock_guard lock(r.mu);
  // Only the window named in the record learns its subject; another caller gets null.
  if (!r.open || r.open->label != c.window) return nupi::null();
  return nupi::json(nupi::Json{{"which", r.open->which}, {"pane", nullptr}});
}

}  // namespace helper
