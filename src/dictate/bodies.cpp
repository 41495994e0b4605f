/*
 * Answers the pages' dictation and wake-word commands by passing their arguments to the engine's
 * functions. Bodies that need the engine first ask state_ for the one behind the call, and each
 * handles finding none. wake_set and dictate_arm then fail with NOT_RUNNING, wake_status reports
 * "off", and the rest answer null as if the work were done. wake_clip and dictate_mics work
 * without an engine. Results that come later reach the pages as events, not through these answers.
 */
#include "dictate/bodies.hpp"

#include <fmt/format.h>

#include "dictate/wake/wake.hpp"

namespace dictate {

namespace {
const char* const NOT_RUNNING = "the dictation engine is not running";
}

Bodies::Bodies(State state, Emit emit, Inputs inputs)
    : state_(std::move(state)), emit_(std::move(emit)), inputs_(std::move(inputs)) {}

nupi::Answer Bodies::wake_status(const nupi::Call& c) {
  auto* d = state_ ? state_(c) : nullptr;
  if (!d) return nupi::json(wake::to_json(wake::Status{false, std::nullopt, "off"}));
  return nupi::json(wake::to_json(wake::status(d->wake)));
}

nupi::Answer Bodies::wake_set(const nupi::Call& c, const nupi::args::wake_set& a) {
  auto* d = state_ ? state_(c) : nullptr;
  if (!d) return nupi::fail(NOT_RUNNING);
  // The new status goes out twice: as the "wake-status" event on each callback, and as this
  // command's own answer.
  auto s = wake::set(d->wake, a.on, a.practice, [&](const nupi::Json& status) {
    if (emit_) emit_(c, "wake-status", status);
  });
  return nupi::json(wake::to_json(s));
}

nupi::Answer Bodies::wake_clip(const nupi::Call&, const nupi::args::wake_clip& a) {
  // Clips are found by request id alone, so one can be fetched while no engine runs. An unknown id
  // is an error, not an empty clip.
  auto clip = wake::CLIPS.take(a.id);
  if (!clip) return nupi::fail(fmt::format("no clip kept for request {}", a.id));
  return nupi::Reply{wake::wav(*clip)};
}

nupi::Answer Bodies::dictate_arm(const nupi::Call& c, const nupi::args::dictate_arm& a) {
  auto* d = state_ ? state_(c) : nullptr;
  if (!d) return nupi::fail(NOT_RUNNING);
  // A good answer is whether input is permitted, not whether arming took place: false can come
  // back from an armed engine. An error means its thread or listener did not start.
  auto r = arm(*d, a.on);
  if (!r) return nupi::fail(r.error());
  return nupi::json(*r);
}

nupi::Answer Bodies::dictate_connect(const nupi::Call& c, const nupi::args::dictate_connect& a) {
  auto* d = state_ ? state_(c) : nullptr;
  if (!d) return nupi::null();
  auto ticket = stream::read_ticket(a.ticket);
  // The dispatcher has read the ticket already; a ticket it let pass and
  // this reader refuses starts nothing.
  if (!ticket) return nupi::null();
  // The fallback is a language code, used only when the press was made with no language set.
  connect(*d, a.id, std::move(*ticket), a.fallback);
  return nupi::null();
}

nupi::Answer Bodies::dictate_abandon(const nupi::Call& c, const nupi::args::dictate_abandon& a) {
  if (auto* d = state_ ? state_(c) : nullptr) abandon(*d, a.id);
  return nupi::null();
}

nupi::Answer Bodies::dictate_settled(const nupi::Call& c, const nupi::args::dictate_settled& a) {
  if (auto* d = state_ ? state_(c) : nullptr) settle(*d, a.id);
  return nupi::null();
}

nupi::Answer Bodies::dictate_conversation(const nupi::Call& c, const nupi::args::dictate_conversation& a) {
  if (auto* d = state_ ? state_(c) : nullptr) conversation(*d, a.call, a.on);
  return nupi::null();
}

nupi::Answer Bodies::dictate_choose(const nupi::Call& c, const nupi::args::dictate_choose& a) {
  auto* d = state_ ? state_(c) : nullptr;
  if (!d) return nupi::null();
  if (d->env.parts.choosing) d->env.parts.choosing(a.on);
  // Asking wakes the desktop's own permission prompt; the answer is not needed.
  if (a.on && d->armed && d->env.permitted) (void)d->env.permitted();
  return nupi::null();
}

nupi::Answer Bodies::dictate_tick(const nupi::Call& c, const nupi::args::dictate_tick& a) {
  if (auto* d = state_ ? state_(c) : nullptr) d->tick = a.on;
  return nupi::null();
}

nupi::Answer Bodies::dictate_triggers(const nupi::Call& c, const nupi::args::dictate_triggers& a) {
  auto* d = state_ ? state_(c) : nullptr;
  if (d && d->env.parts.triggers) d->env.parts.triggers(a.fnOn, a.mice, a.shortcuts);
  return nupi::null();
}

nupi::Answer Bodies::dictate_keys_heard(const nupi::Call&) { return nupi::null(); }

nupi::Answer Bodies::dictate_mics(const nupi::Call&) {
  mic::Inputs in;
  // A failed listing is replaced by a default-made one, so the page still gets an answer of the
  // usual shape.
  try {
    in = inputs_ ? inputs_() : mic::inputs();
  } catch (const std::exception&) {
    in = {};
  }
  // Starting from an explicit array keeps "devices" at [] when there are none; an untouched Json
  // would be null.
  nupi::Json devices = nupi::Json::array();
  for (auto& n : in.devices) devices.push_back(n);
  return nupi::json(nupi::Json{{"default", in.default_name ? nupi::Json(*in.default_name) : nupi::Json(nullptr)},
                               {"devices", devices}});
}

}  // namespace dictate
