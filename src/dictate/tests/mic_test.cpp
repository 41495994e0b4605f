// The dictation microphone against the harness's real sound server.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "dictate/mic_linux.hpp"
#include "test_support/run.hpp"
#include "test_support/sound_server.hpp"

namespace {

using namespace std::chrono_literals;
using capture::models::Device;
using capture::models::Devices;

// Both sinks append under mu because they run off the test's thread, which meanwhile sleeps in
// wait_for. Tests that read the vectors directly take the same lock.
struct Heard {
  std::mutex mu;
  std::vector<std::string> chunks;
  std::vector<std::string> failures;
  std::size_t count() {
    std::lock_guard lock(mu);
    return chunks.size();
  }
};

// The sinks keep a reference to h, so h must outlive the returned Opening; the tests declare Heard
// first, so it is destroyed last.
mic::linux::Opening start(Heard& h, std::optional<std::string> wanted,
                          std::function<capture::models::Devices()> devices = {}) {
  return mic::linux::open(
      std::move(wanted),
      [&h](std::string pcm) {
        std::lock_guard lock(h.mu);
        h.chunks.push_back(std::move(pcm));
      },
      [&h](std::string text) {
        std::lock_guard lock(h.mu);
        h.failures.push_back(std::move(text));
      },
      std::move(devices));
}

// Running out of time is not reported here: the function just returns, and the caller's own
// assertions decide. ok is called with no lock held and has to take Heard's mutex itself.
void wait_for(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ok() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
}

TEST(DictateMicLabels, NamesOfEqualInputsAreCounted) {
  // Only repeated names get a count, numbered in list order; a unique name such as Built-in stays
  // bare.
  EXPECT_EQ(mic::labelled({"Webcam Mic", "Built-in", "Webcam Mic"}),
            (std::vector<std::string>{"Webcam Mic (1 of 2)", "Built-in", "Webcam Mic (2 of 2)"}));
  Devices d{{{"a", "Webcam Mic"}, {"b", "Webcam Mic"}}, {}, "a", std::nullopt};
  struct Case {
    std::optional<std::string> wanted;
    std::string uid;
    bool fell_back;
  };
  // With no wish the default "a" is chosen and is no fallback. "(2 of 2)" picks the second twin,
  // "b". The bare "Webcam Mic" matches neither counted label, so like "gone" it ends at the
  // default with fell_back set.
  for (const auto& c : std::vector<Case>{{std::nullopt, "a", false},
                                         {"Webcam Mic (2 of 2)", "b", false},
                                         {"Webcam Mic", "a", true},
                                         {"gone", "a", true}}) {
    auto got = mic::choose(d, c.wanted);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->uid, c.uid);
    // The reported device is the plain name, without the count used to choose it.
    EXPECT_EQ(got->device, "Webcam Mic");
    EXPECT_EQ(got->fell_back, c.fell_back);
  }
  // With no inputs there is nothing to fall back to, so even a named wish gives an error.
  EXPECT_EQ(mic::choose(Devices{}, "gone").error(), "no microphone on the sound server");
  auto in = mic::inputs_of(d);
  EXPECT_EQ(in.default_name, "Webcam Mic");
  EXPECT_EQ(in.devices.size(), 2u);
}

TEST(DictateMicLevel, EnergyAndCounting) {
  mic::Ear ear;
  EXPECT_EQ(mic::hear(ear, std::string(3200, '\0')), 0.0);
  EXPECT_FALSE(ear.heard);
  // An empty chunk has level 0.0 but still counts, hence two chunks after the silent one and this
  // one.
  EXPECT_EQ(mic::hear(ear, ""), 0.0);
  EXPECT_EQ(ear.chunks, 2u);
  std::string loud;
  // The length 2 is needed: as a C string the literal would end at its leading zero byte.
  // Little-endian 00 80 is the lowest 16-bit sample, so 1600 of them give a level of exactly 1.0.
  for (int i = 0; i < 1600; ++i) loud += std::string("\x00\x80", 2);  // -32768
  EXPECT_DOUBLE_EQ(mic::hear(ear, loud), 1.0);
  EXPECT_TRUE(ear.heard);
}

TEST(DictateMic, ChunksOfOneHundredMillisecondsAndAShortLast) {
  Heard h;
  auto o = start(h, std::nullopt);
  auto a = o.answer->wait_until(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(a && *a) << (a ? a->error() : "no answer");
  EXPECT_FALSE((*a)->fell_back);
  o.answer->let_go();
  wait_for([&] { return h.count() >= 5; }, 10s);
  // Stop mid-chunk as often as it takes to meet a partial one.
  std::this_thread::sleep_for(37ms);
  // finish runs before the lock is taken: a last chunk delivered meanwhile needs h.mu in the sink
  // and would otherwise block.
  o.mic.finish();
  std::lock_guard lock(h.mu);
  ASSERT_GE(h.chunks.size(), 5u);
  // The last chunk is left out because it may be short; with five chunks, indexes 0 to 3 must be
  // full.
  for (std::size_t i = 0; i + 1 < h.chunks.size(); ++i) EXPECT_EQ(h.chunks[i].size(), mic::CHUNK_BYTES);
  EXPECT_GT(h.chunks.back().size(), 0u);
  EXPECT_LE(h.chunks.back().size(), mic::CHUNK_BYTES);
  EXPECT_TRUE(h.failures.empty());
}

TEST(DictateMic, WantedLabelsAndTheirFallback) {
  // The list as the server gives it, with two inputs of one name: the
  // harness's two microphones under the same description.
  auto listed = capture::linux::list_devices();
  ASSERT_TRUE(listed);
  // The labels become "Twin (1 of 2)" for fake_mic and "Twin (2 of 2)" for quiet_mic. The first
  // case therefore opens quiet_mic, and the unknown name falls back to the default, fake_mic.
  Devices same{{{"fake_mic", "Twin"}, {"quiet_mic", "Twin"}}, {}, "fake_mic", std::nullopt};
  struct Case {
    std::optional<std::string> wanted;
    bool fell_back;
  };
  for (const auto& c : std::vector<Case>{{"Twin (2 of 2)", false}, {"Nothing like it", true}}) {
    Heard h;
    auto o = start(h, c.wanted, [same] { return same; });
    auto a = o.answer->wait_until(std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(a && *a) << (a ? a->error() : "no answer");
    EXPECT_EQ((*a)->device, "Twin");
    EXPECT_EQ((*a)->fell_back, c.fell_back);
    o.answer->let_go();
    wait_for([&] { return h.count() >= 3; }, 10s);
    o.mic.finish();
    std::lock_guard lock(h.mu);
    ASSERT_GE(h.chunks.size(), 3u);
    // The second is the unfed one: nothing but zeros; the default hears noise.
    bool any = false;
    for (auto& ch : h.chunks)
      for (char b : ch) any |= b != 0;
    if (c.fell_back) {
      EXPECT_TRUE(any);
    } else if (!test_support::sound::pipewire()) {
      // Silence is required only when the server is not PipeWire; noise after a fallback is
      // required on both.
      EXPECT_FALSE(any);
    }
  }
}

TEST(DictateMic, NoInputsOnTheServer) {
  Heard h;
  auto o = start(h, "anything", [] { return Devices{}; });
  auto a = o.answer->wait_until(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(a);
  // The outer value says that an answer came, the inner one whether opening worked; here the
  // answer itself carries the error.
  ASSERT_FALSE(*a);
  EXPECT_EQ(a->error(), "no microphone on the sound server");
}

TEST(DictateMic, AStallAfterOpeningReachesTheFailureSink) {
  Heard h;
  auto o = start(h, std::nullopt);
  auto a = o.answer->wait_until(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(a && *a) << (a ? a->error() : "no answer");
  o.answer->let_go();
  // Two chunks must arrive first, so that the stall hits a running stream and not the opening.
  wait_for([&] { return h.count() >= 2; }, 10s);
  {
    // The inner block ends the stall object's life before finish is called.
    test_support::sound::Stall stall("mic_feed");
    ASSERT_TRUE(stall.ok());
    wait_for(
        [&] {
          std::lock_guard lock(h.mu);
          return !h.failures.empty();
        },
        10s);
  }
  o.mic.finish();
  std::lock_guard lock(h.mu);
  // One stall gives one failure, even with finish called after it.
  ASSERT_EQ(h.failures.size(), 1u);
  EXPECT_EQ(h.failures[0], "dictation's microphone stopped delivering samples");
}

TEST(DictateMic, PulseErrorText) {
  // Either sign of the code gives the same text.
  EXPECT_EQ(mic::linux::pulse_error(-6), "PulseAudio error -6 (Connection refused)");
  EXPECT_EQ(mic::linux::pulse_error(6), "PulseAudio error -6 (Connection refused)");
}

}  // namespace
