// The pill gate's values and the decisions taken on them: whether a layout
// report is outdated, what an applied report leaves, and whether the window
// must be shown or hidden. The mutex around them and the window requests
// belong to the window side; these stay pure so they can be checked alone.
#pragma once

#include <algorithm>
#include <cstdint>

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

}  // namespace pill
