// The real program's capture watchdog: set up with the plug-in, it tells
// the main page "capture://stuck" once when a frozen sound server stops the
// recording for 20 s and once when it moves again; a device choice reaches
// it through the page's invoke channel.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <test_support/temp_dir.hpp>

#include "program.hpp"

namespace {

using e2e::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Stops the sound server with SIGSTOP during a recording, wakes it with SIGCONT, and compares all
// that the page's handler collected at each stage. Comparing whole arrays makes a repeated message
// fail as surely as a missing one.
TEST(Stuck, FrozenServerIsToldToThePageOnceEachWay) {
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run under with-pulse";
  const char* server = std::getenv("NUPI_PULSE_PID");
  ASSERT_NE(server, nullptr);
  const test_support::TempDir tmp(fs::temp_directory_path(), "nupi-stuck-");
  e2e::Program program;
  ASSERT_TRUE(program.start({NUPI_PROGRAM}, tmp.path).has_value()) << program.problem();
  auto eval = [&](const std::string& js) { return program.eval(js); };
  auto invoke = [&](const std::string& name, const Json& args) { return program.invoke(name, args); };
  // The page's handler is in place before the listen call, so nothing sent after that call can
  // find it absent.
  ASSERT_EQ(eval(R"JS(
    window.__stuck = [];
    window.__NUPI_IPC__.on('capture://stuck', null, (e) => window.__stuck.push(e.payload));
    await window.__NUPI_IPC__.invoke('plugin:event|listen', { event: 'capture://stuck' });
    return true;)JS"),
            Json(true));

  EXPECT_EQ(invoke("plugin:capture|choose_device", {{"which", "mic"}, {"uid", nullptr}}), Json({{"ok", false}}));
  const Json payload = {{"meetingId", "stuck"}, {"microphone", true}, {"system", true}};
  const Json started = invoke("plugin:capture|start_capture", {{"payload", payload}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  // "speaker" is refused by name even while a recording runs.
  const Json speaker = invoke("plugin:capture|choose_device", {{"which", "speaker"}, {"uid", "x"}});
  EXPECT_EQ(speaker.value("err", Json()), Json("no such device to choose: speaker")) << speaker.dump();
  std::this_thread::sleep_for(2s);

  const pid_t pid = static_cast<pid_t>(std::atoi(server));
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  // The 20 s limit plus 6 s of margin for the message to reach the page.
  std::this_thread::sleep_for(26s);
  // Read while the server is still stopped, so the list holds only what the freeze caused. No
  // ASSERT stands between the two signals, so a failed check cannot leave the server frozen.
  const Json frozen = eval("return window.__stuck");
  ::kill(pid, SIGCONT);
  EXPECT_EQ(frozen, Json::array({true})) << frozen.dump();
  EXPECT_TRUE(program.control.wait_until("main", "return window.__stuck.length >= 2", 60s).has_value());
  // Two more seconds give a surplus message time to arrive before the exact comparison.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(eval("return window.__stuck"), Json::array({true, false}));

  const Json stopped = invoke("plugin:capture|stop_capture", Json::object());
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  EXPECT_GE(stopped["ok"].value("restarts", 0), 1) << stopped.dump();
  EXPECT_GE(stopped["ok"].value("restartsRecovered", 0), 1) << stopped.dump();
}

}  // namespace
