// The real program under a private desktop, driven through the test control
// socket: page globals, commands through the real invoke channel, what the
// pages paint on screen, and the main window's close button.
#include <gtest/gtest.h>
#include <test_support/run.hpp>
#include <test_support/temp_dir.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "control_client.hpp"
#include "program.hpp"
#include "x11_close.hpp"

namespace {

using shell::testing::Child;
using shell::testing::ControlClient;
using shell::testing::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One running program serves a whole suite here: the fixture starts it, waits for the main page's
// invoke channel, and each test then sends scripts over the same control connection and compares
// the JSON that comes back. State therefore carries from test to test, so the first test must see
// the untouched window, and tests put back what they change. The X11 helpers and /proc check the
// result from outside the page. The sound server test at the end stands apart, with a program and
// environment of its own.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  // Reads to the end of the stream because files under /proc report a size of zero. A file that
  // cannot be opened gives an empty string.
  s << in.rdbuf();
  return s.str();
}

// The environments of the web engine's page processes started by `pid`.
std::vector<std::map<std::string, std::string>> web_process_environments(pid_t pid) {
  std::vector<std::map<std::string, std::string>> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Only entries whose names are all digits are processes: "812" passes, "self" and "meminfo" do
    // not.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const std::string stat = read_all(e.path() / "stat");
    // The process name stands in parentheses and may itself hold spaces or parentheses, so the
    // first '(' and the last ')' bound it. In "812 (a) b) S 77" the name is "a) b". A process that
    // ended since the listing reads as empty and is skipped.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // Skips the ')' and the space after it, so the next two fields are the state and the parent's
    // pid, S and 77 in that example.
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // The kernel keeps only the first 15 characters of a process name, so WebKitWebProcess appears
    // without its last letter. Only direct children of `pid` match, which leaves out page
    // processes of other programs.
    if (ppid != pid || stat.substr(open + 1, close - open - 1) != "WebKitWebProces") continue;
    std::map<std::string, std::string> env;
    std::istringstream vars(read_all(e.path() / "environ"));
    // Entries end in a zero byte, not a newline, so a value may hold line breaks. The split is at
    // the first '=': "A=b=c" gives A the value "b=c".
    for (std::string kv; std::getline(vars, kv, '\0');)
      if (auto eq = kv.find('='); eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    out.push_back(std::move(env));
  }
  return out;
}

// GoogleTest builds a new fixture object for each test, so everything that must outlive one test
// is static.
class Desktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir(std::filesystem::temp_directory_path(), "nupi-e2e-");
    const std::string sock = (dir_->path / "control.sock").string();
    child_ = new Child;
    // The update server is a closed loopback port: no test reaches outside.
    ASSERT_TRUE(child_->start({NUPI_PROGRAM}, {"NUPI_TEST_SOCKET=" + sock, "NUPI_TEST_UPDATE_SERVER=https://127.0.0.1:9"})
                    .has_value());
    control_ = new ControlClient;
    auto c = control_->connect(sock, 60s);
    ASSERT_TRUE(c.has_value()) << c.error();
    // An empty first document can also be "complete", so the path is checked too. The channel must
    // exist because invoke() calls it without looking.
    auto ready = control_->wait_until(
        "main", "return document.readyState === 'complete' && location.pathname === '/index.html' && !!window.__NUPI_IPC__",
        60s);
    ASSERT_TRUE(ready.has_value()) << ready.error();
    // Set last: a failed ASSERT above returns early and leaves this false, which is how SetUp
    // learns that the start did not finish.
    ready_ = true;
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test uses a control
    // connection that was never made.
    if (!ready_) GTEST_FAIL() << "the program did not come up";
  }
  static void TearDownTestSuite() {
    // The client goes first, then the program is killed, and only then is the folder with its
    // socket removed. Set-up may have stopped halfway, so the child is checked before use;
    // deleting a null pointer does nothing.
    delete control_;
    control_ = nullptr;
    if (child_) {
      child_->kill();
      delete child_;
      child_ = nullptr;
    }
    delete dir_;
    dir_ = nullptr;
  }

  static Json eval(const std::string& js) {
    auto r = control_->eval("main", js, 30s);
    // A function that returns a value cannot use ASSERT, so a failed script is recorded here and
    // the caller goes on with a null Json.
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : Json();
  }

  // {"ok": value} or {"err": text} of one call through the page's channel.
  static Json invoke(const std::string& name, const Json& args) {
    // dump() turns the name into a quoted script string and the arguments into a literal. A
    // rejected call is caught in the page and returned as data, so a refusal can be compared like
    // any other answer and does not count as a failed script.
    return eval("try { return { ok: await window.__NUPI_IPC__.invoke(" + Json(name).dump() + ", " + args.dump() +
                ") }; } catch (e) { return { err: e }; }");
  }

  // Null means either that the list could not be read or that no window is labelled "main".
  static Json main_window() {
    auto w = control_->windows();
    if (!w) return Json();
    for (const auto& x : *w)
      if (x.value("label", "") == "main") return x;
    return Json();
  }

  static inline test_support::TempDir* dir_ = nullptr;
  static inline bool ready_ = false;
  static inline Child* child_ = nullptr;
  static inline ControlClient* control_ = nullptr;
};

TEST_F(Desktop, FirstStartOpensMainAtItsConfiguredSize) {
  // The harness gives a fresh home: nothing is kept from an earlier start.
  const Json w = main_window();
  EXPECT_EQ(w["visible"], true);
  // The reported size is divided by the scale before comparing: at scale 2, a width of 2200 is
  // still 1100.
  EXPECT_EQ(w["width"].get<double>() / w["scale"].get<double>(), 1100);
  EXPECT_EQ(w["height"].get<double>() / w["scale"].get<double>(), 720);
  // Under a window manager: it takes the focus and wears the system frame.
  auto mine = nupi::testing::visible_windows(child_->pid());
  ASSERT_TRUE(mine.has_value()) << mine.error();
  ASSERT_EQ(mine->size(), 1u);
  auto wm = nupi::testing::wm_view(mine->front());
  ASSERT_TRUE(wm.has_value()) << wm.error();
  // Focus and frame belong to the window manager; without one these two checks are left out.
  if (wm->managed) {
    EXPECT_TRUE(wm->active);
    EXPECT_GT(wm->frame_top, 0);
  }
}

TEST_F(Desktop, DeviceFactsGlobalHasItsKeysInOrder) {
  // The keys are compared as an array, so a changed order fails as well as a missing or extra key.
  EXPECT_EQ(eval("return Object.keys(window.__NUPI_DEVICE__)"),
            Json::array({"chip", "cpu_arch", "input_backend", "linux_desktop", "linux_session"}));
  const Json facts = eval("return window.__NUPI_DEVICE__");
  EXPECT_EQ(facts["cpu_arch"], "x86_64");
  EXPECT_EQ(facts["chip"], "x86_64");
  // The harness runs an X11 session.
  EXPECT_EQ(facts["linux_session"], "x11");
  EXPECT_EQ(facts["input_backend"], "xinput2-xtest");
  // These keys must be absent altogether; a null value would fail too.
  for (const char* absent : {"os", "os_version", "model"}) EXPECT_FALSE(facts.contains(absent)) << absent;
}

TEST_F(Desktop, DistributionCannotBeChanged) {
  const Json r = eval(R"JS(
    const tries = [];
    window.__NUPI_DISTRIBUTION__ = 'store';
    try { Object.defineProperty(window, '__NUPI_DISTRIBUTION__', { value: 'store' }); tries.push('redefined'); }
    catch (e) { tries.push('refused'); }
    tries.push(delete window.__NUPI_DISTRIBUTION__);
    (() => { 'use strict'; try { window.__NUPI_DISTRIBUTION__ = 'store'; tries.push('written'); } catch (e) { tries.push('threw'); } })();
    return { value: window.__NUPI_DISTRIBUTION__, tries };
  )JS");
  EXPECT_EQ(r["value"], "direct");
  // The property must be neither writable nor configurable. Outside strict mode the first write is
  // silently ignored and delete gives false; redefining it is refused, and the strict function's
  // write throws.
  EXPECT_EQ(r["tries"], Json::array({"refused", false, "threw"}));
}

TEST_F(Desktop, NoticeCommandsAnswerTheirFixedValues) {
  // Each answer is compared whole, so {"ok": null} and {"ok": false} are different results and an
  // extra field fails. Empty arguments are spelled Json::object() because a bare {} would make
  // null.
  const struct {
    const char* name;
    Json args;
    Json answer;
  } cases[] = {
      {"post_update_notice", {{"version", "9.9.9"}, {"title", "t"}, {"body", "b"}}, {{"ok", false}}},
      {"withdraw_update_notice", {{"version", "9.9.9"}}, {{"ok", nullptr}}},
      {"post_stuck_notice", {{"title", "t"}, {"body", "b"}}, {{"ok", false}}},
      {"withdraw_stuck_notice", Json::object(), {{"ok", nullptr}}},
      {"post_ask_notice", {{"id", "a"}, {"title", "t"}, {"body", "b"}}, {{"ok", false}}},
      {"post_script_notice", {{"id", "a"}, {"title", "t"}, {"body", "b"}}, {{"ok", false}}},
      {"withdraw_script_notice", {{"id", "a"}}, {{"ok", nullptr}}},
      {"post_still_notice", {{"title", "t"}, {"body", "b"}}, {{"ok", false}}},
      {"withdraw_still_notice", Json::object(), {{"ok", nullptr}}},
      {"post_call_notice", {{"id", "a"}, {"title", "t"}, {"body", "b"}}, {{"ok", false}}},
      {"withdraw_call_notice", {{"id", "a"}}, {{"ok", nullptr}}},
      {"post_phone_calls_notice", {{"title", "t"}, {"body", "b"}}, {{"ok", false}}},
      {"withdraw_phone_calls_notice", Json::object(), {{"ok", nullptr}}},
      {"open_notice_settings", Json::object(), {{"ok", false}}},
      {"request_notices", Json::object(), {{"ok", {{"granted", false}, {"status", "unsupported"}}}}},
      {"notice_status", Json::object(),
       {{"ok", {{"canPrompt", false}, {"canAlert", false}, {"canBreakFocus", false}, {"status", "unsupported"}}}}},
      {"schedule_meeting_offers",
       {{"offers", Json::array({Json{{"eventId", "e"}, {"title", "t"}, {"body", "b"}, {"after", 5}}})}},
       {{"ok", Json::array()}}},
      {"withdraw_meeting_offers", {{"eventIds", Json::array({"e"})}}, {{"ok", nullptr}}},
      {"selected_browser_meeting", {{"apps", Json::array()}}, {{"ok", nullptr}}},
      {"autostart_status", Json::object(), {{"ok", "unsupported"}}},
      {"opens_scheme", {{"scheme", "mailto"}}, {{"ok", nullptr}}},
      {"set_autostart", {{"on", true}}, {{"err", "unsupported"}}},
      {"set_autostart", Json::object(),
       {{"err", "invalid args `on` for command `set_autostart`: command set_autostart missing required key on"}}},
      {"Show_window", Json::object(), {{"err", "Command Show_window not found"}}},
      // A readable ticket reaches the engine; no press waits under id 1.
      {"dictate_connect", {{"id", 1}, {"ticket", {{"engine", "soniox"}, {"key", "k"}}}, {"fallback", "en"}},
       {{"ok", nullptr}}},
  };
  for (const auto& c : cases) {
    // Names the command in the failure message, since every case fails on the same line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(invoke(c.name, c.args), c.answer);
  }
  // Records reach the page with their fields in order.
  EXPECT_EQ(eval("return Object.keys(await window.__NUPI_IPC__.invoke('notice_status', {}))"),
            Json::array({"canPrompt", "canAlert", "canBreakFocus", "status"}));
  EXPECT_EQ(eval("return Object.keys(await window.__NUPI_IPC__.invoke('linux_input_context', {}))"),
            Json::array({"linux_session", "linux_desktop", "input_backend", "chip"}));
}

TEST_F(Desktop, NotesClientCommandsReachTheirBodies) {
  EXPECT_EQ(invoke("notes_calls_state", Json::object()), Json({{"ok", "unsupported"}}));
  EXPECT_EQ(invoke("notes_calls_scan", {{"skip", Json::array()}}), Json({{"err", "unsupported"}}));
  EXPECT_EQ(invoke("notes_calls_forget", Json::object()), Json({{"ok", nullptr}}));
  // A path outside this app's folders is refused before anything is touched.
  const Json outside = invoke("discard_local", {{"path", "/etc/hostname"}});
  ASSERT_TRUE(outside.contains("err")) << outside.dump();
  EXPECT_NE(outside["err"].get<std::string>().find("outside the folders of this app"), std::string::npos)
      << outside.dump();
  const Json bad = invoke("upload_recording", {{"req", Json::object()}});
  ASSERT_TRUE(bad.contains("err")) << bad.dump();
  // Only the prefix is compared for an empty object, leaving open how the rest of the message is
  // worded. The wrong-type case below is compared in full.
  EXPECT_TRUE(bad["err"].get<std::string>().starts_with("invalid args `req` for command `upload_recording`: "))
      << bad.dump();
  EXPECT_EQ(invoke("upload_recording", {{"req", "x"}}),
            Json({{"err", "invalid args `req` for command `upload_recording`: invalid type: string \"x\", expected "
                          "struct UploadRequest"}}));
}

TEST_F(Desktop, PluginCommandsAreGatedForMain) {
  // Set-up granted the updater: the gate lets it through (the closed update
  // server makes the call fail past the gate).
  const Json updater = invoke("plugin:updater|check", Json::object());
  // The call must fail, but not with the gate's own words: that shows it got past the permission
  // check. The two calls after it show the other outcomes, refused by the gate and unknown to the
  // plugin.
  ASSERT_TRUE(updater.contains("err"));
  EXPECT_NE(updater["err"], "Command plugin:updater|check not allowed by ACL");
  EXPECT_EQ(invoke("plugin:dialog|message", Json::object()),
            Json({{"err", "Command plugin:dialog|message not allowed by ACL"}}));
  EXPECT_EQ(invoke("plugin:capture|no_such_thing", Json::object()),
            Json({{"err", "Command plugin:capture|no_such_thing not found"}}));
}

TEST_F(Desktop, PagesPaintOnScreenWithTheProgramsOwnRenderer) {
  // The harness leaves the renderer to the program, as a user's session does.
  EXPECT_EQ(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), nullptr);
  // /proc shows the environment a process was started with, so this sees what the page processes
  // inherited from the program.
  const auto envs = web_process_environments(child_->pid());
  ASSERT_FALSE(envs.empty()) << "no page process";
  for (const auto& env : envs) {
    EXPECT_FALSE(env.contains("WEBKIT_DISABLE_COMPOSITING_MODE"));
    // A missing variable is read as "", so it fails the comparison with a plain message where at()
    // would throw.
    EXPECT_EQ(env.contains("WEBKIT_DMABUF_RENDERER_FORCE_SHM") ? env.at("WEBKIT_DMABUF_RENDERER_FORCE_SHM") : "", "1")
        << "this machine's web engine is 2.44 or newer: shared-memory buffers";
    EXPECT_EQ(env.contains("GDK_BACKEND") ? env.at("GDK_BACKEND") : "", "x11");
    EXPECT_EQ(env.contains("NUPI_WINDOW_ENV") ? env.at("NUPI_WINDOW_ENV") : "", "1");
  }

  const char* build = std::getenv("NUPI_BUILD_DIR");
  if (build) test_support::run_shell("timeout 20 import -window root '" + std::string(build) + "/desktop-main.png' 2>&1");

  // A block of plain colour and a WebGL canvas, read back from the screen.
  const Json drawn = eval(R"JS(
    const box = document.createElement('div');
    box.id = 'paint-check';
    box.style.cssText = 'position:fixed;left:0;top:0;width:100vw;height:100vh;z-index:2147483647;background:#000';
    box.innerHTML = '<div style="position:absolute;left:40px;top:40px;width:200px;height:150px;background:#ff0000"></div>' +
                    '<canvas width=200 height=150 style="position:absolute;left:300px;top:40px"></canvas>';
    document.body.appendChild(box);
    const gl = box.querySelector('canvas').getContext('webgl');
    if (gl) { gl.clearColor(0, 1, 0, 1); gl.clear(gl.COLOR_BUFFER_BIT); }
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return { webgl: !!gl, dpr: window.devicePixelRatio };
  )JS");
  ASSERT_EQ(drawn["webgl"], true) << drawn.dump();
  auto windows = nupi::testing::visible_windows(child_->pid());
  ASSERT_TRUE(windows.has_value()) << windows.error();
  ASSERT_EQ(windows->size(), 1u);
  const unsigned long w = windows->front();
  std::uint32_t red = 0, green = 0;
  // Two animation frames in the page do not prove the pixels have reached the screen, so it is
  // polled for about five seconds. The points are the centres of the blocks when one CSS pixel is
  // one screen pixel: 40 + 200/2 = 140 and 300 + 200/2 = 400 across, 40 + 150/2 = 115 down. A
  // failed read counts as black.
  for (int i = 0; i < 50; ++i) {
    red = nupi::testing::screen_pixel(w, 140, 115).value_or(0);
    green = nupi::testing::screen_pixel(w, 400, 115).value_or(0);
    if (red == 0xff0000 && green == 0x00ff00) break;
    std::this_thread::sleep_for(100ms);
  }
  // Taken before the colour checks, so a failing run leaves a picture too.
  if (build) test_support::run_shell("timeout 20 import -window root '" + std::string(build) + "/desktop-paint.png' 2>&1");
  EXPECT_EQ(red, 0xff0000u);
  EXPECT_EQ(green, 0x00ff00u);
  // The box covers the whole page above everything else and would stay there for the tests that
  // follow.
  eval("document.getElementById('paint-check').remove(); return true");
}

// Last: closing main hides it and the program lives on.
TEST_F(Desktop, MainAsksForAttentionAndWithdrawsIt) {
  auto windows = nupi::testing::visible_windows(child_->pid());
  ASSERT_TRUE(windows && !windows->empty()) << (windows ? "no window" : windows.error());
  const unsigned long w = windows->front();
  auto urgent = [&] { return nupi::testing::urgent(w).value_or(false); };
  EXPECT_FALSE(urgent());
  EXPECT_EQ(invoke("plugin:window|request_user_attention", {{"value", 1}}), Json({{"ok", nullptr}}));
  // The mark may show on the window only after the call has returned, so it gets up to two seconds
  // (100 times 20 ms).
  for (int i = 0; i < 100 && !urgent(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(urgent());
  EXPECT_EQ(invoke("plugin:window|request_user_attention", {{"value", nullptr}}), Json({{"ok", nullptr}}));
  for (int i = 0; i < 100 && urgent(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(urgent());
}

// The page's own stuck notice: a stuck recording marks the window urgent
// through the page's attention request, and capture moving again clears it.
TEST_F(Desktop, AStuckRecordingMarksTheWindowUntilItMovesAgain) {
  auto windows = nupi::testing::visible_windows(child_->pid());
  ASSERT_TRUE(windows && !windows->empty()) << (windows ? "no window" : windows.error());
  const unsigned long w = windows->front();
  auto urgent = [&] { return nupi::testing::urgent(w).value_or(false); };
  auto until = [&](bool want) {
    // Waits at most three seconds and returns the state it ended in, not whether the wait
    // succeeded. That is why until(false) is expected to be false below.
    for (int i = 0; i < 150 && urgent() != want; ++i) std::this_thread::sleep_for(20ms);
    return urgent();
  };
  // Relies on the test before having withdrawn its request; a mark left over would make the wait
  // for true pass at once.
  ASSERT_FALSE(urgent());
  // The page's start steps, the stuck notice's listener among them, have run.
  ASSERT_TRUE(control_->wait_until("main", "return document.getElementById('app')?.dataset.ready === 'true'", 30s).has_value());
  auto stuck = [&](bool on) {
    // Sends the event through the page's own event channel, so the page's listener has to do the
    // rest and no real recording is needed.
    return invoke("plugin:event|emit", {{"event", "capture://stuck"}, {"payload", on}});
  };
  ASSERT_EQ(stuck(true), Json({{"ok", nullptr}}));
  EXPECT_TRUE(until(true));
  ASSERT_EQ(stuck(false), Json({{"ok", nullptr}}));
  EXPECT_FALSE(until(false));
}

TEST_F(Desktop, ZClosingMainHidesItAndTheProgramLivesOn) {
  ASSERT_EQ(main_window().value("visible", false), true);
  auto asked = nupi::testing::ask_windows_to_close(child_->pid());
  ASSERT_TRUE(asked.has_value()) << asked.error();
  ASSERT_GE(*asked, 1);
  for (int i = 0; i < 100 && main_window().value("visible", true); ++i) std::this_thread::sleep_for(50ms);
  const Json w = main_window();
  ASSERT_FALSE(w.is_null()) << "the main window was destroyed";
  EXPECT_EQ(w["visible"], false);
  // Signal 0 sends nothing and only asks whether the process exists. An ended child that was not
  // yet collected would still pass, so the wait below also checks that no exit is reported.
  EXPECT_EQ(::kill(child_->pid(), 0), 0) << "the program ended";
  // Hidden is not in front.
  EXPECT_EQ(invoke("offer_state", Json::object()), Json({{"ok", {{"front", false}, {"recording", false}}}}));
  EXPECT_FALSE(child_->wait(300ms).has_value());

  // show_window brings it back.
  EXPECT_EQ(invoke("show_window", Json::object()), Json({{"ok", nullptr}}));
  for (int i = 0; i < 100 && !main_window().value("visible", false); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(main_window()["visible"], true);
}

// A session with no sound server at all: the start fails with the sound
// server's own words and leaves nothing in the recordings folder. Runs after
// the suite above, whose program has ended by then (one copy per session).
TEST(NoSoundServer, AFailedStartSaysWhyAndLeavesNoFile) {
  const test_support::TempDir dir(fs::temp_directory_path(), "nupi-no-sound-");
  const char* data = std::getenv("XDG_DATA_HOME");
  ASSERT_NE(data, nullptr) << "run under with-desktop";
  const fs::path recordings = fs::path(data) / "io.nupi.desktop" / "recordings";
  // A named server that does not run: nothing answers, nothing is started in its place.
  e2e::Program p(dir.path, {"PULSE_SERVER=unix:" + (dir.path / "no-sound-server").string()});
  ASSERT_EQ(p.problem(), "") << p.stderr_text();
  const Json payload = {{"meetingId", "no-server"}, {"sourceId", nullptr}, {"microphone", true},
                        {"system", true},           {"micUid", nullptr},   {"outputUid", nullptr},
                        {"assist", false},          {"limitSec", nullptr}};
  // The second try must fail with the same words: a first failure that left a recording half open
  // would answer differently.
  for (int i = 0; i < 2; ++i) {
    const Json r = p.invoke("plugin:capture|start_capture", {{"payload", payload}});
    ASSERT_TRUE(r.contains("err")) << r.dump();
    EXPECT_NE(r["err"].dump().find("the sound server did not answer"), std::string::npos) << r.dump();
  }
  std::vector<std::string> left;
  std::error_code ec;
  // A recordings folder that was never made sets `ec` and ends the loop at once, which counts as
  // no file left. The message's front() is evaluated only when the check fails, so never on an
  // empty list.
  for (auto it = fs::directory_iterator(recordings, ec); !ec && it != fs::directory_iterator(); ++it)
    if (it->path().extension() == ".ogg") left.push_back(it->path().filename().string());
  EXPECT_TRUE(left.empty()) << left.front();
  EXPECT_TRUE(p.stop());
}

}  // namespace
