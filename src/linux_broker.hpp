// The main program's side of the input broker on Wayland: the running
// broker's shared record, the thread that reads its lines, and the paste
// request through it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "linux_input.hpp"

namespace linux_input {

struct Broker {
  explicit Broker(Process p) : process(std::move(p)) {}
  std::mutex process_mu;
  Process process;
  std::atomic<std::uint32_t> mods{0};
  std::atomic<bool> ready{false};
};

// The number of a "mods" line's field: unsigned 32-bit decimal, one
// leading '+' allowed, nothing else.
std::optional<std::uint32_t> parse_mods(std::string_view number);
// Applies one broker line to the flags.
void observe(std::atomic<bool>& ready, std::atomic<std::uint32_t>& mods, std::string_view line);

// The installed broker, or none.
std::shared_ptr<Broker> current_broker();
// Installs `broker` unless the epoch moved on since `epoch`; false then.
bool install_broker(std::shared_ptr<Broker> broker, std::uint64_t epoch);
// The trigger listener's stop (its own running flag aside): the inbox is
// uninstalled, then the broker slot empties and the epoch moves in one
// locked step. The only place the epoch changes.
void stop_broker();
std::uint64_t allow_epoch();

// Where failures of a running broker are reported (to the pages); the
// first one set stays.
void set_failure(std::function<void(const std::string&)> report);

// The trigger listener's inbox of broker lines; none uninstalls it.
void events(std::function<void(const std::string&)> sink);
void emit(const std::string& line);

// Reads the broker's lines until it ends or nobody else holds it.
void allow_after(std::shared_ptr<Broker> broker, std::uint64_t epoch);

// One Ctrl+V typed by the installed broker, after the modifiers are let go
// and `commit` went well.
std::expected<void, std::string> paste_wayland(const CommitStep& commit);

// What an ask for input permission needs of the rest of the desktop
// integration: the GNOME steps, the session type and the accessibility bus.
struct AllowSteps {
  std::function<bool()> gnome;
  std::function<std::expected<void, std::string>()> enable_user_extensions;
  std::function<std::expected<void, std::string>()> enable_focus;
  std::function<std::string()> session_type;
  std::function<std::expected<void, std::string>()> accessibility;
  // Whether dictation can see keys and paste right now.
  std::function<bool()> permitted;
};

// pkexec and the broker as the program starts them; a test build may name
// others in NUPI_TEST_INPUT_PKEXEC and NUPI_TEST_INPUT_BROKER.
std::vector<std::string> broker_command();

// Asks for input permission: true when input is usable, false when a stop
// of the trigger listener overtook the ask.
std::expected<bool, std::string> allow_with(bool enable_extensions, const AllowSteps& steps);

// The input half of permitted: true off Wayland, else a ready broker.
bool input_ready(const std::string& session_type);
// Both halves; a false answer writes the readiness line when
// NUPI_INPUT_TRACE is set, to any value.
bool permitted_from(bool focus, bool input);

// The desktop's own steps of an ask, installed by their owners (GNOME focus
// set-up, accessibility bus) as they land; until then: no GNOME steps, the
// focus half counts as ready, and the session type decides.
void set_desktop_steps(AllowSteps steps, std::function<bool()> focus_ready);

// The app command linux_input_allow, and the one answer of
// dictate_permitted and dictation_trusted.
std::expected<bool, std::string> allow(bool enable_extensions);
bool permitted();

}  // namespace linux_input
