// Double taps and tap-and-hold of a key chord, and the arm callback that
// passes every trigger event through them into the dictation thread's
// queue.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "dictate/trigger.hpp"

namespace trigger {

// Two instants this close or closer make a short tap.
inline constexpr std::chrono::milliseconds SHORT_TAP{300};

struct Taps {
  enum class Answer { None, SecondPress, DoubleTap, HoldEnd };

  bool pressed_before = false;
  std::uint32_t last_code = 0;
  std::optional<Instant> pressed_at;
  std::optional<Instant> short_release_at;
  bool second = false;   // this press may be the second of a double tap
  bool holding = false;  // a tap-and-hold is in progress

  Answer hear(const Key& key, Instant now);
  void reset();
};

// One arming's tap state, shared by its callback and its hold timers.
struct SharedTaps {
  std::mutex mu;
  Taps taps;
};

// Called by a listener thread for every trigger event, in the order heard.
using Callback = std::function<void(const Key&)>;

// How the callback reads the time and starts a hold timer; the defaults
// are the steady clock and a thread that sleeps SHORT_TAP before it runs
// the check. A timer that cannot start costs that press its push-to-talk.
struct ArmClock {
  std::function<Instant()> now;
  std::function<void(std::function<void()> check)> start_timer;
};
ArmClock real_clock();

// The arm callback of one arming: every event goes to `queue`, a second
// press as TalkKey, a double tap adds HandsFree, a held second press gives
// PushToTalk and its release TalkKeyUp. A queue whose receiver is gone is
// ignored.
Callback arm(Queue::Sender queue, std::shared_ptr<SharedTaps> taps, ArmClock clock = real_clock());

// The hold timer's check once SHORT_TAP has passed since `pressed_at`:
// PushToTalk at pressed_at + SHORT_TAP while the second press is held.
void hold_check(const Queue::Sender& queue, SharedTaps& taps, Instant pressed_at, Instant now);

}  // namespace trigger
