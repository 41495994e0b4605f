// The real program records a short meeting from the sound server through the
// main page's invoke channel, and the file it answers is a real Ogg Opus file
// inside its recordings folder: as long as the report says, with the tone
// played to each half in its channel.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <test_support/run.hpp>
#include <test_support/sound_server.hpp>
#include <test_support/temp_dir.hpp>

#include "control_client.hpp"

namespace {

using shell::testing::Child;
using shell::testing::ControlClient;
using shell::testing::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string run(const std::string& cmd) { return test_support::run_shell(cmd).out; }

// Root mean square of each channel of interleaved stereo floats, in dBFS.
std::pair<double, double> channel_db(const std::vector<float>& x) {
  double l = 0, r = 0;
  for (size_t i = 0; i + 1 < x.size(); i += 2) l += double(x[i]) * x[i], r += double(x[i + 1]) * x[i + 1];
  const double n = std::max<double>(1, x.size() / 2);
  return {10 * std::log10(l / n + 1e-20), 10 * std::log10(r / n + 1e-20)};
}

std::vector<float> decode(const std::string& file, const fs::path& out) {
  run("opusdec --quiet --rate 48000 --float '" + file + "' '" + out.string() + "' 2>&1");
  std::ifstream in(out, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> v(bytes.size() / 4);
  std::memcpy(v.data(), bytes.data(), v.size() * 4);
  return v;
}

TEST(Record, MeetingThroughTheMainPage) {
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run under with-pulse";
  // The sound-server harness inside the desktop's keeps the desktop's session bus.
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under with-desktop";
  EXPECT_EQ(test_support::run_shell("timeout 5 gdbus call --session --dest org.freedesktop.DBus --object-path "
                                    "/org/freedesktop/DBus --method org.freedesktop.DBus.GetId >/dev/null 2>&1")
                .code,
            0);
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

  {
    // A tone into the microphone's feed and another into the meeting output,
    // for as long as the recording runs.
    auto tone = [&](const char* sink, int hz) {
      const std::string raw = (dir / (std::string(sink) + ".f32")).string();
      run("sox -q -n -t raw -r 48000 -e floating-point -b 32 -c 1 '" + raw + "' synth 20 sine " +
          std::to_string(hz) + " gain -12 2>&1");
      return std::vector<std::string>{"/usr/bin/pacat", "--raw", "--format=float32le", "--rate=48000",
                                      "--channels=1", std::string("--device=") + sink, raw};
    };
    Child mic_tone, out_tone;
    ASSERT_TRUE(mic_tone.start(tone("mic_feed", 330), {}).has_value());
    ASSERT_TRUE(out_tone.start(tone("meeting", 550), {}).has_value());
    std::this_thread::sleep_for(4s);
    const Json running = invoke("plugin:capture|capture_status", Json::object());
    EXPECT_EQ(running["ok"].value("recording", false), true) << running.dump();
    // What the main page weighs before it offers to record a call.
    EXPECT_EQ(invoke("offer_state", Json::object())["ok"].value("recording", false), true);
  }

  const Json stopped = invoke("plugin:capture|stop_capture", Json::object());
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  EXPECT_EQ(stopped["ok"].value("path", ""), path);
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(invoke("offer_state", Json::object())["ok"].value("recording", true), false);
  // opusinfo speaks of the stream; its exit status also counts its warnings.
  const std::string info = run("opusinfo '" + path + "' 2>&1");
  EXPECT_NE(info.find("Channels: 2"), std::string::npos) << info;
  EXPECT_EQ(info.find("ERROR"), std::string::npos) << info;
  // The decoded file is as long as the report says, about the four seconds
  // recorded, and each channel carries its tone.
  const double reported = stopped["ok"].value("fileDurationSec", 0.0);
  const auto pcm = decode(path, dir / "decoded.f32");
  const double decoded = static_cast<double>(pcm.size()) / 2 / 48000;
  EXPECT_NEAR(decoded, reported, 0.03) << stopped.dump();
  EXPECT_GT(reported, 3.5) << stopped.dump();
  EXPECT_LT(reported, 5.0) << stopped.dump();
  const auto [mic_db, out_db] = channel_db(pcm);
  std::fprintf(stderr, "file %.2fs (report %.2fs); microphone %.1f dBFS, meeting sound %.1f dBFS\n", decoded,
               reported, mic_db, out_db);
  EXPECT_GT(mic_db, -30.0);
  EXPECT_GT(out_db, -30.0);

  // The recordings folder is the app's own: opened to others between two
  // recordings, the next one narrows it again.
  const fs::path folder = fs::path(path).parent_path();
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  fs::permissions(folder, fs::perms(0755));

  // The same name again gets a free name; the first file is kept.
  const Json again = invoke("plugin:capture|start_capture", {{"payload", payload}});
  ASSERT_TRUE(again.contains("ok")) << again.dump();
  EXPECT_NE(again["ok"].value("path", ""), path);
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  (void)invoke("plugin:capture|stop_capture", Json::object());
  EXPECT_TRUE(fs::exists(path));

  child.kill();
}

}  // namespace
