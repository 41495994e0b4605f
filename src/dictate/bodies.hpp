// The dictation engine's command bodies. Until the engine itself lands only
// the wake-word commands answer here.
#pragma once

#include <functional>
#include <string>

#include "command_gen.hpp"
#include "dictate/dictate.hpp"

namespace dictate {

class Bodies : public nupi::svc::Dictate {
 public:
  // The engine's state and the way to the pages, both from the call; the
  // program takes the app's.
  using State = std::function<dictate::Dictate*(const nupi::Call&)>;
  using Emit = std::function<void(const nupi::Call&, const std::string& event, const nupi::Json& payload)>;
  Bodies(State state, Emit emit);

  nupi::Answer wake_status(const nupi::Call& c) override;
  nupi::Answer wake_set(const nupi::Call& c, const nupi::args::wake_set& a) override;
  nupi::Answer wake_clip(const nupi::Call& c, const nupi::args::wake_clip& a) override;

 private:
  State state_;
  Emit emit_;
};

}  // namespace dictate
