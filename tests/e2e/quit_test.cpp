// The quit, restart and update decision in the real program: nothing ends
// while a meeting recording runs from the sound server or a hand-over screen
// is open; the page is told why and main comes forward; then a quit ends the
// process with status 0.
#include <gtest/gtest.h>
#include <test_support/temp_dir.hpp>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "control_client.hpp"
#include "x11_close.hpp"

namespace {

using shell::testing::Child;
using shell::testing::ControlClient;
using shell::testing::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(Quit, RefusedWhileRecordingOrHandingOverThenEndsTheProgram) {
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run under with-pulse";
  const test_support::TempDir dir(fs::temp_directory_path(), "nupi-quit-");
  const std::string sock = (dir.path / "control.sock").string();
  Child child;
  ASSERT_TRUE(child.start({NUPI_PROGRAM}, {"NUPI_TEST_SOCKET=" + sock}).has_value());
  ControlClient control;
  ASSERT_TRUE(control.connect(sock, 60s).has_value());
  ASSERT_TRUE(control.wait_until("main", "return document.readyState === 'complete' && !!window.__NUPI_IPC__", 60s)
                  .has_value());
  auto eval = [&](const std::string& js) {
    auto r = control.eval("main", js, 30s);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : Json();
  };
  auto invoke = [&](const std::string& name, const Json& args = Json::object()) {
    return eval("try { return { ok: await window.__NUPI_IPC__.invoke(" + Json(name).dump() + ", " + args.dump() +
                ") }; } catch (e) { return { err: e }; }");
  };
  auto visible = [&] {
    auto w = control.windows();
    if (w)
      for (const auto& x : *w)
        if (x.value("label", "") == "main") return x.value("visible", false);
    return false;
  };
  auto refusals = [&] {
    return eval("return window.__got.filter((e) => e[0] === 'nupi://tray' && e[1] === 'quit-while-recording').length")
        .get<int>();
  };
  eval("window.__got = []; for (const ev of ['nupi://tray', 'nupi://install-update']) {"
       " await window.__NUPI_IPC__.invoke('plugin:event|listen', { event: ev });"
       " window.__NUPI_IPC__.on(ev, null, (e) => window.__got.push([e.event, e.payload])); } return true;");

  const Json payload = {{"meetingId", "quit-meeting"}, {"sourceId", nullptr}, {"microphone", true},
                        {"system", true},             {"micUid", nullptr},   {"outputUid", nullptr},
                        {"assist", false},            {"limitSec", nullptr}};
  const Json started = invoke("plugin:capture|start_capture", {{"payload", payload}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();

  // Hidden to the tray while it records: a quit brings it back and says why.
  ASSERT_GE(nupi::testing::ask_windows_to_close(child.pid()).value_or(0), 1);
  for (int i = 0; i < 100 && visible(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(visible());
  EXPECT_EQ(invoke("request_quit"), Json({{"ok", nullptr}}));
  EXPECT_EQ(invoke("request_restart"), Json({{"ok", nullptr}}));
  EXPECT_EQ(invoke("request_update_install"), Json({{"ok", false}}));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(::kill(child.pid(), 0), 0);
  EXPECT_TRUE(visible());
  EXPECT_EQ(refusals(), 3);
  const Json holds = invoke("idle_holds");
  EXPECT_EQ(holds["ok"]["recording"], true) << holds.dump();
  EXPECT_EQ(holds["ok"]["sealed"], false) << holds.dump();
  EXPECT_EQ(holds["ok"]["window"], "open") << holds.dump();

  const Json stopped = invoke("plugin:capture|stop_capture");
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  EXPECT_TRUE(fs::exists(stopped["ok"].value("path", "")));

  // An open hand-over screen holds the program too, until the page closes it.
  EXPECT_EQ(invoke("set_handover", {{"open", true}}), Json({{"ok", nullptr}}));
  EXPECT_EQ(invoke("idle_holds")["ok"]["handover"], true);
  EXPECT_EQ(invoke("request_quit"), Json({{"ok", nullptr}}));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(::kill(child.pid(), 0), 0);
  EXPECT_EQ(refusals(), 4);
  // With the window visible an idle install does nothing, armed or not.
  EXPECT_EQ(invoke("set_update_armed", {{"armed", true}}), Json({{"ok", nullptr}}));
  EXPECT_EQ(invoke("request_idle_install", {{"version", "0.2.303"}}), Json({{"ok", false}}));
  EXPECT_EQ(invoke("set_update_armed", {{"armed", false}}), Json({{"ok", nullptr}}));
  EXPECT_EQ(invoke("set_handover", {{"open", false}}), Json({{"ok", nullptr}}));
  EXPECT_EQ(invoke("update_blocked"), Json({{"ok", nullptr}}));

  // Nothing holds it now: the quit ends the process with status 0.
  (void)control.eval("main", "window.__NUPI_IPC__.invoke('request_quit', {}); return true;", 5s);
  auto status = child.wait(20s);
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(*status, 0);
}

}  // namespace
