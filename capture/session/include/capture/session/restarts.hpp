#pragma once
// The trouble story of one recording: the stalls noticed, how each ended,
// each half's outages from its death to its return, and the counters the
// stop report carries. Every caller holds the recording's state lock;
// nothing here fails.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace capture::session {

// What the rebuilds of one outage cost.
struct Spend {
    double teardown = 0.0;
    double opening = 0.0;
    uint32_t attempts = 0;  // 0: the sound was back before a rebuild was booked
};

// Why a check of a down half sent no test-open.
enum class Held : uint8_t { OtherRebuild = 0, Paused = 1, StopOnItsWay = 2, BetweenTries = 3, StillDelivering = 4 };

// One half's outage. While open, start is the clock second of the death;
// once closed it holds the outage's length.
struct Outage {
    bool gone_for = false;  // a real reopen started, or a rebuild found the half dead
    double went_for_delay = 0.0;
    double start = 0.0;
    double silent_before = 0.0;
    double opening = 0.0;
    double slowest_answer = 0.0;
    uint32_t sent = 0;
    uint32_t answered = 0;
    uint32_t answered_no = 0;
    uint32_t still_out = 0;
    std::array<uint32_t, 5> held{};
    uint32_t reopens = 0;
    bool operator==(const Outage&) const = default;
};

enum class Until : uint8_t { CameBack = 0, Stopped = 2 };

struct ClosedOutage {
    Outage outage;  // start holds the length
    Until until = Until::CameBack;
    bool operator==(const ClosedOutage&) const = default;
};

// The half-back text of one closed outage.
std::string said(const ClosedOutage& c);

// Per half (0 microphone, 1 meeting sound): the open outage, the longest
// closed one and the last one still down at the stop.
struct HalfBack {
    std::array<std::optional<Outage>, 2> open;
    std::array<std::optional<ClosedOutage>, 2> worst;
    std::array<std::optional<ClosedOutage>, 2> last;
    bool stopped_flag = false;

    void found_by_rebuild(bool mic, bool sys, std::pair<double, double> silent, double at);
    void held(int half, Held reason);
    void opened(bool mic, bool sys, double sec);
    void checked(bool mic, bool sys, bool asking);
    void answered(bool mic, bool sys, bool yes, double sec);
    void going_for(bool mic, bool sys, double at);
    // The recording stopped at clock seconds: open outages close as never back.
    void stopped(double clock);
    // The half came back at clock seconds.
    void came_back(int half, double clock);
    std::string line() const;
};

struct Restarts {
    using Instant = std::chrono::steady_clock::time_point;
    static constexpr size_t MAX_NOTES = 6;

    HalfBack half_back;
    std::vector<std::string> heard;    // one note per stall
    std::vector<std::string> playing;  // parallel to heard
    uint32_t dropped = 0;
    std::optional<std::string> last_words;
    double switch_lost = 0.0;
    double back_worst = 0.0;
    std::array<std::optional<Instant>, 2> rebuilt_at;
    std::array<uint32_t, 2> fall_streak{};
    uint32_t sys_mark = 0;
    uint32_t halves_died = 0;
    uint32_t halves_back = 0;
    uint32_t stalls = 0;
    uint32_t restarts = 0;
    uint32_t restarts_recovered = 0;
    uint32_t tries = 0;
    uint32_t device_changes = 0;
    uint32_t switches = 0;

    // The index of the kept note, or none when six are already kept.
    std::optional<size_t> note(std::string text);
    void set_playing(size_t index, const std::vector<std::string>& names);
    void back_alone(std::optional<size_t> index, double sec);
    void never_came_back(std::optional<size_t> index, double sec);
    void back_after_switch(std::optional<size_t> index, const Spend& spend, double sec);
    // sec: from the rebuild that went for the stall to the sound's return.
    void back(std::optional<size_t> index, const Spend& spend, double sec);
    // Counted deaths (0 or 1 per half), each half's silent seconds, the
    // clock second of the death and the present instant.
    void fell(uint32_t mic, uint32_t sys, std::pair<double, double> silent, double at, Instant now);

    std::string heard_line() const;
    std::string playing_line() const;
};

// The cost of a rebuild appended to a stall note.
void spend_line(std::string& note, const Spend& spend);

}  // namespace capture::session
