#pragma once
// One meeting recording at a time: start, pause, resume, status and stop,
// the recording clock, and the live health look that the status and the
// stop make. The halves are reached through Capturer so the same session
// runs on the sound server or on a synthetic feed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/error.hpp"
#include "capture/mixer.hpp"
#include "capture/plugin.hpp"
#include "capture/session/limit.hpp"
#include "capture/session/models.hpp"
#include "capture/session/restarts.hpp"

namespace capture::session {

using Instant = std::chrono::steady_clock::time_point;

// Monotonic instants and the wall clock, injected so tests run in milliseconds.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() = 0;
    virtual uint64_t epoch_ms() = 0;
};
Clock& system_clock();

// What the recording should capture.
struct Want {
    std::optional<std::string> source;
    std::optional<std::string> mic_uid;
    std::optional<std::string> output_uid;
    bool microphone = true;
    bool system = true;
};

// One running set of capture halves pushing into a recording's mixer.
// stop() ends their threads and may be called more than once.
class Halves {
public:
    virtual ~Halves() = default;
    virtual void stop() = 0;
    virtual Died died() const = 0;
};

struct Opened {
    std::unique_ptr<Halves> halves;
    bool mic = false;
    bool sys = false;
    UsedDevices devices;
};

// The machine side of a recording.
class Capturer {
public:
    virtual ~Capturer() = default;
    // Opens the wanted halves onto the mixer; the caller holds no mixer lock.
    virtual std::expected<Opened, Error> start(const mixer::Handle& mixer, const Want& want) = 0;
    // Whether a call is audibly playing; may block, runs on its own thread.
    virtual bool call_heard() { return false; }
    // The system and sound-server words of the report.
    virtual std::string os() { return {}; }
    // The sound-server health line of the report; the mixer lock is held.
    virtual std::string health_line(const mixer::Mixer&) { return {}; }
    // Keeps the current health reading as the warning one; the mixer lock is held.
    virtual void keep_warning(mixer::Mixer&) {}
    // The watchdog's test-open: whether that half could open now; may
    // block, runs on its own thread.
    virtual bool could_open_now(bool /*microphone*/, const std::optional<std::string>& /*uid*/) { return false; }
    // The applications playing sound now; may block, runs on its own thread.
    virtual std::vector<std::string> playing_now() { return {}; }
};

// One health look at the running recording.
struct Observation {
    Sources sources;
    double written_sec = 0.0;
    double silent_sec = 0.0;
    double level = 0.0;
    double mic_level = 0.0;
    uint64_t rebuilds = 0;
    bool stalled = false;
    bool recovering = true;
};

// Who is playing sound, refreshed in the background at most every 5 s.
struct Playing {
    std::atomic<uint64_t> asked_at{0};
    std::mutex mutex;
    std::optional<Elsewhere> answer;
    uint64_t since = 0;
    uint64_t seen = 0;
    std::atomic<bool> heard{false};
    std::atomic<bool> busy{false};
};

// A recording the length limit closed, kept until the page's stop asks.
struct Finished {
    StopResponse response;
    std::optional<std::string> meeting_id;
    uint64_t started_at = 0;
};

// The running recording: everything the session keeps beside the plug-in's Live.
struct Running {
    mixer::Handle mixer;
    std::unique_ptr<Halves> halves;
    std::shared_ptr<Playing> playing;
    Restarts restarts;
    Died died;
    limit::Held held;
    Want want;
    std::optional<std::string> in_use_mic;
    std::optional<std::string> in_use_output;
    UsedDevices devices;
    bool mic_opened = false;
    bool sys_opened = false;
    std::optional<std::string> meeting_id;
    std::string path;
    std::string source;
    bool split = false;
    uint64_t generation = 0;
    uint64_t started_at = 0;
    Instant started;
    // the clock
    std::optional<Instant> running_since;
    std::optional<Instant> held_since;
    double counted_sec = 0.0;
    double paused_sec = 0.0;
    uint32_t holds = 0;
    bool stopping = false;
    // the observation
    Instant progress_at;
    double progress_clock = 0.0;
    double progress_written = 0.0;
    Instant mic_moved_at;
    Instant sys_moved_at;
    uint64_t mic_end_seen = 0;
    uint64_t sys_end_seen = 0;
    uint64_t reanchors_seen = 0;
    bool stall_noted = false;
    std::optional<uint64_t> switching;
    std::optional<size_t> playing_note;
    std::optional<size_t> stall_note;
    bool unheard_playing = false;
    std::optional<Instant> looked_at;
    double looked_clock = 0.0;
    // the watchdog and the rebuild
    bool rebuilding = false;
    bool mic_down = false;
    bool sys_down = false;
    std::optional<Instant> mic_down_since;
    std::optional<Instant> sys_down_since;
    std::optional<Instant> tried_at;
    std::optional<double> stalled_at;
    bool mic_switch_wanted = false;
    bool output_switch_wanted = false;
    Spend spend;

    void hold_clock(Instant at);
    void release_clock(Instant at);
    void freeze_clock(Instant at, Instant now);
    double wall_clock_sec(Instant now) const;
    // Seconds since each half's track last grew.
    std::pair<double, double> half_quiet(Instant now) const;
    // The clock runs, no stop is under way and the timeline stood 20 s.
    bool stuck_now(Instant now) const;
    // New endings of halves that are up bring them down.
    void note_deaths(const Died& d, Instant now);
    void take_deaths(Instant now);
    // Halves that are down and opened again.
    void came_back(bool mic, bool sys, Instant now);
};

// The all-day mode: numbered pieces in a folder, from the first index.
struct PiecesAt {
    std::filesystem::path folder;
    uint32_t first = 0;
};

class Session {
public:
    // state: the plug-in's recording state, kept in step with this session.
    // recordings: the folder single-file recordings go to (created on demand).
    Session(CaptureState& state, std::filesystem::path recordings, std::shared_ptr<Capturer> capturer,
            Clock& clock = system_clock());
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Without pieces a meeting recording in the recordings folder.
    std::expected<StartResponse, Error> start_with(const StartRequest& request,
                                                   const std::optional<PiecesAt>& pieces = std::nullopt);
    std::expected<StopResponse, Error> stop_now();

    // The command bodies.
    std::expected<StartResponse, Error> start_capture(const StartRequest& request) { return start_with(request); }
    std::expected<StopResponse, Error> stop_capture();
    std::expected<void, Error> pause_capture();
    std::expected<void, Error> resume_capture();
    StatusResponse capture_status();

    // The tray's Stop: halves stopped, clock frozen, file still open.
    void request_stop();

    // The length limit: the page's order, and the check run after each
    // watchdog tick, which closes a recording that reached its limit and
    // keeps the stop answer for the page.
    std::expected<void, Error> set_capture_limit(const limit::LimitOrder& order);
    void check_limit();

    // The recordings folder's files for the pages, leaving out the running,
    // closing and limit-held recordings.
    std::expected<nlohmann::ordered_json, Error> orphan_recordings();

    // The length limit's kept answer.
    void keep_finished(Finished f);
    std::optional<StopResponse> take_finished();
    void let_go();

    bool recording();
    const std::filesystem::path& recordings() const { return recordings_; }

    // The page's choice of another device while recording: which "mic" or
    // "output", uid null or "" for the default. false: nothing is recording.
    std::expected<bool, Error> choose_device(std::string_view which, const std::optional<std::string>& uid);

#if defined(NUPI_TESTING)
    // Tests look into the running recording under the state lock.
    template <class F>
    auto with_running(F&& f) {
        std::lock_guard lock(state_.mutex);
        return f(running_);
    }
#endif

private:
    bool due_live(const Running& live, Instant now);
    friend class Watchdog;
    Observation observe(Running& live, bool keep_levels, Instant now);
    void settle_outage(Running& live, bool final, double clock);
    void start_playing_refresh(const std::shared_ptr<Playing>& playing, bool ask, uint64_t now_ms);
    bool meeting_in_reach_is_playing(Running& live, uint64_t now_ms);
    void publish(const Running& live);  // mirrors the running recording into the plug-in's Live
    uint64_t mono_ms(Instant now) const;

    CaptureState& state_;
    std::filesystem::path recordings_;
    std::shared_ptr<Capturer> capturer_;
    Clock& clock_;
    Instant origin_;
    std::optional<Running> running_;  // guarded by state_.mutex
    std::mutex finished_mutex_;       // taken before state_.mutex
    std::optional<Finished> finished_;
    std::atomic<uint64_t> next_generation_{1};

    struct Refresher {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    std::mutex refreshers_mutex_;
    std::vector<Refresher> refreshers_;  // the "nupi-playing" threads, joined by the destructor
};

// The recording id names the file: letters, digits, '.', '_', '-', no
// leading dot, at most 128 bytes.
std::expected<void, Error> check_recording_id(std::string_view id);

// Runs start_capture, stop_capture, pause_capture, resume_capture and
// capture_status; any other name goes to the plug-in's own routing.
// nullopt: not a capture command at all.
std::optional<std::expected<Json, Error>> route(Session& session, std::string_view command,
                                                const nlohmann::json& args);

// The session the main program installed, for route() without a session.
void install(std::shared_ptr<Session> session);
std::shared_ptr<Session> installed();
std::optional<std::expected<Json, Error>> route(std::string_view command, const nlohmann::json& args);

}  // namespace capture::session
