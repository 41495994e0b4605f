// The dictation pill window in the real program under a private desktop:
// built once and hidden, shown only after its page reset and reported a
// size, docked on the pointer's monitor, never taking the focus. Its page is
// played through the control socket; xdotool drives the pointer and xprop
// reads what the window manager sees.
#include <gtest/gtest.h>
#include <test_support/eventually.hpp>
#include <test_support/run.hpp>
#include <test_support/temp_dir.hpp>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "control_client.hpp"
#include "pill/geometry.hpp"
#include "program.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::Program;
using shell::testing::Json;
using test_support::eventually;
using namespace std::chrono_literals;

using e2e::sh;

Json pill_window(Program& p) { return p.window_of("pill"); }

// The pill page asks the native side as its own code would.
Json pill_invoke(Program& p, const std::string& name, const Json& args) {
  return p.eval("pill", "try { return { ok: await window.__NUPI_IPC__.invoke(" + Json(name).dump() + ", " + args.dump() +
                            ") }; } catch (e) { return { err: typeof e === 'string' ? e : String(e?.message ?? e) }; }");
}

void pill_listen(Program& p, const std::vector<std::string>& names) {
  Json list = names;
  p.eval("pill", "window.__got = window.__got || []; for (const ev of " + list.dump() +
                     ") { await window.__NUPI_IPC__.invoke('plugin:event|listen', { event: ev });"
                     " window.__NUPI_IPC__.on(ev, null, (e) => window.__got.push([e.event, e.payload])); } return true;");
}
int count_of(Program& p, const std::string& label, const std::string& event) {
  auto got = p.eval(label, "return window.__got || [];");
  int n = 0;
  for (const auto& e : got)
    if (e.is_array() && e.at(0) == event) ++n;
  return n;
}

// The monitor's work area as the program sees it, in logical pixels.
pill::Screen work_area(Program& p, const std::string& label = "main") {
  auto g = p.geometry(label);
  const double s = g.value("scale", 1.0);
  const Json& m = g["work"].at(0);
  return pill::Screen{m["x"].get<double>() / s, m["y"].get<double>() / s, m["w"].get<double>() / s,
                      m["h"].get<double>() / s, s};
}

std::uint64_t revision = 100;  // above what the page itself sends

Json size_report(Program& p, double w, double h, Json layout) {
  layout["revision"] = ++revision;
  return pill_invoke(p, "pill_size", Json{{"width", w}, {"height", h}, {"layout", layout}});
}

// The pill page itself, not the blank document a new view starts with.
bool page_loaded(Program& p) {
  return eventually(
      [&] {
        return p.eval("pill", "return location.pathname.endsWith('pill.html') && document.readyState === 'complete' && "
                              "!!window.__NUPI_IPC__;") == true;
      },
      20s);
}

bool visible(Program& p) { return pill_window(p).value("visible", false); }

// Frame in physical pixels, as the window list reads it back.
void expect_frame(Program& p, const pill::Box& logical, double scale, const std::string& what) {
  Json w;
  const bool there = eventually(
      [&] {
        w = pill_window(p);
        return w.value("x", -1) == std::lround(logical.x * scale) && w.value("y", -1) == std::lround(logical.y * scale) &&
               w.value("width", -1) == std::lround(logical.w * scale) &&
               w.value("height", -1) == std::lround(logical.h * scale);
      },
      5s);
  EXPECT_TRUE(there) << what << ": want " << logical.x * scale << "," << logical.y * scale << " "
                     << logical.w * scale << "x" << logical.h * scale << ", got " << w.dump();
}

std::string pill_xid() {
  std::string id;
  eventually(
      [&] {
        id = sh("xdotool search --name '^нупи$' | head -n1");
        return !id.empty();
      },
      5s);
  return id;
}

class Pill : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(program_.problem().empty()) << program_.problem();
    ASSERT_TRUE(program_.wait_visible(true));
  }
  test_support::TempDir dir_{fs::temp_directory_path(), "nupi-pill-"};
  Program program_{dir_.path};
};

TEST_F(Pill, BuiltHiddenAndShownThroughTheGate) {
  auto& p = program_;
  EXPECT_EQ(p.invoke("pill_fresh"), (Json{{"ok", nullptr}})) << "no pill yet: null";
  // The spot is read by its own reader: the name or a one-key object.
  auto refused = p.invoke("pill_shown", Json{{"on", true}, {"spot", "Top"}});
  EXPECT_EQ(refused.value("err", ""),
            "invalid args `spot` for command `pill_shown`: unknown variant `Top`, expected one of `bottom`, `top`, "
            "`left`, `right`")
      << refused.dump();
  EXPECT_TRUE(pill_window(p).is_null()) << "nothing built on a refused spot";

  sh("xdotool mousemove 300 500");
  ASSERT_EQ(p.invoke("pill_shown", Json{{"on", true}, {"spot", "left"}}), (Json{{"ok", true}}));
  // Looked at at once: the page, a web process of its own, has not started
  // yet, so it cannot have reported a size.
  const auto built = pill_window(p);
  ASSERT_FALSE(built.is_null());
  EXPECT_FALSE(built.value("visible", true)) << "built hidden";
  const auto screen = work_area(p);
  const auto first = pill::first_layout(pill::Spot::Left);
  ASSERT_EQ(first.w, 8);
  ASSERT_EQ(first.h, 44);
  expect_frame(p, first.dock(screen), screen.scale, "built docked on the left edge");
  // Both init scripts ran; no meeting flag for a dictation pill.
  ASSERT_TRUE(page_loaded(p));
  EXPECT_EQ(p.eval("pill", "return String([window.__NUPI_PILL_LOCAL_HOVER__, window.__NUPI_PILL_MEETING_BOOT__]);"),
            "false,");

  // Only the pill sets its layout.
  EXPECT_EQ(p.invoke("pill_size", Json{{"width", 40}, {"height", 8}}).value("err", ""),
            "only the pill can set its layout");
  // The page's own first report (its resting sliver) shows it. The page
  // starts in a web process of its own, which on a loaded machine took more
  // than 10 s once.
  ASSERT_TRUE(eventually([&] { return visible(p); }, 30s));

  pill_listen(p, {"nupi://pill-reset"});
  const Json bottom = {{"spot", "bottom"}, {"meter", {{"x", 0}, {"y", 0}, {"w", 40}, {"h", 8}}}};
  ASSERT_EQ(size_report(p, 40, 8, bottom), (Json{{"ok", nullptr}}));
  ASSERT_TRUE(eventually([&] { return visible(p); }, 5s)) << "a positive size shows it";
  ASSERT_EQ(size_report(p, 0, 40, bottom), (Json{{"ok", nullptr}}));
  ASSERT_TRUE(eventually([&] { return !visible(p); }, 5s)) << "a zero side hides it";
  ASSERT_EQ(size_report(p, 40, 8, bottom), (Json{{"ok", nullptr}}));
  ASSERT_TRUE(eventually([&] { return visible(p); }, 5s));

  // On while on: no reset.
  ASSERT_EQ(p.invoke("pill_shown", Json{{"on", true}}), (Json{{"ok", true}}));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count_of(p, "pill", "nupi://pill-reset"), 0);
  EXPECT_TRUE(visible(p));

  // Off hides it (and resets the page); on again resets and waits for fresh.
  ASSERT_EQ(p.invoke("pill_shown", Json{{"on", false}}), (Json{{"ok", false}}));
  ASSERT_TRUE(eventually([&] { return !visible(p); }, 5s));
  ASSERT_TRUE(eventually([&] { return count_of(p, "pill", "nupi://pill-reset") == 1; }, 5s));
  ASSERT_EQ(p.invoke("pill_shown", Json{{"on", true}, {"spot", Json{{"top", nullptr}}}}), (Json{{"ok", true}}));
  ASSERT_TRUE(eventually([&] { return count_of(p, "pill", "nupi://pill-reset") == 2; }, 5s));
  // The pill page answers the reset with its own fresh start; the gate's
  // order without it is the gate table's case.
  ASSERT_EQ(size_report(p, 40, 8, bottom), (Json{{"ok", nullptr}}));
  ASSERT_EQ(pill_invoke(p, "pill_fresh", Json::object()), (Json{{"ok", nullptr}}));
  EXPECT_TRUE(eventually([&] { return visible(p); }, 5s)) << "fresh and sized: shown";

  // Revisions: an older report changes nothing.
  const auto kept = pill_window(p);
  Json stale = bottom;
  stale["revision"] = 5;
  ASSERT_EQ(pill_invoke(p, "pill_size", Json{{"width", 300}, {"height", 40}, {"layout", stale}}),
            (Json{{"ok", nullptr}}));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pill_window(p).value("width", 0), kept.value("width", -1));
  // The array form of the layout is read too (revision, spot, meter, bar, grip, grab, w, h).
  ASSERT_EQ(pill_invoke(p, "pill_size",
                        Json{{"width", 1000}, {"height", 3},
                             {"layout", Json{++revision, "bottom", nullptr, nullptr, nullptr, nullptr, 0, 0}}}),
            (Json{{"ok", nullptr}}));
  expect_frame(p, pill::Layout{.revision = 0, .w = 800, .h = 8}.dock(work_area(p)), 1, "clamped to 800 × 8");
}

TEST_F(Pill, NeverTakesTheFocus) {
  auto& p = program_;
  sh("xdotool mousemove 300 500");
  ASSERT_EQ(p.invoke("pill_shown", Json{{"on", true}}), (Json{{"ok", true}}));
  ASSERT_TRUE(eventually([&] { return !pill_window(p).is_null(); }, 5s));
  ASSERT_TRUE(page_loaded(p));
  const Json layout = {{"spot", "bottom"}, {"meter", {{"x", 0}, {"y", 0}, {"w", 120}, {"h", 30}}}};
  ASSERT_EQ(size_report(p, 120, 30, layout), (Json{{"ok", nullptr}}));
  ASSERT_TRUE(eventually([&] { return visible(p); }, 5s));

  // What the page paints in the pill, left in the build tree to look at.
  const auto shot = fs::path(NUPI_SHOT_DIR) / "pill-shown.png";
  EXPECT_TRUE(p.control.screenshot("pill", shot.string()).has_value());
  EXPECT_TRUE(fs::exists(shot));
  const auto id = pill_xid();
  ASSERT_FALSE(id.empty());
  const auto props = [&] { return sh("xprop -id " + id); };
  ASSERT_TRUE(eventually([&] { return props().find("_NET_WM_STATE_ABOVE") != std::string::npos; }, 5s))
      << props();
  const auto all = props();
  EXPECT_NE(all.find("Client accepts input or input focus: False"), std::string::npos) << all;
  EXPECT_NE(all.find("_NET_WM_WINDOW_TYPE_NOTIFICATION"), std::string::npos) << all;
  EXPECT_TRUE(all.find("_NET_WM_STATE_STICKY") != std::string::npos ||
              all.find("_NET_WM_DESKTOP(CARDINAL) = 4294967295") != std::string::npos)
      << "on all desktops: " << all;
  // Kept out of the taskbar and the pager: the window the control socket
  // lists as the pill is this one, and the window manager says so.
  EXPECT_EQ(e2e::x_window_of(p, "pill", "нупи"), id) << pill_window(p).dump();
  EXPECT_TRUE(e2e::skips_taskbar_and_pager(id));

  // Bring the main window forward, then click the pill.
  (void)p.invoke("show_window");
  std::string before;
  ASSERT_TRUE(eventually(
      [&] {
        before = sh("xdotool getactivewindow");
        return !before.empty() && before != id;
      },
      5s));
  const auto w = pill_window(p);
  sh("xdotool mousemove " + std::to_string(w.value("x", 0) + 60) + " " + std::to_string(w.value("y", 0) + 15) +
     " click 1");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(sh("xdotool getactivewindow"), before) << "the click left the active window as it was";
  EXPECT_NE(sh("xdotool getwindowfocus"), id);
}

// Over the pill the page hears where the pointer is, relative to the
// window, only when that changes; leaving gives one null.
TEST_F(Pill, PointerReportsOverThePill) {
  auto& p = program_;
  sh("xdotool mousemove 5 5");
  ASSERT_EQ(p.invoke("pill_shown", Json{{"on", true}}), (Json{{"ok", true}}));
  ASSERT_TRUE(eventually([&] { return !pill_window(p).is_null(); }, 5s));
  ASSERT_TRUE(page_loaded(p));
  pill_listen(p, {"nupi://pill-pointer"});
  const Json layout = {{"spot", "bottom"}, {"meter", {{"x", 20}, {"y", 10}, {"w", 80}, {"h", 20}}}};
  ASSERT_EQ(size_report(p, 120, 30, layout), (Json{{"ok", nullptr}}));
  ASSERT_TRUE(eventually([&] { return visible(p); }, 5s));
  const auto f = pill::Layout{.w = 120, .h = 30}.dock(work_area(p));
  expect_frame(p, f, 1, "docked at the bottom");
  const auto reports = [&] {
    std::vector<Json> out;
    for (const auto& e : p.eval("pill", "return window.__got || [];"))
      if (e.at(0) == "nupi://pill-pointer") out.push_back(e.at(1));
    return out;
  };
  const auto at = [&](int dx, int dy) {
    sh("xdotool mousemove " + std::to_string(static_cast<int>(f.x) + dx) + " " + std::to_string(static_cast<int>(f.y) + dy));
  };
  at(30, 15);
  ASSERT_TRUE(eventually([&] { return reports().size() == 1; }, 3s));
  EXPECT_EQ(reports().at(0), (Json{{"x", 30.0}, {"y", 15.0}, {"arrival", true}}));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(reports().size(), 1u) << "a still pointer sends nothing more";
  at(5, 2);
  ASSERT_TRUE(eventually([&] { return reports().size() == 2; }, 3s));
  EXPECT_EQ(reports().at(1), (Json{{"x", 5.0}, {"y", 2.0}, {"arrival", false}}));
  sh("xdotool mousemove 5 5");
  ASSERT_TRUE(eventually([&] { return reports().size() == 3; }, 3s));
  EXPECT_EQ(reports().at(2), Json(nullptr));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(reports().size(), 3u) << "exactly one null on leaving";
}

Json guide_window(Program& p, const std::string& edge) { return p.window_of("pill-guide-" + edge); }

const std::string SECOND_POINTER = "/usr/bin/python3 '" + std::string(NUPI_SOURCE_DIR) + "/tests/e2e/second_pointer.py'";

// A second master pointer: it clicks while the first one holds a drag (the
// first one's button press gives the pill the pointer until it is let go).
struct SecondPointer {
  int master = 0, slave = 0;
  SecondPointer() {
    sh("xinput create-master nupi-second");
    master = std::atoi(sh("xinput list --id-only 'nupi-second pointer'").c_str());
    slave = std::atoi(sh("xinput list --id-only 'nupi-second XTEST pointer'").c_str());
  }
  ~SecondPointer() {
    if (master > 0) sh("xinput remove-master " + std::to_string(master));
  }
  void click(int x, int y) const {
    sh(SECOND_POINTER + " click " + std::to_string(master) + " " + std::to_string(slave) + " " + std::to_string(x) +
       " " + std::to_string(y));
  }
};

// A plain window of the test that notes the button presses it gets.
struct Beneath {
  shell::testing::Child child;
  fs::path log;
  Beneath(const fs::path& dir, const pill::Box& at) : log(dir / "beneath.log") {
    // Started directly, not through a shell, so the kill below reaches the window itself.
    (void)child.start({"/usr/bin/python3", std::string(NUPI_SOURCE_DIR) + "/tests/e2e/second_pointer.py", "window",
                       log.string(), std::to_string(static_cast<int>(at.x)), std::to_string(static_cast<int>(at.y)),
                       std::to_string(static_cast<int>(at.w)), std::to_string(static_cast<int>(at.h))},
                      {});
  }
  ~Beneath() { child.kill(); }
  std::string text() const {
    std::ifstream in(log);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  bool pressed_at(int x, int y) const {
    return text().find("press " + std::to_string(x) + " " + std::to_string(y) + "\n") != std::string::npos;
  }
};

// The grip pressed with the real button, the page asking for the drag, the
// pointer carried near the top edge: four guides, the top one marked, and a
// release that slides the pill to the top and drops it there.
TEST_F(Pill, DragToTheTopWithEdgeGuides) {
  auto& p = program_;
  sh("xdotool mousemove 5 5");
  ASSERT_EQ(p.invoke("pill_shown", Json{{"on", true}}), (Json{{"ok", true}}));
  ASSERT_TRUE(eventually([&] { return !pill_window(p).is_null(); }, 5s));
  ASSERT_TRUE(page_loaded(p));
  pill_listen(p, {"nupi://pill-grab", "nupi://pill-drop"});
  const Json bar = {{"x", 0}, {"y", 0}, {"w", 120}, {"h", 30}};
  const Json grip = {{"x", 100}, {"y", 0}, {"w", 20}, {"h", 30}};
  Json layout = {{"spot", "bottom"}, {"meter", {{"x", 10}, {"y", 10}, {"w", 80}, {"h", 10}}}, {"bar", bar}, {"grip", grip}};
  ASSERT_EQ(size_report(p, 120, 30, layout), (Json{{"ok", nullptr}}));
  ASSERT_TRUE(eventually([&] { return visible(p); }, 5s));
  const auto screen = work_area(p);
  const auto f = pill::Layout{.w = 120, .h = 30}.dock(screen);
  expect_frame(p, f, 1, "docked at the bottom");
  // The guides are built once the page showed its bar; all four, hidden.
  for (const char* edge : {"bottom", "top", "left", "right"})
    ASSERT_TRUE(eventually([&] { return !guide_window(p, edge).is_null(); }, 10s)) << edge;
  EXPECT_FALSE(guide_window(p, "top").value("visible", true));
  // A window of the test under where the top guide will be, and a second
  // pointer to click there while the drag holds the first one.
  const auto gf = screen.guide(pill::Spot::Top);
  const pill::Box under{gf.x - 100, 0, gf.w + 200, gf.y + gf.h + 10};
  Beneath beneath(dir_.path, under);
  ASSERT_TRUE(eventually([&] { return beneath.text().find("mapped") != std::string::npos; }, 10s));
  const std::string where = "X=" + std::to_string(static_cast<int>(under.x)) + "\nY=0\nWIDTH=" +
                            std::to_string(static_cast<int>(under.w)) + "\nHEIGHT=" +
                            std::to_string(static_cast<int>(under.h));
  const auto geometry = [] { return sh("xdotool search --name '^nupi-beneath-the-guide$' getwindowgeometry --shell"); };
  ASSERT_TRUE(eventually([&] { return geometry().find(where) != std::string::npos; }, 5s)) << geometry();
  const SecondPointer second;
  ASSERT_GT(second.slave, 0) << "no second pointer";

  const int gx = static_cast<int>(f.x) + 110, gy = static_cast<int>(f.y) + 15;
  sh("xdotool mousemove " + std::to_string(gx) + " " + std::to_string(gy));
  std::this_thread::sleep_for(200ms);
  sh("xdotool mousedown 1");
  ASSERT_TRUE(eventually([&] { return count_of(p, "pill", "nupi://pill-grab") == 1; }, 3s));
  const auto got = p.eval("pill", "return window.__got.filter(e => e[0] === 'nupi://pill-grab')[0][1];");
  EXPECT_EQ(got, (Json{{"x", 110.0}, {"y", 15.0}, {"arrival", false}})) << "relative to the bar";
  // The page asks for the drag as it would: the grab point, no grip.
  Json drag = layout;
  drag.erase("grip");
  drag["grab"] = Json{{"x", 110}, {"y", 15}};
  ASSERT_EQ(size_report(p, 120, 30, drag), (Json{{"ok", nullptr}}));
  const auto rev = revision;
  for (int y = gy - 20; y >= 60; y -= 40) {
    sh("xdotool mousemove " + std::to_string(gx) + " " + std::to_string(y));
    std::this_thread::sleep_for(30ms);
  }
  ASSERT_TRUE(eventually([&] { return guide_window(p, "top").value("visible", false); }, 3s)) << "guides shown";
  for (const char* edge : {"bottom", "left", "right"}) EXPECT_TRUE(guide_window(p, edge).value("visible", false)) << edge;
  ASSERT_TRUE(eventually(
      [&] {
        return p.eval("pill-guide-top", "return document.documentElement.hasAttribute('data-nearest');") == true &&
               p.eval("pill-guide-bottom", "return document.documentElement.hasAttribute('data-nearest');") == false;
      },
      3s))
      << "the top guide is the nearest";
  const auto g = guide_window(p, "top");
  EXPECT_EQ(g.value("width", 0), 64);
  EXPECT_EQ(g.value("height", 0), 24);
  EXPECT_EQ(g.value("x", 0), static_cast<int>(gf.x));
  EXPECT_EQ(g.value("y", 0), static_cast<int>(gf.y));
  // Clicks pass through a shown guide to the window beneath it: first one
  // beside the guide, then one on its middle.
  const int bx = static_cast<int>(gf.x) - 50, cx = static_cast<int>(gf.x + gf.w / 2), cy = static_cast<int>(gf.y + gf.h / 2);
  second.click(bx, cy);
  ASSERT_TRUE(eventually([&] { return beneath.pressed_at(bx, cy); }, 3s)) << "beside the guide: " << beneath.text();
  ASSERT_TRUE(guide_window(p, "top").value("visible", false));
  second.click(cx, cy);
  EXPECT_TRUE(eventually([&] { return beneath.pressed_at(cx, cy); }, 3s)) << "through the guide: " << beneath.text();
  EXPECT_TRUE(guide_window(p, "top").value("visible", false)) << "the drag went on";

  sh("xdotool mouseup 1");
  ASSERT_TRUE(eventually([&] { return count_of(p, "pill", "nupi://pill-drop") == 1; }, 3s));
  EXPECT_EQ(p.eval("pill", "return window.__got.filter(e => e[0] === 'nupi://pill-drop')[0][1];"),
            (Json{{"revision", rev}, {"spot", "top"}}));
  expect_frame(p, screen.slide_to(pill::Spot::Top, 120, 30), 1, "slid to the top");
  EXPECT_TRUE(eventually([&] { return !guide_window(p, "top").value("visible", true); }, 3s)) << "guides hidden";
}

// A panel 40 px high along the bottom: a dock window with a strut, as a
// desktop panel has.
struct Panel {
  shell::testing::Child child;
  explicit Panel(const fs::path& dir) {
    const auto script = dir / "panel.py";
    {
      std::ofstream out(script);
      out << "import gi, sys\n"
             "gi.require_version('Gtk', '3.0')\n"
             "gi.require_version('GdkX11', '3.0')\n"
             "from gi.repository import Gtk, Gdk, GdkX11, GLib\n"
             "import subprocess\n"
             "w = Gtk.Window(type_hint=Gdk.WindowTypeHint.DOCK)\n"
             "sw = Gdk.Screen.get_default().get_width(); sh = Gdk.Screen.get_default().get_height()\n"
             "w.set_default_size(sw, 40); w.move(0, sh - 40); w.show_all()\n"
             "xid = w.get_window().get_xid()\n"
             "subprocess.run(['xprop', '-id', str(xid), '-f', '_NET_WM_STRUT_PARTIAL', '32c', '-set',\n"
             "  '_NET_WM_STRUT_PARTIAL', '0,0,0,40,0,0,0,0,0,0,0,%d' % (sw - 1)])\n"
             "subprocess.run(['xprop', '-id', str(xid), '-f', '_NET_WM_STRUT', '32c', '-set', '_NET_WM_STRUT', '0,0,0,40'])\n"
             "print('ready', flush=True)\n"
             "Gtk.main()\n";
    }
    (void)child.start({"/usr/bin/python3", script.string()}, {});
  }
  ~Panel() { child.kill(); }
};

void dock_each_edge(Program& p, const fs::path& dir, bool panel) {
  std::optional<Panel> bar;
  const auto full = work_area(p);
  if (panel) {
    bar.emplace(dir);
    ASSERT_TRUE(eventually([&] { return work_area(p).h < full.h; }, 10s)) << "the panel shrinks the work area";
  }
  const auto screen = work_area(p);
  if (panel) {
    EXPECT_EQ(screen.h, full.h - 40 / full.scale) << "a 40 px panel";
  }
  sh("xdotool mousemove 200 200");
  ASSERT_EQ(p.invoke("pill_shown", Json{{"on", true}}), (Json{{"ok", true}}));
  ASSERT_TRUE(eventually([&] { return !pill_window(p).is_null(); }, 5s));
  ASSERT_TRUE(page_loaded(p));
  struct Edge {
    const char* spot;
    double w, h;
    pill::Box meter;
  };
  const Edge edges[] = {{"bottom", 120, 30, {10, 6, 100, 12}},
                        {"top", 120, 30, {10, 6, 100, 12}},
                        {"left", 30, 120, {10, 6, 20, 12}},
                        {"right", 30, 120, {6, 50, 12, 20}}};
  for (const auto& e : edges) {
    const Json layout = {{"spot", e.spot},
                         {"meter", {{"x", e.meter.x}, {"y", e.meter.y}, {"w", e.meter.w}, {"h", e.meter.h}}}};
    ASSERT_EQ(size_report(p, e.w, e.h, layout), (Json{{"ok", nullptr}}));
    pill::Layout l;
    l.spot = *pill::read_spot(Json(e.spot));
    l.meter = e.meter;
    l.w = e.w;
    l.h = e.h;
    expect_frame(p, l.dock(screen), screen.scale, e.spot);
    EXPECT_TRUE(visible(p)) << e.spot;
  }
}

TEST_F(Pill, DocksOnEachEdgeAboveABottomPanel) { dock_each_edge(program_, dir_.path, true); }

// Its own entry runs it at GDK_SCALE=2 on a 3840 × 2160 desktop: frames are
// read back in physical pixels, twice the logical ones.
using PillScale = Pill;
TEST_F(PillScale, DocksOnEachEdgeAtScaleTwo) {
  ASSERT_EQ(work_area(program_).scale, 2);
  dock_each_edge(program_, dir_.path, false);
}

// WAYLAND_DISPLAY set on an X11 desktop: the page follows the pointer itself.
TEST(PillWayland, LocalHoverWithWaylandDisplaySet) {
  test_support::TempDir dir{fs::temp_directory_path(), "nupi-pill-"};
  Program p(dir.path, {"WAYLAND_DISPLAY=nupi-none", "GDK_BACKEND=x11"});
  ASSERT_TRUE(p.problem().empty()) << p.problem();
  ASSERT_TRUE(p.wait_visible(true));
  ASSERT_EQ(p.invoke("pill_shown", Json{{"on", true}, {"meeting", true}}), (Json{{"ok", true}}));
  ASSERT_TRUE(eventually([&] { return !pill_window(p).is_null(); }, 5s));
  ASSERT_TRUE(page_loaded(p));
  EXPECT_EQ(p.eval("pill", "return String([window.__NUPI_PILL_LOCAL_HOVER__, window.__NUPI_PILL_MEETING_BOOT__]);"),
            "true,true");
}

// The pill's window as sway sees it (nodes and floating nodes, at any
// depth), or null while it is not mapped.
Json sway_window(const std::string& name) {
  const auto tree = Json::parse(sh("swaymsg -t get_tree"), nullptr, false);
  std::vector<const Json*> todo{&tree};
  while (!todo.empty()) {
    const Json* n = todo.back();
    todo.pop_back();
    if (!n->is_object()) continue;
    if (n->value("name", Json()).is_string() && n->value("name", "") == name) return *n;
    for (const char* key : {"nodes", "floating_nodes"})
      if (auto it = n->find(key); it != n->end() && it->is_array())
        for (const auto& c : *it) todo.push_back(&c);
  }
  return Json();
}

// Under headless sway, the program's windows through its Xwayland: the page
// follows the pointer itself, and the gate shows and hides the window as on
// X11. Positions are only requests there, so docking is not checked.
TEST(PillSway, LocalHoverGateAndVisibility) {
  ASSERT_NE(std::getenv("SWAYSOCK"), nullptr) << "run under with-sway with NUPI_SWAY_XWAYLAND=1";
  ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr);
  test_support::TempDir dir{fs::temp_directory_path(), "nupi-pill-"};
  Program p(dir.path);
  ASSERT_TRUE(p.problem().empty()) << p.problem();
  ASSERT_TRUE(p.wait_visible(true));
  // A meeting pill: a dictation one waits for the input permission there.
  ASSERT_EQ(p.invoke("pill_shown", Json{{"on", true}, {"meeting", true}}), (Json{{"ok", true}}));
  ASSERT_TRUE(eventually([&] { return !pill_window(p).is_null(); }, 5s));
  EXPECT_TRUE(sway_window("нупи").is_null()) << "built hidden: not mapped";
  ASSERT_TRUE(page_loaded(p));
  EXPECT_EQ(p.eval("pill", "return String([window.__NUPI_PILL_LOCAL_HOVER__, window.__NUPI_PILL_MEETING_BOOT__]);"),
            "true,true");

  pill_listen(p, {"nupi://pill-reset"});
  const Json bottom = {{"spot", "bottom"}, {"meter", {{"x", 0}, {"y", 0}, {"w", 40}, {"h", 8}}}};
  ASSERT_EQ(size_report(p, 40, 8, bottom), (Json{{"ok", nullptr}}));
  ASSERT_TRUE(eventually([&] { return visible(p); }, 30s));
  ASSERT_TRUE(eventually([&] { return sway_window("нупи").value("visible", false); }, 5s))
      << "sway shows it: " << sh("swaymsg -t get_tree");
  EXPECT_EQ(sway_window("нупи").value("shell", ""), "xwayland");

  ASSERT_EQ(p.invoke("pill_shown", Json{{"on", false}}), (Json{{"ok", false}}));
  ASSERT_TRUE(eventually([&] { return !visible(p); }, 5s));
  EXPECT_TRUE(eventually([&] { return sway_window("нупи").is_null(); }, 5s)) << "hidden: unmapped";
  ASSERT_EQ(p.invoke("pill_shown", Json{{"on", true}, {"meeting", true}}), (Json{{"ok", true}}));
  ASSERT_TRUE(eventually([&] { return count_of(p, "pill", "nupi://pill-reset") == 2; }, 5s));
  ASSERT_EQ(size_report(p, 40, 8, bottom), (Json{{"ok", nullptr}}));
  ASSERT_EQ(pill_invoke(p, "pill_fresh", Json::object()), (Json{{"ok", nullptr}}));
  EXPECT_TRUE(eventually([&] { return visible(p) && sway_window("нупи").value("visible", false); }, 5s))
      << "fresh and sized: shown again";
}

}  // namespace
