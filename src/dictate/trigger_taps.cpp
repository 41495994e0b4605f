/*
 * Tells taps, double taps and holds of a chord apart and queues the events that follow from them.
 * The callback made by arm passes each key through Taps::hear, then sends the key itself, a
 * replacement or the key with a second event. A second press also starts a timer, and hold_check
 * turns that press into push-to-talk if it is still down. Callback and timer share one Taps, so
 * both touch it only under its mutex.
 */
#include "dictate/trigger_taps.hpp"

#include <system_error>
#include <thread>
#include <utility>

namespace trigger {

namespace {

bool is_chord(const Key& k) { return std::holds_alternative<Chord>(k.trigger); }
bool within(Instant from, Instant to) { return to - from <= SHORT_TAP; }

}  // namespace

// last_code may stay, since it counts only while pressed_before is set.
void Taps::reset() {
  pressed_at.reset();
  short_release_at.reset();
  pressed_before = false;
  second = false;
  holding = false;
}

Taps::Answer Taps::hear(const Key& key, Instant now) {
  switch (key.kind) {
    case Kind::Down:
      if (is_chord(key)) {
        const auto code = std::get<Chord>(key.trigger).code;
        // Taken out at once, so one short release can pair with one press only.
        const auto released = std::exchange(short_release_at, std::nullopt);
        const bool again = released && pressed_before && last_code == code;
        second = again && within(*released, now);
        pressed_at = now;
        holding = false;
        pressed_before = true;
        last_code = code;
        return second ? Answer::SecondPress : Answer::None;
      }
      break;
    case Kind::Up:
      if (is_chord(key)) {
        if (holding) {
          reset();
          return Answer::HoldEnd;
        }
        const auto pressed = std::exchange(pressed_at, std::nullopt);
        // The press was forgotten by a reset, so this release completes nothing.
        if (!pressed) return Answer::None;
        const bool short_tap = within(*pressed, now);
        if (second) {
          second = false;
          return short_tap ? Answer::DoubleTap : Answer::None;
        }
        if (short_tap)
          short_release_at = now;
        else
          short_release_at.reset();
        return Answer::None;
      }
      break;
    case Kind::Lost: {
      const bool was_holding = holding;
      reset();
      return was_holding ? Answer::HoldEnd : Answer::None;
    }
    case Kind::NextStyle:
      return Answer::None;
    default:
      break;
  }
  // Any other key breaks a tap sequence, but a hold survives so that its release still gives
  // HoldEnd.
  if (!holding) reset();
  return Answer::None;
}

ArmClock real_clock() {
  return ArmClock{
      [] { return std::chrono::steady_clock::now(); },
      [](std::function<void()> check) {
        std::thread([check = std::move(check)] {
          std::this_thread::sleep_for(SHORT_TAP);
          check();
        }).detach();
      },
  };
}

void hold_check(const Queue::Sender& queue, SharedTaps& shared, Instant pressed_at, Instant now) {
  std::lock_guard lock(shared.mu);
  auto& t = shared.taps;
  // Timers are not cancelled, so a late one must find its own press still down; the press instant
  // tells it from a newer press.
  if (!t.second || t.holding || t.pressed_at != pressed_at || now - pressed_at < SHORT_TAP) return;
  t.second = false;
  t.holding = true;
  (void)queue.send(Heard{Key{Kind::PushToTalk}, pressed_at + SHORT_TAP});
}

Callback arm(Queue::Sender queue, std::shared_ptr<SharedTaps> taps, ArmClock clock) {
  return [queue = std::move(queue), taps = std::move(taps), clock = std::move(clock)](const Key& key) {
    const auto now = clock.now();
    Taps::Answer answer;
    {
      std::lock_guard lock(taps->mu);
      answer = taps->taps.hear(key, now);
    }
    // Checked after hear, so such a key still breaks a sequence though it is not queued.
    if (key.kind == Kind::Other) return;
    switch (answer) {
      case Taps::Answer::None:
        (void)queue.send({key, now});
        break;
      case Taps::Answer::SecondPress:
        (void)queue.send({Key{Kind::TalkKey}, now});
        try {
          clock.start_timer([queue, taps, now_fn = clock.now, pressed = now] {
            hold_check(queue, *taps, pressed, now_fn());
          });
        } catch (const std::system_error&) {
          // No thread for the timer: this press stays a plain second press.
        }
        break;
      case Taps::Answer::DoubleTap:
        (void)queue.send({key, now});
        (void)queue.send({Key{Kind::HandsFree}, now});
        break;
      case Taps::Answer::HoldEnd:
        (void)queue.send({key, now});
        (void)queue.send({Key{Kind::TalkKeyUp}, now});
        break;
    }
  };
}

}  // namespace trigger
