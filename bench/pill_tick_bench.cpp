// The hover controller's tick on the main thread, against a desk that
// answers at once: what our own code costs per tick, idle over the pill,
// moving over it, and during a drag with guides.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "pill/hover.hpp"

namespace {

using namespace pill;

// Answers from plain fields. size and move write back into inner and pos, so the next tick sees
// what the controller last asked for; emit succeeds and drops the event.
struct Desk final : hover::Desk {
  shell::PointerState at{};
  Point pos;
  shell::PhysicalSize inner{120, 30};
  Screen screen{0, 0, 1920, 1040, 1};
  std::optional<shell::PointerState> pointer() override { return at; }
  std::optional<Screen> screen_at(std::optional<Point>) override { return screen; }
  std::optional<Point> position() override { return pos; }
  std::optional<shell::PhysicalSize> inner_size() override { return inner; }
  void size(double w, double h) override { inner = {static_cast<int>(w), static_cast<int>(h)}; }
  void move(double x, double y) override { pos = {x, y}; }
  std::expected<void, std::string> emit(const std::string&, const std::string&, const Json&) override { return {}; }
  hover::Clock::time_point now() override { return hover::Clock::now(); }
};

// Each tick timed alone: the p99 (and the slowest) beside the mean.
struct Spread {
  std::vector<double> ns;
  template <class F>
  void time(F f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    // The end time is read before push_back runs, so growth of the vector is not part of any
    // sample.
    ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
  }
  void report(benchmark::State& state) {
    if (ns.empty()) return;
    std::sort(ns.begin(), ns.end());
    // With 1000 samples this is index 990 of the sorted list.
    state.counters["p99_ns"] = ns[std::min(ns.size() - 1, ns.size() * 99 / 100)];
    state.counters["max_ns"] = ns.back();
  }
};

// Brings the shared hover state to a known start and returns the pill's frame, from which the
// callers place the pointer.
Box setup(Desk& d, bool grip) {
  {
    std::lock_guard lock(GATE.mutex);
    // Replaces the whole gate, so nothing a previous benchmark left there survives. The lock ends
    // with this scope, before the hover calls below.
    GATE.gate = {.revision = 0, .on = true, .stale = false, .visible = true, .sized = true};
  }
  Layout l;
  l.meter = Box{10, 10, 80, 10};
  l.bar = Box{0, 0, 120, 30};
  if (grip) l.grip = Box{100, 0, 20, 30};
  l.w = 120;
  l.h = 30;
  const Box f = l.dock(d.screen);
  hover::install(l, d.screen, f);
  // The desk must report the same corner that was just installed as the pill's frame.
  d.pos = {f.x, f.y};
  (void)hover::layout(d, l);
  return f;
}

void IdleOverThePill(benchmark::State& state) {
  Desk d;
  const Box f = setup(d, false);
  // A fixed point inside the pill, so after the first tick nothing changes between ticks.
  d.at = {f.x + 30, f.y + 15, false};
  Spread spread;
  for (auto _ : state) spread.time([&] { hover::tick(d); });
  spread.report(state);
}
BENCHMARK(IdleOverThePill);

void MovingOverThePill(benchmark::State& state) {
  Desk d;
  const Box f = setup(d, false);
  int i = 0;
  Spread spread;
  for (auto _ : state) {
    // The offset cycles through 0 to 99, which stays within the width of 120. It is set outside
    // the timed call.
    d.at = {f.x + (i++ % 100), f.y + 15, false};
    spread.time([&] { hover::tick(d); });
  }
  spread.report(state);
}
BENCHMARK(MovingOverThePill);

void Dragging(benchmark::State& state) {
  Desk d;
  const Box f = setup(d, true);
  // This global is not put back, so it stays set for whatever runs later in the process.
  hover::GUIDES_READY = true;
  // The grip covers x 100 to 120 and y 0 to 30, so this is its middle, the same point the layout
  // below gives as grab.
  d.at = {f.x + 110, f.y + 15, true};
  Layout g;
  g.revision = 2;
  g.meter = Box{10, 10, 80, 10};
  g.bar = Box{0, 0, 120, 30};
  g.grab = Point{110, 15};
  g.w = 120;
  g.h = 30;
  (void)hover::layout(d, g);
  int i = 0;
  Spread spread;
  for (auto _ : state) {
    // x runs over 900 to 1199 and y over 200 to 699, so the path repeats after 1500 ticks, with a
    // jump back whenever one of them wraps.
    d.at = {900.0 + (i % 300), 200.0 + (i % 500), true};
    ++i;
    spread.time([&] { hover::tick(d); });
  }
  spread.report(state);
}
BENCHMARK(Dragging);

}  // namespace
