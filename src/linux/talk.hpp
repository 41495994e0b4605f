// Voice conversations: the page talks with the voice service, and one
// `nupi-talk` helper per conversation is the WebRTC endpoint. This module
// starts the helper, relays its frames to the page as "nupi://linux-talk",
// hands it the page's answer and messages, and ends voice at once while a
// meeting is recorded or the desktop is not confirmed unlocked.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace shell {
class App;
}

namespace linux_talk {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

inline constexpr std::size_t ID_LIMIT = 80;
inline constexpr std::size_t CLOSED_KEPT = 64;
inline constexpr std::size_t MESSAGE_LIMIT = 128'000;
inline constexpr std::size_t SDP_LIMIT = 100'000;
inline constexpr auto STARTUP_LIMIT = std::chrono::seconds(20);
inline constexpr auto ANSWER_WAIT = std::chrono::seconds(7);
inline constexpr auto PASS = std::chrono::milliseconds(50);

inline constexpr const char* EVENT = "nupi://linux-talk";

// What a conversation asks of the rest of the program. Empty members take
// the defaults: no recording, login1's answer, no event, the steady clock.
struct Facts {
  std::function<bool()> is_recording;
  std::function<std::expected<bool, std::string>()> confirmed_unlocked;
  // Emits an event to every page of the app.
  std::function<void(shell::App*, const std::string& event, const Json& payload)> emit;
  std::function<Clock::time_point()> now;
};
void install(Facts f);

// "/usr/libexec/nupi-talk"; test builds may point NUPI_TEST_TALK_HELPER elsewhere.
std::string helper_path();

// The four commands' bodies. `open` waits for the helper's offer.
std::expected<std::string, std::string> open(shell::App* app, const std::string& id);
std::expected<void, std::string> answer(const std::string& id, const std::string& sdp);
std::expected<void, std::string> send(const std::string& id, const std::string& message);
void close(const std::string& id);

}  // namespace linux_talk
