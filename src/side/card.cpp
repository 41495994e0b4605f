/*
 * Offers one call at a time in a popup window and holds the asking command until the page has
 * drawn the offer, the offer goes, or the wait runs out. show_call_card hides or builds the
 * window, installs the offer with a promise and signals the page, which can fetch the texts
 * through card_subject. Its reports reach card_height: an unpainted one sets the height, and a
 * painted one after that shows the window and fulfils the promise. An answer, a hide command or a
 * close request withdraws the offer. These steps share the one current offer under a mutex and
 * change it through main-thread steps.
 */
#include "side/card.hpp"

#include <algorithm>
#include <cmath>
#include <future>
#include <memory>
#include <mutex>

#include <gtk/gtk.h>

#include "pill/imp.hpp"
#include "pill/window.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"
#include "ui_step.hpp"

namespace card {

using nupi::Json;

namespace {

using Signal = std::promise<void>;

struct Offer {
  std::string id, title, app;
  // Present from the install until the first painted report sends it;
  // dropped unsent, it tells the waiting show that the offer went.
  std::optional<Signal> paint_waiter;
  // Set by the first height report. A painted report that comes earlier is answered "obsolete", so
  // the window never shows before it has been sized for this offer.
  bool sized = false;
};

// The current offer. Changed only on the main thread; card_subject reads it
// from a task.
std::mutex CARD;
std::optional<Offer> current;

// The pointer's monitor comes first, then the primary one; none when neither is known. A scale of
// zero or less counts as 1, because corner divides by it.
std::optional<Spot> spot(shell::App& app) {
  std::optional<shell::Monitor> m;
  if (auto at = app.pointer_state())
    if (auto under = app.monitor_at(at->x, at->y); under && *under) m = **under;
  if (!m)
    if (auto primary = app.primary_monitor(); primary && *primary) m = **primary;
  if (!m) return std::nullopt;
  return corner(m->work_position.x, m->work_position.y, m->work_size.width, m->scale > 0 ? m->scale : 1);
}

// Moves to a logical position (gtk_window_move takes logical pixels).
std::expected<void, std::string> move_to(const shell::Window& w, Spot at) {
  return w.with_gtk_window([&](GtkWindow* g) {
    if (g) gtk_window_move(g, static_cast<int>(std::lround(at.x)), static_cast<int>(std::lround(at.y)));
  });
}

std::expected<void, std::string> resize_to(const shell::Window& w, double height) {
  // Only a window that is there; the view's own minimum would keep it taller.
  if (auto there = w.with_gtk_window([](GtkWindow*) {}); !there) return there;
  // The width stays fixed whatever the page reports.
  pill::imp::size(w, WIDTH, fit_height(height));
  return {};
}

// A copy of the offer's texts without its promise, so the caller can still report the offer after
// it has been cleared.
struct Withdrawn {
  std::string id, title, app;
};

// Main thread.
std::expected<std::optional<Withdrawn>, std::string> withdraw(shell::App& app, const std::string& id) {
  auto w = app.window(LABEL);
  std::optional<Offer> gone;
  {
    std::lock_guard lock(CARD);
    // A stale id is no error: a late answer to a replaced offer gets an empty result and leaves
    // the newer offer alone.
    if (!current || current->id != id) return std::optional<Withdrawn>{};
    // Hiding comes before clearing, so a hide that fails leaves the offer installed and a later
    // call can withdraw it.
    if (w)
      if (auto hid = w->hide(); !hid) return std::unexpected(hid.error());
    gone = std::move(current);
    // A moved-from optional still holds a value; the reset is what makes `current` read as empty.
    current.reset();
  }
  Withdrawn out{gone->id, gone->title, gone->app};
  gone.reset();  // the waiter goes unsent: a waiting show answers false
  // Sent after the offer is cleared and the lock released, so a page that asks card_subject in
  // response is answered null.
  if (w) w->emit("nupi://card-changed", nullptr);
  return out;
}

// Main thread: the paint watchdog's recovery.
std::expected<bool, std::string> recover_hidden(shell::App& app, const std::string& id) {
  {
    std::lock_guard lock(CARD);
    if (!current || current->id != id) return false;
    if (!current->paint_waiter) return true;  // painted just after the wait
    // With the offer gone, a painted report that arrives late is answered "obsolete" and can't
    // show the window.
    current.reset();
  }
  auto w = app.window(LABEL);
  if (!w) return std::unexpected(std::string(NOT_DRAWN));
  if (auto hid = w->hide(); !hid) return std::unexpected("Call offer did not paint and could not hide: " + hid.error());
  if (auto again = w->reload(); !again)
    return std::unexpected("Call offer did not draw and could not reload: " + again.error());
  // Even a successful recovery is an error for the caller, since the offer was never seen.
  return std::unexpected(std::string(NOT_DRAWN));
}

}  // namespace

// Each physical value is divided by the scale before the logical WIDTH is taken off. A work area
// at x 1920, y 54, 2560 wide at scale 2 gives x = 960 + 1280 - 404 = 1836 and y = 27.
Spot corner(double work_x, double work_y, double work_w, double scale) {
  return Spot{work_x / scale + work_w / scale - WIDTH, work_y / scale};
}

// A report of 900 gives 640 and one of 10 gives 48. The height must be a number; card_height turns
// away NaN and infinity first.
double fit_height(double height) { return std::clamp(height, MIN_HEIGHT, MAX_HEIGHT); }

shell::WindowOptions window_options(Spot at) {
  shell::WindowOptions o = pill::floating(LABEL, "card.html", pill::Box{at.x, at.y, WIDTH, FIRST_HEIGHT});
  o.title = "нупи";
  o.width = WIDTH;
  o.height = FIRST_HEIGHT;
  o.maximizable = false;
  o.minimizable = false;
  // The page has to lay out and report its paint while the window is still hidden, so it must not
  // be slowed down there.
  o.background_throttling = false;
  return o;
}

Bodies::Bodies(std::function<void(shell::App&)> show_main) : show_main_(std::move(show_main)) {}

nupi::Answer Bodies::show_call_card(const C& c, const nupi::args::show_call_card& a) {
  if (!c.app) return nupi::not_available(c.command);
  shell::App& app = *c.app;
  // This step only installs the offer and hands back the future. The wait happens outside it,
  // because the report that ends the wait needs a main-thread step of its own.
  auto installed = ui_step::run<std::future<void>>(app, [&]() -> ui_step::Outcome<std::future<void>> {
    const Spot at = spot(app).value_or(Spot{});
    if (auto w = app.window(LABEL)) {
      if (auto hid = w->hide(); !hid) return std::unexpected(hid.error());
      if (auto moved = move_to(*w, at); !moved) return std::unexpected(moved.error());
    } else {
      // Built neither taking nor accepting the focus.
      if (auto built = app.create_window(window_options(at)); !built) return std::unexpected(built.error());
    }
    Signal paint;
    auto painted = paint.get_future();
    std::optional<Offer> replaced;
    {
      std::lock_guard lock(CARD);
      // Taken out under the lock but destroyed after it, which wakes the earlier show without the
      // mutex held.
      replaced = std::move(current);
      current = Offer{a.id, a.title, a.appName, std::move(paint), false};
    }
    replaced.reset();  // an earlier show still waiting answers false
    auto w = app.window(LABEL);
    if (!w) {
      std::lock_guard lock(CARD);
      current.reset();
      return std::unexpected("window not found: " + std::string(LABEL));
    }
    w->emit("nupi://card-changed", nullptr);
    return painted;
  });
  if (!installed) return nupi::fail(installed.error());
  // Ready means either end: the promise was fulfilled, or it was destroyed unsent and get()
  // throws.
  if (installed->wait_for(PAINT_WAIT) == std::future_status::ready) {
    try {
      installed->get();
      return nupi::json(true);
    } catch (const std::future_error&) {
      return nupi::json(false);  // replaced or withdrawn first
    }
  }
  // A paint or a withdrawal can still slip in between the timeout and this step, so recover_hidden
  // checks the offer again.
  auto recovered = ui_step::run<bool>(app, [&] { return recover_hidden(app, a.id); });
  if (!recovered) return nupi::fail(recovered.error());
  return nupi::json(*recovered);
}

nupi::Answer Bodies::card_height(const C& c, const nupi::args::card_height& a) {
  if (c.window != LABEL || !std::isfinite(a.height)) return nupi::json("obsolete");
  if (!c.app) return nupi::not_available(c.command);
  shell::App& app = *c.app;
  const bool painted = a.painted.value_or(false);
  auto r = ui_step::run<std::string>(app, [&]() -> ui_step::Outcome<std::string> {
    auto w = app.window(c.window);
    std::lock_guard lock(CARD);
    if (!current || current->id != a.id) return "obsolete";
    if (!w) return std::unexpected("window not found: " + c.window);
    if (painted) {
      if (!current->sized) return "obsolete";
      if (!current->paint_waiter) return "visible";
      // The promise is fulfilled only after the window shows. If showing fails, the waiter stays
      // and the waiting show runs into its timeout and recovery.
      if (auto shown = w->show(); !shown) return std::unexpected(shown.error());
      auto waiter = std::move(*current->paint_waiter);
      current->paint_waiter.reset();
      waiter.set_value();
      return "visible";
    }
    if (auto sized = resize_to(*w, a.height); !sized) return std::unexpected(sized.error());
    // Before the first paint the window stays hidden and the page is asked for a painted report;
    // afterwards a height report merely resizes.
    if (current->paint_waiter) {
      current->sized = true;
      return "awaiting_paint";
    }
    return "visible";
  });
  if (!r) return nupi::fail(r.error());
  return nupi::json(*r);
}

nupi::Answer Bodies::card_subject(const C& c) {
  if (c.window != LABEL) return nupi::null();
  std::lock_guard lock(CARD);
  if (!current) return nupi::null();
  return nupi::json(Json{{"id", current->id}, {"title", current->title}, {"app", current->app}});
}

std::expected<void, std::string> Bodies::answer(shell::App& app, const std::string& id, const std::string& action) {
  auto gone = withdraw(app, id);
  if (!gone) return std::unexpected(gone.error());
  // Already withdrawn or replaced: a second answer succeeds quietly and main gets no second event.
  if (!*gone) return {};
  if ((action == "open" || action == "record") && show_main_) show_main_(app);
  app.emit_to("main", "nupi://card", Json{{"id", (*gone)->id}, {"action", action}, {"app", (*gone)->app}});
  return {};
}

nupi::Answer Bodies::card_answer(const C& c, const nupi::args::card_answer& a) {
  if (!c.app) return nupi::not_available(c.command);
  shell::App& app = *c.app;
  auto r = ui_step::run<void>(app, [&] { return answer(app, a.id, a.action); });
  if (!r) return nupi::fail(r.error());
  return nupi::null();
}

nupi::Answer Bodies::hide_call_card(const C& c, const nupi::args::hide_call_card& a) {
  if (!c.app) return nupi::not_available(c.command);
  shell::App& app = *c.app;
  auto r = ui_step::run<void>(app, [&]() -> ui_step::Outcome<void> {
    // Unlike an answer, this sends the main window no event.
    if (auto gone = withdraw(app, a.id); !gone) return std::unexpected(gone.error());
    return {};
  });
  if (!r) return nupi::fail(r.error());
  return nupi::null();
}

void Bodies::window_event(shell::App& app, shell::WindowEvent& event) {
  if (event.label() != LABEL || event.kind() != shell::WindowEventKind::CloseRequested) return;
  event.prevent_close();
  std::optional<std::string> id;
  {
    // The id is copied and the lock released before answer runs, because withdraw locks the same
    // non-recursive mutex.
    std::lock_guard lock(CARD);
    if (current) id = current->id;
  }
  if (!id) return;
  // A close request has no caller to return an error to, so a failure goes to the main window as
  // an event.
  if (auto r = answer(app, *id, "expire"); !r) app.emit_to("main", "nupi://card-error", Json(r.error()));
}

}  // namespace card
