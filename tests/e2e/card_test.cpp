// The call card in the real program under a private desktop: shown only
// after its page painted at its size, in the top-right corner, never taking
// the focus; replaced, withdrawn, answered and closed through the window
// manager; recovered when its page never paints. The real card page drives
// the paint; where a test must steer it, it swallows the page's own size
// reports (a page that never paints) and speaks for the page itself.
#include <gtest/gtest.h>
#include <test_support/eventually.hpp>
#include <test_support/run.hpp>
#include <test_support/temp_dir.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "control_client.hpp"
#include "program.hpp"
#include "x11_close.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::Program;
using shell::testing::Json;
using test_support::eventually;
using namespace std::chrono_literals;

using e2e::sh;

Json card(Program& p) { return p.window_of("call-card"); }
bool visible(Program& p) { return card(p).value("visible", false); }

Json as_card(Program& p, const std::string& name, const Json& args = Json::object()) {
  return p.eval("call-card", "try { return { ok: await window.__NUPI_IPC__.invoke(" + Json(name).dump() + ", " +
                                 args.dump() +
                                 ") }; } catch (e) { return { err: typeof e === 'string' ? e : String(e) }; }");
}
void listen(Program& p, const std::string& label, const std::string& event) {
  p.eval(label, "window.__got = window.__got || []; await window.__NUPI_IPC__.invoke('plugin:event|listen', { event: " +
                    Json(event).dump() + " }); window.__NUPI_IPC__.on(" + Json(event).dump() +
                    ", null, (e) => window.__got.push([e.event, e.payload])); return true;");
}
Json got(Program& p, const std::string& label) { return p.eval(label, "return window.__got || [];"); }

// Starts show_call_card in the main page without waiting; `slot` names it.
void start_show(Program& p, const std::string& slot, const std::string& id) {
  p.eval("main", "window.__shows = window.__shows || {}; window.__shows[" + Json(slot).dump() +
                     "] = window.__NUPI_IPC__.invoke('show_call_card', { id: " + Json(id).dump() +
                     ", title: 'Weekly sync', appName: 'Zoom' }).then(ok => ({ ok }), err => ({ err })); return true;");
}
Json finish_show(Program& p, const std::string& slot) {
  return p.eval("main", "return await window.__shows[" + Json(slot).dump() + "];");
}

bool page_loaded(Program& p) {
  return eventually(
      [&] {
        return p.eval("call-card", "return location.pathname.endsWith('card.html') && document.readyState === "
                                   "'complete' && !!window.__NUPI_IPC__;") == true;
      },
      20s);
}

// The page keeps quiet: with nothing laid out and no padding its offer
// measures 0 px, which it never reports, so it never paints. A reload takes
// it back.
void never_paints(Program& p) {
  p.eval("call-card",
         "const s = document.createElement('style'); s.textContent = 'body { padding: 0 !important; } body > * { "
         "display: none !important; }'; "
         "document.head.append(s); window.__mark = 1; return true;");
}

class CallCard : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(program_.problem().empty()) << program_.problem();
    ASSERT_TRUE(program_.wait_visible(true));
    // Over the card's corner the page's countdown pauses.
    sh("xdotool mousemove 1900 20");
  }
  // A first offer the real page paints: the window is built and loaded.
  void first_offer() {
    auto& p = program_;
    start_show(p, "first", "c0");
    EXPECT_EQ(finish_show(p, "first"), (Json{{"ok", true}}));
    ASSERT_TRUE(page_loaded(p));
    ASSERT_TRUE(eventually([&] { return visible(p); }, 5s));
  }
  test_support::TempDir dir_{fs::temp_directory_path(), "nupi-card-"};
  Program program_{dir_.path};
};

TEST_F(CallCard, RealPagePaintsInTheCornerWithoutTheFocus) {
  auto& p = program_;
  // Another application holds the focus while the offer comes.
  shell::testing::Child other;
  ASSERT_TRUE(other.start({"/usr/bin/xmessage", "-name", "nupi-other", "another application"}, {}).has_value());
  std::string other_xid;
  ASSERT_TRUE(eventually(
      [&] {
        other_xid = sh("xdotool search --classname '^nupi-other$' | head -n1");
        return !other_xid.empty();
      },
      10s));
  sh("xdotool windowactivate --sync " + other_xid);
  const auto focused = [&] {
    return nupi::testing::wm_view(std::stoul(other_xid)).value_or(nupi::testing::WmView{}).active;
  };
  ASSERT_TRUE(eventually(focused, 5s));

  ASSERT_NO_FATAL_FAILURE(first_offer());
  const auto c = card(p);
  EXPECT_EQ(c.value("x", -1), 1920 - 404) << c.dump();
  EXPECT_EQ(c.value("y", -1), 0);
  EXPECT_EQ(c.value("width", 0), 404);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(focused()) << "the card took the focus";
  // The window manager is told it takes no input focus, and a click on the
  // card's text leaves the focus where it was.
  const auto card_x = e2e::x_window_of(p, "call-card", "нупи");
  ASSERT_FALSE(card_x.empty()) << c.dump();
  const auto props = sh("xprop -id " + card_x);
  EXPECT_NE(props.find("Client accepts input or input focus: False"), std::string::npos) << props;
  // Nor does it show in the taskbar or the pager.
  EXPECT_TRUE(e2e::skips_taskbar_and_pager(card_x));
  sh("xdotool mousemove " + std::to_string(c.value("x", 0) + 120) + " " + std::to_string(c.value("y", 0) + 30) +
     " click 1");
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(focused()) << "a click on the card took the focus";
  sh("xdotool mousemove 1900 20");
  const auto shot = fs::path(NUPI_SHOT_DIR) / "call-card.png";
  EXPECT_TRUE(p.control.screenshot("call-card", shot.string()).has_value());

  // Other windows get nothing of the card.
  EXPECT_EQ(p.invoke("card_height", Json{{"id", "c0"}, {"height", 100}}), (Json{{"ok", "obsolete"}}));
  EXPECT_EQ(p.invoke("card_subject", Json::object()), (Json{{"ok", nullptr}}));
  EXPECT_EQ(as_card(p, "card_subject"), (Json{{"ok", {{"id", "c0"}, {"title", "Weekly sync"}, {"app", "Zoom"}}}}));
  // Sizes while visible resize it, within 48 to 640.
  for (const auto& [h, want] : {std::pair{20, 48}, std::pair{900, 640}, std::pair{200, 200}}) {
    EXPECT_EQ(as_card(p, "card_height", Json{{"id", "c0"}, {"height", h}}), (Json{{"ok", "visible"}}));
    EXPECT_TRUE(eventually([&] { return card(p).value("height", 0) == want; }, 5s)) << h << ": " << card(p).dump();
    EXPECT_EQ(card(p).value("width", 0), 404);
  }
  EXPECT_EQ(as_card(p, "card_height", Json{{"id", "other"}, {"height", 100}}), (Json{{"ok", "obsolete"}}));
}

TEST_F(CallCard, ReplacedWithdrawnAndNeverPainted) {
  auto& p = program_;
  ASSERT_NO_FATAL_FAILURE(first_offer());
  ASSERT_EQ(p.invoke("hide_call_card", Json{{"id", "c0"}}), (Json{{"ok", nullptr}}));
  ASSERT_TRUE(eventually([&] { return !visible(p); }, 5s));
  listen(p, "main", "nupi://card");
  never_paints(p);
  listen(p, "call-card", "nupi://card-changed");

  // A second offer while the first waits: the first answers false, unannounced.
  start_show(p, "a", "c1");
  ASSERT_TRUE(eventually([&] { return got(p, "call-card").size() == 1; }, 5s));
  start_show(p, "b", "c2");
  EXPECT_EQ(finish_show(p, "a"), (Json{{"ok", false}}));
  EXPECT_EQ(as_card(p, "card_subject"), (Json{{"ok", {{"id", "c2"}, {"title", "Weekly sync"}, {"app", "Zoom"}}}}));
  // Withdrawn while waiting: false, the page told, no answer event.
  ASSERT_EQ(p.invoke("hide_call_card", Json{{"id", "c2"}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(finish_show(p, "b"), (Json{{"ok", false}}));
  EXPECT_TRUE(eventually([&] { return got(p, "call-card").size() == 3; }, 5s)) << got(p, "call-card").dump();
  EXPECT_EQ(as_card(p, "card_subject"), (Json{{"ok", nullptr}}));
  // Ids that are not current change nothing.
  EXPECT_EQ(p.invoke("card_answer", Json{{"id", "c2"}, {"action", "record"}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(p.invoke("hide_call_card", Json{{"id", "c2"}}), (Json{{"ok", nullptr}}));

  // Painted before sized is obsolete; sized, then painted, shows.
  start_show(p, "d", "c3");
  ASSERT_TRUE(eventually([&] { return got(p, "call-card").size() == 4; }, 5s));
  EXPECT_EQ(as_card(p, "card_height", Json{{"id", "c3"}, {"height", 120}, {"painted", true}}),
            (Json{{"ok", "obsolete"}}));
  EXPECT_FALSE(visible(p));
  EXPECT_EQ(as_card(p, "card_height", Json{{"id", "c3"}, {"height", 20}}), (Json{{"ok", "awaiting_paint"}}));
  EXPECT_TRUE(eventually([&] { return card(p).value("height", 0) == 48; }, 5s)) << card(p).dump();
  EXPECT_FALSE(visible(p)) << "sized, not yet painted";
  EXPECT_EQ(as_card(p, "card_height", Json{{"id", "c3"}, {"height", 20}, {"painted", true}}),
            (Json{{"ok", "visible"}}));
  EXPECT_EQ(finish_show(p, "d"), (Json{{"ok", true}}));
  EXPECT_TRUE(visible(p));
  EXPECT_TRUE(got(p, "main").empty()) << "no answer for replaced or withdrawn offers: " << got(p, "main").dump();

  // A page that never paints: hidden, reloaded, and the caller told.
  start_show(p, "e", "c4");
  EXPECT_EQ(finish_show(p, "e"), (Json{{"err", "Call offer did not draw within 3 seconds"}}));
  EXPECT_FALSE(visible(p));
  ASSERT_TRUE(eventually(
      [&] {
        return p.eval("call-card", "return document.readyState === 'complete' && window.__mark === undefined;") == true;
      },
      10s))
      << "page reloaded";
  // The fresh page paints the next offer itself.
  start_show(p, "f", "c5");
  EXPECT_EQ(finish_show(p, "f"), (Json{{"ok", true}}));
}

TEST_F(CallCard, AnswersAndTheWindowManagersClose) {
  auto& p = program_;
  ASSERT_NO_FATAL_FAILURE(first_offer());
  listen(p, "main", "nupi://card");
  auto card_xid = sh("xdotool search --name '^нупи$' | head -n1");
  ASSERT_FALSE(card_xid.empty());

  // Closed through the window manager with an offer on it: it expires.
  ASSERT_TRUE(nupi::testing::ask_window_to_close(std::stoul(card_xid)).has_value());
  ASSERT_TRUE(eventually([&] { return got(p, "main").size() == 1; }, 5s));
  EXPECT_EQ(got(p, "main")[0], (Json{"nupi://card", {{"id", "c0"}, {"action", "expire"}, {"app", "Zoom"}}}));
  EXPECT_TRUE(eventually([&] { return !visible(p); }, 5s));
  // Without an offer the request only ends kept.
  ASSERT_TRUE(nupi::testing::ask_window_to_close(std::stoul(card_xid)).has_value());
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(card(p).is_null()) << "the card window stays";
  EXPECT_EQ(got(p, "main").size(), 1u);

  // "settings" leaves the main window where it is; "open" and "record"
  // bring it up before the event.
  const struct {
    const char* id;
    const char* action;
    bool shows_main;
  } answers[] = {{"s1", "settings", false}, {"s2", "open", true}, {"s3", "dismiss", false}, {"s4", "record", true}};
  std::size_t seen = 1;
  for (const auto& a : answers) {
    SCOPED_TRACE(a.action);
    p.window("close");  // main hides
    ASSERT_TRUE(p.wait_visible(false));
    start_show(p, a.id, a.id);
    ASSERT_EQ(finish_show(p, a.id), (Json{{"ok", true}}));
    // The main page counts whether main was up when the event came.
    p.eval("main", "window.__upAt = window.__upAt || []; return true;");
    ASSERT_EQ(as_card(p, "card_answer", Json{{"id", a.id}, {"action", a.action}}), (Json{{"ok", nullptr}}));
    ASSERT_TRUE(eventually([&] { return got(p, "main").size() == seen + 1; }, 5s));
    EXPECT_EQ(got(p, "main")[seen], (Json{"nupi://card", {{"id", a.id}, {"action", a.action}, {"app", "Zoom"}}}));
    ++seen;
    EXPECT_TRUE(eventually([&] { return !visible(p); }, 5s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(p.main_window().value("visible", false), a.shows_main) << p.main_window().dump();
  }
}

// Whether the main window is in front, as the window manager has it.
TEST_F(CallCard, OfferStateReadsTheRealWindow) {
  auto& p = program_;
  auto front = [&] { return p.invoke("offer_state", Json::object())["ok"].value("front", true); };
  auto mine = nupi::testing::visible_windows(p.pid());
  ASSERT_TRUE(mine && mine->size() == 1);
  const auto main_xid = std::to_string(mine->front());
  sh("xdotool windowactivate --sync " + main_xid);
  EXPECT_TRUE(eventually(front, 5s)) << "visible and focused";
  EXPECT_EQ(p.invoke("offer_state", Json::object())["ok"].value("recording", true), false);

  // Another application's window takes the focus.
  shell::testing::Child other;
  ASSERT_TRUE(other.start({"/usr/bin/xmessage", "-name", "nupi-other", "another application"}, {}).has_value());
  std::string other_xid;
  ASSERT_TRUE(eventually(
      [&] {
        other_xid = sh("xdotool search --classname '^nupi-other$' | head -n1");
        return !other_xid.empty();
      },
      10s));
  sh("xdotool windowactivate --sync " + other_xid);
  EXPECT_TRUE(eventually([&] { return !front(); }, 5s)) << "visible, another window focused";

  sh("xdotool windowactivate --sync " + main_xid);
  ASSERT_TRUE(eventually(front, 5s));
  sh("xdotool windowminimize --sync " + main_xid);
  EXPECT_TRUE(eventually([&] { return !front(); }, 5s)) << "minimised";

  p.window("close");  // main hides
  ASSERT_TRUE(p.wait_visible(false));
  EXPECT_FALSE(front()) << "hidden";
  other.kill();
}

TEST(CallCardScale, CornerOnAScaleTwoMonitor) {
  test_support::TempDir dir{fs::temp_directory_path(), "nupi-card-"};
  Program p{dir.path};
  ASSERT_TRUE(p.problem().empty()) << p.problem();
  ASSERT_TRUE(p.wait_visible(true));
  sh("xdotool mousemove 3800 20");
  start_show(p, "first", "c0");
  EXPECT_EQ(finish_show(p, "first"), (Json{{"ok", true}}));
  const auto c = card(p);
  EXPECT_EQ(c.value("scale", 0.0), 2.0);
  EXPECT_EQ(c.value("x", -1), 1516 * 2) << c.dump();
  EXPECT_EQ(c.value("y", -1), 0);
  EXPECT_EQ(c.value("width", 0), 404 * 2);
}

}  // namespace
