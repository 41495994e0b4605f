// The dictation engine's command bodies.
#pragma once

#include <functional>
#include <string>

#include "command_gen.hpp"
#include "dictate/dictate.hpp"

namespace dictate {

// Implements the generated command interface over an engine it does not own. The engine is looked
// up anew for each command that needs it, so one object serves whatever engine the call leads to.
class Bodies : public nupi::svc::Dictate {
 public:
  // The engine's state and the way to the pages, both from the call; the
  // program takes the app's.
  using State = std::function<dictate::Dictate*(const nupi::Call&)>;
  using Emit = std::function<void(const nupi::Call&, const std::string& event, const nupi::Json& payload)>;
  using Inputs = std::function<mic::Inputs()>;
  // Inputs may be left empty; dictate_mics then lists the real devices through mic::inputs().
  Bodies(State state, Emit emit, Inputs inputs = {});

  nupi::Answer wake_status(const nupi::Call& c) override;
  nupi::Answer wake_set(const nupi::Call& c, const nupi::args::wake_set& a) override;
  nupi::Answer wake_clip(const nupi::Call& c, const nupi::args::wake_clip& a) override;

  nupi::Answer dictate_arm(const nupi::Call& c, const nupi::args::dictate_arm& a) override;
  nupi::Answer dictate_connect(const nupi::Call& c, const nupi::args::dictate_connect& a) override;
  nupi::Answer dictate_abandon(const nupi::Call& c, const nupi::args::dictate_abandon& a) override;
  nupi::Answer dictate_settled(const nupi::Call& c, const nupi::args::dictate_settled& a) override;
  nupi::Answer dictate_conversation(const nupi::Call& c, const nupi::args::dictate_conversation& a) override;
  nupi::Answer dictate_choose(const nupi::Call& c, const nupi::args::dictate_choose& a) override;
  nupi::Answer dictate_tick(const nupi::Call& c, const nupi::args::dictate_tick& a) override;
  nupi::Answer dictate_triggers(const nupi::Call& c, const nupi::args::dictate_triggers& a) override;
  nupi::Answer dictate_keys_heard(const nupi::Call& c) override;
  nupi::Answer dictate_mics(const nupi::Call& c) override;

 private:
  // May be empty or return null, and both mean that no engine is running. The pointer is used
  // within one command and not kept.
  State state_;
  // Used for wake-status events only, and may be empty: the status is then still returned as the
  // answer.
  Emit emit_;
  Inputs inputs_;
};

}  // namespace dictate
