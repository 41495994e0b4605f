// The speech-scan child alone: exactly what the program runs first, without
// the desktop around it, so tests start it in milliseconds.
#include "capture/day/child.hpp"

int main() { return capture::day_scan::child() ? 0 : 2; }
