/*
 * Records the wake-word choice and answers with a fixed status, holds audio clips until they are
 * fetched, and wraps PCM in a WAV header. The choice lives in atomics, the stored status under the
 * settings' mutex. Parking and taking a clip share one locked queue that drops its oldest entry
 * when full.
 */
#include "wake.hpp"

namespace dictate::wake {

nlohmann::ordered_json to_json(const Status& s) {
  nlohmann::ordered_json j;
  j["listening"] = s.listening;
  j["device"] = s.device ? nlohmann::ordered_json(*s.device) : nlohmann::ordered_json(nullptr);
  j["why"] = s.why ? nlohmann::ordered_json(*s.why) : nlohmann::ordered_json(nullptr);
  return j;
}

Status status(Settings& s) {
  // Off is answered from the flag alone, whatever status is stored.
  if (!s.on.load()) return Status{false, std::nullopt, "off"};
  std::lock_guard lock(s.mu);
  return s.stored;
}

Status set(Settings& s, bool on, bool practice, const std::function<void(const nlohmann::ordered_json&)>& emit) {
  s.on.exchange(on);
  // Practice counts only while on: off with practice true stores false.
  s.practice.exchange(on && practice);
  const Status unsupported{false, std::nullopt, "unsupported"};
  {
    std::lock_guard lock(s.mu);
    // The default status has no reason, so the first call differs and emits; later calls find it
    // equal. The emitter runs with the mutex held and must not call back into set.
    if (s.stored != unsupported) {
      s.stored = unsupported;
      if (emit) emit(to_json(s.stored));
    }
  }
  std::lock_guard lock(s.mu);
  return s.stored;
}

void Clips::park(std::uint64_t id, std::string clip) {
  std::lock_guard lock(mu_);
  q_.emplace_back(id, std::move(clip));
  while (q_.size() > MAX) q_.pop_front();
}

std::optional<std::string> Clips::take(std::uint64_t id) {
  std::lock_guard lock(mu_);
  for (auto it = q_.begin(); it != q_.end(); ++it) {
    if (it->first != id) continue;
    // The clip is moved out before erase destroys its entry.
    auto clip = std::move(it->second);
    q_.erase(it);
    return clip;
  }
  return std::nullopt;
}

namespace {
// Lowest byte first: 16000 is 0x3E80, so four bytes give 80 3E 00 00.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_text(std::vector<std::uint8_t>& out, std::string_view s) {
  for (char c : s) out.push_back(static_cast<std::uint8_t>(c));
}
}  // namespace

std::vector<std::uint8_t> wav(std::string_view pcm) {
  std::vector<std::uint8_t> out;
  out.reserve(44 + pcm.size());
  const auto n = static_cast<std::uint32_t>(pcm.size());
  put_text(out, "RIFF");
  // The RIFF size leaves out its own first 8 bytes: 32000 bytes of PCM give 32036 here in a file
  // of 32044.
  put_le(out, n + 36, 4);
  put_text(out, "WAVE");
  put_text(out, "fmt ");
  put_le(out, 16, 4);
  put_le(out, 1, 2);      // PCM
  put_le(out, 1, 2);      // mono
  put_le(out, 16000, 4);  // samples a second
  put_le(out, 32000, 4);  // bytes a second
  put_le(out, 2, 2);      // block align
  put_le(out, 16, 2);     // bits a sample
  put_text(out, "data");
  put_le(out, n, 4);
  out.insert(out.end(), pcm.begin(), pcm.end());
  return out;
}

}  // namespace dictate::wake
