/*
 * Brings a window that lies off the current monitors back onto one, and stores its place once it
 * stops moving. keep_on_screen reads the window through a Target, lets placed work out the new
 * rectangle and applies it. JUDGED records that a check had usable answers, after which
 * first_real_size does nothing. Moves go a separate way: moved counts up LATEST through
 * moved_with, and the timer of the newest move alone leads to save.
 */
#include "window_place.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "shell/app.hpp"
#include "shell/window_state.hpp"

namespace window_place {

std::atomic<bool> JUDGED{false};
std::atomic<std::uint64_t> LATEST{0};

Area area_of(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
  return {x, y, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)};
}

std::string to_text(const Area& a) { return fmt::format("Area {{ x: {}, y: {}, w: {}, h: {} }}", a.x, a.y, a.w, a.h); }

// Example at depth 24: a window at -1920, 40 of 1280 x 800 and one monitor at 0, 0 of 1920 x 1080.
// The probe point -1280, 64 is on no monitor and nothing overlaps, so the first monitor is the
// target and the window goes to 0, 40 with its size kept.
std::optional<Area> placed(const Area& win, const std::vector<Area>& monitors, std::int32_t depth) {
  if (win.w <= 0 || win.h <= 0 || monitors.empty()) return std::nullopt;
  using I = std::int64_t;
  const I px = I{win.x} + win.w / 2;
  const I py = I{win.y} + std::min<I>(depth, I{win.h} - 1);
  for (const auto& m : monitors) {
    if (I{m.x} <= px && px < I{m.x} + m.w && I{m.y} <= py && py < I{m.y} + m.h) {
      // A monitor that holds the point but is smaller than the window still leads to a move, with
      // shrinking.
      if (win.w <= m.w && win.h <= m.h) return std::nullopt;
      break;
    }
  }
  const Area* target = &monitors.front();
  I best = 0;
  bool any = false;
  for (const auto& m : monitors) {
    const I ow = std::min(I{m.x} + m.w, I{win.x} + win.w) - std::max<I>(m.x, win.x);
    const I oh = std::min(I{m.y} + m.h, I{win.y} + win.h) - std::max<I>(m.y, win.y);
    if (ow <= 0 || oh <= 0) continue;
    const I key = ow * oh;
    // On equal overlap the later monitor wins.
    if (!any || key >= best) {
      best = key;
      target = &m;
      any = true;
    }
  }
  const Area& t = *target;
  // Shrinking comes first: with w and h no larger than the target, the upper bounds below can't
  // fall under the lower ones, which std::clamp requires.
  const std::int32_t w = std::min(win.w, t.w), h = std::min(win.h, t.h);
  const I x = std::clamp<I>(win.x, t.x, I{t.x} + t.w - w);
  const I y = std::clamp<I>(win.y, t.y, I{t.y} + t.h - h);
  return Area{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), w, h};
}

std::int32_t depth_for(std::optional<double> scale) {
  if (!scale) return 24;
  const double d = std::trunc(24.0 * *scale);
  // Converting NaN or an out-of-range double to an integer is undefined, hence this check and the
  // two limits below.
  if (std::isnan(d)) return 0;
  if (d >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (d <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(d);
}

void keep_on_screen(const Target& main) {
  if (auto fs = main.is_fullscreen(); fs && *fs) {
    JUDGED = true;
    return;
  }
  auto pos = main.outer_position();
  auto outer = main.outer_size();
  auto inner = main.inner_size();
  auto monitors = main.monitors();
  // JUDGED stays as it was here and for a zero size, so first_real_size can try again later.
  if (!pos || !outer || !inner || !monitors) return;
  if (outer->first == 0 || outer->second == 0) return;
  JUDGED = true;
  const std::int32_t depth = depth_for(main.scale());
  const Area w{pos->first, pos->second, outer->first, outer->second};
  const auto n = placed(w, *monitors, depth);
  if (!n) return;
  std::fprintf(stderr, "[window-place] off screen at %s; moved to %s\n", to_text(w).c_str(), to_text(*n).c_str());
  if (n->w != outer->first || n->h != outer->second) {
    // The frame keeps its size; the outer size becomes the new area's.
    const std::int64_t fw = std::max<std::int64_t>(0, std::int64_t{outer->first} - inner->first);
    const std::int64_t fh = std::max<std::int64_t>(0, std::int64_t{outer->second} - inner->second);
    // With an outer size of 1300 x 840, an inner of 1280 x 800 and a new area of 1000 x 700, the
    // frame is 20 x 40 and the inner size becomes 980 x 660.
    main.set_inner_size(static_cast<std::int32_t>(n->w - fw), static_cast<std::int32_t>(n->h - fh));
  }
  main.set_outer_position(n->x, n->y);
}

Target target_of(const shell::Window& main) {
  using Pair = std::expected<std::pair<std::int32_t, std::int32_t>, std::string>;
  Target t;
  t.is_fullscreen = [main] { return main.is_fullscreen(); };
  t.outer_position = [main]() -> Pair {
    auto p = main.outer_position();
    if (!p) return std::unexpected(p.error());
    return std::pair{p->x, p->y};
  };
  t.outer_size = [main]() -> Pair {
    auto s = main.outer_size();
    if (!s) return std::unexpected(s.error());
    return std::pair{s->width, s->height};
  };
  t.inner_size = [main]() -> Pair {
    auto s = main.inner_size();
    if (!s) return std::unexpected(s.error());
    return std::pair{s->width, s->height};
  };
  t.monitors = [main]() -> std::expected<std::vector<Area>, std::string> {
    auto ms = main.app().available_monitors();
    if (!ms) return std::unexpected(ms.error());
    std::vector<Area> out;
    for (const auto& m : *ms)
      out.push_back(area_of(m.work_position.x, m.work_position.y, static_cast<std::uint32_t>(m.work_size.width),
                            static_cast<std::uint32_t>(m.work_size.height)));
    return out;
  };
  t.scale = [main]() -> std::optional<double> {
    auto s = main.scale_factor();
    if (!s) return std::nullopt;
    return *s;
  };
  t.set_inner_size = [main](std::int32_t w, std::int32_t h) { (void)main.set_size({w, h}); };
  t.set_outer_position = [main](std::int32_t x, std::int32_t y) { (void)main.set_position({x, y}); };
  return t;
}

void keep_on_screen(const shell::Window& main) { keep_on_screen(target_of(main)); }

void first_real_size(shell::App& app, std::string_view label) {
  if (JUDGED) return;
  if (auto w = app.window(label)) keep_on_screen(*w);
}

// Moves at 0, 100 and 200 ms take generations 1, 2 and 3 from a fresh start; the timers at 500 and
// 600 ms find LATEST at 3 and do nothing, and the one at 700 ms saves.
void moved_with(const Later& later, std::function<void()> save_fn) {
  const std::uint64_t g = LATEST.fetch_add(1) + 1;
  later(SETTLE, [g, save_fn = std::move(save_fn)] {
    if (LATEST.load() == g) save_fn();
  });
}

void moved(const shell::Window& main) {
  // The app is held as a plain pointer, so it must outlive the pending timer and the posted save.
  shell::App* app = &main.app();
  moved_with([app](std::chrono::milliseconds delay, std::function<void()> fn) { app->runtime().after(delay, std::move(fn)); },
             [app] { app->post_main([app] { save(*app); }); });
}

void save(shell::App& app) {
  if (auto r = shell::window_state::save(app, SAVE_FLAGS); !r)
    std::fprintf(stderr, "[window-place] could not write where the window is: %s\n", r.error().c_str());
}

}  // namespace window_place
