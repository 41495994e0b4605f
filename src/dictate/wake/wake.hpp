// Wake words on this system: there is no listener, so the commands record
// the page's choice and say "unsupported"; the parked clips of failed
// wake-word dictations wait here for the page to fetch them as WAV.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace dictate::wake {

struct Status {
  bool listening = false;
  std::optional<std::string> device;
  std::optional<std::string> why;  // "off" or "unsupported"
  bool operator==(const Status&) const = default;
};
nlohmann::ordered_json to_json(const Status& s);

// The engine's wake settings.
struct Settings {
  std::mutex mu;
  Status stored;  // under mu
  std::atomic<bool> on{false};
  std::atomic<bool> practice{false};
};

Status status(Settings& s);
// Emits "wake-status" (through `emit`) only when the stored status changes,
// which is on the first call of a process.
Status set(Settings& s, bool on, bool practice, const std::function<void(const nlohmann::ordered_json&)>& emit);

// Clips of failed wake-word dictations: the newest four, each taken once.
class Clips {
 public:
  static constexpr size_t MAX = 4;
  void park(std::uint64_t id, std::string clip);
  std::optional<std::string> take(std::uint64_t id);

 private:
  std::mutex mu_;
  std::deque<std::pair<std::uint64_t, std::string>> q_;
};
inline Clips CLIPS;

// 16 kHz mono s16le PCM as a canonical 44-byte-header WAV file.
std::vector<std::uint8_t> wav(std::string_view pcm);

}  // namespace dictate::wake
