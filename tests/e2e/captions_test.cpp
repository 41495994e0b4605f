// The live captions strip in the real program under a private desktop: the
// main page's frames, the sizes the captions page asks for, docking at the
// bottom of the pointer's monitor, the user's drag and dismissal. Both pages
// are played through the control socket; frames without words keep the real
// captions page from measuring, so the sizes here are the test's own.
#include <gtest/gtest.h>
#include <test_support/eventually.hpp>
#include <test_support/run.hpp>
#include <test_support/temp_dir.hpp>

#include <chrono>
#include <cmath>
#include <filesystem>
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

const Json LABELS = {{"drag", "Move"}, {"smaller", "Smaller"}, {"larger", "Larger"},
                     {"lines", "Lines"}, {"open", "Open"},     {"hide", "Hide"}};
Json frame(int n, Json words = Json::array()) { return {{"words", words}, {"labels", LABELS}, {"size", 20}, {"n", n}}; }
Json words(const std::string& text) {
  Json out = Json::array();
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    out.push_back({{"text", text.substr(at, end - at)}, {"provisional", false}, {"breakBefore", false}, {"you", false}});
    at = end + 1;
  }
  return out;
}

Json strip(Program& p) { return p.window_of("captions"); }
bool visible(Program& p) { return strip(p).value("visible", false); }

Json in_captions(Program& p, const std::string& name, const Json& args = Json::object()) {
  return p.eval("captions", "try { return { ok: await window.__NUPI_IPC__.invoke(" + Json(name).dump() + ", " +
                                args.dump() + ") }; } catch (e) { return { err: typeof e === 'string' ? e : String(e) }; }");
}
void listen(Program& p, const std::string& label, const std::string& event) {
  p.eval(label, "window.__got = window.__got || []; await window.__NUPI_IPC__.invoke('plugin:event|listen', { event: " +
                    Json(event).dump() + " }); window.__NUPI_IPC__.on(" + Json(event).dump() +
                    ", null, (e) => window.__got.push([e.event, e.payload])); return true;");
}
Json got(Program& p, const std::string& label) { return p.eval(label, "return window.__got || [];"); }

bool page_loaded(Program& p) {
  return eventually(
      [&] {
        return p.eval("captions", "return location.pathname.endsWith('captions.html') && document.readyState === "
                                  "'complete' && !!window.__NUPI_IPC__;") == true;
      },
      20s);
}

pill::Screen work_area(Program& p) {
  auto g = p.geometry("main");
  const double s = g.value("scale", 1.0);
  const Json& m = g["work"].at(0);
  return pill::Screen{m["x"].get<double>() / s, m["y"].get<double>() / s, m["w"].get<double>() / s,
                      m["h"].get<double>() / s, s};
}
pill::Box docked(Program& p, double w, double h) {
  pill::Layout l;
  l.w = w;
  l.h = h;
  return l.dock(work_area(p));
}

// The strip's frame in physical pixels as the window list reads it back.
bool at(Program& p, const pill::Box& b, Json& seen) {
  return eventually(
      [&] {
        seen = strip(p);
        return seen.value("x", -1) == std::lround(b.x) && seen.value("y", -1) == std::lround(b.y) &&
               seen.value("width", -1) == std::lround(b.w) && seen.value("height", -1) == std::lround(b.h);
      },
      5s);
}

const Json OK = {{"ok", nullptr}};

class Captions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(program_.problem().empty()) << program_.problem();
    ASSERT_TRUE(program_.wait_visible(true));
    sh("xdotool mousemove 300 200");
  }
  // The first frame builds the strip; the test then shows it at w × h.
  void shown(double w, double h) {
    auto& p = program_;
    ASSERT_EQ(p.invoke("caption_frame", Json{{"frame", frame(1)}, {"start", true}}), OK);
    ASSERT_TRUE(page_loaded(p));
    ASSERT_EQ(in_captions(p, "caption_resize", Json{{"width", w}, {"height", h}, {"revision", 1}}), OK);
    ASSERT_TRUE(eventually([&] { return visible(p); }, 5s));
    std::this_thread::sleep_for(300ms);  // the page's own ready and its frame
  }
  test_support::TempDir dir_{fs::temp_directory_path(), "nupi-captions-"};
  Program program_{dir_.path};
};

TEST_F(Captions, FirstFrameDocksThenSizesWithinTheCaps) {
  auto& p = program_;
  // The captions commands refuse other windows.
  const struct {
    const char* name;
    Json args;
    const char* error;
  } refused[] = {
      {"caption_ready", Json::object(), "only the captions window can say it is ready"},
      {"caption_resize", {{"width", 10}, {"height", 10}, {"revision", 1}}, "invalid captions size"},
      {"caption_action", {{"action", "hide"}}, "only the captions window has these controls"},
  };
  for (const auto& r : refused) EXPECT_EQ(p.invoke(r.name, r.args), (Json{{"err", r.error}})) << r.name;

  ASSERT_EQ(p.invoke("caption_frame", Json{{"frame", frame(1)}, {"start", false}}), OK);
  const auto built = strip(p);
  ASSERT_FALSE(built.is_null());
  EXPECT_FALSE(built.value("visible", true)) << "built hidden";
  EXPECT_EQ(built.value("width", 0), 420);
  EXPECT_EQ(built.value("height", 0), 60);
  ASSERT_TRUE(page_loaded(p));
  EXPECT_FALSE(visible(p)) << "ready, but not sized yet";

  // Ready hands the current frame to the page (the page's own ready may
  // land while the listener starts: only the last one counts here).
  listen(p, "captions", "nupi-captions-frame");
  ASSERT_EQ(in_captions(p, "caption_ready"), OK);
  ASSERT_TRUE(eventually([&] { return !got(p, "captions").empty(); }, 5s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(got(p, "captions").back(), (Json{"nupi-captions-frame", Json{1, frame(1)}}));
  p.eval("captions", "window.__got = []; return true;");
  EXPECT_EQ(in_captions(p, "caption_frame", Json{{"frame", frame(9)}, {"start", true}}),
            (Json{{"err", "captions frame needs the main window"}}));
  EXPECT_EQ(in_captions(p, "caption_action", Json{{"action", "close"}}), (Json{{"err", "unknown captions control"}}));

  Json seen;
  ASSERT_EQ(in_captions(p, "caption_resize", Json{{"width", 500}, {"height", 80}, {"revision", 1}}), OK);
  EXPECT_TRUE(at(p, docked(p, 500, 80), seen)) << "docked at the bottom: " << seen.dump();
  EXPECT_TRUE(eventually([&] { return visible(p); }, 5s));
  // Kept out of the taskbar and the pager.
  std::string strip_x;
  EXPECT_TRUE(eventually([&] { return !(strip_x = e2e::x_window_of(p, "captions", "Nupi")).empty(); }, 5s))
      << strip(p).dump();
  EXPECT_TRUE(e2e::skips_taskbar_and_pager(strip_x));

  // A size measured for an older frame is dropped.
  ASSERT_EQ(p.invoke("caption_frame", Json{{"frame", frame(2)}, {"start", false}}), OK);
  ASSERT_TRUE(eventually([&] { return got(p, "captions").size() == 1; }, 5s));
  EXPECT_EQ(got(p, "captions")[0], (Json{"nupi-captions-frame", Json{2, frame(2)}}));
  ASSERT_EQ(in_captions(p, "caption_resize", Json{{"width", 300}, {"height", 40}, {"revision", 1}}), OK);
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(at(p, docked(p, 500, 80), seen)) << "stale revision ignored: " << seen.dump();

  ASSERT_EQ(in_captions(p, "caption_resize", Json{{"width", 2000}, {"height", 900}, {"revision", 2}}), OK);
  EXPECT_TRUE(at(p, docked(p, 1200, 400), seen)) << "cut to 1200 × 400: " << seen.dump();
  ASSERT_EQ(in_captions(p, "caption_resize", Json{{"width", 0}, {"height", 80}, {"revision", 2}}), OK);
  EXPECT_TRUE(eventually([&] { return !visible(p); }, 5s)) << "a zero side hides";
  ASSERT_EQ(in_captions(p, "caption_resize", Json{{"width", 450}, {"height", 70}, {"revision", 2}}), OK);
  EXPECT_TRUE(at(p, docked(p, 450, 70), seen)) << seen.dump();
  EXPECT_TRUE(eventually([&] { return visible(p); }, 5s)) << "the next valid size shows it again";

  // A null frame hides it and tells the page.
  ASSERT_EQ(p.invoke("caption_frame", Json{{"frame", nullptr}, {"start", false}}), OK);
  EXPECT_TRUE(eventually([&] { return !visible(p); }, 5s));
  ASSERT_TRUE(eventually([&] { return got(p, "captions").size() == 2; }, 5s));
  EXPECT_EQ(got(p, "captions")[1], (Json{"nupi-captions-frame", Json{3, nullptr}}));
  ASSERT_EQ(in_captions(p, "caption_resize", Json{{"width", 450}, {"height", 70}, {"revision", 3}}), OK);
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(visible(p)) << "no frame: no size shows it";
}

TEST_F(Captions, DraggedStripKeepsItsBottomCentre) {
  auto& p = program_;
  ASSERT_NO_FATAL_FAILURE(shown(500, 80));
  Json seen;
  ASSERT_TRUE(at(p, docked(p, 500, 80), seen)) << seen.dump();

  // A real drag: the button held over the strip, the page's "drag", the
  // pointer moved by the window manager's grab, the button let go.
  const auto start = strip(p);
  const int gx = start.value("x", 0) + 40, gy = start.value("y", 0) + 40;
  sh("xdotool mousemove " + std::to_string(gx) + " " + std::to_string(gy) + " mousedown 1");
  ASSERT_EQ(in_captions(p, "caption_action", Json{{"action", "drag"}}), OK);
  for (int i = 1; i <= 10; ++i) {
    sh("xdotool mousemove " + std::to_string(gx - 15 * i) + " " + std::to_string(gy - 20 * i));
    std::this_thread::sleep_for(30ms);
  }
  sh("xdotool mouseup 1");
  ASSERT_TRUE(eventually([&] { return strip(p).value("y", 0) < start.value("y", 0) - 100; }, 5s))
      << "the window manager moved it: " << strip(p).dump();
  std::this_thread::sleep_for(300ms);
  const auto moved = strip(p);

  // Back over the screen's lower half the dock would win; a dragged strip
  // stays where it was left and keeps its bottom centre.
  sh("xdotool mousemove 300 200");
  ASSERT_EQ(in_captions(p, "caption_resize", Json{{"width", 300}, {"height", 60}, {"revision", 1}}), OK);
  const pill::Box want{moved.value("x", 0) + 100.0, moved.value("y", 0) + 20.0, 300, 60};
  EXPECT_TRUE(at(p, want, seen)) << "from " << moved.dump() << " got " << seen.dump();
}

TEST_F(Captions, HiddenByTheUserUntilAFrameStartsAgain) {
  auto& p = program_;
  ASSERT_NO_FATAL_FAILURE(shown(500, 80));
  listen(p, "main", "nupi-captions-action");
  listen(p, "captions", "nupi-captions-frame");

  ASSERT_EQ(in_captions(p, "caption_action", Json{{"action", "hide"}}), OK);
  EXPECT_TRUE(eventually([&] { return !visible(p); }, 5s));
  // The main page hears the hide and switches its strip off with a null
  // frame of its own.
  ASSERT_TRUE(eventually([&] { return got(p, "captions").size() == 2 && got(p, "main").size() == 1; }, 5s))
      << got(p, "captions").dump();
  EXPECT_EQ(got(p, "captions")[0], (Json{"nupi-captions-frame", Json{2, nullptr}}));
  EXPECT_EQ(got(p, "captions")[1], (Json{"nupi-captions-frame", Json{3, nullptr}}));
  EXPECT_EQ(got(p, "main")[0], (Json{"nupi-captions-action", "hide"}));

  // Dismissed: frames without start change nothing.
  ASSERT_EQ(p.invoke("caption_frame", Json{{"frame", frame(3)}, {"start", false}}), OK);
  ASSERT_EQ(in_captions(p, "caption_resize", Json{{"width", 500}, {"height", 80}, {"revision", 3}}), OK);
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(visible(p));
  EXPECT_EQ(got(p, "captions").size(), 2u) << "nothing sent for an ignored frame";

  ASSERT_EQ(p.invoke("caption_frame", Json{{"frame", frame(4)}, {"start", true}}), OK);
  ASSERT_TRUE(eventually([&] { return got(p, "captions").size() == 3; }, 5s));
  EXPECT_EQ(got(p, "captions")[2], (Json{"nupi-captions-frame", Json{4, frame(4)}}));
  EXPECT_FALSE(visible(p)) << "shown only once sized";
  ASSERT_EQ(in_captions(p, "caption_resize", Json{{"width", 500}, {"height", 80}, {"revision", 4}}), OK);
  EXPECT_TRUE(eventually([&] { return visible(p); }, 5s));

  // The other controls reach the main page.
  for (const char* action : {"error", "open", "show-in"})
    EXPECT_EQ(in_captions(p, "caption_action", Json{{"action", action}}), OK) << action;
  ASSERT_TRUE(eventually([&] { return got(p, "main").size() == 4; }, 5s)) << got(p, "main").dump();
  EXPECT_EQ(got(p, "main")[1], (Json{"nupi-captions-action", "error"}));
  EXPECT_EQ(got(p, "main")[2], (Json{"nupi-captions-action", "open"}));
  EXPECT_EQ(got(p, "main")[3], (Json{"nupi-captions-action", "show-in"}));
}

TEST_F(Captions, RealPageMeasuresItsWords) {
  auto& p = program_;
  // Nothing to build or hide before the first frame.
  ASSERT_EQ(p.invoke("caption_frame", Json{{"frame", nullptr}, {"start", false}}), OK);
  EXPECT_TRUE(strip(p).is_null());
  ASSERT_EQ(p.invoke("caption_frame",
                     Json{{"frame", frame(1, words("so the plan for the quarter is to ship the strip first"))},
                          {"start", true}}),
            OK);
  ASSERT_TRUE(page_loaded(p));
  // The page measures what it drew and asks for that size itself.
  ASSERT_TRUE(eventually([&] { return visible(p); }, 10s));
  const auto s = strip(p);
  EXPECT_GT(s.value("width", 0), 100);
  EXPECT_LE(s.value("width", 0), 1200);
  EXPECT_GT(s.value("height", 0), 10);
  Json seen;
  EXPECT_TRUE(at(p, docked(p, s.value("width", 0), s.value("height", 0)), seen)) << "docked: " << seen.dump();
  // What the page paints in the strip, left in the build tree to look at.
  const auto shot = fs::path(NUPI_SHOT_DIR) / "captions-strip.png";
  EXPECT_TRUE(p.control.screenshot("captions", shot.string()).has_value());
  EXPECT_TRUE(fs::exists(shot));
}

// The main page feeding frames as fast as a meeting can while the captions
// page asks for sizes: no hang, and the strip ends on the last frame.
TEST_F(Captions, FramesAndResizesTogetherNeverHang) {
  auto& p = program_;
  ASSERT_NO_FATAL_FAILURE(shown(500, 80));
  listen(p, "captions", "nupi-captions-frame");
  p.eval("main",
         "window.__sent = 0; const t0 = Date.now(); window.__feed = (async () => { let n = 2; while (Date.now() - t0 < "
         "10000) { const at = Date.now(); await window.__NUPI_IPC__.invoke('caption_frame', { frame: { words: [], "
         "labels: {}, size: 20, n }, start: false }); window.__sent = n++; await new Promise(r => setTimeout(r, "
         "Math.max(0, 10 - (Date.now() - at)))); } return window.__sent; })(); return true;");
  p.eval("captions",
         "const t0 = Date.now(); window.__sizes = (async () => { let k = 0; while (Date.now() - t0 < 10000) { const at = "
         "Date.now(); await window.__NUPI_IPC__.invoke('caption_resize', { width: 400 + (k % 50), height: 60, "
         "revision: (window.__got.at(-1)?.[1]?.[0] ?? 1) }); k++; await new Promise(r => setTimeout(r, Math.max(0, 10 - "
         "(Date.now() - at)))); } return k; })(); return true;");
  const auto last = p.eval("main", "return await window.__feed;");
  const auto sizes = p.eval("captions", "return await window.__sizes;");
  ASSERT_TRUE(last.is_number()) << last.dump();
  // How many went through depends on the machine; that they flowed does not.
  EXPECT_GT(last.get<int>(), 10) << "frames went through";
  EXPECT_GT(sizes.get<int>(), 10) << "sizes went through";
  // Every frame reached the page in order, the last one last.
  ASSERT_TRUE(eventually(
      [&] {
        auto g = got(p, "captions");
        return !g.empty() && g.back()[1][1].value("n", 0) == last.get<int>();
      },
      10s));
  const auto g = got(p, "captions");
  for (std::size_t i = 1; i < g.size(); ++i) ASSERT_GT(g[i][1][0].get<int>(), g[i - 1][1][0].get<int>()) << i;
  // Still answering.
  EXPECT_EQ(p.invoke("caption_frame", Json{{"frame", nullptr}, {"start", false}}), OK);
  EXPECT_TRUE(eventually([&] { return !visible(p); }, 5s));
}

}  // namespace
