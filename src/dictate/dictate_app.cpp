// The engine on the running program: the app's windows, runtime, history
// folder, sound server and input permission.
#include "capture/plugin.hpp"
#include "dictate/chord.hpp"
#include "dictate/dictate.hpp"
#include "dictate/keys_linux.hpp"
#include "dictate/sound_linux.hpp"
#include "dictate/trigger_taps.hpp"
#include "dictation/bodies.hpp"
#include "keep/keep_app.hpp"
#include "linux_broker.hpp"
#include "shell/app.hpp"

namespace dictate {

bool busy(shell::App& app) {
  auto* d = app.try_state<Dictate>();
  return d && busy_at(*d, std::chrono::system_clock::now());
}

// The trigger side on the desktop: the listener with its chords and double
// taps, the cues and choose mode.
Parts app_parts(shell::App& app, Dictate& d) {
  // The callbacks below keep these pointers, so the app and the engine state must outlive the
  // returned Parts.
  shell::App* a = &app;
  Dictate* dp = &d;
  Parts p;
  p.listen = [](trigger::Queue::Sender queue) -> std::expected<StopListener, std::string> {
    // Each listener gets a new SharedTaps, so no tap state carries over from an earlier one.
    auto taps = std::make_shared<trigger::SharedTaps>();
    auto tap = keys_linux::Tap::start(trigger::arm(std::move(queue), std::move(taps)));
    if (!tap) return std::unexpected(tap.error());
    // Dropping the tap stops the listener.
    auto held = std::make_shared<std::optional<keys_linux::Tap>>(std::move(*tap));
    // Copies of this closure share one tap, and resetting an empty optional does nothing, so a
    // second call is harmless.
    return StopListener([held] { held->reset(); });
  };
  // The cast keeps the low eight bits: cues 0 to 255 pass unchanged, while 256 would become 0.
  p.play = [a](int cue) { sound::linux::play(*a, static_cast<std::uint8_t>(cue)); };
  // `armed` goes in as a function, so its reader gets the value at the time of asking, not a copy
  // from this call.
  p.triggers = [a, dp](bool fn_on, const std::vector<std::int64_t>& mice, const std::vector<std::string>& shortcuts) {
    chord::dictate_triggers(*a, fn_on, mice, shortcuts, [dp] { return dp->armed.load(); });
  };
  p.choosing = [](bool on) { trigger::CHOOSING.store(on); };
  p.name_on = [](std::uint32_t code) { return chord::name_on(code); };
  p.chosen = [a](std::uint32_t code) { chord::chosen(*a, code); };
  p.refuse = [a](std::uint32_t code) { chord::refuse(*a, "letter", code); };
  return p;
}

Env app_env(shell::App& app) {
  shell::App* a = &app;
  Env env;
  env.emit = [a](const std::string& event, const Json& payload) { a->emit(event, payload); };
  env.now_ms = [] { return now_ms(); };
  env.now = [] { return std::chrono::steady_clock::now(); };
  env.after = [a](std::chrono::milliseconds delay, std::function<void()> fn) {
    (void)a->runtime().after(delay, std::move(fn));
  };
  env.blocking = [a](std::function<void()> fn) {
    try {
      // `fn` is not moved here, because the handler below still has to run it, on the caller's
      // thread, when spawning throws.
      a->runtime().spawn_blocking(fn);
    } catch (const std::exception&) {
      fn();  // closing the kept audio here rather than never
    }
  };
  env.history_dir = [a] { return dictation::history_dir(a); };
  env.keep_audio = [a](std::uint64_t id, keep::Keep k, std::uint64_t release_ms) {
    keep::keep_audio(a, id, std::move(k), release_ms);
  };
  env.is_recording = [] { return capture::is_recording(); };
  env.permitted = [] { return linux_input::permitted(); };
  env.recognise = recognition(a->runtime().io());
  env.remember_heard = [a](const std::string& id, const std::string& text, const std::string& language,
                           std::uint64_t at_ms, const Json& transcription) -> std::optional<std::string> {
    // A null transcription becomes an absent one, so no JSON null is passed on.
    auto r = dictation::remember_heard(a, id, text, language, at_ms,
                                       transcription.is_null() ? std::nullopt : std::optional<nupi::Json>(transcription));
    if (r) return std::nullopt;
    return r.error();
  };
  // These parts only fill the place: the real ones need the engine state, which this function does
  // not get, so install() sets them.
  env.parts = unwired_parts();
  return env;
}

// Does nothing when the app holds no engine state. The whole environment is assigned first and its
// parts second, since the other order would overwrite the wired parts.
void install(shell::App& app) {
  auto* d = app.try_state<Dictate>();
  if (!d) return;
  d->env = app_env(app);
  d->env.parts = app_parts(app, *d);
  app.listen("nupi://pill-language", [d](const shell::Event& e) {
    // A JSON string is passed on without its quotes; any other payload goes as its JSON text.
    language_of(*d, e.payload.is_string() ? e.payload.get<std::string>() : e.payload.dump());
  });
  app.listen("nupi://pill-mic", [d](const shell::Event& e) {
    mic_of(*d, e.payload.is_string() ? e.payload.get<std::string>() : e.payload.dump());
  });
}

}  // namespace dictate
