// The pill gate's decisions: outdated reports, the growing revision and
// when the window is shown or hidden.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "pill/gate.hpp"

namespace {

using namespace pill;

TEST(PillGate, ReportsInOrder) {
  // One report and its expected outcome: whether it gets past the gate, and the revision the gate
  // holds afterwards. The reports of a case share one gate, so each starts from the state the
  // previous one left.
  struct Report {
    std::uint64_t revision;
    bool positive;
    bool applied;
    std::uint64_t gate_after;
  };
  struct Case {
    const char* what;
    std::vector<Report> reports;
  };
  const Case cases[] = {
      {"7 then 5: the second changes nothing", {{7, true, true, 7}, {5, false, false, 7}}},
      {"the same revision twice", {{3, true, true, 3}, {3, false, false, 3}}},
      {"revision 0 is always applied and leaves the gate's", {{9, true, true, 9}, {0, false, true, 9}, {0, true, true, 9}}},
      {"newer ones apply", {{1, true, true, 1}, {2, false, true, 2}, {40, true, true, 40}}},
      {"the largest revision", {{UINT64_MAX, true, true, UINT64_MAX}, {UINT64_MAX, false, false, UINT64_MAX}}},
  };
  for (const auto& c : cases) {
    Gate g;
    for (const auto& r : c.reports) {
      bool sized_before = g.sized;
      // Asked before apply, which raises the gate's revision: after applying 3, a report of 3
      // counts as outdated.
      bool applied = !outdated(g, r.revision);
      EXPECT_EQ(applied, r.applied) << c.what << " at " << r.revision;
      if (applied) apply(g, r.revision, r.positive);
      EXPECT_EQ(g.revision, r.gate_after) << c.what << " at " << r.revision;
      // A refused report must leave the size flag alone too: after 7 (positive), the refused 5
      // (not positive) keeps it true. Revision 0 does change the flag, although the gate stays at
      // 9.
      EXPECT_EQ(g.sized, applied ? r.positive : sized_before) << c.what << " at " << r.revision;
    }
  }
}

TEST(PillGate, ShowsOnlyWhenWantedFreshAndSized) {
  struct Case {
    bool on, stale, sized, visible;
    Change want;
  };
  // Show needs all of on, fresh and sized while hidden; Hide needs a visible window with one of
  // them failing. When the window is already in the right state the answer is None.
  const Case cases[] = {
      {true, false, true, false, Change::Show},
      {true, false, true, true, Change::None},
      {true, false, false, true, Change::Hide},
      {true, false, false, false, Change::None},
      {true, true, true, true, Change::Hide},
      {true, true, true, false, Change::None},
      {false, false, true, true, Change::Hide},
      {false, false, true, false, Change::None},
      {false, true, false, false, Change::None},
  };
  for (const auto& c : cases) {
    // Named initializers matter here, as Gate declares visible before sized and Case the other way
    // round.
    Gate g{.on = c.on, .stale = c.stale, .visible = c.visible, .sized = c.sized};
    EXPECT_EQ(change(g), c.want) << "on " << c.on << " stale " << c.stale << " sized " << c.sized << " visible "
                                 << c.visible;
  }
}

}  // namespace
