// The tray: its icon, menu and words, the watcher that keeps the icon and
// the main page in step with the recording engine, and record presses.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "command_gen.hpp"
#include "shell/app.hpp"
#include "shell/tray.hpp"

namespace tray {

// --- words -----------------------------------------------------------------

struct TrayWords {
  std::string open = "Open Nupi";
  std::string record = "New recording";
  std::string stop = "Stop";
  std::string updates = "Check for Updates\u2026";
  std::string report = "Report a Problem\u2026";
  std::string quit = "Quit";
  std::string recording = "Nupi is recording";
  std::string stuck = "Recording stopped \u00b7 Nupi cannot hear the meeting audio.";
};

// The object with the eight keys (others ignored) or the array of eight
// texts in key order; the error says what is wrong.
std::expected<TrayWords, std::string> words_from_json(const nupi::Json& v);

struct Tooltips {
  std::string recording;
  std::string stuck;
};
Tooltips tooltips_of(const TrayWords& w);

std::expected<shell::tray::Menu, std::string> tray_menu(const TrayWords& words);

// --- shared state ----------------------------------------------------------

// Who the main page last said it is: never told, told none, told an id.
struct Account {
  bool told = false;
  std::optional<std::string> id;
  bool operator==(const Account&) const = default;
};

struct RecordPress {
  std::string id;
  Account account;
  std::chrono::steady_clock::time_point at;
  std::string source;
};

// A recording told apart from the next by its mixer's identity, never by
// address: a weak reference that does not keep the mixer alive.
using MixerRef = std::weak_ptr<void>;
bool same(const MixerRef& a, const MixerRef& b);

struct TraySignals {
  // lock 1
  std::mutex mixers_mu;
  MixerRef seen_mixer;
  MixerRef stopping_mixer;
  // lock 2
  std::mutex presses_mu;
  std::vector<RecordPress> presses;
  Account account;
  // lock 3
  std::mutex tooltips_mu;
  Tooltips tooltips;

  std::atomic<bool> stuck{false};

  // Presses (lock 2 alone).
  std::string queue(std::string source, std::chrono::steady_clock::time_point now);
  nupi::Json pending(const std::optional<std::string>& account, std::chrono::steady_clock::time_point now);
  bool claim(const std::string& id);
};

// Exactly 32 lowercase hex digits from a thread-local generator.
std::string press_id();

// --- images ----------------------------------------------------------------

enum class Status { Idle, Recording, Stuck };
const char* status_text(Status s);

// The default icon with a red disc in its lower-right quarter, or an amber
// one bearing an exclamation mark.
shell::Icon recording_image(const shell::Icon& base);
shell::Icon stuck_image(const shell::Icon& base);

// --- watcher ---------------------------------------------------------------

// What the watcher reads of the recording engine, only ever trying locks.
struct Engine {
  // Busy: the state lock is held elsewhere. Otherwise the running recording's
  // mixer, or an empty reference when none runs.
  struct Seen {
    bool busy = false;
    MixerRef current;
    bool running = false;
  };
  std::function<Seen()> look;
  // Not yet known (mixer gone or busy), known none, or the file's name.
  struct Name {
    bool known = false;
    std::optional<std::string> id;
  };
  std::function<Name(const MixerRef&)> recording_id;
};

struct WatchPorts {
  Engine engine;
  std::function<std::expected<void, std::string>(Status)> set_image;
  std::function<void(const nupi::Json&)> report;  // "nupi://tray-state" to main
  std::function<void(const std::string&)> fail;   // stderr line and "nupi://tray-error"
};

class Watcher {
 public:
  Watcher(TraySignals& signals, WatchPorts ports) : signals_(signals), ports_(std::move(ports)) {}
  void tick();
  Status shown() const { return shown_; }

 private:
  struct Meeting {
    std::uint64_t random_id = 0;
    MixerRef mixer;
    Engine::Name recording_id;
    std::vector<Status> pending;
    void report(const WatchPorts& ports, bool force);
  };
  TraySignals& signals_;
  WatchPorts ports_;
  Status shown_ = Status::Idle;
  std::optional<Meeting> meeting_;
  std::optional<std::string> last_failure_;
};

// The payload of "nupi://tray-state".
nupi::Json tray_state(Status s, std::uint64_t session, const std::optional<std::string>& recording_id);

// --- actions ---------------------------------------------------------------

void request_record(shell::App& app, const std::string& source);
void stop_from_tray(shell::App& app);
// The menu's choices by item id; unknown ids do nothing.
void menu_event(shell::App& app, const std::string& id);
// A released left click shows main; every other icon event is ignored.
bool icon_event_shows(const shell::tray::IconEvent& e);
// The "capture://stuck" payload: only a JSON boolean counts.
void stuck_heard(TraySignals& signals, const nupi::Json& payload);

// Builds the icon, registers TraySignals and the stuck listener, and starts
// the watcher. Main thread, once. `quit` is the one quit decision.
std::expected<void, std::string> build_tray(shell::App& app, std::function<void(shell::App&)> quit);

// Stops the watcher and takes the icon down; the tray plug-in's exit hook.
shell::Plugin plugin();

// The commands of the tray and the pill's two presses.
class Bodies : public nupi::svc::Tray {
 public:
  nupi::Answer tray_words(const nupi::Call& c, const nupi::args::tray_words& a) override;
  nupi::Answer claim_record_press(const nupi::Call& c, const nupi::args::claim_record_press& a) override;
  nupi::Answer pending_record_presses(const nupi::Call& c, const nupi::args::pending_record_presses& a) override;
};
// The pill's record command: "voice" when asked by voice, else "pill".
const char* pill_source(std::optional<bool> from_voice);

}  // namespace tray
