// A dictation's microphone audio kept as a small Ogg Opus file in the
// history: a writer thread per dictation encodes the 16 kHz mono chunks as
// they come, and the release renames the part file to the history id.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace keep {

// PCM s16le, 16000 Hz, one channel; a trailing odd byte is ignored.
struct Audio {
  std::vector<std::uint8_t> bytes;
};
struct End {};
using Msg = std::variant<Audio, End>;

// The unbounded channel to the writer: sending never blocks.
struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Msg> queue;
  int senders = 0;
  bool receiver_gone = false;
};

class Sender {
 public:
  explicit Sender(std::shared_ptr<Channel> ch);
  Sender(const Sender& o);
  Sender(Sender&& o) noexcept;
  Sender& operator=(const Sender&) = delete;
  Sender& operator=(Sender&&) = delete;
  ~Sender();
  // False once the writer has gone.
  bool send(Msg m) const;

 private:
  std::shared_ptr<Channel> ch_;
};

// What tests change about the writer.
struct Tuning {
  std::optional<std::int32_t> lookahead;  // in place of the encoder's own
};

struct Kept {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
  std::uint64_t ms = 0;
};

class Keep {
 public:
  // Never fails: a failure shows at finish().
  static Keep start(std::expected<std::filesystem::path, std::string> history, const std::string& name,
                    Tuning tuning = {});
  Keep(Keep&& o) noexcept;
  Keep& operator=(Keep&&) = delete;
  Keep(const Keep&) = delete;
  ~Keep();

  // For the microphone's chunk sink.
  const Sender& sender() const { return *sender_; }
  const std::filesystem::path& part_path() const { return part_; }

  // Ends the stream and waits for the writer: the kept milliseconds.
  std::expected<std::uint64_t, std::string> close();
  // Closes and moves the part file to `name`.ogg. A failed finish removes
  // the part file too, so nothing unlisted stays behind.
  std::expected<Kept, std::string> finish(const std::string& name) &&;

 private:
  Keep() = default;
  struct Writer {
    std::thread thread;
    std::shared_ptr<std::expected<std::uint64_t, std::string>> result;
  };
  std::expected<std::filesystem::path, std::string> folder_;
  std::optional<Sender> sender_;
  std::filesystem::path part_;
  std::optional<Writer> writer_;
};

// The history id: the release's ms in lower-case hex, "-d", the dictation id.
std::string history_id(std::uint64_t ms, std::uint64_t dictation);

// Where keep_audio journals and tells the pages.
struct Outlet {
  std::function<std::expected<std::filesystem::path, std::string>()> history_dir;
  std::function<std::optional<std::string>()> owner;
  std::function<void(const std::string& event, const nlohmann::ordered_json& payload)> emit;
};

// Finishes the file, appends the Kept line and emits "dictate-kept".
// Blocks until the writer has ended: the release runs it on its own thread.
void keep_audio(const Outlet& out, std::uint64_t dictation, Keep keep, std::uint64_t release_ms);

}  // namespace keep
