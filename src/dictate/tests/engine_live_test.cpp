// One dictation through the real pieces: the harness's sound server, the
// kept-audio writer and the recognition client against the local speech
// fake. Only the trigger listener is a stand-in.
#include <utility>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "dictate/dictate.hpp"
#include "dictate/recognise.hpp"
#include "speech_fake.hpp"

namespace {

using namespace std::chrono_literals;
using dictate::Json;
using trigger::Kind;

// Takes one dictation from key press to final text with a real microphone stream, the kept-audio
// writer and the recognition client talking to a local fake service. wire fills the engine's
// environment with callbacks that append to a shared event list under a lock, and the test polls
// that list, since the work goes on in other threads. The order is fixed: plan the service's
// answer, wire, arm, press, connect with a ticket, release. At the end, what the service received
// is compared with what the engine reported.
class EngineLive : public dictate::testing::SpeechFakeTest {
 protected:
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
  std::size_t levels = 0;
  bool loud = false;
  std::unique_ptr<test_support::TempDir> home;

  std::optional<Json> wait_for(const std::string& name, std::chrono::seconds limit = 20s) {
    // The lock lives inside the loop body, so it is free during the sleep and callbacks can add
    // events. The first event of that name is returned as a copy, or nothing once the limit has
    // passed.
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(10ms)) {
      std::lock_guard lock(mu);
      for (auto& [n, p] : events)
        if (n == name) return p;
    }
    return std::nullopt;
  }
  std::vector<std::string> states() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& [n, p] : events)
      if (n == "dictate-state") out.push_back(p["state"]);
    return out;
  }

  void wire(dictate::Dictate& d) {
    home = std::make_unique<test_support::TempDir>(std::filesystem::temp_directory_path(), "engine-live-");
    auto& env = d.env;
    env.emit = [this](const std::string& n, const Json& p) {
      std::lock_guard lock(mu);
      // Level reports come once per audio chunk, so they are counted instead of stored. loud stays
      // set after one level above zero.
      if (n == "dictate-level") {
        ++levels;
        loud |= p["level"].get<double>() > 0;
        return;
      }
      events.emplace_back(n, p);
    };
    const auto folder = home->path;
    env.history_dir = [folder] { return std::expected<std::filesystem::path, std::string>(folder); };
    // The kept-audio writer reports through the same list, which is how dictate-kept becomes
    // visible to wait_for.
    keep::Outlet out{env.history_dir, [] { return std::optional<std::string>(); },
                     [this](const std::string& n, const nlohmann::ordered_json& p) {
                       std::lock_guard lock(mu);
                       events.emplace_back(n, p);
                     }};
    env.keep_audio = [out](std::uint64_t id, keep::Keep k, std::uint64_t ms) {
      keep::keep_audio(out, id, std::move(k), ms);
    };
    env.permitted = [] { return true; };
    env.recognise = dictate::recognition(io, dictate::testing::shrunk());
    env.remember_heard = [](const std::string&, const std::string&, const std::string&, std::uint64_t,
                            const Json&) -> std::optional<std::string> { return std::nullopt; };
    env.parts.name_on = [](std::uint32_t) { return std::string("ctrl-win"); };
    // This listener delivers nothing; the test passes its press and release to handle itself.
    env.parts.listen = [](trigger::Queue::Sender) -> std::expected<dictate::StopListener, std::string> {
      return dictate::StopListener([] {});
    };
  }
};

TEST_F(EngineLive, APressStreamsTheMicrophoneAndTheTicketBringsTheText) {
  // The fake answers the client's finalize with the words and an end marker. The marker must not
  // show up in the final text.
  plan(json::array({{{"on", "finalize"},
                     {"json", {{"tokens", {{{"text", "Hello there"}, {"is_final", true}}, {{"text", "<fin>"}, {"is_final", true}}}}}}}}));
  dictate::Dictate d;
  wire(d);
  ASSERT_TRUE(dictate::arm(d, true));
  // Taken before the microphone opens, so the held time counts from the key press itself.
  const auto pressed = std::chrono::steady_clock::now();
  dictate::handle(d, {Kind::Down, trigger::Chord{195}}, pressed, d.generation);
  auto p = wait_for("dictate-pressed", 1s);
  ASSERT_TRUE(p) << (wait_for("dictate-failed", 1s).value_or(Json()).dump());
  EXPECT_EQ((*p)["source"], "ctrl-super");
  EXPECT_EQ((*p)["fellBack"], false);
  EXPECT_EQ(states(), (std::vector<std::string>{"opening", "listening"}));

  dictate::stream::Ticket t;
  t.engine = "soniox";
  t.key = "live-key";
  t.url = "wss://127.0.0.1:" + std::to_string(port) + "/transcribe-websocket";
  // The first press has id 1. The ticket arrives while the key is still held, so audio can stream
  // before the release.
  dictate::connect(d, 1, t, "en");
  std::this_thread::sleep_for(2s);
  // The generation must be the current one, as events of an older listener are ignored.
  dictate::handle(d, {Kind::Up, trigger::Chord{195}}, std::chrono::steady_clock::now(), d.generation);

  auto f = wait_for("dictate-final");
  ASSERT_TRUE(f) << (wait_for("dictate-failed", 1s).value_or(Json()).dump());
  EXPECT_EQ((*f)["text"], "Hello there");
  EXPECT_EQ((*f)["language"], "en");
  EXPECT_EQ((*f)["languageMode"], "set");
  EXPECT_GE((*f)["heldMs"].get<std::uint64_t>(), 2000u);
  auto kept = wait_for("dictate-kept");
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["historyId"], (*f)["historyId"]);

  // Every chunk the microphone gave reached the service, in 100 ms frames.
  auto c = connections();
  ASSERT_EQ(c.size(), 1u);
  std::size_t frames = 0, bytes = 0;
  // Text messages and empty binary messages are passed over; what remains is audio.
  for (auto& m : c[0]["received"])
    if (m.is_object() && m.contains("binary") && m["binary"].get<std::size_t>() > 0) {
      ++frames;
      bytes += m["binary"].get<std::size_t>();
    }
  {
    std::lock_guard lock(mu);
    // One level report per frame sent: a lost or split chunk would make the two counts differ.
    EXPECT_EQ(frames, levels);
    EXPECT_TRUE(loud);
  }
  // Two seconds in 100 ms frames make about 20; 18 leaves room for the microphone's start.
  EXPECT_GE(frames, 18u);
  EXPECT_EQ(heard_pcm(0).size(), bytes);
  EXPECT_EQ(states().back(), "writing");
  (void)dictate::arm(d, false);
}

}  // namespace
