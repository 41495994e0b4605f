/*
 * Follows the pointer for the pill window and carries out drags, slides and docking. install sets
 * up the controller, layout applies each newer page report and may start a drag, and tick, run by
 * the Watch thread through its post function, advances the drag or reports hovering to the page.
 * The controller is guarded by STATE's mutex, which stays held during the calls to Desk. The gate
 * is read and released before that lock, and the dictation lock is taken inside it, never the
 * other way round. Dictation's generation number tells a drag that a dictation state has arrived
 * since it began.
 */
#include "pill/hover.hpp"

#include <cmath>
#include <condition_variable>
#include <limits>
#include <thread>


namespace pill::hover {

using namespace std::chrono_literals;

namespace {

Json pointer_json(Point p, bool arrival) { return Json{{"x", p.x}, {"y", p.y}, {"arrival", arrival}}; }

std::uint64_t dictation_generation() {
  std::lock_guard lock(DICTATION.mutex);
  return DICTATION.d.generation;
}

// Restarts both the clock and the retry count, so a new size gets its full set of attempts in
// check_resize.
void start_resize_check(Controller& c, Desk& desk) {
  c.resize_started = desk.now();
  c.resize_attempts = 0;
}

void place(Controller& c, Desk& desk, const Box& frame, const Screen& screen) {
  // c.frame is the frame last asked for, not one the window is known to have, so a repeated
  // request is dropped even if the window has not followed yet.
  if (frame == c.frame && c.screen && *c.screen == screen) return;
  if (frame.w == c.frame.w && frame.h == c.frame.h && c.screen) {
    // Only the position may differ; another scale factor needs the size again.
    if (c.screen->scale != screen.scale) {
      desk.size(frame.w, frame.h);
      desk.move(frame.x, frame.y);
      start_resize_check(c, desk);
    } else {
      desk.move(frame.x, frame.y);
    }
  } else {
    desk.size(frame.w, frame.h);
    desk.move(frame.x, frame.y);
    start_resize_check(c, desk);
  }
  c.frame = frame;
  c.screen = screen;
}

// Takes the position from the window itself, which can differ from the requested one, but keeps
// the requested size. Without a position the requested frame stands in.
Box actual_frame(Desk& desk, const Box& frame) {
  auto at = desk.position();
  if (!at) return frame;
  return Box{at->x, at->y, frame.w, frame.h};
}

void clear_guides(Controller& c, Desk& desk) {
  if (c.shown_guide) desk.hide_guides();
  c.shown_guide.reset();
}

bool guides(Controller& c, Desk& desk, const Screen& screen, Spot spot) {
  // Guides that are not ready count as success, so the drag does not set guides_failed and tries
  // again on a later step.
  if (!GUIDES_READY) return true;
  if (c.shown_guide && *c.shown_guide == spot && c.guide_screen == screen) return true;
  const bool first = !c.shown_guide;
  const bool move = first || !(c.guide_screen == screen);
  // Recorded before the call, so clear_guides will hide the guides even when showing them failed.
  // When just the spot changes on the same screen, both move and first are false.
  c.guide_screen = screen;
  c.shown_guide = spot;
  return desk.guides(screen, spot, move, first);
}

Json drop_json(std::uint64_t revision, std::optional<Spot> spot) {
  return Json{{"revision", revision}, {"spot", spot ? Json(std::string(name(*spot))) : Json(nullptr)}};
}

// Resets c.drag, so a caller must not use its reference to the drag afterwards; the spot comes by
// value for that reason. A null spot tells the page that the drag ended without a docking edge.
void end(Controller& c, Desk& desk, std::optional<Spot> spot) {
  c.drag.reset();
  FAST_POLL = false;
  clear_guides(c, desk);
  c.last_pointer.reset();
  c.still.reset();
  c.after_drop = true;
  (void)desk.emit("pill", "nupi://pill-drop", drop_json(c.layout.revision, spot));
}

std::uint32_t physical_side(double logical, double scale) {
  double v = std::round(logical * scale);
  // Written as a negation so that NaN gives 0 as well as zero and negative sides. Otherwise 44 at
  // scale 1.25 gives 55, and 45 at 1.5 is 67.5 and rounds to 68.
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// The window's size in physical pixels is compared with the requested logical size times the
// scale. A mismatch is asked for again after 100 ms, up to three times; if it still differs 100 ms
// after the third, the main window gets the error and the check stops. With no size to read, the
// check stays pending.
void check_resize(Controller& c, Desk& desk) {
  if (!c.resize_started || !c.screen) return;
  auto got = desk.inner_size();
  if (!got) return;
  const double s = c.screen->scale;
  if (static_cast<std::uint32_t>(std::max(got->width, 0)) == physical_side(c.frame.w, s) &&
      static_cast<std::uint32_t>(std::max(got->height, 0)) == physical_side(c.frame.h, s)) {
    c.resize_started.reset();
    desk.move(c.frame.x, c.frame.y);
    return;
  }
  if (desk.now() - *c.resize_started < 100ms) return;
  if (c.resize_attempts >= 3) {
    c.resize_started.reset();
    (void)desk.emit("main", "nupi://pill-error", Json(NOT_RESIZED));
    return;
  }
  ++c.resize_attempts;
  c.resize_started = desk.now();
  desk.size(c.frame.w, c.frame.h);
  desk.move(c.frame.x, c.frame.y);
}

}  // namespace

void dictate_state(const Json& payload) {
  if (!payload.is_object()) return;
  std::optional<std::uint64_t> id;
  if (auto it = payload.find("id"); it != payload.end() && it->is_number_unsigned()) id = it->get<std::uint64_t>();
  else if (it != payload.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
    id = static_cast<std::uint64_t>(it->get<std::int64_t>());
  auto st = payload.find("state");
  if (st == payload.end() || !st->is_string()) return;
  const auto& s = st->get_ref<const std::string&>();
  std::lock_guard lock(DICTATION.mutex);
  auto& d = DICTATION.d;
  // Remembers whose dictation is open; an opening without a usable id clears the previous one.
  if (s == "opening") d.opening = id;
  if (s == "opening" || s == "listening" || s == "writing") {
    // Moves on for each of these three states, so even "listening" arriving in mid-drag cancels
    // the drag. The ending states leave it alone.
    ++d.generation;
    d.active = true;
  } else if (s == "idle" || s == "failed") {
    // A late end of an older dictation must not end the current one: after opening 7 and then 8,
    // "idle" with id 7 changes nothing, while "idle" with id 8 or with no id clears active.
    if (!id || d.opening == id) d.active = false;
  }
}

// Replaces the whole controller, so no drag or pointer history survives from an earlier pill.
void install(const Layout& layout, std::optional<Screen> screen, const Box& frame) {
  const auto generation = dictation_generation();
  std::lock_guard lock(STATE.mutex);
  Controller c;
  c.layout = layout;
  c.screen = screen;
  c.frame = frame;
  c.generation = generation;
  STATE.controller = std::move(c);
}

std::expected<void, std::string> layout(Desk& desk, const Layout& next) {
  const Gate gate = read_gate();  // taken and released before the hover state
  std::lock_guard lock(STATE.mutex);
  if (!STATE.controller) return {};
  auto& c = *STATE.controller;
  // Revision 0 is always taken; otherwise a report must be newer than the one held, so a repeated
  // or late one has no effect.
  if (next.revision != 0 && next.revision <= c.layout.revision) return {};
  c.still.reset();
  std::optional<Point> at;
  if (auto p = desk.pointer()) at = Point{p->x, p->y};
  auto screen = desk.screen_at(at);
  if (!screen) screen = c.screen;
  Dictation now;
  {
    std::lock_guard dl(DICTATION.mutex);
    now = DICTATION.d;
  }
  if (next.grab) {
    // A drag may start only while the pill is on screen, with no dictation active or begun since
    // the last ordinary report, and with the pointer, the screen and the old bar known. A refusal
    // answers with a null drop and leaves the old layout in place.
    const bool allowed = on_screen(gate) && !now.active && c.layout.bar && c.screen && at &&
                         now.generation == c.generation && screen;
    if (!allowed) {
      auto sent = desk.emit("pill", "nupi://pill-drop", drop_json(next.revision, std::nullopt));
      if (!sent) return std::unexpected(sent.error());
      return {};
    }
    const Box actual = actual_frame(desk, c.frame);
    Drag d;
    // Must be worked out before c.layout is replaced, since it needs the old bar. With the window
    // at (100, 200), the bar at (10, 5) and a grab at (3, 4), the press is at (113, 209) on the
    // desktop.
    d.press = Point{actual.x + c.layout.bar->x + next.grab->x, actual.y + c.layout.bar->y + next.grab->y};
    d.offset = *next.grab;
    d.generation = now.generation;
    // A report with revision 0 must not lower the number already reached, or older reports would
    // pass the check above.
    const auto revision = std::max(c.layout.revision, next.revision);
    c.layout = next;
    c.layout.revision = revision;
    c.drag = d;
    FAST_POLL = true;
    place(c, desk, Box{at->x - next.grab->x, at->y - next.grab->y, next.w, next.h}, *screen);
    return {};
  }
  // An ordinary report ends a running drag without sending a drop event.
  c.drag.reset();
  clear_guides(c, desk);
  FAST_POLL = next.grip.has_value();
  // Brings the controller up to date with dictation, which lets a later grab pass the generation
  // check.
  c.generation = now.generation;
  const auto revision = std::max(c.layout.revision, next.revision);
  c.layout = next;
  c.layout.revision = revision;
  if (screen) {
    place(c, desk, c.layout.dock(*screen), *screen);
    // The exchange sets the flag and tests its old value in one step, so the guides are not
    // prepared again while it stays set.
    if (c.layout.bar && !GUIDES_PREPARED.exchange(true)) desk.prepare_guides(*screen);
  }
  return {};
}

void hide(Desk& desk) {
  std::lock_guard lock(STATE.mutex);
  if (!STATE.controller) return;
  auto& c = *STATE.controller;
  c.drag.reset();
  FAST_POLL = false;
  c.last_pointer.reset();
  c.still.reset();
  c.after_drop = false;
  c.misses = 0;
  clear_guides(c, desk);
}

namespace {

std::uint64_t current_generation() { return dictation_generation(); }

void drag_step(Controller& c, Desk& desk, const shell::PointerState& p, const Screen& screen) {
  Drag& d = *c.drag;
  // Checked during the slide too, so a dictation that starts then stops the pill part of the way.
  if (current_generation() != d.generation) return end(c, desk, std::nullopt);
  if (!d.sliding) {
    // Once set, moved stays set, so returning to the press point does not turn a drag back into a
    // click. An offset of (2, 2) is about 2.8 and not yet a move; (3, 0) is.
    if (std::hypot(p.x - d.press.x, p.y - d.press.y) >= 3) d.moved = true;
    if (!d.moved) {
      if (!p.primary) end(c, desk, std::nullopt);  // a click
      return;
    }
    place(c, desk, Box{p.x - d.offset.x, p.y - d.offset.y, c.layout.w, c.layout.h}, screen);
    const Spot spot = screen.nearest(p.x, p.y);
    if (p.primary) {
      if (!d.guides_failed && !guides(c, desk, screen, spot)) d.guides_failed = true;
      return;
    }
    // The button is up: the screen, the spot and the frame just placed are fixed here, and later
    // pointer positions no longer steer the slide.
    clear_guides(c, desk);
    d.sliding = true;
    d.since = desk.now();
    d.screen = screen;
    d.start = c.frame;
    d.spot = spot;
    return;
  }
  const double elapsed = std::chrono::duration<double>(desk.now() - d.since).count();
  const double t = std::min(1.0, elapsed / SLIDE_SECONDS);
  const Box target = d.screen.slide_to(d.spot, c.layout.w, c.layout.h);
  // Fast at first and slow at the end: half of the time covers 1 - 0.5³ = 0.875 of the way. At t =
  // 1 the frame is exactly the target, and the drop is reported.
  const double eased = 1 - std::pow(1 - t, 3);
  place(c, desk,
        Box{d.start.x + eased * (target.x - d.start.x), d.start.y + eased * (target.y - d.start.y), target.w, target.h},
        d.screen);
  if (t >= 1) end(c, desk, d.spot);
}

}  // namespace

void tick(Desk& desk) {
  if (!on_screen(read_gate())) return;
  std::lock_guard lock(STATE.mutex);
  if (!STATE.controller) return;
  auto& c = *STATE.controller;
  check_resize(c, desk);
  auto p = desk.pointer();
  // Kept from before the update below, so that a grab is sent on the press itself and not for a
  // button that was already held.
  const bool was_down = c.button_was_down;
  if (!p) {
    // Without a pointer the drag cannot be followed, so it ends with no spot, even during the
    // slide.
    if (c.drag) end(c, desk, std::nullopt);
    return;
  }
  c.button_was_down = p->primary;
  const Point at{p->x, p->y};
  const bool same_spot = c.still && c.still->first.x == p->x && c.still->first.y == p->y;
  const bool still_pointer = !c.drag && same_spot;
  std::optional<Screen> screen;
  // For a resting pointer the last screen is reused until STILL_SCREEN has passed, which spares a
  // lookup on each tick. A drag always asks again.
  if (still_pointer && c.screen && c.screen_asked && desk.now() - *c.screen_asked < STILL_SCREEN) {
    screen = c.screen;
  } else {
    screen = desk.screen_at(at);
    c.screen_asked = desk.now();
  }
  if (!screen) screen = c.screen;
  if (!screen) return;
  if (c.drag) {
    drag_step(c, desk, *p, *screen);
    return;
  }
  // After a drag the layout still carries its grab, so hovering stays off until the page sends an
  // ordinary report.
  if (c.layout.grab) return;
  if (!c.screen || *screen != *c.screen) place(c, desk, c.layout.dock(*screen), *screen);
  if (c.after_drop) {
    // After a drop the pill may lie right under the pointer. Hover reports are held back until the
    // pointer has left the meter zone once, so the drop does not count as an arrival.
    if (c.layout.reached_meter(at.x - c.frame.x, at.y - c.frame.y)) return;
    c.after_drop = false;
    (void)desk.emit("pill", "nupi://pill-pointer", Json(nullptr));
    return;
  }
  const bool same = same_spot && c.still->first.primary == p->primary && c.still->second == c.frame;
  c.still = std::pair{*p, c.frame};
  // A pointer at rest outside needs no more work. While last_pointer is set the tick must go on,
  // because a pointer that left and then stopped still has to collect its second miss.
  if (same && !c.last_pointer) return;
  const Box actual = actual_frame(desk, c.frame);
  const Point rel{at.x - actual.x, at.y - actual.y};
  const bool arrival = c.layout.reached_meter(rel.x, rel.y);
  if (c.layout.grip && c.layout.bar) {
    const Box& g = *c.layout.grip;
    if (rel.x >= g.x && rel.x < g.x + g.w && rel.y >= g.y && rel.y < g.y + g.h && p->primary && !was_down)
      (void)desk.emit("pill", "nupi://pill-grab",
                      pointer_json(Point{rel.x - c.layout.bar->x, rel.y - c.layout.bar->y}, false));
  }
  // The grown meter zone can reach beyond the window, so an arrival counts as inside even there.
  const bool inside =
      arrival || (rel.x >= 0 && rel.x < actual.w && rel.y >= 0 && rel.y < actual.h);
  if (inside) {
    c.misses = 0;
    if (c.last_pointer != rel) {
      c.last_pointer = rel;
      (void)desk.emit("pill", "nupi://pill-pointer", pointer_json(rel, arrival));
    }
  } else if (c.last_pointer) {
    if (c.misses < 255) ++c.misses;
    // It takes two outside ticks in a row to report that the pointer left; a single one is
    // forgiven, because the next inside tick sets misses back to 0.
    if (c.misses >= 2) {
      c.last_pointer.reset();
      (void)desk.emit("pill", "nupi://pill-pointer", Json(nullptr));
    }
  }
}

namespace {
struct WatchSlot {
  std::mutex mutex;
  std::jthread thread;
};
WatchSlot& watch_slot() {
  static auto* slot = new WatchSlot;  // for the process: joined by stop(), never by a destructor
  return *slot;
}

void watch_loop(std::stop_token stop, Watch::Post post, std::function<void()> tick) {
  // Shared with the posted closure, which may still be queued after this loop has returned.
  auto busy = std::make_shared<std::atomic<bool>>(false);
  std::mutex m;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(m);
      // The predicate is always false, so the wait ends on the timeout or a stop request.
      // FAST_POLL is read as each wait begins, so a switch to 16 ms can take up to 50 ms to show.
      cv.wait_for(lock, stop, FAST_POLL ? 16ms : 50ms, [] { return false; });
    }
    if (stop.stop_requested()) return;
    if (!on_screen(read_gate())) continue;
    if (busy->exchange(true)) continue;  // a tick is still queued or running
    // A false return means the tick was not accepted, and the loop ends for good instead of trying
    // again.
    if (!post([busy, tick] {
          tick();
          *busy = false;
        }))
      return;
  }
}
}  // namespace

void Watch::start(Post post, std::function<void()> tick) {
  auto& slot = watch_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.thread.joinable()) return;
  slot.thread = std::jthread(watch_loop, std::move(post), std::move(tick));
}

void Watch::stop() {
  auto& slot = watch_slot();
  std::jthread t;
  {
    std::lock_guard lock(slot.mutex);
    // Moved out under the lock but joined outside it, so start and running are not blocked while
    // the loop finishes. A tick already posted is not withdrawn.
    t = std::move(slot.thread);
  }
  if (t.joinable()) {
    t.request_stop();
    t.join();
  }
}

// Tells whether a thread is held, not whether it still loops: after a refused post the thread
// stays joinable, and start does nothing until stop has joined it.
bool Watch::running() {
  auto& slot = watch_slot();
  std::lock_guard lock(slot.mutex);
  return slot.thread.joinable();
}

}  // namespace pill::hover
