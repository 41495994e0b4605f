// The press and release machine on a fake microphone, a fake listener and
// an injected clock; timers fire when the test says so.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "command_gen.hpp"
#include "dictate/bodies.hpp"
#include "dictate/dictate.hpp"
#include "dispatch.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace stream = dictate::stream;
using namespace std::chrono_literals;
using dictate::Json;
using trigger::Kind;

// Drives the dictation engine by calling its functions directly, with the outside world replaced
// by a Rig: events are collected in order, clocks stand still until a test moves them, and timers
// wait to be fired by name of their delay. A typical test arms the engine, presses, releases,
// connects a ticket and calls the captured finish callback with a chosen outcome, checking the
// events after each step. Other tests race a disarm against the engine's own thread, or reach the
// engine through the command bodies and the dispatcher.
struct Event {
  std::string name;
  Json payload;
};

// The environment's callbacks point back into this object, so it has to stay where it was built.
// The mutex guards the events, the timers and the held microphone answer, which other threads also
// touch.
struct Rig {
  dictate::Dictate d;
  std::mutex mu;
  std::vector<Event> events;
  std::uint64_t wall = 1'700'000'000'000;
  trigger::Instant mono = trigger::Instant{} + 1000s;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
  std::optional<trigger::Queue::Sender> listener;
  std::optional<std::string> mic_failure;  // the fake microphone's open answer
  bool mic_held = false;                   // the answer waits for `answer`
  std::shared_ptr<mic::Answers> answer;
  std::vector<std::string> mic_chunks{std::string(3200, '\x10'), std::string(100, '\0')};
  // What the engine handed to the recogniser. Nothing is recognised here: a test calls done with
  // the outcome it wants.
  std::optional<stream::FeedReceiver> recognised;
  std::function<void(stream::Result)> done;
  std::string recognised_language;
  std::vector<std::string> heard_lines;
  test_support::TempDir dir{std::filesystem::temp_directory_path(), "engine-"};
  // Fake microphone threads still running: one the engine let go of feeds
  // its last chunks after the stop, so the rig waits for them before it goes.
  std::shared_ptr<std::atomic<int>> mic_threads = std::make_shared<std::atomic<int>>(0);

  Rig() {
    auto& env = d.env;
    env.emit = [this](const std::string& n, const Json& p) {
      std::lock_guard lock(mu);
      // Level reports are left out, so the lists compared below hold just the steps of a
      // dictation.
      if (n != "dictate-level") events.push_back({n, p});
    };
    env.now_ms = [this] { return wall; };
    env.now = [this] { return mono; };
    // Nothing is scheduled: the delay is kept as the key by which fire finds the callback.
    env.after = [this](std::chrono::milliseconds delay, std::function<void()> fn) {
      std::lock_guard lock(mu);
      timers.emplace_back(delay, std::move(fn));
    };
    env.history_dir = [this] { return std::expected<std::filesystem::path, std::string>(dir.path); };
    env.keep_audio = [this](std::uint64_t id, keep::Keep, std::uint64_t) {
      std::lock_guard lock(mu);
      events.push_back({"dictate-kept", Json{{"id", id}}});
    };
    env.permitted = [] { return true; };
    env.open_mic = [this](std::optional<std::string> wanted, mic::ChunkSink sink, mic::FailSink) {
      auto stop = std::make_shared<mic::Stop>();
      auto answer = std::make_shared<mic::Answers>();
      // Three openings: one whose answer is left for the test to send, one that fails, and one
      // that succeeds. Wanting the device named missing succeeds with the fallback flag set.
      if (mic_held) {
        std::lock_guard lock(mu);
        this->answer = answer;
      } else if (mic_failure) (void)answer->send(std::unexpected(*mic_failure));
      else (void)answer->send(mic::Opened{"Fake microphone", wanted.has_value() && *wanted == "missing"});
      auto chunks = mic_chunks;
      auto live = mic_threads;
      // Raised before the thread starts, so the destructor cannot read zero while a thread is
      // about to run.
      ++*live;
      // The thread captures copies and the shared counter but not the rig. A microphone that
      // opened delivers its chunks after the stop is asked for, like the tail of a real recording;
      // a failed one delivers none.
      std::thread t([stop, sink, chunks, live, failing = mic_failure.has_value()] {
        if (!failing) {
          while (!stop->asked) std::this_thread::sleep_for(1ms);
          for (auto& c : chunks) sink(c);
        }
        --*live;
      });
      return mic::linux::Opening{mic::Mic(stop, std::move(t)), answer};
    };
    env.recognise = [this](stream::Ticket, std::string language, trigger::Instant, stream::FeedReceiver feed,
                           std::function<void(std::string)>, std::function<void(stream::Result)> finish) {
      recognised_language = language;
      recognised.emplace(std::move(feed));
      done = std::move(finish);
    };
    env.remember_heard = [this](const std::string& id, const std::string&, const std::string&, std::uint64_t,
                                const Json&) -> std::optional<std::string> {
      heard_lines.push_back(id);
      return std::nullopt;
    };
    env.parts.name_on = [](std::uint32_t) { return std::string("ctrl-win"); };
    env.parts.listen = [this](trigger::Queue::Sender q) -> std::expected<dictate::StopListener, std::string> {
      listener.emplace(q);
      // Stopping drops the rig's sender. Unless a test holds a copy, the queue then has no sender
      // from this side.
      return dictate::StopListener([this] { listener.reset(); });
    };
  }
  // Disarms first, then waits up to about 5 s for microphone threads that are still feeding their
  // last chunks. SEALED is shared by the whole process and is cleared for the next test.
  ~Rig() {
    (void)dictate::arm(d, false);
    for (int i = 0; i < 5000 && *mic_threads > 0; ++i) std::this_thread::sleep_for(1ms);
    dictate::SEALED = false;
  }

  std::uint64_t g() const { return d.generation; }
  void press(std::uint32_t chord = 195) { dictate::handle(d, {Kind::Down, trigger::Chord{chord}}, mono, g()); }
  // The release carries its own time, mono plus the time held, and the rig's clock itself does not
  // move.
  void release(std::chrono::milliseconds held, std::uint32_t chord = 195) {
    auto at = mono + held;
    dictate::handle(d, {Kind::Up, trigger::Chord{chord}}, at, g());
  }
  // A state event is listed by its state and others by their name, so one list shows the order of
  // both.
  std::vector<std::string> names() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e.name == "dictate-state" ? e.payload["state"].get<std::string>() : e.name);
    return out;
  }
  // The newest payload of that name, or JSON null when there was none.
  Json last(const std::string& name) {
    std::lock_guard lock(mu);
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->name == name) return it->payload;
    return nullptr;
  }
  void clear() {
    std::lock_guard lock(mu);
    events.clear();
  }
  void fire(std::chrono::milliseconds which) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mu);
      for (auto& [delay, fn] : timers)
        if (delay == which && fn) due.push_back(std::exchange(fn, nullptr));
    }
    // Run after the lock is released, because a due callback may emit or set a new timer, and both
    // take the same mutex.
    for (auto& fn : due) fn();
  }
};

using Names = std::vector<std::string>;

TEST(DictateEngine, FirstPressGetsIdOneAndReportsItsSteps) {
  Rig r;
  ASSERT_EQ(dictate::arm(r.d, true), true);
  r.press();
  EXPECT_EQ(r.names(), (Names{"opening", "listening", "dictate-pressed"}));
  auto p = r.last("dictate-pressed");
  // Compared as text, which also fixes the order of the keys. micOpenMs is 0 because the injected
  // clock did not move during the opening.
  EXPECT_EQ(p.dump(),
            R"({"id":1,"source":"ctrl-super","device":"Fake microphone","deviceRate":16000,"micOpenMs":0,)"
            R"("wanted":null,"fellBack":false,"recording":false})");
  // A second press while held: nothing.
  r.press(243);
  EXPECT_EQ(r.names().size(), 3u);
  // The ignored press must not use up an id either.
  EXPECT_EQ(r.d.last_id, 1u);
}

TEST(DictateEngine, ReleaseVerdicts) {
  struct Case {
    Kind kind;
    trigger::Trigger trigger;
    std::chrono::milliseconds held;
    Names after;
    const char* why;  // null: not dropped
  };
  // The limit for a short press is 500 ms: 499 is dropped and 500 is kept. A broken chord is
  // dropped without keeping audio, while a lost listener keeps the audio and still drops the
  // dictation. The last two rows show that both the code and the type of trigger must match, as
  // Mouse 195 does not release Chord 195.
  const std::vector<Case> cases = {
      {Kind::Up, trigger::Chord{195}, 499ms, {"dictate-dropped", "idle"}, "short"},
      {Kind::Up, trigger::Chord{195}, 500ms, {"dictate-kept", "writing"}, nullptr},
      {Kind::ChordBroken, trigger::Chord{}, 2000ms, {"dictate-dropped", "idle"}, "chord"},
      {Kind::Lost, trigger::Chord{}, 2000ms, {"dictate-kept", "dictate-dropped", "idle"}, "lost"},
      {Kind::LostUp, trigger::Chord{195}, 100ms, {"dictate-kept", "dictate-dropped", "idle"}, "lost"},
      // Another trigger's release changes nothing.
      {Kind::Up, trigger::Chord{243}, 2000ms, {}, nullptr},
      {Kind::Up, trigger::Mouse{195}, 2000ms, {}, nullptr},
  };
  for (const auto& c : cases) {
    Rig r;
    ASSERT_TRUE(dictate::arm(r.d, true));
    r.press();
    // The events of the press are removed, so the list holds what the release alone caused.
    r.clear();
    dictate::handle(r.d, {c.kind, c.trigger}, r.mono + c.held, r.g());
    EXPECT_EQ(r.names(), c.after) << static_cast<int>(c.kind) << " " << c.held.count();
    if (c.why) {
      auto p = r.last("dictate-dropped");
      EXPECT_EQ(p["why"], c.why);
      EXPECT_EQ(p["heldMs"], c.held.count());
      EXPECT_EQ(p["id"], 1);
    }
  }
}

TEST(DictateEngine, SealedPressGivesOnlyUpdating) {
  Rig r;
  ASSERT_TRUE(dictate::arm(r.d, true));
  // Set after arming, so the press gets as far as the engine and is refused there, before an id is
  // given out.
  dictate::SEALED = true;
  r.press();
  EXPECT_EQ(r.names(), (Names{"dictate-dropped"}));
  EXPECT_EQ(r.last("dictate-dropped").dump(), R"({"id":null,"why":"updating","heldMs":0})");
  EXPECT_EQ(r.d.last_id, 0u);
}

TEST(DictateEngine, BusyHoldsThirtySecondsAfterRelease) {
  Rig r;
  ASSERT_TRUE(dictate::arm(r.d, true));
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::milliseconds(r.wall));
  EXPECT_FALSE(dictate::busy_at(r.d, t0));
  r.press();
  // A held press is busy however far the clock has gone; the 30 s count starts with the release.
  EXPECT_TRUE(dictate::busy_at(r.d, t0 + 1h));
  r.release(2s);
  // The wall clock was not moved, so the release is stamped t0. The window ends at exactly 30 000
  // ms, which is no longer busy.
  EXPECT_TRUE(dictate::busy_at(r.d, t0 + 29'999ms));
  EXPECT_FALSE(dictate::busy_at(r.d, t0 + 30'000ms));
}

TEST(DictateEngine, MicrophoneFailureFailsThePress) {
  Rig r;
  r.mic_failure = "no microphone on the sound server";
  ASSERT_TRUE(dictate::arm(r.d, true));
  r.press();
  // Neither listening nor dictate-pressed appears, since the microphone never opened.
  EXPECT_EQ(r.names(), (Names{"opening", "dictate-failed", "failed"}));
  EXPECT_EQ(r.last("dictate-failed").dump(),
            R"({"id":1,"stage":"mic","message":"no microphone on the sound server","engine":null})");
  // A held press would be busy at any time, so false shows that the failed one is not held any
  // more.
  EXPECT_FALSE(dictate::busy_at(r.d, std::chrono::system_clock::now()));
}

TEST(DictateEngine, AMicrophoneThatAnswersLateOrNever) {
  {
    // Disarmed while the microphone opens: the opening is overtaken.
    Rig r;
    r.mic_held = true;
    ASSERT_TRUE(dictate::arm(r.d, true));
    // The press blocks until the microphone answers, so it needs its own thread while this one
    // disarms.
    std::thread pressing([&] { r.press(); });
    std::shared_ptr<mic::Answers> answer;
    // Waits until the engine has asked for the microphone; disarming earlier would not overtake an
    // opening. The lock is released on each pass.
    while (!answer) {
      std::this_thread::sleep_for(1ms);
      std::lock_guard lock(r.mu);
      answer = r.answer;
    }
    (void)dictate::arm(r.d, false);
    (void)answer->send(mic::Opened{"Fake microphone", false});
    pressing.join();
    EXPECT_EQ(r.names(), (Names{"opening", "idle"}));
    EXPECT_EQ(r.last("dictate-state")["id"], 1);
    std::error_code ec;
    // The folder may not exist at all, in which case the call sets the error code and that counts
    // as empty too.
    EXPECT_TRUE(std::filesystem::is_empty(r.dir.path / "dictations", ec) || ec);
  }
  {
    Rig r;
    r.mic_held = true;
    ASSERT_TRUE(dictate::arm(r.d, true));
    r.press();  // waits out the 5 s
    EXPECT_EQ(r.names(), (Names{"opening", "dictate-failed", "failed"}));
    EXPECT_EQ(r.last("dictate-failed")["message"], "dictation microphone did not answer in time");
  }
}

TEST(DictateEngine, TimersCheckTheirDictationOnWaking) {
  Rig r;
  ASSERT_TRUE(dictate::arm(r.d, true));
  r.press();
  // Firing a timer does not move the clock, so it is moved by hand to the moment the timer stands
  // for.
  r.mono += 300s;
  r.clear();
  r.fire(300s);  // auto-release: a normal release
  EXPECT_EQ(r.names(), (Names{"dictate-kept", "writing"}));
  r.clear();
  r.release(301s);  // the real release finds nothing
  EXPECT_TRUE(r.names().empty());
  // The ticket timer was set at the release and still finds the dictation without a ticket.
  r.fire(15s);  // still waiting for its ticket
  EXPECT_EQ(r.names(), (Names{"dictate-failed", "failed"}));
  EXPECT_EQ(r.last("dictate-failed")["message"], "no key 15 s after release");
}

TEST(DictateEngine, ConnectAndFinalResult) {
  Rig r;
  ASSERT_TRUE(dictate::arm(r.d, true));
  // The chosen language, here auto, goes to the recogniser ahead of the en passed to connect.
  ASSERT_TRUE(dictate::language_of(r.d, R"({"code":"auto"})"));
  r.press();
  r.wall = 1'700'000'000'000;
  r.release(2s);
  stream::Ticket t;
  t.engine = "microsoft";
  t.transcription = Json{{"a", 1}};
  auto fb = std::make_shared<stream::Ticket>();
  fb->engine = "soniox";
  fb->transcription = Json{{"b", 2}};
  t.fallback = fb;
  dictate::connect(r.d, 1, t, "en");
  ASSERT_TRUE(r.done);
  EXPECT_EQ(r.recognised_language, "auto");
  // A second connect for the same id starts nothing.
  r.done = nullptr;
  dictate::connect(r.d, 1, t, "en");
  EXPECT_FALSE(r.done);
  EXPECT_TRUE(r.recognised.has_value());
}

TEST(DictateEngine, FinalPayloads) {
  struct Case {
    const char* pill;  // null: none chosen
    std::optional<std::string> heard_lang;
    std::optional<std::string> fell_back;
    std::string text;
    const char* language;
    const char* mode;
    const char* engine;
    const char* transcription;
    bool journalled;
  };
  // With auto chosen, the language heard is reported, or auto when none was heard. A fixed choice
  // wins over the language heard, and without a choice the fr given to connect is used. After a
  // fallback, the second ticket's transcription is reported together with the engine it replaced.
  // An empty text still gives a final event but no history line.
  const std::vector<Case> cases = {
      {"auto", "de", std::nullopt, "hallo", "de", "auto", "microsoft", R"({"a":1})", true},
      {"auto", std::nullopt, std::nullopt, "hi", "auto", "auto", "microsoft", R"({"a":1})", true},
      {"de", "en", std::nullopt, "hi", "de", "set", "microsoft", R"({"a":1})", true},
      {nullptr, "en", std::nullopt, "hi", "fr", "set", "microsoft", R"({"a":1})", true},
      {"en", std::nullopt, "timeout", "hi", "en", "set", "soniox", R"({"b":2,"fallbackFrom":"microsoft"})", true},
      {"en", std::nullopt, std::nullopt, "", "en", "set", "microsoft", R"({"a":1})", false},
  };
  for (const auto& c : cases) {
    Rig r;
    ASSERT_TRUE(dictate::arm(r.d, true));
    if (c.pill) {
      ASSERT_TRUE(dictate::language_of(r.d, Json{{"code", c.pill}}.dump()));
    }
    // Presses of 100 ms are dropped as short but still use up ids 1 to 6, so the next press is 7.
    for (int i = 0; i < 6; ++i) {  // id 7
      r.press();
      r.release(100ms);
    }
    r.press();
    r.release(2s);
    stream::Ticket t;
    t.engine = "microsoft";
    t.transcription = Json{{"a", 1}};
    auto fb = std::make_shared<stream::Ticket>();
    // No engine is set on this ticket, yet the fallback row expects soniox in the report.
    fb->transcription = Json{{"b", 2}};
    t.fallback = fb;
    dictate::connect(r.d, 7, t, "fr");
    ASSERT_TRUE(r.done);
    stream::Heard h;
    h.text = c.text;
    h.language = c.heard_lang;
    h.fell_back = c.fell_back;
    h.released_ms = 1'700'000'000'000;
    r.done(stream::Outcome{h});
    auto f = r.last("dictate-final");
    // The history id is the release time in hexadecimal, then -d and the dictation's id: 1 700 000
    // 000 000 is 18bcfe56800 and the id is 7.
    EXPECT_EQ(f["historyId"], "18bcfe56800-d7");
    EXPECT_EQ(f["language"], c.language);
    EXPECT_EQ(f["languageMode"], c.mode);
    EXPECT_EQ(f["engine"], c.engine);
    EXPECT_EQ(f["transcription"].dump(), c.transcription);
    EXPECT_EQ(f["historyError"], nullptr);
    EXPECT_EQ(r.heard_lines.size(), c.journalled ? 1u : 0u) << c.text;
    r.clear();
    // After the final text the state returns to idle when the 20 s timer fires.
    r.fire(20s);
    EXPECT_EQ(r.names(), (Names{"idle"}));
  }
}

TEST(DictateEngine, RecognitionFailureAndCancel) {
  Rig r;
  ASSERT_TRUE(dictate::arm(r.d, true));
  r.press();
  stream::Ticket t;
  t.engine = "soniox";
  dictate::connect(r.d, 1, t, "en");
  r.clear();
  // Held: the failure shows only once the key is let go.
  r.done(std::unexpected(stream::Failed{"connect", "refused"}));
  EXPECT_EQ(r.names(), (Names{"dictate-failed"}));
  EXPECT_EQ(r.last("dictate-failed")["engine"], "soniox");
  r.clear();
  r.release(2s);
  EXPECT_EQ(r.names(), (Names{"dictate-kept", "failed"}));

  r.press();
  dictate::connect(r.d, 2, t, "en");
  r.release(2s);
  r.clear();
  // A cancelled recognition goes back to idle with neither a final text nor a failure.
  r.done(stream::Outcome{stream::Cancelled{}});
  EXPECT_EQ(r.names(), (Names{"idle"}));
}

TEST(DictateEngine, AbandonAndSettle) {
  Rig r;
  ASSERT_TRUE(dictate::arm(r.d, true));
  r.press();
  r.clear();
  // While the key is down, neither abandon nor settle may end the dictation; both take effect
  // after the release.
  dictate::abandon(r.d, 1);  // its own press is still held
  EXPECT_TRUE(r.names().empty());
  dictate::settle(r.d, 1);  // held: nothing
  EXPECT_TRUE(r.names().empty());
  r.release(2s);
  r.clear();
  // The low 32 bits of this id equal 1, so an id cut to 32 bits would wrongly hit dictation 1.
  dictate::abandon(r.d, (1ull << 40) + 1);
  EXPECT_TRUE(r.names().empty());
  dictate::abandon(r.d, 1);
  EXPECT_EQ(r.names(), (Names{"idle"}));
  r.clear();
  // An id that was not the latest dictation's changes nothing, while settling id 1 reports idle.
  dictate::settle(r.d, 0);
  EXPECT_TRUE(r.names().empty());
  dictate::settle(r.d, 1);
  EXPECT_EQ(r.names(), (Names{"idle"}));
  // The no-ticket timer finds the abandoned id gone.
  r.clear();
  r.fire(15s);
  EXPECT_TRUE(r.names().empty());
}

TEST(DictateEngine, DisarmWhileHeldCancelsSilently) {
  // A fixed seed gives the same delays on each run. They range from 0 to 2999 microseconds, so the
  // disarm lands before, during or after the handling of the press.
  std::mt19937 rng(40);
  for (int round = 0; round < 200; ++round) {
    Rig r;
    ASSERT_TRUE(dictate::arm(r.d, true));
    {
      // A copy of the sender outlives the disarm, which drops the rig's own. The end of this block
      // destroys it, and the engine's thread can then finish.
      auto q = *r.listener;
      q.send({{Kind::Down, trigger::Chord{195}}, r.mono});
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
      (void)dictate::arm(r.d, false);
      // The dying listener's last words.
      q.send({{Kind::Lost, {}}, r.mono + 2s});
    }
    // Every sender gone: the thread ends once it has handled both.
    for (int i = 0; i < 5000 && r.d.running > 0; ++i) std::this_thread::sleep_for(1ms);
    // The events are judged once the engine's thread has ended, so no late one can be missed.
    ASSERT_EQ(r.d.running, 0);
    {
      std::lock_guard lock(r.mu);
      for (auto& e : r.events) {
        EXPECT_NE(e.name, "dictate-dropped");
        EXPECT_NE(e.name, "dictate-kept");
        // Only an overtaken opening may show idle, and then with its id.
        if (e.name == "dictate-state" && e.payload["state"] == "idle") {
          EXPECT_TRUE(e.payload.contains("id"));
        }
      }
    }
    {
      std::lock_guard lock(r.d.waiting_mu);
      EXPECT_TRUE(r.d.waiting.empty());
    }
    // With the error code, a folder that was never made gives an empty loop instead of an
    // exception.
    std::error_code ec;
    for (auto& f : std::filesystem::directory_iterator(r.dir.path / "dictations", ec))
      ADD_FAILURE() << "left behind: " << f.path();
  }
}

TEST(DictateEngine, ConversationRouting) {
  struct Step {
    std::uint64_t call;
    bool on;
    std::uint64_t active, ended;
  };
  // A call that has ended cannot become active again, and an older number cannot replace a newer
  // one, though its end is still recorded. In the second run 3 leaves 5 active and then sets ended
  // to 3. Call 0 clears the active call.
  const std::vector<std::vector<Step>> runs = {
      {{5, true, 5, 0}, {5, false, 0, 5}, {5, true, 0, 5}, {6, true, 6, 5}},
      {{5, true, 5, 0}, {3, true, 5, 0}, {3, false, 5, 3}},
      {{5, true, 5, 0}, {0, true, 0, 0}},
  };
  for (const auto& run : runs) {
    dictate::Dictate d;
    for (const auto& s : run) {
      dictate::conversation(d, s.call, s.on);
      EXPECT_EQ(d.active_call, s.active);
      EXPECT_EQ(d.ended_call, s.ended);
    }
  }
  Rig r;
  ASSERT_TRUE(dictate::arm(r.d, true));
  dictate::conversation(r.d, 5, true);
  r.press();
  r.release(2s);
  // During a conversation the press goes to the call: one event, no microphone opening, and the
  // release adds nothing.
  EXPECT_EQ(r.names(), (Names{"hey-nupi-key"}));
  r.clear();
  // The limit is exclusive: 900 ms after the press time is ignored and 901 ms counts. The call
  // between them has the right time but an older generation, so the generation alone rejects it.
  dictate::handle(r.d, {Kind::HandsFree, {}}, r.mono + 900ms, r.g());
  EXPECT_TRUE(r.names().empty());
  dictate::handle(r.d, {Kind::HandsFree, {}}, r.mono + 901ms, r.g() - 1);  // an older listener
  EXPECT_TRUE(r.names().empty());
  dictate::handle(r.d, {Kind::HandsFree, {}}, r.mono + 901ms, r.g());
  EXPECT_EQ(r.last("dictate-double-tap")["talk"], "hands_free");
  EXPECT_EQ(r.last("dictate-double-tap")["language"], nullptr);
}

TEST(DictateEngine, PillPayloads) {
  dictate::Dictate d;
  struct L {
    const char* payload;
    std::optional<std::string> after;
  };
  // One engine runs through all rows, so a refused payload has to leave de from the first row in
  // place. Codes are matched exactly, which rules out DE and en-US, and a repeated key spoils the
  // whole payload.
  for (const auto& c : std::vector<L>{{R"({"code":"de"})", "de"},
                                      {R"({"code":"en-US"})", "de"},
                                      {R"({"code":"DE"})", "de"},
                                      {R"({"code":""})", "de"},
                                      {R"({"code":null})", "de"},
                                      {R"({"code":5})", "de"},
                                      {"not json", "de"},
                                      {R"({"code":"fr","code":"auto"})", "de"},
                                      {R"({"code":"auto"})", "auto"}}) {
    dictate::language_of(d, c.payload);
    EXPECT_EQ(d.language, c.after) << c.payload;
  }
  // A name keeps its outer spaces, since it has to match a device's name as given. Null clears the
  // choice, while a missing, blank or non-text name leaves it alone.
  for (const auto& c : std::vector<L>{{R"({"name":" Webcam Mic "})", " Webcam Mic "},
                                      {R"({"name":"   "})", " Webcam Mic "},
                                      {R"({"name":7})", " Webcam Mic "},
                                      {R"({})", " Webcam Mic "},
                                      {R"({"name":null})", std::nullopt}}) {
    dictate::mic_of(d, c.payload);
    EXPECT_EQ(d.wanted, c.after) << c.payload;
  }
}

TEST(DictateEngine, CommandsAnswerThroughTheBodies) {
  Rig r;
  dictate::Bodies b([&](const nupi::Call&) { return &r.d; }, {},
                    [] { return mic::Inputs{}; });
  nupi::Call c;
  EXPECT_EQ(std::get<Json>(*b.dictate_arm(c, {true})).dump(), "true");
  EXPECT_EQ(std::get<Json>(*b.dictate_keys_heard(c)).dump(), "null");
  EXPECT_EQ(std::get<Json>(*b.dictate_mics(c)).dump(), R"({"default":null,"devices":[]})");
  nupi::args::dictate_connect a;
  // No dictation has id 99. The command still answers null, and the checks below show that nothing
  // was started.
  a.id = 99;
  a.ticket = Json{{"engine", "soniox"}, {"key", "k"}};
  a.fallback = "en";
  EXPECT_EQ(std::get<Json>(*b.dictate_connect(c, a)).dump(), "null");
  EXPECT_FALSE(r.done);
  EXPECT_TRUE(r.names().empty());
  // Without a trigger side the arm answers why.
  Rig bare;
  bare.d.env.parts.listen = dictate::unwired_parts().listen;
  dictate::Bodies b2([&](const nupi::Call&) { return &bare.d; }, {});
  EXPECT_EQ(b2.dictate_arm(c, {true}).error(), "the trigger listener is not available yet");
}

}  // namespace

namespace {

TEST(DictateEngine, TheDispatcherReachesEveryBody) {
  Rig r;
  dictate::Bodies b([&](const nupi::Call&) { return &r.d; }, {}, [] { return mic::Inputs{}; });
  // Both runners call their task on the spot, so a command handled through them is finished before
  // dispatch returns.
  nupi::Dispatcher dispatcher(nupi::svc::Services{.dictate = &b}, [](std::function<void()> t) { t(); },
                              [](std::function<void()> t) { t(); });
  dispatcher.block_on(nupi::commands::Owner::Dictate);
  auto call = [&](const std::string& name, Json payload) {
    std::optional<nupi::Answer> got;
    nupi::Invocation inv;
    inv.name = name;
    inv.payload = std::move(payload);
    // Writes into a local variable of the helper, which works because the answer arrives before
    // the helper returns.
    inv.respond = [&](nupi::Answer a) { got = std::move(a); };
    EXPECT_TRUE(dispatcher.dispatch(std::move(inv))) << name;
    return got;
  };
  const Json ticket{{"engine", "soniox"}, {"key", "k"}};
  const std::map<std::string, Json> payloads = {
      {"dictate_arm", {{"on", true}}},
      {"dictate_connect", {{"id", 3}, {"ticket", ticket}, {"fallback", "en"}}},
      {"dictate_abandon", {{"id", 3}}},
      {"dictate_settled", {{"id", 3}}},
      {"dictate_conversation", {{"call", 0}, {"on", false}}},
      {"dictate_choose", {{"on", false}}},
      {"dictate_tick", {{"on", true}}},
      {"dictate_triggers", {{"shortcuts", Json::array()}, {"mice", Json::array()}, {"fnOn", false}}},
      {"dictate_keys_heard", Json::object()},
      {"dictate_mics", Json::object()},
  };
  // Driven by the command table, so a new dictate_ command without a payload here fails the test
  // instead of going unnoticed.
  for (const auto& info : nupi::commands::TABLE) {
    if (info.owner != nupi::commands::Owner::Dictate || !std::string_view(info.name).starts_with("dictate_")) continue;
    const std::string name(info.name);
    ASSERT_TRUE(payloads.contains(name)) << "no case for " << name;
    auto got = call(name, payloads.at(name));
    ASSERT_TRUE(got) << name;
    // An error from the body itself is accepted, as it shows the body was reached; one saying not
    // available is not.
    if (!*got) {
      EXPECT_EQ(got->error().find("not available"), std::string::npos) << name << ": " << got->error();
    }
  }
  // The tick command was sent with on set to true, so this shows that its argument arrived as well
  // as the call.
  EXPECT_TRUE(r.d.tick);
  // A negative id is the shell's argument error; nothing starts.
  auto bad = call("dictate_connect", {{"id", -1}, {"ticket", ticket}, {"fallback", "en"}});
  // Two conditions: an answer came, and it holds an error.
  ASSERT_TRUE(bad && !*bad);
  EXPECT_FALSE(r.done);
}

}  // namespace
