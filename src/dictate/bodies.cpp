#include "dictate/bodies.hpp"

#include <fmt/format.h>

#include "dictate/wake/wake.hpp"

namespace dictate {

Bodies::Bodies(State state, Emit emit) : state_(std::move(state)), emit_(std::move(emit)) {}

nupi::Answer Bodies::wake_status(const nupi::Call& c) {
  auto* d = state_ ? state_(c) : nullptr;
  if (!d) return nupi::json(wake::to_json(wake::Status{false, std::nullopt, "off"}));
  return nupi::json(wake::to_json(wake::status(d->wake)));
}

nupi::Answer Bodies::wake_set(const nupi::Call& c, const nupi::args::wake_set& a) {
  auto* d = state_ ? state_(c) : nullptr;
  if (!d) return nupi::fail("the dictation engine is not running");
  auto s = wake::set(d->wake, a.on, a.practice, [&](const nupi::Json& status) {
    if (emit_) emit_(c, "wake-status", status);
  });
  return nupi::json(wake::to_json(s));
}

nupi::Answer Bodies::wake_clip(const nupi::Call&, const nupi::args::wake_clip& a) {
  auto clip = wake::CLIPS.take(a.id);
  if (!clip) return nupi::fail(fmt::format("no clip kept for request {}", a.id));
  return nupi::Reply{wake::wav(*clip)};
}

}  // namespace dictate
