/*
 * Decides whether the program may quit, restart or install an update, and carries the decision out
 * through the functions in World. An ending first reserves the recording engine by sealing it; a
 * refusal brings the window up, except for an idle install. Installing is left to the page, which
 * reports back through update_install_running(), and a report that it stopped lifts the seals. The
 * command bodies at the end only pass requests to the one shared Decision.
 */
#include "handover.hpp"

#include <sys/stat.h>

#include "call.hpp"
#include "dictate/dictate.hpp"
#include "idle_holds.hpp"
#include "relaunch.hpp"
#include "shell/app.hpp"
#include "window_actions.hpp"
#include "tirvo/tirvo.hpp"

extern char** environ;

namespace handover {

Decision::Decision(World world) : w_(std::move(world)) {}

bool Decision::quit_or_show(Ending ending) {
  // An early check that seals nothing. The state can change right after it, so the reserve
  // functions test again under their lock.
  if (w_.capture.is_recording() || handover_open()) {
    refuse(ending);
    return false;
  }
  switch (ending.kind) {
    case Ending::Kind::Quit:
      // The exchange claims the armed update, so two quits cannot both hand it over. It also lets
      // the later quit from hand_over() find the flag clear and take the plain exit.
      if (update_armed_.exchange(false)) {
        if (reserve()) {
          hand_over("quit");
          return true;
        }
        // The update was not handed over, so the claim is given back for the next quit to use.
        update_armed_.store(true);
        refuse(ending);
        return false;
      }
      if (reserve_exit()) {
        w_.exit();
        return true;
      }
      refuse(ending);
      return false;
    case Ending::Kind::Restart:
      // An armed update stays armed: a restart is not an install.
      if (reserve_exit()) {
        w_.restart();
        return true;
      }
      refuse(ending);
      return false;
    case Ending::Kind::InstallUpdate:
      if (!reserve()) {
        refuse(ending);
        return false;
      }
      // Disarmed only after the seal is held, so a refused request leaves the update armed.
      update_armed_.store(false);
      w_.emit("nupi://install-update", "press");
      return true;
    case Ending::Kind::Idle: {
      // An open window or an unarmed update is no refusal, just nothing to do, so nothing is
      // sealed or shown.
      if (w_.window_open()) return false;
      if (!update_armed_.load()) return false;
      // Sealed before asking whether dictation is busy. In the other order a dictation could start
      // between the answer and the seal. Each failure below has to take this seal back.
      w_.dictate_sealed->store(true);
      if (w_.dictate_busy()) {
        w_.dictate_sealed->store(false);
        return false;
      }
      if (!reserve()) {
        w_.dictate_sealed->store(false);
        refuse(ending);
        return false;
      }
      // The page may have disarmed meanwhile.
      if (!update_armed_.exchange(false)) {
        release_seal();
        return false;
      }
      // Written before the page is told, so the marker is in place when the install begins.
      // update_install_running(false) removes it again.
      w_.write_marker(ending.version);
      hand_over("idle");
      return true;
    }
  }
  return false;
}

void Decision::refuse(const Ending& ending) {
  // An idle install never brings a window up.
  if (ending.kind == Ending::Kind::Idle) return;
  w_.show();
  // The same message goes out for every refusal that gets here, including one caused by an open
  // hand-over or a failed seal.
  w_.emit("nupi://tray", "quit-while-recording");
}

void Decision::hand_over(std::string_view reason) {
  w_.emit("nupi://install-update", std::string(reason));
  // An idle install gets no timer: nobody asked the program to end, so it keeps running if the
  // page does nothing.
  if (reason != "quit") return;
  // The page has a few seconds to say it installs; else the plain quit.
  w_.after(QUIT_GRACE, [this] {
    if (!install_running_.load()) (void)quit_or_show(Ending::quit());
  });
}

void Decision::set_handover(bool open) {
  std::lock_guard lock(handover_mu_);
  // Reporting open again restarts the 30 seconds.
  if (open) handover_at_ = w_.now();
  else handover_at_.reset();
}

bool Decision::handover_open() {
  std::lock_guard lock(handover_mu_);
  if (!handover_at_) return false;
  // At 29.9 s the age floors to 29 and still counts as open; at 30.0 s it no longer does. A page
  // that never reports closing thus cannot block endings for good.
  return std::chrono::floor<std::chrono::seconds>(w_.now() - *handover_at_) < HANDOVER_OPEN;
}

// Succeeds only for the call that placed the seal, so a second install cannot be reserved while
// one is under way. The hand-over is checked after sealing, and the seal is undone if one is open.
// The hand-over lock is taken inside this one; keep that order.
bool Decision::reserve() {
  std::lock_guard lock(exiting_mu_);
  if (!w_.capture.seal()) return false;
  if (handover_open()) {
    w_.capture.unseal();
    return false;
  }
  return true;
}

bool Decision::reserve_exit() {
  std::lock_guard lock(exiting_mu_);
  bool ok;
  // A seal already held, as after an install was handed over, is enough to exit and skips the
  // hand-over check. Without this branch the delayed quit in hand_over() would be refused by its
  // own seal.
  if (w_.capture.sealed()) {
    ok = true;
  } else if (!w_.capture.seal()) {
    ok = false;
  } else if (handover_open()) {
    w_.capture.unseal();
    ok = false;
  } else {
    ok = true;
  }
  // Stays true once set: a later failed attempt must not let release_seal() reopen an engine while
  // the program is ending.
  exiting_ = exiting_ || ok;
  return ok;
}

void Decision::release_seal() {
  std::lock_guard lock(exiting_mu_);
  // Once an exit is reserved the seals stay until the process ends.
  if (exiting_) return;
  w_.capture.unseal();
  w_.dictate_sealed->store(false);
}

bool Decision::exiting() {
  std::lock_guard lock(exiting_mu_);
  return exiting_;
}

void Decision::update_install_running(bool running) {
  // While this is true, the timer set by hand_over() does nothing when it fires.
  install_running_.store(running);
  if (running) return;
  release_seal();
  w_.remove_marker();
}

std::vector<std::string> restart_environment(const char* const* env) {
  std::vector<std::string> base;
  for (auto* e = env; e && *e; ++e) base.emplace_back(*e);
  auto get = [&base](const char* name) -> std::optional<std::string> {
    // The "=" belongs to the prefix, so looking up PATH matches "PATH=/bin" and returns "/bin",
    // but does not match "PATHEXT=x".
    const std::string prefix = std::string(name) + "=";
    for (const auto& e : base)
      if (e.starts_with(prefix)) return e.substr(prefix.size());
    return std::nullopt;
  };
  tirvo::Command given_back;
  given_back.env = tirvo::launch_environment(get);
  return tirvo::environment_of(given_back, base);
}

World app_world(shell::App& app, Engine capture) {
  World w;
  // The lambdas copy this pointer, so the application must outlive the World and any Decision
  // built on it.
  shell::App* a = &app;
  w.capture = std::move(capture);
  w.dictate_busy = [a] { return dictate::busy(*a); };
  w.dictate_sealed = &dictate::SEALED;
  w.window_open = [a] { return idle_holds::window_open(*a); };
  w.show = [a] { window_actions::show(*a); };
  w.emit = [a](const std::string& event, const std::string& payload) { a->emit(event, shell::Json(payload)); };
  w.exit = [a] { a->exit(0); };
  // The new copy gets the user's own window environment back, not ours.
  w.restart = [a] { a->restart(restart_environment(environ)); };
  w.write_marker = [a](std::string_view version) {
    if (auto p = relaunch::quietly_path(*a)) relaunch::write(*p, version);
  };
  w.remove_marker = [a] { relaunch::remove(*a); };
  w.now = [] { return Clock::now(); };
  w.after = [a](Clock::duration delay, std::function<void()> fn) { (void)a->runtime().after(delay, std::move(fn)); };
  return w;
}

Decision* Decisions::get(shell::App* app) {
  if (!app) return nullptr;
  // Concurrent first callers get the same Decision, built from the first application handle. A
  // null handle returned earlier and does not use up the one call.
  std::call_once(once_, [&] { decision_ = std::make_unique<Decision>(world_for_(*app)); });
  return decision_.get();
}

}  // namespace handover

namespace nupi {

namespace {
constexpr const char* kNoApp = "no application";
}

Answer EndingBodies::set_handover(const Call& c, const args::set_handover& a) {
  auto* d = d_.get(c.app);
  if (!d) return fail(kNoApp);
  d->set_handover(a.open);
  return null();
}

Answer EndingBodies::update_install_running(const Call& c, const args::update_install_running& a) {
  auto* d = d_.get(c.app);
  if (!d) return fail(kNoApp);
  d->update_install_running(a.running);
  return null();
}

Answer EndingBodies::set_update_armed(const Call& c, const args::set_update_armed& a) {
  auto* d = d_.get(c.app);
  if (!d) return fail(kNoApp);
  d->set_update_armed(a.armed);
  return null();
}

Answer EndingBodies::request_idle_install(const Call& c, const args::request_idle_install& a) {
  auto* d = d_.get(c.app);
  if (!d) return fail(kNoApp);
  return json(d->quit_or_show(handover::Ending::idle(a.version)));
}

Answer EndingBodies::request_update_install(const Call& c) {
  auto* d = d_.get(c.app);
  if (!d) return fail(kNoApp);
  return json(d->quit_or_show(handover::Ending::install_update()));
}

Answer EndingBodies::request_restart(const Call& c) {
  auto* d = d_.get(c.app);
  if (!d) return fail(kNoApp);
  // Checked before the decision, because a successful one seals the engine for good.
  auto exe = c.app->executable_path();
  if (!exe) return fail(exe.error());
  // A removed or moved program cannot be started again.
  struct stat st {};
  if (::stat(exe->c_str(), &st) != 0) return fail(exe->string() + " is no longer there");
  (void)d->quit_or_show(handover::Ending::restart());
  return null();
}

// Answers null even when the quit is refused; the user learns of it from the window that refuse()
// shows.
Answer EndingBodies::request_quit(const Call& c) {
  auto* d = d_.get(c.app);
  if (!d) return fail(kNoApp);
  (void)d->quit_or_show(handover::Ending::quit());
  return null();
}

Answer EndingBodies::update_blocked(const Call&) { return null(); }

}  // namespace nupi
