// The dictation microphone: one thread per press reads a 16 kHz mono stream
// from the sound server and hands it on in 100 ms chunks; the same module
// labels the inputs for the pill's microphone menu.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/linux/devices.hpp"

namespace mic {

// 100 ms of S16LE at 16 kHz, one channel.
inline constexpr std::size_t CHUNK_BYTES = 3200;

struct Opened {
  std::string device;
  bool fell_back = false;
};
using Answer = std::expected<Opened, std::string>;

// The one-shot open answer. The microphone thread sends once; the press
// handling waits, then lets go, after which a send reports the receiver gone.
class Answers {
 public:
  // False when nobody waits any more.
  bool send(Answer a);
  // Nothing when the deadline passed first.
  std::optional<Answer> wait_until(std::chrono::steady_clock::time_point deadline);
  void let_go();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Answer> answer_;
  bool gone_ = false;
  bool sent_ = false;
};

// The stop message of one microphone thread.
struct Stop {
  std::atomic<bool> asked{false};
};

// A running microphone; dropping it stops and joins its thread.
class Mic {
 public:
  Mic() = default;
  Mic(std::shared_ptr<Stop> stop, std::thread thread) : stop_(std::move(stop)), thread_(std::move(thread)) {}
  Mic(Mic&&) noexcept = default;
  Mic& operator=(Mic&& o) noexcept;
  Mic(const Mic&) = delete;
  Mic& operator=(const Mic&) = delete;
  ~Mic() { finish(); }

  // Stops, then joins: every chunk has reached the sink when it returns.
  void finish();
  // Asks the thread to stop and lets it end on its own.
  void let_go();
  static void stop(Mic m) { m.finish(); }

 private:
  std::shared_ptr<Stop> stop_;
  std::thread thread_;
};

// Chunk counters shared by the press and the chunk sink.
struct Ear {
  std::atomic<std::uint64_t> chunks{0};
  std::atomic<bool> heard{false};
};

using ChunkSink = std::function<void(std::string pcm)>;
using FailSink = std::function<void(std::string text)>;

// The inputs' names labelled apart: "Webcam Mic (1 of 2)".
std::vector<std::string> labelled(const std::vector<std::string>& names);

struct Inputs {
  std::vector<std::string> devices;
  std::optional<std::string> default_name;
};
Inputs inputs_of(const capture::models::Devices& d);
Inputs inputs();

// Which input a wanted label opens: its uid, its name and whether it fell back.
struct Choice {
  std::string uid;
  std::string device;
  bool fell_back = false;
};
std::expected<Choice, std::string> choose(const capture::models::Devices& d, const std::optional<std::string>& wanted);

// The level of one chunk (0 to 1) and its counting in `ear`.
double hear(Ear& ear, const std::string& pcm);

}  // namespace mic

namespace mic::linux {

// Starts the thread "dictate-pulse"; the answer comes on the returned slot.
// `devices` lists the sound server's devices (tests give their own).
struct Opening {
  Mic mic;
  std::shared_ptr<Answers> answer;
};
Opening open(std::optional<std::string> wanted, ChunkSink chunks, FailSink failure,
             std::function<capture::models::Devices()> devices = {});

// The text of a libpulse error number.
std::string pulse_error(int error);

}  // namespace mic::linux
