// Every quit, restart and install goes through one decision: nothing ends
// while a recording runs or the page hands a recording over; an armed update
// is handed to the page, with the engines sealed so nothing new starts.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_gen.hpp"

namespace shell {
class App;
}

namespace handover {

// What the caller wants.
struct Ending {
  enum class Kind { Quit, Restart, InstallUpdate, Idle };
  Kind kind = Kind::Quit;
  std::string version;  // Idle only: the update to install

  static Ending quit() { return {Kind::Quit, {}}; }
  static Ending restart() { return {Kind::Restart, {}}; }
  static Ending install_update() { return {Kind::InstallUpdate, {}}; }
  static Ending idle(std::string v) { return {Kind::Idle, std::move(v)}; }
};

using Clock = std::chrono::steady_clock;

// A hand-over screen counts as open this long after it was reported.
inline constexpr std::chrono::seconds HANDOVER_OPEN{30};
// A quit with an armed update waits this long for the page to install.
inline constexpr std::chrono::seconds QUIT_GRACE{5};

// The recording engine's seal.
struct Engine {
  std::function<bool()> is_recording;
  std::function<bool()> seal;  // true only when this call sealed
  std::function<bool()> sealed;
  std::function<void()> unseal;
};

// Everything the decision touches outside itself.
struct World {
  Engine capture;
  std::function<bool()> dictate_busy;
  std::atomic<bool>* dictate_sealed = nullptr;  // dictate::SEALED in the program
  std::function<bool()> window_open;            // idle_holds::window_open
  std::function<void()> show;                   // window_actions::show
  std::function<void(const std::string& event, const std::string& payload)> emit;
  std::function<void()> exit;     // exit with code 0
  std::function<void()> restart;  // start the program again
  std::function<void(std::string_view version)> write_marker;
  std::function<void()> remove_marker;
  std::function<Clock::time_point()> now;
  // Runs `fn` once after `delay` (the app's runtime timer in the program).
  std::function<void(Clock::duration delay, std::function<void()> fn)> after;
};

class Decision {
 public:
  explicit Decision(World world);

  // True when the ending goes ahead (exit or restart asked, or the install
  // handed over); false when refused or there was nothing to do.
  bool quit_or_show(Ending ending);

  void set_handover(bool open);
  bool handover_open();
  void set_update_armed(bool armed) { update_armed_.store(armed); }
  bool update_armed() const { return update_armed_.load(); }
  void update_install_running(bool running);

  bool reserve();
  bool reserve_exit();
  void release_seal();
  bool exiting();
  const World& world() const { return w_; }

 private:
  void refuse(const Ending& ending);
  void hand_over(std::string_view reason);

  World w_;
  std::mutex handover_mu_;
  std::optional<Clock::time_point> handover_at_;
  std::mutex exiting_mu_;  // also serialises every seal decision
  bool exiting_ = false;
  std::atomic<bool> update_armed_{false};
  std::atomic<bool> install_running_{false};
};

// The environment a restart starts the program with: the user's own window
// environment given back, as for the programs the opener starts. `env` is a
// NULL-ended "NAME=value" list such as `environ`.
std::vector<std::string> restart_environment(const char* const* env);

// The real world of the running program around `app`.
World app_world(shell::App& app, Engine capture);

// The one decision of the process, made on first use with the app's world.
class Decisions {
 public:
  explicit Decisions(std::function<World(shell::App&)> world_for) : world_for_(std::move(world_for)) {}
  // Null without an application handle.
  Decision* get(shell::App* app);

 private:
  std::function<World(shell::App&)> world_for_;
  std::once_flag once_;
  std::unique_ptr<Decision> decision_;
};

}  // namespace handover

namespace nupi {

class EndingBodies : public svc::Ending {
 public:
  explicit EndingBodies(handover::Decisions& decisions) : d_(decisions) {}

  Answer set_handover(const Call& c, const args::set_handover& a) override;
  Answer update_install_running(const Call& c, const args::update_install_running& a) override;
  Answer set_update_armed(const Call& c, const args::set_update_armed& a) override;
  Answer request_idle_install(const Call& c, const args::request_idle_install& a) override;
  Answer request_update_install(const Call& c) override;
  Answer request_restart(const Call& c) override;
  Answer request_quit(const Call& c) override;
  Answer update_blocked(const Call& c) override;

 private:
  handover::Decisions& d_;
};

}  // namespace nupi
