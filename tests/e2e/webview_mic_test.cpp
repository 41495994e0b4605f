// The main page's microphone in the real program: getUserMedia for sound
// alone gives a live track from the sound server with no prompt, also while
// the window is in the background; sound with video is refused.
#include <gtest/gtest.h>
#include <test_support/eventually.hpp>
#include <test_support/run.hpp>
#include <test_support/temp_dir.hpp>

#include <filesystem>

#include "program.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// How many recording streams the sound server has open right now.
int capture_streams() {
  const auto r = test_support::run_shell("timeout 10 pactl list short source-outputs 2>/dev/null | wc -l");
  return std::atoi(r.out.c_str());
}

const char* kAsk = R"(
  try {
    const s = await navigator.mediaDevices.getUserMedia(%s);
    window.__mic = s;
    const t = s.getAudioTracks();
    return { tracks: t.length, video: s.getVideoTracks().length, state: t.length ? t[0].readyState : null };
  } catch (e) {
    return { error: e.name };
  })";

std::string ask(const char* constraints) {
  std::string js = kAsk;
  js.replace(js.find("%s"), 2, constraints);
  return js;
}

TEST(WebviewMic, OurPageGetsALiveTrackWithoutAPromptAlsoInTheBackground) {
  test_support::TempDir dir(fs::temp_directory_path(), "nupi-mic-");
  e2e::Program p(dir.path);
  ASSERT_EQ(p.problem(), "");
  const int before = capture_streams();

  auto got = p.eval(ask("{ audio: true }"));
  EXPECT_EQ(got.value("error", ""), "") << got.dump();
  EXPECT_EQ(got.value("tracks", 0), 1) << got.dump();
  EXPECT_EQ(got.value("state", ""), "live") << got.dump();
  // The track is a real stream on the sound server.
  EXPECT_TRUE(test_support::eventually([&] { return capture_streams() > before; }, 10s));
  p.eval("window.__mic.getTracks().forEach((t) => t.stop()); return true;");

  // In the background: another application's window has the focus.
  shell::testing::Child other;
  ASSERT_TRUE(other.start({"/usr/bin/xmessage", "-name", "nupi-other", "-geometry", "400x200+0+0", "another application"}, {}));
  test_support::run_shell("timeout 10 xdotool search --sync --classname nupi-other windowactivate 2>&1");
  EXPECT_TRUE(test_support::eventually([&] { return p.eval("return document.hasFocus();") == false; }, 10s));
  auto behind = p.eval(ask("{ audio: true }"));
  EXPECT_EQ(behind.value("error", ""), "") << behind.dump();
  EXPECT_EQ(behind.value("state", ""), "live") << behind.dump();
  p.eval("window.__mic.getTracks().forEach((t) => t.stop()); return true;");
  other.kill();
}

TEST(WebviewMic, SoundWithVideoIsRefused) {
  test_support::TempDir dir(fs::temp_directory_path(), "nupi-mic-");
  // WebKit's stand-in camera: without one a request for video fails before
  // any permission is asked.
  e2e::Program p(dir.path, {"NUPI_TEST_MOCK_CAPTURE=1"});
  ASSERT_EQ(p.problem(), "");
  auto both = p.eval(ask("{ audio: true, video: true }"));
  EXPECT_EQ(both.value("error", ""), "NotAllowedError") << both.dump();
  auto video = p.eval(ask("{ video: true }"));
  EXPECT_EQ(video.value("error", ""), "NotAllowedError") << video.dump();
  // Refusals leave the microphone usable.
  auto sound = p.eval(ask("{ audio: true }"));
  EXPECT_EQ(sound.value("state", ""), "live") << sound.dump();
  EXPECT_EQ(sound.value("video", -1), 0) << sound.dump();
}

}  // namespace
