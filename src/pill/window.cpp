#include "pill/window.hpp"

#include <cstdlib>

#include "device_facts.hpp"
#include "pill/hover.hpp"
#include "pill/imp.hpp"

namespace pill {

shell::WindowOptions window_options(const Layout& first, const Box& frame, bool meeting, bool local) {
  shell::WindowOptions o;
  o.label = LABEL;
  o.url = "pill.html";
  o.title = "нупи";
  o.init_scripts = init_scripts(meeting, local);
  o.width = first.w;
  o.height = first.h;
  o.x = frame.x;
  o.y = frame.y;
  o.resizable = false;
  o.maximizable = false;
  o.minimizable = false;
  o.visible = false;
  o.transparent = true;
  o.shadow = false;
  o.decorations = false;
  o.always_on_top = true;
  o.always_on_bottom = false;
  o.focus = false;
  o.focusable = false;
  o.visible_on_all_workspaces = true;
  o.skip_taskbar = true;
  o.background_throttling = false;
  o.drag_drop = false;
  return o;
}

Screen screen_of(const shell::Monitor& m) {
  const double s = m.scale > 0 ? m.scale : 1;
  return Screen{m.work_position.x / s, m.work_position.y / s, m.work_size.width / s, m.work_size.height / s, s};
}

std::optional<Screen> screen(shell::App& app, std::optional<Point> at) {
  if (at)
    if (auto m = app.monitor_at(at->x, at->y); m && *m) return screen_of(**m);
  if (auto m = app.primary_monitor(); m && *m) return screen_of(**m);
  return std::nullopt;
}

void place(const shell::Window& w, const Box& frame, bool resize) {
  if (resize) imp::size(w, frame.w, frame.h);
  imp::move(w, frame.x, frame.y);
}

namespace hover {
namespace {

// The controller's desk: the real pill window, pointer and monitors.
struct AppDesk final : Desk {
  explicit AppDesk(shell::Window w) : window(std::move(w)) {}
  shell::Window window;

  std::optional<shell::PointerState> pointer() override { return imp::pointer(window.app()); }
  std::optional<Screen> screen_at(std::optional<Point> at) override { return pill::screen(window.app(), at); }
  std::optional<Point> position() override {
    auto p = window.inner_position();
    auto s = window.scale_factor();
    if (!p || !s || *s <= 0) return std::nullopt;
    return Point{p->x / *s, p->y / *s};
  }
  std::optional<shell::PhysicalSize> inner_size() override {
    auto s = window.inner_size();
    if (!s) return std::nullopt;
    return *s;
  }
  void size(double w, double h) override { imp::size(window, w, h); }
  void move(double x, double y) override { imp::move(window, x, y); }
  std::expected<void, std::string> emit(const std::string& label, const std::string& event,
                                        const Json& payload) override {
    if (!window.app().window(label)) return std::unexpected("window not found: " + label);
    window.app().emit_to(label, event, payload);
    return {};
  }
  Clock::time_point now() override { return Clock::now(); }
};

}  // namespace

std::unique_ptr<Desk> app_desk(const shell::Window& pill) { return std::make_unique<AppDesk>(pill); }

}  // namespace hover

std::expected<void, std::string> present(const shell::Window& w, Gate& gate) {
  switch (change(gate)) {
    case Change::None: return {};
    case Change::Show:
      if (auto r = w.show(); !r) return r;
      gate.visible = true;
      return {};
    case Change::Hide:
      hover::hide();
      if (auto r = w.hide(); !r) return r;
      gate.visible = false;
      return {};
  }
  return {};
}

namespace {

// After the build: the hints the options do not cover, the docked frame,
// and the hover watch.
void build_step(shell::App& app, const shell::Window& w, const Layout& first, std::optional<Screen> on,
                const Box& frame) {
  imp::tune(w);
  if (on) place(w, frame, true);
  hover::install(first, on, frame);
  static std::shared_ptr<hover::Desk> desk;  // the pill lives until the program ends
  desk = hover::app_desk(w);
  static const auto listener = app.listen("dictate-state", [](const shell::Event& e) { hover::dictate_state(e.payload); });
  (void)listener;
  hover::Watch::start([&app](std::function<void()> fn) { return app.try_post_main(std::move(fn)); },
                      [] { hover::tick(*desk); });
}

}  // namespace

std::expected<bool, std::string> shown(shell::App& app, bool on, Spot spot, bool meeting) {
  std::lock_guard lock(GATE.mutex);
  auto& gate = GATE.gate;
  const bool was_on = gate.on;
  gate.on = on;
  if (auto w = app.window(LABEL)) {
    if (on) {
      if (!was_on || gate.stale) {
        gate.stale = true;
        w->emit("nupi://pill-reset", Json(nullptr));
      }
      return true;
    }
    gate.stale = true;
    gate.visible = false;
    app.post_main([w = *w] {
      hover::hide();
      (void)w.hide();
      w.emit("nupi://pill-reset", Json(nullptr));
    });
    return false;
  }
  if (!on) return false;
  const Layout first = first_layout(spot);
  std::optional<Point> at;
  if (auto p = imp::pointer(app)) at = Point{p->x, p->y};
  const auto where = screen(app, at);
  const Box frame = where ? first.dock(*where) : Box{0, 0, first.w, first.h};
  auto w = app.create_window(window_options(first, frame, meeting,
                                            local_hover(linux_input::session_type(), std::getenv("WAYLAND_DISPLAY"))));
  if (!w) return std::unexpected(std::string(NOT_BUILT));
  app.post_main([&app, w = *w, first, where, frame] { build_step(app, w, first, where, frame); });
  return true;
}

void stop() { hover::Watch::stop(); }

}  // namespace pill
