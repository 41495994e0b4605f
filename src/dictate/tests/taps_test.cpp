// Double taps and tap-and-hold through the arm callback, on a clock the
// test moves and with hold timers it fires by hand.
#include <gtest/gtest.h>

#include "dictate/trigger_taps.hpp"
#include "dictate/tests/trigger_print.hpp"

namespace {

using namespace std::chrono_literals;
using trigger::Key;
using trigger::Kind;

// Sends presses and releases through the callback that trigger::arm returns and compares
// everything it queues, as text with times. Armed supplies the clock and collects the hold timers,
// so at() sets the moment and passes a key in, fire() runs the waiting checks, and queued()
// empties the queue. The last two tests use the real clock and timer instead. Times in the tables
// are milliseconds from the start of each arming.
Key chord(Kind k, std::uint32_t code = 195) { return Key{k, trigger::Chord{code}}; }
Key mouse(Kind k, std::int64_t b) { return Key{k, trigger::Mouse{b}}; }

// One arming on a hand-moved clock; queued events read back with their
// offsets from the start.
struct Armed {
  trigger::Instant start = trigger::Instant{} + 1h;
  trigger::Instant now = start;
  std::vector<std::function<void()>> timers;
  std::optional<trigger::Queue::Receiver> rx;
  trigger::Callback arm;

  Armed() {
    auto [tx, r] = trigger::Queue::open();
    rx.emplace(std::move(r));
    // Both functions hold a pointer to this object, so an Armed must stay where it was built and
    // not be copied or moved.
    arm = trigger::arm(tx, std::make_shared<trigger::SharedTaps>(),
                       trigger::ArmClock{[this] { return now; },
                                         [this](std::function<void()> check) { timers.push_back(std::move(check)); }});
  }
  void at(std::chrono::milliseconds t, const Key& k) {
    // The clock has to move first, because the callback takes the time of the event from it.
    now = start + t;
    arm(k);
  }
  // Fires the timers started so far at `t`.
  void fire(std::chrono::milliseconds t) {
    now = start + t;
    // The list is taken out before the loop because a check may start another timer. Adding to the
    // vector being walked could invalidate the walk; this way the new one waits for the next
    // fire().
    auto due = std::move(timers);
    timers.clear();
    for (auto& f : due) f();
  }
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    std::optional<trigger::Heard> h;
    // A deadline of now takes what is already queued and does not wait. This is the real clock,
    // unrelated to the one the test moves.
    while (rx->receive_until(std::chrono::steady_clock::now(), h) == trigger::Queue::Receiver::Status::Got) {
      out.push_back(trigger_print::text(h->key) + " @" +
                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(h->at - start).count()));
      h.reset();
    }
    return out;
  }
};

struct Event {
  int ms;
  Key key;
};
struct Case {
  const char* name;
  std::vector<Event> events;
  int fire_at;  // -1: no timer fires
  std::vector<std::string> queued;
};

TEST(DoubleTaps, TapsThroughTheArmCallback) {
  // Three spans count up to and including 300 ms: the first press, the gap after it and the second
  // press. Pressed at 0, released at 300, pressed at 600 and released at 900 is still a double
  // tap, while 301 in any span is not. The second press is queued as TalkKey in place of Down.
  const std::vector<Case> table = {
      {"double tap, second released quickly",
       {{0, chord(Kind::Down)}, {100, chord(Kind::Up)}, {350, chord(Kind::Down)}, {450, chord(Kind::Up)}},
       -1,
       {"Down 195 @0", "Up 195 @100", "TalkKey @350", "Up 195 @450", "HandsFree @450"}},
      {"tap and hold: push to talk at press + 300 ms",
       {{0, chord(Kind::Down)}, {100, chord(Kind::Up)}, {350, chord(Kind::Down)}},
       650,
       {"Down 195 @0", "Up 195 @100", "TalkKey @350", "PushToTalk @650"}},
      {"second press exactly 300 ms after the release counts",
       {{0, chord(Kind::Down)}, {300, chord(Kind::Up)}, {600, chord(Kind::Down)}, {900, chord(Kind::Up)}},
       -1,
       {"Down 195 @0", "Up 195 @300", "TalkKey @600", "Up 195 @900", "HandsFree @900"}},
      {"second press 301 ms after is a plain press",
       {{0, chord(Kind::Down)}, {100, chord(Kind::Up)}, {401, chord(Kind::Down)}},
       -1,
       {"Down 195 @0", "Up 195 @100", "Down 195 @401"}},
      {"a long first tap arms nothing",
       {{0, chord(Kind::Down)}, {301, chord(Kind::Up)}, {400, chord(Kind::Down)}},
       -1,
       {"Down 195 @0", "Up 195 @301", "Down 195 @400"}},
      {"a second tap of another chord is a plain press",
       {{0, chord(Kind::Down)}, {100, chord(Kind::Up)}, {250, chord(Kind::Down, 2)}},
       -1,
       {"Down 195 @0", "Up 195 @100", "Down 2 @250"}},
      {"a slow second release: no hands-free",
       {{0, chord(Kind::Down)}, {100, chord(Kind::Up)}, {200, chord(Kind::Down)}, {501, chord(Kind::Up)}},
       -1,
       {"Down 195 @0", "Up 195 @100", "TalkKey @200", "Up 195 @501"}},
      {"a mouse press in between resets the taps",
       {{0, chord(Kind::Down)}, {100, chord(Kind::Up)}, {150, mouse(Kind::Down, 2)}, {160, mouse(Kind::Up, 2)},
        {200, chord(Kind::Down)}},
       -1,
       {"Down 195 @0", "Up 195 @100", "Down mouse 2 @150", "Up mouse 2 @160", "Down 195 @200"}},
      {"mouse buttons never double tap",
       {{0, mouse(Kind::Down, 2)}, {50, mouse(Kind::Up, 2)}, {100, mouse(Kind::Down, 2)}, {150, mouse(Kind::Up, 2)}},
       -1,
       {"Down mouse 2 @0", "Up mouse 2 @50", "Down mouse 2 @100", "Up mouse 2 @150"}},
      {"another key is never queued and resets the taps",
       {{0, chord(Kind::Down)}, {100, chord(Kind::Up)}, {150, Key{Kind::Other}}, {200, chord(Kind::Down)}},
       -1,
       {"Down 195 @0", "Up 195 @100", "Down 195 @200"}},
      {"the style key keeps the taps",
       {{0, chord(Kind::Down)}, {50, Key{Kind::NextStyle}}, {100, chord(Kind::Up)}, {200, chord(Kind::Down)}},
       -1,
       {"Down 195 @0", "NextStyle @50", "Up 195 @100", "TalkKey @200"}},
  };
  for (const auto& c : table) {
    // Each row gets its own arming, so taps left over from one cannot pair with the next.
    Armed a;
    for (const auto& e : c.events) a.at(std::chrono::milliseconds(e.ms), e.key);
    // Timers fire after all the row's events, so fire_at must not be earlier than the last of them
    // or the clock would run backwards.
    if (c.fire_at >= 0) a.fire(std::chrono::milliseconds(c.fire_at));
    EXPECT_EQ(a.queued(), c.queued) << c.name;
  }
}

TEST(DoubleTaps, HoldEndsWithTalkKeyUpOnReleaseOrLoss) {
  // Either ending is queued as itself and then followed by TalkKeyUp at the same moment.
  for (const Key& end : {chord(Kind::Up), Key{Kind::Lost}}) {
    Armed a;
    a.at(0ms, chord(Kind::Down));
    a.at(100ms, chord(Kind::Up));
    a.at(200ms, chord(Kind::Down));
    // The second press came at 200, so 500 is the first moment its hold is long enough for
    // PushToTalk. The TalkKeyUp at the end depends on having got there.
    a.fire(500ms);
    a.at(900ms, end);
    const auto last = trigger_print::text(end) + " @900";
    EXPECT_EQ(a.queued(), (std::vector<std::string>{"Down 195 @0", "Up 195 @100", "TalkKey @200", "PushToTalk @500",
                                                    last, "TalkKeyUp @900"}));
    // The hold is over: the next tap starts afresh.
    a.at(1000ms, chord(Kind::Down));
    // The earlier read emptied the queue, so only the new press is left. It comes 100 ms after the
    // end of the hold and is still a plain Down.
    EXPECT_EQ(a.queued(), std::vector<std::string>{"Down 195 @1000"});
  }
}

TEST(DoubleTaps, HoldTimerOfAnEndedOrOlderPressDoesNothing) {
  {
    // The second press was released before its timer woke.
    Armed a;
    a.at(0ms, chord(Kind::Down));
    a.at(100ms, chord(Kind::Up));
    a.at(200ms, chord(Kind::Down));
    a.at(300ms, chord(Kind::Up));
    // The check runs when the hold would have been due, 200 + 300, but the release at 300 ended
    // that press, so nothing is added.
    a.fire(500ms);
    EXPECT_EQ(a.queued(),
              (std::vector<std::string>{"Down 195 @0", "Up 195 @100", "TalkKey @200", "Up 195 @300", "HandsFree @300"}));
  }
  {
    // A timer that wakes early (the sleep is not exact) waits for its 300 ms.
    Armed a;
    a.at(0ms, chord(Kind::Down));
    a.at(100ms, chord(Kind::Up));
    a.at(200ms, chord(Kind::Down));
    // Only 299 ms have passed since the press at 200, one short of the hold.
    a.fire(499ms);
    EXPECT_EQ(a.queued(), (std::vector<std::string>{"Down 195 @0", "Up 195 @100", "TalkKey @200"}));
  }
}

TEST(DoubleTaps, TheRealHoldTimerQueuesPushToTalkAtPressPlus300Ms) {
  auto [tx, rx] = trigger::Queue::open();
  auto arm = trigger::arm(tx, std::make_shared<trigger::SharedTaps>());
  arm(chord(Kind::Down));
  arm(chord(Kind::Up));
  arm(chord(Kind::Down));
  std::vector<trigger::Heard> got;
  // The five seconds only limit a failure: if an event never comes, the loop ends with fewer than
  // four instead of hanging.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (got.size() < 4) {
    std::optional<trigger::Heard> h;
    if (rx.receive_until(until, h) != trigger::Queue::Receiver::Status::Got) break;
    got.push_back(*h);
  }
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].key.kind, Kind::TalkKey);
  EXPECT_EQ(got[3].key.kind, Kind::PushToTalk);
  // The times match exactly although a real timer wakes late, because the event carries the press
  // time plus the limit and not the time of waking.
  EXPECT_EQ(got[3].at - got[2].at, trigger::SHORT_TAP);
}

TEST(DoubleTaps, AGoneDictationThreadIsIgnored) {
  auto [tx, rx] = trigger::Queue::open();
  auto arm = trigger::arm(tx, std::make_shared<trigger::SharedTaps>());
  { auto gone = std::move(rx); }
  arm(chord(Kind::Down));
  arm(chord(Kind::Up));
  arm(chord(Kind::Down));  // starts a real hold timer, which finds nobody
  // Nothing is compared: the test passes by getting here, with the receiver destroyed before the
  // first key.
  SUCCEED();
}

}  // namespace
