// The tray in the real program beside a real status-area watcher: the item
// registers with its title and menu, the page's words relabel it, menu clicks
// over dbusmenu open the window, queue record presses, stop and quit; with a
// sound server, the icon and the page follow a real recording.
#include <gtest/gtest.h>
#include <test_support/eventually.hpp>
#include <test_support/run.hpp>
#include <test_support/temp_dir.hpp>

#include <signal.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "program.hpp"
#include "tray_host.hpp"
#include "x11_close.hpp"

namespace {

using e2e::Json;
using e2e::Program;
using e2e::TrayHost;
using test_support::eventually;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<std::string> labels(TrayHost& host) {
  std::vector<std::string> out;
  for (const auto& e : host.layout()) out.push_back(e.type == "separator" ? "-" : e.label);
  return out;
}

const std::vector<std::string> kBuiltIn = {"Open Nupi", "New recording", "Stop", "-", "Report a Problem\u2026", "-",
                                           "Quit"};

Json got(Program& p, const std::string& name) {
  return p.eval("return window.__got.filter((e) => e[0] === " + Json(name).dump() + ").map((e) => e[1]);");
}

// Menu positions: the page relabels the entries, their places stay.
enum : std::size_t { kOpen = 0, kRecord = 1, kStop = 2, kReport = 4, kQuit = 6 };

void hide_main(Program& p) {
  ASSERT_TRUE(eventually([&] { return nupi::testing::ask_windows_to_close(p.child.pid()).value_or(0) >= 1; }, 10s));
  ASSERT_TRUE(p.wait_visible(false));
}

TEST(Tray, RegistersWithItsMenuAndTakesThePagesWords) {
  const test_support::TempDir dir(fs::temp_directory_path(), "nupi-tray-");
  Program p;
  ASSERT_TRUE(p.start({NUPI_PROGRAM}, dir.path).has_value());
  TrayHost host;
  ASSERT_TRUE(host.connected());
  ASSERT_TRUE(host.wait_item(5s)) << "no item registered";
  EXPECT_EQ(host.prop("Title").value_or(""), "Nupi");
  const auto icon = host.prop("IconName").value_or("");
  EXPECT_TRUE(fs::exists(icon)) << icon;
  // The page hands its own words over as it loads (the built-in ones are
  // checked beside the menu's making); the entries keep their places.
  ASSERT_TRUE(eventually([&] { return labels(host) != kBuiltIn; }, 10s)) << "the page gave no words";
  const auto pages = labels(host);
  ASSERT_EQ(pages.size(), 7u);
  EXPECT_EQ(pages[3], "-");
  EXPECT_EQ(pages[5], "-");

  // Wrong shapes are the dispatcher's invalid-argument error; nothing changes.
  Json eight = {{"open", "Отвори"}, {"record", "Запис"},   {"stop", "Спри"},     {"updates", "Обнови"},
                {"report", "Проблем…"}, {"quit", "Изход"}, {"recording", "rec"}, {"stuck", "stuck"}};
  Json missing = eight;
  missing.erase("quit");
  for (const Json& bad : {missing, Json::array({"a", "b", "c", "d", "e", "f", "g"}), Json("words"),
                          Json::array({"a", "b", "c", "d", "e", "f", "g", 8})}) {
    const Json r = p.invoke("tray_words", {{"words", bad}});
    ASSERT_TRUE(r.contains("err")) << bad.dump() << " " << r.dump();
    EXPECT_NE(r["err"].get<std::string>().find("invalid args `words` for command `tray_words`"), std::string::npos)
        << r.dump();
  }
  EXPECT_EQ(labels(host), pages);

  EXPECT_EQ(p.invoke("tray_words", {{"words", eight}}), Json({{"ok", false}}));
  EXPECT_TRUE(eventually([&] { return labels(host).front() == "Отвори"; }, 3s));
  EXPECT_EQ(labels(host), (std::vector<std::string>{"Отвори", "Запис", "Спри", "-", "Проблем…", "-", "Изход"}));
  // The array of eight, in key order.
  EXPECT_EQ(p.invoke("tray_words", {{"words", Json::array({"O", "R", "S", "U", "P", "Q", "r", "s"})}}),
            Json({{"ok", false}}));
  EXPECT_TRUE(eventually([&] { return labels(host) == std::vector<std::string>{"O", "R", "S", "-", "P", "-", "Q"}; },
                         3s));
}

TEST(Tray, MenuClicksOpenRecordReportStopAndQuit) {
  const test_support::TempDir dir(fs::temp_directory_path(), "nupi-tray-");
  Program p;
  ASSERT_TRUE(p.start({NUPI_PROGRAM}, dir.path).has_value());
  p.listen({"nupi://tray", "nupi://record-press", "nupi://tray-error"});
  TrayHost host;
  ASSERT_TRUE(host.wait_item(5s));

  hide_main(p);
  ASSERT_TRUE(host.click(kOpen)) << host.last_error;
  EXPECT_TRUE(p.wait_visible(true));

  hide_main(p);
  ASSERT_TRUE(host.click(kReport)) << host.last_error;
  EXPECT_TRUE(p.wait_visible(true));
  EXPECT_TRUE(eventually([&] { return got(p, "nupi://tray") == Json::array({"report"}); }, 3s));

  // Two presses: main shown, the page rung with null each time; the page
  // lists and claims them at once (their ids, ages and account flags are
  // checked beside the queue itself).
  hide_main(p);
  ASSERT_TRUE(host.click(kRecord)) << host.last_error;
  ASSERT_TRUE(host.click(kRecord)) << host.last_error;
  EXPECT_TRUE(p.wait_visible(true));
  EXPECT_TRUE(eventually([&] { return got(p, "nupi://record-press").size() == 2; }, 3s));
  EXPECT_EQ(got(p, "nupi://record-press"), Json::array({nullptr, nullptr}));
  auto taken = [&] {
    return p.invoke("pending_record_presses", {{"account", nullptr}}) == Json({{"ok", Json::array()}});
  };
  EXPECT_TRUE(eventually(taken, 5s));

  // The pill's presses ring the page the same way.
  EXPECT_EQ(p.invoke("pill_record", {{"fromVoice", true}}), Json({{"ok", nullptr}}));
  EXPECT_EQ(p.invoke("pill_record", {{"fromVoice", nullptr}}), Json({{"ok", nullptr}}));
  EXPECT_TRUE(eventually([&] { return got(p, "nupi://record-press").size() == 4; }, 3s));
  EXPECT_TRUE(eventually(taken, 5s));
  hide_main(p);
  EXPECT_EQ(p.invoke("pill_open"), Json({{"ok", nullptr}}));
  EXPECT_TRUE(p.wait_visible(true));

  // Stop with nothing recording is still announced.
  ASSERT_TRUE(host.click(kStop)) << host.last_error;
  EXPECT_TRUE(eventually([&] { return got(p, "nupi://tray") == Json::array({"report", "stop"}); }, 3s));
  EXPECT_EQ(got(p, "nupi://tray-error"), Json::array());

  // Quit while idle ends the program with 0 and takes the image folder along.
  const std::string icon = host.prop("IconName").value_or("");
  ASSERT_TRUE(host.click(kQuit)) << host.last_error;
  auto status = p.child.wait(20s);
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(*status, 0);
  EXPECT_FALSE(fs::exists(fs::path(icon).parent_path())) << icon;
}

TEST(Tray, NoTrayLibraryStopsStartUpWith101) {
  const test_support::TempDir dir(fs::temp_directory_path(), "nupi-tray-");
  const auto ran = test_support::run_shell("NUPI_TEST_TRAY_LIBRARIES=libnupi-no-such-tray.so.1:libnone.so "
                                           "NUPI_TEST_SOCKET=" + (dir.path / "c.sock").string() + " timeout 60 " +
                                           NUPI_PROGRAM + " 2>&1");
  EXPECT_EQ(ran.code, 101) << ran.out;
  EXPECT_NE(ran.out.find("Failed to setup app: "), std::string::npos) << ran.out;
}

// The colour at (x, y) of a PNG, as ImageMagick reads it: "#RRGGBB".
std::array<int, 3> pixel(const std::string& png, int x, int y) {
  const auto ran = test_support::run_shell("convert '" + png + "' -crop 1x1+" + std::to_string(x) + "+" +
                                           std::to_string(y) + " -depth 8 -format '%[fx:int(255*r)] "
                                           "%[fx:int(255*g)] %[fx:int(255*b)]' info:- 2>&1");
  std::array<int, 3> c{-1, -1, -1};
  std::sscanf(ran.out.c_str(), "%d %d %d", &c[0], &c[1], &c[2]);
  return c;
}

Json start_payload(const std::string& meeting) {
  return {{"meetingId", meeting}, {"sourceId", nullptr}, {"microphone", true}, {"system", true},
          {"micUid", nullptr},    {"outputUid", nullptr}, {"assist", false},   {"limitSec", nullptr}};
}

TEST(TrayRecording, IconAndStatesFollowARealRecording) {
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run under with-pulse";
  const test_support::TempDir dir(fs::temp_directory_path(), "nupi-tray-rec-");
  Program p;
  ASSERT_TRUE(p.start({NUPI_PROGRAM}, dir.path).has_value());
  p.listen({"nupi://tray", "nupi://tray-state", "nupi://tray-error"});
  TrayHost host;
  ASSERT_TRUE(host.wait_item(5s));
  const std::string idle_png = host.prop("IconName").value_or("");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(got(p, "nupi://tray-state"), Json::array()) << "nothing is said before a recording";

  int icons = host.new_icons();
  const Json started = p.invoke("plugin:capture|start_capture", {{"payload", start_payload("tray-meeting")}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const std::string path = started["ok"].value("path", "");
  ASSERT_TRUE(host.wait_new_icon(icons, 5s)) << "no NewIcon";
  const std::string rec_png = host.prop("IconName").value_or("");
  EXPECT_NE(rec_png, idle_png);
  EXPECT_FALSE(fs::exists(idle_png)) << "the old image stays";
  const auto red = pixel(rec_png, 22, 24);
  EXPECT_GT(red[0], 180);
  EXPECT_LT(red[1], 80);
  EXPECT_LT(red[2], 80);
  std::this_thread::sleep_for(2s);
  Json states = got(p, "nupi://tray-state");
  ASSERT_EQ(states.size(), 1u) << states.dump();
  EXPECT_EQ(states[0]["state"], "recording");
  EXPECT_EQ(states[0]["recording_id"], "tray-meeting");
  const std::string session = states[0]["capture_session"];
  EXPECT_TRUE(std::regex_match(session, std::regex("[0-9a-f]{16}"))) << session;

  // A text payload changes nothing; true brings the stuck image and state.
  auto stuck = [&](const Json& v) {
    p.eval("await window.__NUPI_IPC__.invoke('plugin:event|emit', { event: 'capture://stuck', payload: " + v.dump() +
           " }); return true;");
  };
  stuck(Json("true"));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(got(p, "nupi://tray-state").size(), 1u);
  icons = host.new_icons();
  stuck(Json(true));
  ASSERT_TRUE(eventually([&] { return got(p, "nupi://tray-state").size() == 2; }, 5s));
  EXPECT_EQ(got(p, "nupi://tray-state")[1]["state"], "stuck");
  ASSERT_TRUE(host.wait_new_icon(icons, 3s));
  const auto amber = pixel(host.prop("IconName").value_or(""), 20, 24);
  EXPECT_GT(amber[0], 200);
  EXPECT_GT(amber[1], 120);
  EXPECT_LT(amber[2], 80);
  stuck(Json(false));
  ASSERT_TRUE(eventually([&] { return got(p, "nupi://tray-state").size() == 3; }, 5s));
  EXPECT_EQ(got(p, "nupi://tray-state")[2]["state"], "recording");

  // Quit during a recording is refused by the one decision.
  ASSERT_TRUE(host.click(kQuit)) << host.last_error;
  EXPECT_TRUE(eventually([&] { return got(p, "nupi://tray") == Json::array({"quit-while-recording"}); }, 3s));
  EXPECT_EQ(::kill(p.child.pid(), 0), 0);

  // Stop from the tray: announced, idle on the next tick while the engine
  // still waits for the page's stop, which then finishes a decodable file.
  ASSERT_TRUE(host.click(kStop)) << host.last_error;
  ASSERT_TRUE(eventually([&] { return got(p, "nupi://tray-state").size() == 4; }, 3s));
  states = got(p, "nupi://tray-state");
  EXPECT_EQ(states[3]["state"], "idle");
  EXPECT_EQ(states[3]["capture_session"], session);
  EXPECT_EQ(got(p, "nupi://tray"), Json::array({"quit-while-recording", "stop"}));
  // The page drives the file's end once it hears the tray's stop; whoever
  // comes first, the file is finished and decodes.
  const Json stopped = p.invoke("plugin:capture|stop_capture");
  if (!stopped.contains("ok")) {
    EXPECT_EQ(stopped["err"], "nothing is recording") << stopped.dump();
  }
  EXPECT_TRUE(eventually([&] {
    const Json st = p.invoke("plugin:capture|capture_status");
    return st["ok"]["recording"] == false && st["ok"]["pendingStop"] == false;
  }, 10s));
  EXPECT_EQ(test_support::run_shell("opusdec --quiet '" + path + "' /dev/null 2>&1").code, 0) << path;
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(got(p, "nupi://tray-state").size(), 4u);

  // The next recording is another session; its end says idle.
  ASSERT_TRUE(p.invoke("plugin:capture|start_capture", {{"payload", start_payload("tray-meeting-2")}}).contains("ok"));
  ASSERT_TRUE(eventually([&] { return got(p, "nupi://tray-state").size() == 5; }, 5s));
  states = got(p, "nupi://tray-state");
  EXPECT_EQ(states[4]["state"], "recording");
  EXPECT_EQ(states[4]["recording_id"], "tray-meeting-2");
  EXPECT_NE(states[4]["capture_session"], session);
  ASSERT_TRUE(p.invoke("plugin:capture|stop_capture").contains("ok"));
  ASSERT_TRUE(eventually([&] { return got(p, "nupi://tray-state").size() == 6; }, 5s));
  states = got(p, "nupi://tray-state");
  EXPECT_EQ(states[5]["state"], "idle");
  EXPECT_EQ(states[5]["capture_session"], states[4]["capture_session"]);
  EXPECT_EQ(got(p, "nupi://tray-error"), Json::array());
}

TEST(TrayRecording, ABlockedImageFolderIsToldOnceAndHealed) {
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run under with-pulse";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  ASSERT_NE(runtime, nullptr);
  const test_support::TempDir dir(fs::temp_directory_path(), "nupi-tray-rec-");
  Program p;
  ASSERT_TRUE(p.start({NUPI_PROGRAM}, dir.path).has_value());
  p.listen({"nupi://tray-state", "nupi://tray-error"});
  TrayHost host;
  ASSERT_TRUE(host.wait_item(5s));
  const fs::path folder = fs::path(host.prop("IconName").value_or("")).parent_path();
  ASSERT_EQ(folder.parent_path(), fs::path(runtime)) << folder;

  // The folder swapped for a plain file: no image can be written.
  fs::rename(folder, fs::path(folder.string() + ".away"));
  { std::ofstream(folder) << "not a folder"; }
  const int icons = host.new_icons();
  ASSERT_TRUE(p.invoke("plugin:capture|start_capture", {{"payload", start_payload("tray-blocked")}}).contains("ok"));
  std::this_thread::sleep_for(11s);
  const Json errors = got(p, "nupi://tray-error");
  ASSERT_EQ(errors.size(), 1u) << errors.dump();
  EXPECT_NE(errors[0].get<std::string>().find("not a folder"), std::string::npos) << errors.dump();
  EXPECT_EQ(got(p, "nupi://tray-state"), Json::array()) << "no state while the icon cannot change";
  EXPECT_EQ(host.new_icons(), icons);

  // The folder back: the recording image appears and the state follows.
  fs::remove(folder);
  fs::rename(fs::path(folder.string() + ".away"), folder);
  ASSERT_TRUE(host.wait_new_icon(icons, 5s));
  const auto red = pixel(host.prop("IconName").value_or(""), 22, 24);
  EXPECT_GT(red[0], 180);
  EXPECT_LT(red[1], 80);
  EXPECT_TRUE(eventually([&] { return got(p, "nupi://tray-state").size() == 1; }, 5s));
  EXPECT_EQ(got(p, "nupi://tray-error").size(), 1u);
  (void)p.invoke("plugin:capture|stop_capture");
}

}  // namespace
