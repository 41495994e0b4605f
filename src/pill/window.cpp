/*
 * Builds the pill window, shows and hides it, and connects the hover controller to the real
 * pointer, monitors and windows. Switching the pill on creates it hidden and posts a build step to
 * the main loop, which docks it, installs the controller and starts the watch; the window appears
 * later, once the gate allows it. The gate is the shared state: it is changed under its lock, and
 * a stale pill must be reset by its page before it is shown again. One desk serves the controller
 * for the whole run.
 */
#include "pill/window.hpp"

#include <cstdlib>
#include <mutex>
#include <thread>

#include "device_facts.hpp"
#include "pill/hover.hpp"
#include "pill/imp.hpp"

namespace pill {

// Only the position is taken from the frame. The caller must set width and height itself, as both
// users here do.
shell::WindowOptions floating(std::string label, std::string url, const Box& frame) {
  shell::WindowOptions o;
  o.label = std::move(label);
  o.url = std::move(url);
  o.x = frame.x;
  o.y = frame.y;
  o.resizable = false;
  o.visible = false;
  o.transparent = true;
  o.shadow = false;
  o.decorations = false;
  o.always_on_top = true;
  o.focus = false;
  o.focusable = false;
  o.visible_on_all_workspaces = true;
  o.skip_taskbar = true;
  o.drag_drop = false;
  return o;
}

shell::WindowOptions window_options(const Layout& first, const Box& frame, bool meeting, bool local) {
  shell::WindowOptions o = floating(LABEL, "pill.html", frame);
  o.title = "нупи";
  o.init_scripts = init_scripts(meeting, local);
  o.width = first.w;
  o.height = first.h;
  o.maximizable = false;
  o.minimizable = false;
  o.always_on_bottom = false;
  // The page has to reset and report its size while the window is still hidden, so it must not be
  // slowed down in the background.
  o.background_throttling = false;
  return o;
}

Screen screen_of(const shell::Monitor& m) {
  // A scale of zero or less counts as 1, which avoids dividing by it. At scale 2 a work area of
  // 3840 × 2080 becomes 1920 × 1040.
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
  // The window reports physical pixels and the controller works in logical ones: 300 at scale 1.5
  // becomes 200. Without a usable scale there is no answer, not a wrong one.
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
    // Checked first so that an event for a window that does not exist comes back as an error.
    if (!window.app().window(label)) return std::unexpected("window not found: " + label);
    window.app().emit_to(label, event, payload);
    return {};
  }
  Clock::time_point now() override { return Clock::now(); }

  void prepare_guides(const Screen& screen) override {
    // Off this call: the page's size command is still waiting for its answer.
    shell::App* app = &window.app();
    std::thread([app, screen] {
      (void)app->try_post_main([app, screen] {
        for (Spot edge : SPOTS) {
          // The first failure ends the loop and is reported to the main window; GUIDES_READY then
          // stays false. It is raised only once every edge has its guide.
          auto built = build_guide(*app, edge, screen.guide(edge));
          if (!built) {
            app->emit_to("main", "nupi://pill-error", Json(built.error()));
            return;
          }
        }
        GUIDES_READY = true;
      });
    }).detach();
  }

  bool guides(const Screen& screen, Spot nearest, bool move, bool first) override {
    bool ok = true;
    for (Spot edge : SPOTS) {
      auto g = window.app().window(guide_label(edge));
      // A missing guide is skipped and does not count as a failure.
      if (!g) continue;
      if (move) {
        const Box f = screen.guide(edge);
        imp::size(*g, f.w, f.h);
        imp::move(*g, f.x, f.y);
      }
      // The call stands before the && so that it still runs after an earlier guide has failed; one
      // bad guide does not keep the others from being updated.
      ok = g->eval(std::string("document.documentElement.toggleAttribute('data-nearest', ") +
                   (edge == nearest ? "true" : "false") + ")")
               .has_value() &&
           ok;
      // Shown last, when size, place and highlight are already set.
      if (first) ok = g->show().has_value() && ok;
    }
    return ok;
  }

  void hide_guides() override {
    for (Spot edge : SPOTS)
      if (auto g = window.app().window(guide_label(edge))) (void)g->hide();
  }

  static std::string guide_label(Spot edge) { return "pill-guide-" + std::string(name(edge)); }

  static std::expected<void, std::string> build_guide(shell::App& app, Spot edge, const Box& f) {
    shell::WindowOptions o = floating(guide_label(edge), "pill-guide.html", f);
    o.init_scripts = {"window.__NUPI_PILL_GUIDE__ = '" + std::string(name(edge)) + "'"};
    o.width = f.w;
    o.height = f.h;
    auto w = app.create_window(std::move(o));
    if (!w) return std::unexpected(w.error());
    imp::guide_input(*w);
    return {};
  }
};

}  // namespace

std::unique_ptr<Desk> app_desk(const shell::Window& pill) { return std::make_unique<AppDesk>(pill); }

}  // namespace hover

namespace {
// The desk of the one pill window; it lives until the program ends.
hover::Desk& desk_of(const shell::Window& w) {
  static std::mutex m;
  static std::shared_ptr<hover::Desk> desk;
  std::lock_guard lock(m);
  // The first window given decides the desk, and later arguments are ignored. It is never
  // replaced, so the reference the watch keeps stays valid.
  if (!desk) desk = hover::app_desk(w);
  return *desk;
}
}  // namespace

std::expected<void, std::string> present(const shell::Window& w, Gate& gate) {
  switch (change(gate)) {
    case Change::None: return {};
    case Change::Show:
      // The gate changes only after the window has obeyed; on an error visible keeps its old
      // value.
      if (auto r = w.show(); !r) return r;
      gate.visible = true;
      return {};
    case Change::Hide:
      hover::hide(desk_of(w));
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
  // Must come before the watch starts, since the ticks work on the controller installed here.
  hover::install(first, on, frame);
  hover::Desk& desk = desk_of(w);
  // Static, so the listener is registered once and stays for the whole run.
  static const auto listener = app.listen("dictate-state", [](const shell::Event& e) { hover::dictate_state(e.payload); });
  (void)listener;
  // The watch thread only posts; the tick itself runs on the main loop. A refused post returns
  // false, which ends the thread.
  hover::Watch::start([&app](std::function<void()> fn) { return app.try_post_main(std::move(fn)); },
                      [&desk] { hover::tick(desk); });
}

}  // namespace

std::expected<bool, std::string> shown(shell::App& app, bool on, Spot spot, bool meeting) {
  std::lock_guard lock(GATE.mutex);
  auto& gate = GATE.gate;
  const bool was_on = gate.on;
  gate.on = on;
  if (auto w = app.window(LABEL)) {
    if (on) {
      // Switching on again does not show the window here: it marks the pill stale and asks the
      // page to reset. If it was already on and not stale, nothing is sent.
      if (!was_on || gate.stale) {
        gate.stale = true;
        w->emit("nupi://pill-reset", Json(nullptr));
      }
      return true;
    }
    // Set at once, under the lock, so ticks fall silent before the posted hide has run.
    gate.stale = true;
    gate.visible = false;
    app.post_main([w = *w] {
      hover::hide(desk_of(w));
      (void)w.hide();
      w.emit("nupi://pill-reset", Json(nullptr));
    });
    return false;
  }
  if (!on) return false;
  const Layout first = first_layout(spot);
  // Stays empty when the pointer cannot be read, which leads to the primary monitor.
  std::optional<Point> at;
  if (auto p = imp::pointer(app)) at = Point{p->x, p->y};
  const auto where = screen(app, at);
  const Box frame = first_frame(first, where);
  auto w = app.create_window(window_options(first, frame, meeting,
                                            local_hover(linux_input::session_type(), std::getenv("WAYLAND_DISPLAY"))));
  if (!w) return std::unexpected(std::string(NOT_BUILT));
  // The window and its frame are captured by value because this function has returned by the time
  // the step may run.
  app.post_main([&app, w = *w, first, where, frame] { build_step(app, w, first, where, frame); });
  return true;
}

void stop() { hover::Watch::stop(); }

}  // namespace pill
