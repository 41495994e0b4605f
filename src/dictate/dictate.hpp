// The dictation engine's state and the two things the rest of the program
// reads of it: whether a dictation holds the program, and the update seal.
// Until the engine itself lands this holds only what those two need.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include "wake/wake.hpp"

namespace shell {
class App;
}

namespace dictate {

// While set, a trigger press is dropped and no voice conversation opens.
extern std::atomic<bool> SEALED;

// The engine's managed state.
struct Dictate {
  std::mutex mu;
  bool opening = false;  // a dictation is being opened
  bool active = false;   // a dictation runs
  std::optional<std::chrono::system_clock::time_point> released_at;  // the trigger's last release
  wake::Settings wake;
};

// A release keeps the program busy this long (wall clock).
inline constexpr std::chrono::milliseconds RELEASE_HOLD{30'000};

// True while a dictation opens or runs, or within RELEASE_HOLD of a release.
bool busy_at(Dictate& d, std::chrono::system_clock::time_point now);
// The same for the application's engine; false when it has none.
bool busy(shell::App& app);

#ifdef NUPI_TESTING
namespace testing {
// Records a trigger release at `at`, as the engine will.
void record_release(Dictate& d, std::chrono::system_clock::time_point at);
}  // namespace testing
#endif

}  // namespace dictate
