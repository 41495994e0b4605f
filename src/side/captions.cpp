/*
 * Keeps the latest captions frame and drives the small window that shows it. Commands change the
 * shared Held state under its lock and post window work to the main thread; where they need the
 * result, they wait after letting go of the lock, because the resize step takes it there. Each
 * change of frame raises a revision that goes to the page with the frame and comes back with the
 * measured size. The frame command does not show the window itself: the resize step does, once a
 * size for the current revision arrives.
 */
#include "side/captions.hpp"

#include <cmath>
#include <future>
#include <memory>

#include "pill/geometry.hpp"
#include "pill/imp.hpp"
#include "pill/window.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"
#include "ui_step.hpp"

namespace captions {

using nupi::Json;

namespace {

Json frame_payload(const Held& h) { return Json::array({h.revision, h.frame ? *h.frame : Json(nullptr)}); }

// Main-thread steps a command awaits once it has let go of the lock: the
// resize step takes the same lock on the main thread.
using Outcome = ui_step::Outcome<void>;
std::future<Outcome> post_step(shell::App& app, std::function<Outcome()> step) {
  return ui_step::post<void>(app, std::move(step));
}
// No step means the command had nothing to do, as with a frame dropped after a dismissal, and
// counts as success.
Outcome await(std::optional<std::future<Outcome>>& step) {
  if (!step) return {};
  return ui_step::await(*step);
}

// Where the resize step last docked the strip; main thread only.
std::optional<pill::Box> docked_at;

// The resize step, on the main thread under the lock. Failures are ignored.
void resize_step(shell::App& app, Held& h, double width, double height, std::uint64_t revision) {
  if (!h.frame || h.revision != revision) return;  // measured for an older frame
  auto w = app.window(LABEL);
  if (!w) return;
  const auto size = fit(width, height);
  // A size below 1 in either direction means there is nothing to show, so the strip is hidden.
  if (!size) {
    (void)w->hide();
    return;
  }
  // Once the user has dragged the strip it is no longer docked: it grows and shrinks around its
  // bottom centre. If its position or size cannot be read, it is resized without being moved.
  if (h.placed) {
    auto at = w->outer_position();
    auto was = w->outer_size();
    auto s = w->scale_factor();
    const double scale = s && *s > 0 ? *s : 1;
    if (at && was) {
      const auto c = keep_bottom_centre({at->x, at->y}, was->width, was->height, *size, scale);
      (void)w->set_position({c.x, c.y});
    }
    pill::imp::size(*w, size->w, size->h);
  } else {
    auto pointer = pill::imp::pointer(app);
    std::optional<pill::Point> at;
    if (pointer) at = pill::Point{pointer->x, pointer->y};
    auto screen = pill::screen(app, at);
    // Without a screen there is nowhere to dock, so the window is left as it is and not shown.
    if (!screen) return;
    pill::Layout l;
    l.spot = pill::Spot::Bottom;
    l.w = size->w;
    l.h = size->h;
    const auto frame = l.dock(*screen);
    // Frames of the same size come many a second: a strip already there
    // stays untouched (the window keeps its place while hidden too).
    if (frame != docked_at) pill::place(*w, frame, true);
    docked_at = frame;
  }
  (void)w->show();
}

}  // namespace

// Raising the revision makes a size still under way for the old frame stale, so it cannot bring
// the strip back. The dismissed flag then holds off further frames until one marked as a start;
// placed and ready are kept.
void Held::dismiss() {
  frame.reset();
  ++revision;
  dismissed = true;
}

shell::WindowOptions window_options() {
  shell::WindowOptions o = pill::floating(LABEL, "captions.html", pill::Box{});
  o.x.reset();  // the window manager's place until the first resize docks it
  o.y.reset();
  o.title = "Nupi";
  o.width = 420;
  o.height = 60;
  o.always_on_bottom = false;
  return o;
}

std::optional<Size> fit(double width, double height) {
  // Written as negated comparisons so that NaN is refused too, since NaN >= 1 is false.
  if (!(width >= 1) || !(height >= 1)) return std::nullopt;
  return Size{std::min(width, MAX_W), std::min(height, MAX_H)};
}

// The window's position and old size are in physical pixels, so the next size is scaled first. At
// scale 1, a 420 by 60 strip at (100, 500) becoming 300 by 90 gets dx = 120 / 2 = 60 and dy = -30.
// The new corner (160, 470) keeps the centre at x = 310 and the bottom at y = 560.
Corner keep_bottom_centre(Corner at, double old_w, double old_h, Size next, double scale) {
  const auto dx = static_cast<std::int64_t>(std::llround(old_w - next.w * scale)) / 2;  // halved toward zero
  const auto dy = static_cast<std::int64_t>(std::llround(old_h - next.h * scale));
  return Corner{static_cast<std::int32_t>(at.x + dx), static_cast<std::int32_t>(at.y + dy)};
}

nupi::Answer Bodies::caption_frame(const C& c, const nupi::args::caption_frame& a) {
  if (c.window != "main") return nupi::fail("captions frame needs the main window");
  if (!c.app) return nupi::not_available(c.command);
  shell::App& app = *c.app;
  auto& state = app.state<Captions>();
  std::optional<std::future<Outcome>> step;
  auto r = state.with([&](Held& h) {
    const bool given = !a.frame.is_null();
    if (given) {
      // A start frame lifts an earlier dismissal. Other frames are dropped while it lasts, with no
      // revision or step, and the command still answers success. A null frame passes either way.
      if (a.start) h.dismissed = false;
      else if (h.dismissed) return;
    }
    if (given) h.frame = a.frame;
    else h.frame.reset();
    ++h.revision;
    // Posted while the lock is held, so steps are queued in revision order. The ready flag and
    // payload are copied now, because Held may have changed by the time the step runs.
    step = post_step(app, [&app, given, ready = h.ready, payload = frame_payload(h)]() -> Outcome {
      auto w = app.window(LABEL);
      if (!w) {
        if (!given) return {};
        // The page announces itself with caption_ready once it loaded.
        auto built = app.create_window(window_options());
        if (!built) return std::unexpected(built.error());
        // The view's own minimum would make it taller than asked.
        pill::imp::size(*built, 420, 60);
        return {};
      }
      // Hidden before the null frame is sent; if hiding fails, the page is not told and the
      // command reports the error.
      if (!given)
        if (auto hid = w->hide(); !hid) return hid;
      // A page that is not ready gets nothing here; caption_ready sends it the held frame later.
      if (ready) w->emit(FRAME_EVENT, payload);
      return {};
    });
  });
  if (!r) return nupi::fail(r.error());
  if (auto done = await(step); !done) return nupi::fail(done.error());
  return nupi::null();
}

nupi::Answer Bodies::caption_ready(const C& c) {
  if (c.window != LABEL) return nupi::fail("only the captions window can say it is ready");
  if (!c.app) return nupi::not_available(c.command);
  shell::App& app = *c.app;
  app.post_main([&app] {
    if (auto w = app.window(LABEL)) pill::imp::tune(*w);
  });
  auto r = app.state<Captions>().with([&](Held& h) {
    // Set and sent under one lock: a frame stored earlier goes out here, and a later one finds
    // ready set and is sent by its own step.
    h.ready = true;
    app.emit_to(LABEL, FRAME_EVENT, frame_payload(h));
  });
  if (!r) return nupi::fail(r.error());
  return nupi::null();
}

nupi::Answer Bodies::caption_resize(const C& c, const nupi::args::caption_resize& a) {
  if (c.window != LABEL || !std::isfinite(a.width) || !std::isfinite(a.height))
    return nupi::fail("invalid captions size");
  if (!c.app) return nupi::not_available(c.command);
  shell::App& app = *c.app;
  auto* state = &app.state<Captions>();
  // Not waited for: the page gets its answer before the window changes, and a failure in the step
  // is not reported to it.
  app.post_main([&app, state, w = a.width, h = a.height, rev = a.revision] {
    // A poisoned lock leaves the step undone.
    try {
      (void)state->with([&](Held& held) { resize_step(app, held, w, h, rev); });
    } catch (...) {
    }
  });
  return nupi::null();
}

nupi::Answer Bodies::caption_action(const C& c, const nupi::args::caption_action& a) {
  if (c.window != LABEL) return nupi::fail("only the captions window has these controls");
  if (!c.app) return nupi::not_available(c.command);
  shell::App& app = *c.app;
  const std::string& act = a.action;
  if (act == "drag") {
    // Set before the drag begins, so a resize step running meanwhile does not dock the strip
    // again.
    if (auto r = app.state<Captions>().with([](Held& h) { h.placed = true; }); !r) return nupi::fail(r.error());
    std::optional<std::future<Outcome>> step = post_step(app, [&app]() -> Outcome {
      auto w = app.window(LABEL);
      if (!w) return std::unexpected(std::string("window not found: ") + LABEL);
      return w->start_dragging();
    });
    if (auto done = await(step); !done) return nupi::fail(done.error());
    // A drag ends here and is not announced to the main window, unlike the other known actions.
    return nupi::null();
  }
  if (act == "open" || act == "show-in") {
    if (show_main_) show_main_(app);
  } else if (act == "hide") {
    std::optional<std::future<Outcome>> step;
    auto r = app.state<Captions>().with([&](Held& h) {
      // The payload is built after the dismissal, so it carries the new revision and a null frame.
      h.dismiss();
      step = post_step(app, [&app, payload = frame_payload(h)]() -> Outcome {
        if (auto w = app.window(LABEL)) {
          if (auto hid = w->hide(); !hid) return hid;
          w->emit(FRAME_EVENT, payload);
        }
        return {};
      });
    });
    if (!r) return nupi::fail(r.error());
    if (auto done = await(step); !done) return nupi::fail(done.error());
  } else if (act != "error") {
    return nupi::fail("unknown captions control");
  }
  // Reached by "error" with no work done here, and by "hide" only once its step has succeeded.
  app.emit_to("main", ACTION_EVENT, Json(act));
  return nupi::null();
}

}  // namespace captions
