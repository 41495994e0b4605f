// The real program records a short meeting from the sound server through the
// main page's invoke channel, and the file it answers is a real Ogg Opus file
// inside its recordings folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <test_support/run.hpp>
#include <test_support/temp_dir.hpp>

#include "control_client.hpp"

namespace {

using shell::testing::Child;
using shell::testing::ControlClient;
using shell::testing::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string run(const std::string& cmd) { return test_support::run_shell(cmd).out; }

TEST(Record, MeetingThroughTheMainPage) {
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run under with-pulse";
  const test_support::TempDir tmp(fs::temp_directory_path(), "nupi-record-");
  const fs::path& dir = tmp.path;
  const std::string sock = (dir / "control.sock").string();
  Child child;
  ASSERT_TRUE(child.start({NUPI_PROGRAM}, {"NUPI_TEST_SOCKET=" + sock}).has_value());
  ControlClient control;
  ASSERT_TRUE(control.connect(sock, 60s).has_value());
  ASSERT_TRUE(control.wait_until("main", "return document.readyState === 'complete' && !!window.__NUPI_IPC__", 60s)
                  .has_value());
  auto invoke = [&](const std::string& name, const Json& args) {
    auto r = control.eval("main", "try { return { ok: await window.__NUPI_IPC__.invoke(" + Json(name).dump() + ", " +
                                      args.dump() + ") }; } catch (e) { return { err: e }; }",
                          30s);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : Json();
  };

  const Json idle = invoke("plugin:capture|capture_status", Json::object());
  ASSERT_TRUE(idle.contains("ok")) << idle.dump();
  EXPECT_EQ(idle["ok"].value("recording", true), false) << idle.dump();

  const Json payload = {{"meetingId", "e2e-meeting"}, {"sourceId", nullptr}, {"microphone", true},
                        {"system", true},             {"micUid", nullptr},   {"outputUid", nullptr},
                        {"assist", false},            {"limitSec", nullptr}};
  const Json started = invoke("plugin:capture|start_capture", {{"payload", payload}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const std::string path = started["ok"].value("path", "");
  EXPECT_TRUE(path.ends_with("/io.nupi.desktop/recordings/e2e-meeting.ogg")) << path;

  std::this_thread::sleep_for(4s);
  const Json running = invoke("plugin:capture|capture_status", Json::object());
  EXPECT_EQ(running["ok"].value("recording", false), true) << running.dump();

  const Json stopped = invoke("plugin:capture|stop_capture", Json::object());
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  EXPECT_EQ(stopped["ok"].value("path", ""), path);
  ASSERT_TRUE(fs::exists(path));
  // opusinfo speaks of the stream; its exit status also counts its warnings.
  const std::string info = run("opusinfo '" + path + "' 2>&1");
  EXPECT_NE(info.find("Channels: 2"), std::string::npos) << info;
  EXPECT_EQ(info.find("ERROR"), std::string::npos) << info;

  // The same name again gets a free name; the first file is kept.
  const Json again = invoke("plugin:capture|start_capture", {{"payload", payload}});
  ASSERT_TRUE(again.contains("ok")) << again.dump();
  EXPECT_NE(again["ok"].value("path", ""), path);
  (void)invoke("plugin:capture|stop_capture", Json::object());
  EXPECT_TRUE(fs::exists(path));

  child.kill();
}

}  // namespace
