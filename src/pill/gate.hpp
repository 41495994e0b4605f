// The pill gate's values and the decisions taken on them: whether a layout
// report is outdated, what an applied report leaves, and whether the window
// must be shown or hidden. The decisions stay pure so they can be checked
// alone; the window requests belong to the window side.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>

namespace pill {

struct Gate {
  std::uint64_t revision = 0;  // the highest layout revision applied
  bool on = false;             // the pill is wanted
  bool stale = false;          // told to reset, not yet confirmed fresh
  bool visible = false;        // the window is shown
  bool sized = false;          // the last applied report had both sides above 0
};

// Revision 0 is always applied; a non-zero one only when newer.
inline bool outdated(const Gate& g, std::uint64_t revision) { return revision != 0 && revision <= g.revision; }

// An applied report: the revision only grows.
inline void apply(Gate& g, std::uint64_t revision, bool positive) {
  g.revision = std::max(g.revision, revision);
  g.sized = positive;
}

enum class Change { None, Show, Hide };

// The window is shown exactly when wanted, fresh and sized; a request only
// when that differs from what is shown.
inline Change change(const Gate& g) {
  bool want = g.on && !g.stale && g.sized;
  if (want == g.visible) return Change::None;
  return want ? Change::Show : Change::Hide;
}

// The one gate of the process. Lock order: GATE before the hover state
// before the dictation state. std::mutex has no poisoning to ignore.
struct GateLock {
  std::mutex mutex;
  Gate gate;
};
inline GateLock GATE;

inline Gate read_gate() {
  std::lock_guard lock(GATE.mutex);
  return GATE.gate;
}

// The hover thread and the ticks run only while the pill is on screen.
inline bool on_screen(const Gate& g) { return g.on && g.visible && !g.stale; }

}  // namespace pill
