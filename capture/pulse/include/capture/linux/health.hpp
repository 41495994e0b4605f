#pragma once
// How the capture's opening went, and what the sound server looked like
// each time the meeting-sound half was set up or watched: the report's
// "outputs" line.

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "capture/error.hpp"
#include "capture/linux/session.hpp"
#include "capture/session/models.hpp"

namespace capture::answered {

// The device a half opened.
struct Picked {
    std::string label;
    std::string name;
    uint8_t how = 0;  // 1: the wished device was not used
    bool operator==(const Picked&) const = default;
};

// Why a half did not open; cause 0 missing, 1 refused by settings, 2 other.
struct Refused {
    Error error;
    uint8_t cause = 2;
    bool operator==(const Refused&) const = default;
};

struct NotAsked {
    bool operator==(const NotAsked&) const = default;
};
struct StillOpening {
    bool operator==(const StillOpening&) const = default;
};

using Half = std::variant<NotAsked, Picked, StillOpening, Refused>;

struct Outcome {
    bool microphone = false;
    bool system = false;
    session::UsedDevices devices;
};

std::expected<Outcome, Error> outcome(const Half& mic, const Half& sys);

}  // namespace capture::answered

namespace capture::linux_health {

using Index = std::optional<uint8_t>;

struct Reading {
    uint64_t sec = 0;
    Index selected;
    std::string choice;
    Index default_output;
    std::optional<std::vector<std::pair<Index, bool>>> calls;
    uint64_t omitted = 0;
    std::optional<std::pair<bool, std::string>> monitor;  // mute, state
    bool operator==(const Reading&) const = default;
};

struct Health {
    std::optional<Reading> open;
    std::optional<Reading> last;
    std::optional<Reading> warning;
    std::vector<std::string> names;  // at most 4
    std::optional<std::string> selected;
    std::string choice;

    void note(const std::optional<std::string>& default_output,
              const std::optional<std::vector<std::pair<std::string, bool>>>& calls,
              const std::vector<linux_way::Monitor>& monitors, double seconds);
    Index index(const std::string& name);
    std::string line() const;
    // The live observation's first warning keeps the latest reading.
    void keep_warning();
};

// A name as the report shows it: unchanged when short and plain, else
// cut, with control characters as "?" and the FNV-1a hash of the name.
std::string shown(const std::string& name);

// The health notes of one recording, shared by its captures (a rebuild
// makes a new capture on the same recording and remembers the output).
struct Notes {
    std::mutex mutex;
    Health health;
};

}  // namespace capture::linux_health
