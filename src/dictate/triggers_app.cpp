// The trigger and cue functions on the application's windows.
#include "dictate/chord.hpp"
#include "dictate/sound_linux.hpp"
#include "shell/app.hpp"

namespace {

// The emitter holds the application by reference, so app must outlive each copy of it.
auto to_pages(shell::App& app) {
  return [&app](const std::string& event, const nlohmann::ordered_json& payload) { app.emit(event, payload); };
}

}  // namespace

namespace chord {

void dictate_triggers(shell::App&, bool fn_on, const std::vector<std::int64_t>& mice,
                      const std::vector<std::string>& shortcuts, const std::function<bool()>& armed) {
  configure(fn_on, mice, shortcuts, armed);
}

// The lambda is no shell::App, so the inner call picks the overload that takes an emitter and does
// not call itself again.
void chosen(shell::App& app, std::uint32_t code) { chosen(to_pages(app), code); }
void refuse(shell::App& app, const std::string& why, std::uint32_t code) { refuse(to_pages(app), why, code); }

}  // namespace chord

namespace sound::linux {

void play(shell::App& app, std::uint8_t cue) { play(to_pages(app), cue); }

}  // namespace sound::linux
