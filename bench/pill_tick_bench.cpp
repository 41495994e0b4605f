// The hover controller's tick on the main thread, against a desk that
// answers at once: what our own code costs per tick, idle over the pill,
// moving over it, and during a drag with guides.
#include <benchmark/benchmark.h>

#include "pill/hover.hpp"

namespace {

using namespace pill;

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

Box setup(Desk& d, bool grip) {
  {
    std::lock_guard lock(GATE.mutex);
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
  d.pos = {f.x, f.y};
  (void)hover::layout(d, l);
  return f;
}

void IdleOverThePill(benchmark::State& state) {
  Desk d;
  const Box f = setup(d, false);
  d.at = {f.x + 30, f.y + 15, false};
  for (auto _ : state) hover::tick(d);
}
BENCHMARK(IdleOverThePill);

void MovingOverThePill(benchmark::State& state) {
  Desk d;
  const Box f = setup(d, false);
  int i = 0;
  for (auto _ : state) {
    d.at = {f.x + (i++ % 100), f.y + 15, false};
    hover::tick(d);
  }
}
BENCHMARK(MovingOverThePill);

void Dragging(benchmark::State& state) {
  Desk d;
  const Box f = setup(d, true);
  hover::GUIDES_READY = true;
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
  for (auto _ : state) {
    d.at = {900.0 + (i % 300), 200.0 + (i % 500), true};
    ++i;
    hover::tick(d);
  }
}
BENCHMARK(Dragging);

}  // namespace
