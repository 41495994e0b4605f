// The wake-words task driven with a feed, against a stand-in recognition run
// that answers as the real one does.
#include "dictate/wake/wake_words.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "dictate/wake/wake.hpp"

namespace st = dictate::stream;
namespace wake = dictate::wake;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Everything runs on the test's own thread, and only while io is polled or run, so the fields need
// no lock. The feed is a member because the reading goes on in later callbacks, after the run's
// function has returned.
struct Fixture {
  boost::asio::io_context io;
  std::vector<std::pair<std::string, ordered_json>> events;
  st::FeedReceiver engine_feed;  // what the run was handed
  std::string engine_got;        // the audio the run read
  bool engine_saw_release = false;

  // A run that reads its feed to the end, then answers `answer`; or at
  // once, before the release, when `early`.
  wake::Run run(st::Result answer, bool early) {
    return [this, answer, early](st::Ticket, std::string, std::chrono::steady_clock::time_point, st::FeedReceiver f,
                                 wake::Done done) {
      if (early) {
        // The receiving end is kept although the run is over, so the feed does not close under the
        // task while the key is still held.
        engine_feed = std::move(f);
        done(answer);
        return;
      }
      engine_feed = std::move(f);
      read(answer, std::move(done));
    };
  }
  // Drains what is queued, then either re-arms itself on an empty feed or answers on a closed one.
  // A release is only noted: the loop goes on until the feed closes, so a task that never closed
  // its copy would never get an answer.
  void read(st::Result answer, wake::Done done) {
    for (;;) {
      auto got = engine_feed.try_receive();
      if (std::holds_alternative<st::FeedReceiver::Empty>(got)) {
        engine_feed.on_ready(io.get_executor(), [this, answer, done] { read(answer, done); });
        return;
      }
      if (std::holds_alternative<st::FeedReceiver::Closed>(got)) break;
      auto& item = std::get<st::feed::Item>(got);
      if (auto* a = std::get_if<st::feed::Audio>(&item)) engine_got += a->pcm;
      if (std::holds_alternative<st::feed::End>(item)) engine_saw_release = true;
    }
    done(answer);
  }

  void start(wake::Run r, std::uint64_t id, std::string language, st::FeedReceiver feed,
             std::chrono::steady_clock::time_point pressed, std::chrono::milliseconds limit = wake::TEE_LIMIT) {
    st::Ticket t;
    t.engine = "soniox";
    wake::wake_words(io.get_executor(), std::move(r), t, std::move(language), pressed, std::move(feed), id,
                     [this](const std::string& e, const ordered_json& p) { events.emplace_back(e, p); }, limit);
  }
};

// The stage and message that the wake-failed event must repeat.
st::Result failed() { return std::unexpected(st::Failed{"connect", "the service refused the key"}); }

// The fixed timings reappear in the expected wake-final event, which shows that they are taken
// from the run's result.
st::Result heard(std::string text, std::optional<std::string> language) {
  st::Heard h;
  h.text = std::move(text);
  h.language = std::move(language);
  h.connect_ms = 120;
  h.transcribe_ms = 340;
  h.held_ms = 1500;
  h.released_ms = 1'700'000'000'000;
  return h;
}

}  // namespace

TEST(WakeWordsTask, AnEarlyFailureWaitsForTheReleaseAndParksTheClip) {
  Fixture f;
  auto [tx, rx] = st::feed_channel();
  auto pressed = std::chrono::steady_clock::now();
  f.start(f.run(failed(), true), 41, "en", std::move(rx), pressed);
  // poll runs the handlers that are ready and returns without waiting, so the state between two
  // sends can be checked.
  f.io.poll();
  EXPECT_TRUE(f.events.empty()) << "the copy goes on until the release";
  tx.send(st::feed::Audio{std::string(3200, 'a')});
  tx.send(st::feed::Audio{std::string(1000, 'b')});
  f.io.poll();
  EXPECT_TRUE(f.events.empty());
  // heldMs is this instant minus the press, 2345, while spokeUntil is the wall-clock value carried
  // in the same item.
  tx.send(st::feed::End{false, 1'700'000'000'123, pressed + 2345ms});
  f.io.run();
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0].first, "wake-failed");
  EXPECT_EQ(f.events[0].second.dump(),
            R"({"engine":"soniox","heldMs":2345,"id":41,"message":"the service refused the key",)"
            R"("rescuable":true,"spokeUntil":1700000000123,"stage":"connect"})");
  // The run answered before any audio was sent, so these 4200 bytes can only come from the task's
  // own copy. Taking the clip empties its place.
  auto clip = wake::CLIPS.take(41);
  ASSERT_TRUE(clip);
  EXPECT_EQ(*clip, std::string(3200, 'a') + std::string(1000, 'b'));
  EXPECT_FALSE(wake::CLIPS.take(41));
}

TEST(WakeWordsTask, NoReleaseWithinTheLimitIsNotRescuable) {
  Fixture f;
  auto [tx, rx] = st::feed_channel();
  f.start(f.run(failed(), false), 42, "en", std::move(rx), std::chrono::steady_clock::now(), 30ms);
  tx.send(st::feed::Audio{std::string(3200, 'a')});
  // tx stays open and sends no release, so only the 30 ms limit can end the wait and let run
  // return.
  f.io.run();  // the limit passes; the run sees its feed end without a release
  ASSERT_EQ(f.events.size(), 1u);
  auto ev = f.events[0].second;
  EXPECT_EQ(ev["rescuable"], false);
  // Both times come from the release, and without one they are null rather than zero.
  EXPECT_TRUE(ev["heldMs"].is_null());
  EXPECT_TRUE(ev["spokeUntil"].is_null());
  EXPECT_FALSE(f.engine_saw_release);
  EXPECT_FALSE(wake::CLIPS.take(42));
}

TEST(WakeWordsTask, OutcomesAndTheirEvents) {
  // An empty event means that none may be sent. The text and reported_language are compared for
  // wake-final only.
  struct Case {
    const char* what;
    st::Result answer;
    std::string language;
    bool audio;
    std::string event, text, reported_language;
  };
  const Case cases[] = {
      {"cancelled: nothing", st::Outcome{st::Cancelled{}}, "en", true, "", "", ""},
      {"auto takes the service's language", heard("hallo", "de"), "auto", true, "wake-final", "hallo", "de"},
      {"a set language stays", heard("hello", "de"), "en", true, "wake-final", "hello", "en"},
      {"auto with none reported", heard("hello", std::nullopt), "auto", true, "wake-final", "hello", "auto"},
      {"empty text still final", heard("", "en"), "en", true, "wake-final", "", "en"},
      {"a release with no audio is not rescuable", failed(), "en", false, "wake-failed", "", ""},
  };
  // The clip store is shared by the whole process, so each case gets its own id, 101 to 106, apart
  // from those of the other tests.
  std::uint64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    auto [tx, rx] = st::feed_channel();
    auto pressed = std::chrono::steady_clock::now();
    f.start(f.run(c.answer, false), ++id, c.language, std::move(rx), pressed);
    if (c.audio) tx.send(st::feed::Audio{std::string(640, 'x')});
    // The values here, 5 and 10 ms, differ on purpose from those in heard(): a wake-final must
    // show 1500 and 1700000000000 from the result, not these.
    tx.send(st::feed::End{false, 5, pressed + 10ms});
    f.io.run();
    EXPECT_EQ(f.engine_got, c.audio ? std::string(640, 'x') : "") << "the run reads the same audio";
    EXPECT_TRUE(f.engine_saw_release);
    if (c.event.empty()) {
      // A cancelled run must leave no trace, though it read the audio and the release like the
      // others.
      EXPECT_TRUE(f.events.empty());
      continue;
    }
    ASSERT_EQ(f.events.size(), 1u);
    EXPECT_EQ(f.events[0].first, c.event);
    const auto& ev = f.events[0].second;
    if (c.event == "wake-final") {
      EXPECT_EQ(ev.dump(), ordered_json({{"connectMs", 120}, {"engine", "soniox"}, {"heldMs", 1500}, {"id", id},
                                         {"language", c.reported_language}, {"spokeUntil", 1'700'000'000'000},
                                         {"text", c.text}, {"transcribeMs", 340}})
                               .dump());
    } else {
      // With no audio there is nothing to rescue, so the event says so and no clip is parked.
      EXPECT_EQ(ev["rescuable"], false);
      EXPECT_FALSE(wake::CLIPS.take(id));
    }
  }
}
