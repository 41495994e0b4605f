// Choosing and importing files and saving a text, through the native
// dialogs; Side commands run on the blocking pool, so they may wait on them.
#pragma once

#include "command_gen.hpp"
#include "pick/pick.hpp"

namespace files {

class Bodies final : public nupi::svc::Side {
 public:
  // Files answered by path join `chosen`, which the notes client asks.
  explicit Bodies(pick::ChosenFiles& chosen) : chosen_(chosen) {}
  nupi::Answer pick_file(const nupi::Call& c) override;
  nupi::Answer pick_import(const nupi::Call& c, const nupi::args::pick_import& a) override;
  nupi::Answer prepare_dropped_import(const nupi::Call& c, const nupi::args::prepare_dropped_import& a) override;
  nupi::Answer discard_import(const nupi::Call& c, const nupi::args::discard_import& a) override;
  nupi::Answer save_text(const nupi::Call& c, const nupi::args::save_text& a) override;
  nupi::Answer dictation_save_audio(const nupi::Call& c, const nupi::args::dictation_save_audio& a) override;

 private:
  pick::ChosenFiles& chosen_;
  pick::DroppedImports dropped_;  // nothing grants drops on this system yet
};

}  // namespace files
