// The dictation engine's state: the held press, the dictations waiting for
// their ticket, the arm generation and the voice-conversation routing, and
// the press and release handling of the thread "dictate".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "dictate/keep/keep.hpp"
#include "dictate/mic_linux.hpp"
#include "dictate/parts.hpp"
#include "dictate/stream/feed.hpp"
#include "dictate/stream/stream.hpp"
#include "dictate/trigger.hpp"
#include "wake/wake.hpp"

namespace shell {
class App;
}
namespace boost::asio {
class io_context;
}

namespace dictate {

using Json = nlohmann::ordered_json;
using Instant = trigger::Instant;

// While set, a trigger press is dropped and no voice conversation opens.
extern std::atomic<bool> SEALED;
// `down` calls in progress.
extern std::atomic<std::uint64_t> OPENING;

// Everything the engine reaches outside itself. The program fills it from
// the app; tests inject clocks, timers, a microphone and a recogniser.
struct Env {
  std::function<void(const std::string& event, const Json& payload)> emit;
  std::function<std::uint64_t()> now_ms;  // wall clock, ms since the Unix epoch
  std::function<Instant()> now;           // monotonic
  // Runs `fn` once after `delay`; never cancelled.
  std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)> after;
  // Runs blocking work off the caller's thread.
  std::function<void(std::function<void()> fn)> blocking;
  std::function<mic::linux::Opening(std::optional<std::string> wanted, mic::ChunkSink, mic::FailSink)> open_mic;
  std::function<std::expected<std::filesystem::path, std::string>()> history_dir;
  std::function<keep::Tuning()> keep_tuning;
  // Finishes kept audio: closes it, journals it and emits "dictate-kept".
  std::function<void(std::uint64_t id, keep::Keep keep, std::uint64_t release_ms)> keep_audio;
  std::function<bool()> is_recording;
  std::function<bool()> permitted;
  // One recognition; `done` gets its answer, on any thread.
  std::function<void(stream::Ticket ticket, std::string language, Instant pressed, stream::FeedReceiver feed,
                     std::function<void(std::string)> on_words, std::function<void(stream::Result)> done)>
      recognise;
  // Journals the heard text; the error text when it could not.
  std::function<std::optional<std::string>(const std::string& history_id, const std::string& text,
                                           const std::string& language, std::uint64_t at_ms, const Json& transcription)>
      remember_heard;
  Parts parts;
};

using Recognise = decltype(Env::recognise);
// Recognition tasks on `io`, each on a strand of its own.
Recognise recognition(boost::asio::io_context& io);

// A held press.
struct Held {
  std::optional<keep::Keep> keep;
  mic::Mic mic;
  Instant at{};
  std::string source;  // "keys" or "mouse"
  stream::FeedSender feed;
  std::shared_ptr<mic::Ear> ear;
  std::uint64_t id = 0;
  std::uint64_t key = 0;
  bool failed = false;  // its recognition failed while held
};

// A pressed dictation whose audio waits for its ticket.
struct Waiting {
  std::optional<std::string> language;
  Instant at{};
  stream::FeedReceiver feed;
  bool wake = false;
};

// The engine's managed state.
struct Dictate {
  wake::Settings wake;
  std::mutex language_mu;
  std::optional<std::string> language;
  std::mutex wanted_mu;
  std::optional<std::string> wanted;
  std::mutex arming;
  std::optional<StopListener> tap;  // under `arming`
  std::mutex held_mu;
  std::optional<Held> held;
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint64_t> released{0};
  std::mutex waiting_mu;
  std::unordered_map<std::uint64_t, Waiting> waiting;
  std::atomic<std::uint64_t> last_id{0};
  std::mutex calls_mu;
  std::uint64_t active_call = 0;
  std::uint64_t ended_call = 0;
  std::mutex talk_mu;
  std::optional<Instant> talk_key;
  std::atomic<bool> armed{false};
  std::atomic<bool> tick{false};
  // The sending end of the current thread "dictate"'s queue.
  std::mutex queue_mu;
  std::optional<trigger::Queue::Sender> queue;

  // Threads "dictate" still running; the state waits for them when it goes.
  std::atomic<int> running{0};

  Env env;
  Dictate();
  ~Dictate();
  Dictate(const Dictate&) = delete;
  Dictate& operator=(const Dictate&) = delete;
};

// Which press a release may end.
struct Release {
  enum class Kind { Trigger, Chord, Lost, LostTrigger, Timeout } kind = Kind::Lost;
  trigger::Trigger trigger = trigger::Chord{};
  std::uint64_t id = 0;  // Timeout
};

// A release keeps the program busy this long (wall clock).
inline constexpr std::chrono::milliseconds RELEASE_HOLD{30'000};
inline constexpr std::chrono::seconds AUTO_RELEASE{300};
inline constexpr std::chrono::seconds NO_TICKET{15};
inline constexpr std::chrono::seconds SETTLE{20};
inline constexpr std::chrono::seconds MIC_WAIT{5};
// dictate_abandon emits nothing for ids above this.
inline constexpr std::uint64_t ABANDON_LIMIT = 1ull << 40;

void handle(Dictate& d, const trigger::Key& key, Instant at, std::uint64_t generation);
void down(Dictate& d, const std::string& source, std::uint64_t key, Instant at, std::uint64_t generation);
// `generation`: the arm generation of a listener's event; none for a timer.
void up(Dictate& d, const Release& release, Instant at, std::optional<std::uint64_t> generation = std::nullopt);
void state(Dictate& d, const std::string& s, std::optional<std::uint64_t> id = std::nullopt);
void failed(Dictate& d, std::optional<std::uint64_t> id, const std::string& stage, const std::string& message,
            std::optional<std::string> engine);
void settle(Dictate& d, std::uint64_t id);

std::expected<bool, std::string> arm(Dictate& d, bool on);
void abandon(Dictate& d, std::uint64_t id);
// Starts the recognition of a waiting dictation; nothing when it no longer waits.
void connect(Dictate& d, std::uint64_t id, stream::Ticket ticket, const std::string& fallback);
void conversation(Dictate& d, std::uint64_t call, bool on);
// The conversation-key step: true when the press went to the conversation.
bool talk_key(Dictate& d, Instant at);
void talk_open(Dictate& d, Instant at, std::uint64_t generation, const std::string& talk);

// The pill's two payloads; false when ignored.
bool language_of(Dictate& d, const std::string& payload);
bool mic_of(Dictate& d, const std::string& payload);

std::string said(const Env& env, const std::string& source, std::uint64_t key);
std::uint64_t now_ms();

// True while a dictation opens or is held, or within RELEASE_HOLD of a release.
bool busy_at(Dictate& d, std::chrono::system_clock::time_point now);
// The same for the application's engine; false when it has none.
bool busy(shell::App& app);

// The program's environment for the app's engine, and its two pill listeners.
Env app_env(shell::App& app);
void install(shell::App& app);

#ifdef NUPI_TESTING
namespace testing {
// Records a trigger release at `at`, as the engine does.
void record_release(Dictate& d, std::chrono::system_clock::time_point at);
}  // namespace testing
#endif

}  // namespace dictate
