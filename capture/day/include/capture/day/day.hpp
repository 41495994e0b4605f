#pragma once
// The all-day recording in memory: the day's facts, its plan, the pieces
// waiting to be judged and the recording that carries it. `Days` is the
// process's one day and the loop's stop channel.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/day/channel.hpp"
#include "capture/day/plan.hpp"
#include "capture/mixer.hpp"
#include "capture/pieces.hpp"

namespace capture::day {

inline constexpr size_t FAULT_CAP = 50;
inline constexpr double PIECE_RATE = 48000.0;

// The journal's "day" part.
struct Facts {
    double startedAt = 0.0;
    bool running = false;
    std::optional<double> stoppedAt;
    std::optional<std::string> endedBy;
    uint32_t nextIndex = 0;
    std::optional<double> limitSec;
    std::vector<std::string> faults;
};

struct Day {
    Facts facts;
    day_plan::Plan plan;
    std::optional<uint64_t> generation;
    std::deque<pieces::Rolled> queue;
    std::vector<std::string> unjournaled;
    std::optional<std::filesystem::path> folder;
    std::optional<mixer::Handle> mixer;
    bool bad_journal = false;  // an unreadable day.json still waits to be set aside
    bool loaded = false;
    bool judging = false;
    bool stopping = false;

    // Adds a fault note while fewer than FAULT_CAP are held.
    void fault(std::string text);

    // The journal, the placement of closed meetings and the expiry of held
    // pieces; each runs with the day's lock held.
    bool persist();  // true when "day.json" was replaced
    void place();
    bool sweep_expired();  // true when a piece was forgotten

    // Paths inside the day's folder; empty while it is unbound.
    std::filesystem::path pieces_dir() const;
    std::filesystem::path meetings_dir() const;
    std::filesystem::path piece(uint32_t index) const;
};

// The stop request of the day loop.
struct Msg {
    std::string reason;
    bool keep_held = false;
    std::promise<void> reply;
};
using Inbox = Channel<Msg>;

struct Days {
    std::mutex day_mutex;  // taken before the recording state and the Mixer
    Day day;
    std::mutex sender_mutex;
    std::optional<Inbox::Sender> sender;
};

// The process's day, registered empty by the plug-in's set-up.
Days& days();

// A file's modification time in epoch seconds; the present time when it
// cannot be read.
double mtime(const std::filesystem::path& path);

}  // namespace capture::day
