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
// The trigger listener's stop: the broker slot empties and the epoch moves.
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

}  // namespace linux_input
