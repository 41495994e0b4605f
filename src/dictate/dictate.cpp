#include "dictate/dictate.hpp"

#include "shell/app.hpp"

namespace dictate {

std::atomic<bool> SEALED{false};

bool busy_at(Dictate& d, std::chrono::system_clock::time_point now) {
  std::lock_guard lock(d.mu);
  if (d.opening || d.active) return true;
  // A release stamped in the future counts as just now.
  return d.released_at && now - *d.released_at < RELEASE_HOLD;
}

bool busy(shell::App& app) {
  auto* d = app.try_state<Dictate>();
  return d && busy_at(*d, std::chrono::system_clock::now());
}

#ifdef NUPI_TESTING
namespace testing {
void record_release(Dictate& d, std::chrono::system_clock::time_point at) {
  std::lock_guard lock(d.mu);
  d.released_at = at;
}
}  // namespace testing
#endif

}  // namespace dictate
