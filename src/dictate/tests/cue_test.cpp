// The cues on the harness's sound server: what plays reaches the default
// output, and a failure reaches the pages once per cue.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "dictate/sound_linux.hpp"
#include "test_support/eventually.hpp"
#include "test_support/run.hpp"
#include "test_support/sound_server.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

// Plays the cues on a running sound server and watches them from outside: the server's stream list
// shows that they play, and a recording of the default output's monitor shows that they can be
// heard. Failures of play arrive through the emit callback collected here under a lock, so an
// empty list means no failure was reported; play_now hands its result straight back. The last two
// tests force failures, with a server address that leads nowhere and with a sound in the wrong
// format.
struct Pages {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
  sound::linux::Emit emit() {
    return [this](const std::string& e, const nlohmann::ordered_json& p) {
      std::lock_guard lock(mu);
      events.emplace_back(e, p.dump());
    };
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return events.size();
  }
};

// The loudest sample of raw s16le audio.
int peak(const std::string& raw) {
  int p = 0;
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
    // The low byte comes first. Going through unsigned char keeps a byte of 0x80 or more from
    // spreading its sign over the other one: bytes 00 80 give -32768, whose absolute value fits in
    // an int but not in 16 bits.
    const auto s = static_cast<std::int16_t>(static_cast<unsigned char>(raw[i]) | static_cast<unsigned char>(raw[i + 1]) << 8);
    p = std::max(p, std::abs(static_cast<int>(s)));
  }
  return p;
}

TEST(Cues, EachCuePlaysAsItsOwnStream) {
  for (std::uint8_t cue : {0, 1, 2}) {
    // The server's playback streams, listed every 20 ms while the cue plays.
    const std::string poll =
        "for i in $(seq 100); do timeout 2 pactl list sink-inputs; sleep 0.02; done 2>/dev/null";
    std::string seen;
    // The listing lasts at least 2 s, while the plays begin after 300 ms and take about 750 ms, so
    // they fall inside it. The text is read only after the join.
    std::thread poller([&] { seen = test_support::run_shell(poll).out; });
    std::this_thread::sleep_for(300ms);
    Pages pages;
    // The tick lives 25 ms: a few plays give the slow listing its chance.
    for (int i = 0; i < 5; ++i) {
      sound::linux::play(pages.emit(), cue);
      std::this_thread::sleep_for(150ms);
    }
    poller.join();
    EXPECT_NE(seen.find("media.name = \"dictation cue\""), std::string::npos) << int(cue);
    EXPECT_NE(seen.find("application.name = \"Nupi\""), std::string::npos) << int(cue);
    EXPECT_EQ(pages.count(), 0u) << int(cue);
  }
}

TEST(Cues, EachCueSoundsOnTheDefaultOutput) {
  // PipeWire's null-sink monitor here often records silence even for
  // paplay, so the sound itself is checked on PulseAudio.
  if (test_support::sound::pipewire()) GTEST_SKIP() << "monitor recording is unreliable on PipeWire's null sink";
  test_support::TempDir dir(std::filesystem::temp_directory_path(), "nupi-cue-");
  // The name comes with a line end, which would cut the recording command in two when .monitor is
  // appended.
  auto sink = test_support::run_shell("timeout 5 pactl get-default-sink").out;
  while (!sink.empty() && (sink.back() == '\n' || sink.back() == ' ')) sink.pop_back();
  ASSERT_FALSE(sink.empty());
  for (std::uint8_t cue : {0, 1, 2}) {
    const auto file = (dir.path / ("cue" + std::to_string(cue) + ".raw")).string();
    // The default output's monitor, recorded while the cue plays.
    const auto rec = "timeout 2.5 parec -d " + sink + ".monitor --format=s16le --rate=44100 --channels=1 --raw > " +
                     file + " 2>/dev/null";
    std::thread recorder([rec] { test_support::run_shell(rec); });
    // Gives the recorder time to attach before the cue sounds.
    std::this_thread::sleep_for(700ms);
    Pages pages;
    sound::linux::play(pages.emit(), cue);
    recorder.join();
    std::ifstream in(file, std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // At 44100 samples of two bytes a second this asks for more than half a second of audio, so a
    // recorder that hardly ran is told apart from a silent cue.
    EXPECT_GT(raw.size(), 44100u) << int(cue);
    EXPECT_GT(peak(raw), 1000) << "cue " << int(cue) << " was not heard";
    EXPECT_EQ(pages.count(), 0u) << int(cue);
  }
}

TEST(Cues, OverlappingCuesEachPlay) {
  Pages pages;
  for (int i = 0; i < 6; ++i) sound::linux::play(pages.emit(), static_cast<std::uint8_t>(i % 3));
  const auto played = sound::linux::play_now(sound::start_wav());
  ASSERT_TRUE(played) << played.error();
  std::this_thread::sleep_for(500ms);
  std::lock_guard lock(pages.mu);
  // The message is evaluated only on failure, so front() is not reached while the list is empty.
  EXPECT_TRUE(pages.events.empty()) << pages.events.front().second;
}

TEST(Cues, WithoutAServerEachCueReportsOnce) {
  const char* was = std::getenv("PULSE_SERVER");
  // Copied now, because setenv may invalidate the pointer getenv returned. Later that pointer
  // serves only to tell whether the variable was set.
  const std::string kept = was ? was : "";
  setenv("PULSE_SERVER", "unix:/nonexistent/nupi-no-server", 1);
  Pages pages;
  for (std::uint8_t cue : {0, 1, 2}) sound::linux::play(pages.emit(), cue);
  EXPECT_TRUE(test_support::eventually([&] { return pages.count() >= 3; }, 10s));
  // Waiting on after the third report gives a duplicate time to show up.
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(pages.mu);
    ASSERT_EQ(pages.events.size(), 3u);
    for (const auto& [event, payload] : pages.events) {
      EXPECT_EQ(event, "dictate-sound-failed");
      EXPECT_TRUE(payload.starts_with("\"PulseAudio error -")) << payload;
    }
  }
  if (was)
    setenv("PULSE_SERVER", kept.c_str(), 1);
  else
    unsetenv("PULSE_SERVER");
  // A successful play shows that the restored address reaches the server again.
  EXPECT_TRUE(sound::linux::play_now(sound::tick_wav()));
}

TEST(Cues, ABadSoundIsNamed) {
  const std::vector<std::uint8_t> eight_bit = [] {
    // A copy with one header byte changed, so the sample size is what differs from a sound that
    // plays.
    auto b = sound::tick_wav();
    b[34] = 8;  // bits per sample
    return b;
  }();
  const auto played = sound::linux::play_now(eight_bit);
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error(), "dictation cue is not PCM16 WAV");
}

}  // namespace
