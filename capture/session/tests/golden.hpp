#pragma once
// The stop report's keys in the order the pages upload them.

#include <string>
#include <vector>

namespace capture::session {

// The pages forward the report key by key; this order is part of the upload.
inline const std::vector<std::string> REPORT_KEYS = {
    "path",           "fileDurationSec", "wallClockSec",   "pausedSec",     "pauses",
    "sleptSec",       "sleeps",          "lostSec",        "bytes",         "stalls",
    "halvesDied",     "halvesBack",      "restarts",       "restartsRecovered", "gaps",
    "longestGapSec",  "gapsAt",          "micSec",         "sysSec",        "micLateSec",
    "sysLateSec",     "reanchors",       "micRate",        "positionsCounted", "clocksRefused",
    "deviceChanges",  "switches",        "switchLostSec",  "lastRestartError", "stallHeard",
    "stallPlaying",   "backWorstSec",    "slowestSoundSec", "micDownSec",   "sysDownSec",
    "micReopenSec",   "sysReopenSec",    "halfBack",       "machineDown",   "mime",
    "micBuffers",     "sysBuffers",      "micLost",        "sysLost",       "micClock",
    "micMeanDb",      "micPeakDb",       "sysMeanDb",      "sysPeakDb",     "source",
    "microphone",     "system",          "micSpeechDb",    "micFloorDb",    "micSpeechSec",
    "sysHeard",       "micSoundSec",     "sysSoundSec",    "sysPath",       "os",
    "outputs",
};

}  // namespace capture::session
