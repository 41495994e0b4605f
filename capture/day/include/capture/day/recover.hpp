#pragma once
// Bringing a day back after the program ended: the journal read (or rebuilt
// from the piece and meeting files), pieces it never heard of added, pieces
// still being written judged by their last page, a day left running closed,
// then placement and expiry.

#include "capture/day/day.hpp"

namespace capture::day {

// The first call of the process does all of that; later calls only place
// and sweep. Runs with the day's lock held and the folder bound.
void recover(Day& day);

// Facts and plan rebuilt from the piece and meeting files.
void from_disk(Day& day);

}  // namespace capture::day
