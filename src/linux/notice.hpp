// Offers to record a call, as desktop notifications with Record and
// Dismiss; the user's answer goes back to the pages as an event.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace shell {
class App;
}

namespace linux_notice {

inline constexpr const char* ANSWER_EVENT = "nupi://linux-call-answer";
inline constexpr const char* FAILED_EVENT = "nupi://linux-notice-failed";
inline constexpr const char* INVALID = "invalid call notification";
inline constexpr const char* NO_ACTIONS = "the desktop notification service does not support actions";
inline constexpr const char* ENDED = "the desktop notification connection ended";

struct Notice {
  std::string id;
  std::string token;
  std::optional<std::string> owner;         // unique name of the service that showed it
  std::optional<std::uint32_t> server_id;  // the service's id for it
  bool shown() const { return owner.has_value() && server_id.has_value(); }
};

// The locked map of recorded notices, by id.
struct Locked {
  std::unique_lock<std::mutex> lock;
  std::map<std::string, Notice>& map;
};
Locked notices();

// What the listener and the close tasks need of the application.
class Host {
 public:
  virtual ~Host() = default;
  virtual void emit(const std::string& event, const nlohmann::ordered_json& payload) = 0;
  virtual void show_main() = 0;
  // Runs blocking work without waiting for it.
  virtual void background(std::function<void()> work) = 0;
};

struct Options {
  std::chrono::milliseconds retry{5000};
};

// Starts the listener for the life of the process; an error when its
// thread cannot start.
std::expected<void, std::string> install(shell::App& app);
std::expected<void, std::string> install(std::shared_ptr<Host> host, Options options = {});

struct Post {
  std::string id, token, title, body, record, dismiss;
};
// Shows a notice (blocking): true once shown and recorded, false when it
// was withdrawn or replaced meanwhile (and has been closed again).
std::expected<bool, std::string> post(const Post& p);
// Forgets a notice; a shown one is closed in the background.
void withdraw(const std::string& id);

// The body as the service's markup shows it literally.
std::string escape_body(std::string_view body);

}  // namespace linux_notice
