// The dictation cues: short sounds for "listening", "taken" and a key
// tick, each played on a thread of its own through libpulse-simple so a
// cue never delays a press, and cues may overlap.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell {
class App;
}

namespace sound {

// The key tick: 25 ms of a decaying 2,400 Hz tone, mono 16-bit 44.1 kHz.
std::vector<std::uint8_t> tick_wav();

// The compiled-in start (0) and stop (1) cues; any other number is the tick.
enum Cue : std::uint8_t { START = 0, STOP = 1, TICK = 2 };
std::span<const std::uint8_t> start_wav();
std::span<const std::uint8_t> stop_wav();

namespace linux {

struct Pcm {
  std::vector<std::uint8_t> data;
  std::uint8_t channels = 0;
  std::uint32_t rate = 0;
};

// The PCM data of a 16-bit PCM RIFF/WAVE file, its channel count and rate.
std::optional<Pcm> wav(std::span<const std::uint8_t> bytes);

// libpulse's error as this program reports it: the negative number and
// the library's words for it.
std::string pulse_error(int error);

// The WAV bytes of a cue.
std::vector<std::uint8_t> cue_bytes(std::uint8_t cue);

// Plays a WAV to the default output and waits until it has sounded.
std::expected<void, std::string> play_now(std::span<const std::uint8_t> bytes);

using Emit = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;
// Starts the cue on its own thread and returns at once; a failure reaches
// the pages as "dictate-sound-failed" with its text.
void play(const Emit& emit, std::uint8_t cue);
void play(shell::App& app, std::uint8_t cue);

}  // namespace linux
}  // namespace sound
