/*
 * Runs one recording at a time, from the command that starts it to the figures it ends with.
 * start_with opens the file, starts the capturer on its mixer and stores a Running in running_,
 * with a copy of the key facts in state_.live. Status looks go through observe, which compares the
 * mixer's positions with the previous look to find stalls, and settle_outage books how they ended.
 * stop_now takes the Running out and finishes the file; a recording closed by the limit waits in
 * finished_ until it is collected. Locks nest as finished_mutex_, state_.mutex, then the mixer's
 * mutex.
 */
#include "capture/session/session.hpp"

#include "capture/linux/devices.hpp"
#include "capture/linux/meters.hpp"
#include "capture/linux/snapshot.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/id.hpp"
#include "capture/session/last_words.hpp"
#include "capture/session/orphans.hpp"

namespace capture::session {

namespace {

// Mixer positions are frame counts at this rate; dividing by it gives seconds.
constexpr double FRAMES_PER_SEC = 48000.0;
constexpr double STALL_SEC = 3.0;
constexpr double RECOVERING_SEC = 20.0;
constexpr double LIVE_SEC = 3.0;
// Applied to the peaks on a look that does not keep them, so a meter at 1.0 falls to 0.55 and then
// about 0.30 unless louder sound arrives.
constexpr double LEVEL_FALL = 0.55;
constexpr uint64_t PLAYING_EVERY_MS = 5000;
constexpr int FREE_NAME_TRIES = 1000;

// An end before the start gives 0, so the sums built on this cannot shrink.
double secs(Instant from, Instant to) {
    if (to <= from) return 0.0;
    return std::chrono::duration<double>(to - from).count();
}

// Lengths come from the steady clock, which a change of the system time does not move; the epoch
// time serves for start stamps and default file names.
class SystemClock final : public Clock {
public:
    Instant now() override { return std::chrono::steady_clock::now(); }
    uint64_t epoch_ms() override { return now_millis_u64(); }
};

Error nothing_recording() { return Error::state("nothing is recording"); }

// Makes the recordings folder (and its parents) readable by the user only.
std::expected<void, Error> ensure_folder(const std::filesystem::path& dir) {
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) {
        // The folder is ours even when something else made it open to others;
        // a folder reached through a link or owned by someone else is left be.
        struct stat st{};
        // Keeps the owner's bits and clears the rest: 0755 becomes 0700 and 0550 becomes 0500.
        if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 0700) != 0) {
            return std::unexpected(Error::io(std::error_code(errno, std::generic_category()).message()));
        }
        return {};
    }
    std::vector<std::filesystem::path> missing;
    // Collects missing folders from the inside out, and the loop below makes them in reverse. For
    // /a/b/c with just /a present it gathers c, then b, and creates b first. The root is its own
    // parent, so that comparison ends the climb.
    for (auto p = dir; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // Someone else may create the folder in between, so EEXIST is accepted here; the check
        // after the loop refuses a plain file of that name.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
            return std::unexpected(Error::io(std::error_code(errno, std::generic_category()).message()));
        }
    }
    if (!std::filesystem::is_directory(dir, ec)) {
        return std::unexpected(Error::io(fmt::format("{} is not a folder", dir.string())));
    }
    return {};
}

// A new file for the recording id: "<id>.ogg", or "<id>-2.ogg" and on when
// that name is taken. An existing recording is never opened for writing.
std::expected<std::pair<std::filesystem::path, mixer::Mixer>, Error> create_recording(
    const std::filesystem::path& dir, const std::string& id) {
    for (int n = 1; n <= FREE_NAME_TRIES; ++n) {
        auto path = dir / (n == 1 ? id + ".ogg" : fmt::format("{}-{}.ogg", id, n));
        std::error_code ec;
        // symlink_status looks at the link itself, so even a dangling link counts as a taken name.
        if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) continue;
        auto made = mixer::Mixer::create(path);
        if (made) return std::pair{path, std::move(*made)};
        if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) continue;  // lost a race
        return std::unexpected(made.error());
    }
    return std::unexpected(Error::io(fmt::format("no free file name for the recording {}", id)));
}

// Linux takes at most 15 bytes for a thread name and refuses a longer one; the result is not
// looked at here.
void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

Clock& system_clock() {
    static SystemClock clock;
    return clock;
}

// ---- the recording clock ----

void Running::hold_clock(Instant at) {
    // Banks the running stretch and lets the clock stand. Ten seconds of recording, a 4 s pause
    // and 5 s more end with counted_sec at 15 and paused_sec at 4. Between this and release_clock,
    // held_since is set and running_since is empty.
    if (running_since) counted_sec += secs(*running_since, at);
    running_since.reset();
    ++holds;
    held_since = at;
}

void Running::release_clock(Instant at) {
    if (held_since) {
        paused_sec += secs(*held_since, at);
        held_since.reset();
    }
    running_since = at;
}

// Ends whichever stretch is open, running or held, and starts neither. It may run twice, from
// request_stop and then from stop_now: the second time both marks are empty and nothing is added.
void Running::freeze_clock(Instant at, Instant now) {
    looked_at = now;
    looked_clock = wall_clock_sec(now);
    if (running_since) counted_sec += secs(*running_since, at);
    running_since.reset();
    if (held_since) {
        paused_sec += secs(*held_since, at);
        held_since.reset();
    }
    // Comes after the last stretch is banked, so outages still open are measured to the final
    // clock.
    restarts.half_back.stopped(std::max(counted_sec, 0.0));
}

// Recorded time with pauses left out, unlike the offsets from live.started that the mixer gets on
// pause and resume.
double Running::wall_clock_sec(Instant now) const {
    double s = counted_sec + (running_since ? secs(*running_since, now) : 0.0);
    return std::max(s, 0.0);
}

// ---- ids ----

std::expected<void, Error> check_recording_id(std::string_view id) {
    auto refuse = [] {
        return std::unexpected(Error::state(
            "a meeting id names a file: it may hold only letters, digits, '.', '_' and '-', must not begin "
            "with a dot and is at most 128 bytes"));
    };
    if (!base::is_valid_id(id)) return refuse();
    return {};
}

// ---- the session ----

Session::Session(CaptureState& state, std::filesystem::path recordings, std::shared_ptr<Capturer> capturer,
                 Clock& clock)
    : state_(state),
      recordings_(std::move(recordings)),
      capturer_(std::move(capturer)),
      clock_(clock),
      origin_(clock.now()) {}

Session::~Session() {
    // A recording still running when the program ends is finished, not lost.
    bool running = false;
    {
        // Looked up in its own scope because stop_now takes the same mutex.
        std::lock_guard lock(state_.mutex);
        running = running_.has_value();
    }
    if (running) (void)stop_now();
    std::vector<Refresher> left;
    {
        std::lock_guard lock(refreshers_mutex_);
        // Swapped out under the lock and joined outside it. The threads use this session's clock
        // and origin, so they must end before its members go.
        left.swap(refreshers_);
    }
    left.clear();  // joins
}

uint64_t Session::mono_ms(Instant now) const {
    auto d = now - origin_;
    if (d.count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Needs state_.mutex held by the caller. Live is a copy, so a change to stopping reaches its
// readers only after another publish.
void Session::publish(const Running& live) {
    Live l;
    l.mixer = live.mixer;
    l.path = live.path;
    l.generation = live.generation;
    l.stopping = live.stopping;
    l.meeting_id = live.meeting_id;
    state_.live = std::move(l);
}

bool Session::recording() {
    std::lock_guard lock(state_.mutex);
    return running_.has_value();
}

// Gives up the kept answer, not the file: once finished_ is empty, orphan_recordings no longer
// skips that path. The swap leaves the destruction and the logging outside the lock.
void Session::let_go() {
    std::optional<Finished> dropped;
    {
        std::lock_guard lock(finished_mutex_);
        dropped.swap(finished_);
    }
    if (dropped) log("a new recording started; the one the limit closed goes to the disk sweep");
}

void Session::keep_finished(Finished f) {
    std::lock_guard lock(finished_mutex_);
    finished_ = std::move(f);
}

// Hands the kept answer over once; a second call finds nothing.
std::optional<StopResponse> Session::take_finished() {
    std::lock_guard lock(finished_mutex_);
    std::optional<StopResponse> out;
    if (finished_) out = std::move(finished_->response);
    finished_.reset();
    return out;
}

std::expected<StartResponse, Error> Session::start_with(const StartRequest& request,
                                                       const std::optional<PiecesAt>& pieces) {
    let_go();
    // The id names a file, so it is judged before anything else happens.
    if (request.meeting_id) {
        if (auto ok = check_recording_id(*request.meeting_id); !ok) return std::unexpected(ok.error());
    }

    // Held until the return, opening of the devices included, so two starts cannot both find the
    // place free.
    std::lock_guard lock(state_.mutex);
    if (running_ || state_.live) return std::unexpected(Error::state("a recording is already open"));
    if (commands::sealed()) return std::unexpected(Error::state("нупи is installing an update"));
    if (!request.microphone && !request.system) {
        return std::unexpected(Error::state("nothing to record: both channels are off"));
    }

    mixer::Handle handle;
    std::filesystem::path file;
    if (pieces) {
        auto made = mixer::Mixer::split(pieces->folder, pieces->first);
        if (!made) return std::unexpected(made.error());
        file = made->path;
        handle = std::make_shared<mixer::Shared>(std::move(*made));
    } else {
        if (auto ok = ensure_folder(recordings_); !ok) return std::unexpected(ok.error());
        // Without a meeting id the file is named after the start time in milliseconds.
        std::string id = request.meeting_id ? *request.meeting_id : std::to_string(clock_.epoch_ms());
        auto made = create_recording(recordings_, id);
        if (!made) return std::unexpected(made.error());
        file = std::move(made->first);
        handle = std::make_shared<mixer::Shared>(std::move(made->second));
    }

    Want want;
    // An empty string from the caller means the same as no value, here and for the two device ids
    // below.
    want.source = request.source_id && !request.source_id->empty() ? request.source_id : std::nullopt;
    want.microphone = request.microphone;
    want.system = request.system;
    want.mic_uid = request.mic_uid && !request.mic_uid->empty() ? request.mic_uid : std::nullopt;
    want.output_uid = request.output_uid && !request.output_uid->empty() ? request.output_uid : std::nullopt;

    auto opened = capturer_->start(handle, want);
    if (!opened) {
        // A start that never recorded leaves no file: closing the mixer
        // writes its header pages, then the file goes unless it holds sound.
        handle.reset();
        if (!pieces) {
            std::error_code ec;
            // On failure file_size returns the largest value, not 0, so an unreadable size leaves
            // the decision to header_only.
            if (std::filesystem::file_size(file, ec) == 0 || orphans::header_only(file))
                std::filesystem::remove(file, ec);
        }
        return std::unexpected(opened.error());
    }

    // Read after the devices have opened, so the opening time is not part of the recording. The
    // progress marks below begin at the same instant, or the first look could take a new recording
    // for a stalled one.
    Instant started = clock_.now();
    Running live;
    live.mixer = handle;
    live.halves = std::move(opened->halves);
    live.playing = std::make_shared<Playing>();
    live.want = want;
    live.in_use_mic = want.mic_uid;
    live.in_use_output = want.output_uid;
    // A rebuild works without the lock for a while and compares this number on return, to learn
    // whether the recording it left is still the one running.
    live.generation = capture::next_generation();
    live.started_at = clock_.epoch_ms();
    live.path = lossy_utf8(file.string());
    live.source = request.source_id ? *request.source_id : "system";
    live.devices = opened->devices;
    live.mic_opened = opened->mic;
    live.sys_opened = opened->sys;
    live.meeting_id = request.meeting_id;
    live.held = limit::Held::at_start(request.limit_sec);
    live.split = pieces.has_value();
    live.started = started;
    live.running_since = started;
    live.progress_at = started;
    live.mic_moved_at = started;
    live.sys_moved_at = started;

    // Built before live is moved into running_, as it reads from live.
    StartResponse answer{live.path, live.devices, live.mic_opened, live.sys_opened};
    running_ = std::move(live);
    publish(*running_);
    // Crash evidence for single files; pieces are judged by the day's own loop.
    if (!pieces) last_words::begin(recordings_, lossy_utf8(file.stem().string()));
    // Reads state_.live, which the publish above has just filled.
    if (request.assist) assist_hook::begin(*request.assist, *state_.live);
    return answer;
}

// Takes the recording out of running_ first and works on the local copy without state_.mutex, so a
// slow stop does not hold up others who need that lock. A second stop arriving meanwhile finds
// nothing running and gets the error.
std::expected<StopResponse, Error> Session::stop_now() {
    std::optional<Running> taken;
    // The file is either the running recording or closing until the stop
    // has ended, so the orphan scan never offers it half-written.
    std::optional<orphans::Closing> closing;
    {
        std::lock_guard lock(state_.mutex);
        if (!running_) return std::unexpected(nothing_recording());
        taken.swap(running_);
        state_.live.reset();
        // Registered under the same lock that empties running_, so orphan_recordings, which reads
        // both under it, finds the path in one of them.
        closing.emplace(taken->path);
    }
    Running& live = *taken;
    last_words::Stopping stopping(live.path);

    {
        std::lock_guard m(live.mixer->mutex);
        // Set before the halves stop, as stopping them can take up to 2 s. A point that
        // request_stop has already set stays.
        if (!live.mixer->mixer.stop_point) live.mixer->mixer.set_stop_point();
    }
    if (live.halves) live.halves->stop();
    Instant now = clock_.now();
    // Deaths are read after the halves have stopped, so endings during the stop are included, and
    // before the clock is frozen, because from then on a fall opens no outage.
    live.take_deaths(now);
    live.freeze_clock(now, now);
    const double wall = live.wall_clock_sec(now);
    (void)observe(live, true, now);
    // The look just before may still find new sound and settle the stall as a return. Whatever is
    // left open here is noted as gone until the end.
    settle_outage(live, true, wall);

    track::Levels levels;
    std::string outputs;
    bool sys_heard = false;
    std::expected<mixer::Measured, Error> measured = std::unexpected(Error::state("not finished"));
    {
        std::lock_guard m(live.mixer->mutex);
        auto& mx = live.mixer->mixer;
        levels = mx.mic_levels();
        mx.mic.shortfall.stop_time = wall;
        mx.sys.shortfall.stop_time = wall;
        outputs = capturer_->health_line(mx);
        sys_heard = mx.sys.heard_end != 0;
        measured = mx.finish();
        mx.set_live_copy(std::nullopt);
    }
    if (!measured) return std::unexpected(measured.error());
    // Reached once finish has succeeded. Pieces are left out, as start_with began no last words
    // for them either.
    if (!live.split) stopping.sealed();
    const auto& f = *measured;

    StopResponse r;
    r.path = lossy_utf8(f.path);
    r.file_duration_sec = f.file_seconds;
    r.wall_clock_sec = wall;
    r.paused_sec = live.paused_sec;
    r.pauses = live.holds;
    r.lost_sec = f.lost_seconds;
    r.bytes = f.bytes;
    r.stalls = live.restarts.stalls;
    r.halves_died = live.restarts.halves_died;
    r.halves_back = live.restarts.halves_back;
    r.restarts = live.restarts.restarts;
    r.restarts_recovered = live.restarts.restarts_recovered;
    r.gaps = f.gaps;
    r.longest_gap_sec = f.longest_gap_seconds;
    for (const auto& g : f.gap_list) {
        // Keeps the first twelve usable gaps; those without a valid position are passed over and
        // take up no place. The full number is in r.gaps.
        if (r.gaps_at.size() >= 12) break;
        if (std::isfinite(g.first) && g.first >= 0) r.gaps_at.push_back(g);
    }
    r.mic_sec = f.mic_seconds;
    r.sys_sec = f.sys_seconds;
    r.mic_late_sec = f.mic_late_seconds;
    r.sys_late_sec = f.sys_late_seconds;
    r.reanchors = f.re_anchors;
    r.mic_rate = f.mic_rate;
    r.positions_counted = f.positions_counted;
    r.clocks_refused = f.clocks_refused;
    r.device_changes = live.restarts.device_changes;
    r.switches = live.restarts.switches;
    r.switch_lost_sec = live.restarts.switch_lost;
    r.last_restart_error = live.restarts.last_words.value_or("");
    r.stall_heard = live.restarts.heard_line();
    r.stall_playing = live.restarts.playing_line();
    r.back_worst_sec = live.restarts.back_worst;
    // These outages are closed, so start holds the length in seconds. A half that was never down
    // leaves its fields at their defaults.
    const auto& worst = live.restarts.half_back.worst;
    if (worst[0]) {
        r.mic_down_sec = worst[0]->outage.start;
        r.mic_reopen_sec = worst[0]->outage.opening;
    }
    if (worst[1]) {
        r.sys_down_sec = worst[1]->outage.start;
        r.sys_reopen_sec = worst[1]->outage.opening;
    }
    r.half_back = live.restarts.half_back.line();
    r.mic_buffers = f.mic_blocks;
    r.sys_buffers = f.sys_blocks;
    r.mic_lost = f.mic_lost_line;
    r.sys_lost = f.sys_lost_line;
    r.mic_mean_db = f.mic_mean_db;
    r.mic_peak_db = f.mic_peak_db;
    r.sys_mean_db = f.sys_mean_db;
    r.sys_peak_db = f.sys_peak_db;
    r.source = live.source;
    r.microphone = live.mic_opened;
    r.system = live.sys_opened;
    r.mic_speech_db = levels.speech_db;
    r.mic_floor_db = levels.floor_db;
    r.mic_speech_sec = levels.speech_seconds;
    r.sys_heard = sys_heard;
    r.mic_sound_sec = f.mic_sound_seconds;
    r.sys_sound_sec = f.sys_sound_seconds;
    r.sys_path = f.sys_path;
    r.os = capturer_->os();
    r.outputs = std::move(outputs);
    return r;
}

std::expected<StopResponse, Error> Session::stop_capture() {
    // Held for the whole stop, so capture_status waits for the end of it instead of finding
    // neither a running nor a finished recording.
    std::lock_guard finished(finished_mutex_);
    bool present = false;
    {
        std::lock_guard lock(state_.mutex);
        present = running_.has_value();
    }
    // A recording closed by the limit has its answer ready; it is given out once. A running
    // recording takes precedence over it.
    if (!present && finished_) {
        StopResponse kept = std::move(finished_->response);
        finished_.reset();
        return kept;
    }
    return stop_now();
}

std::expected<void, Error> Session::pause_capture() {
    std::lock_guard lock(state_.mutex);
    if (!running_) return std::unexpected(nothing_recording());
    Running& live = *running_;
    // Pausing twice, or after a stop was asked for, changes nothing and still succeeds.
    if (live.running_since && !live.stopping) {
        Instant now = clock_.now();
        live.hold_clock(now);
        std::lock_guard m(live.mixer->mutex);
        // The offset counts from the start of the recording and includes earlier pauses.
        live.mixer->mixer.pause_at(secs(live.started, now));
    }
    return {};
}

std::expected<void, Error> Session::resume_capture() {
    std::lock_guard lock(state_.mutex);
    if (!running_) return std::unexpected(nothing_recording());
    Running& live = *running_;
    // freeze_clock also leaves running_since empty, so without the stopping check a resume would
    // set a finished clock going again.
    if (!live.running_since && !live.stopping) {
        Instant now = clock_.now();
        live.release_clock(now);
        {
            std::lock_guard m(live.mixer->mutex);
            live.mixer->mixer.resume_at(secs(live.started, now));
        }
        // The pause's silence is not quiet capture.
        live.progress_at = now;
    }
    return {};
}

// Ends the sound but leaves the file unfinished and the recording in running_, for stop_now to
// complete. Repeated calls return at once. Setting stopping also makes a rebuild that returns
// later drop its replacement capture.
void Session::request_stop() {
    std::lock_guard lock(state_.mutex);
    if (!running_ || running_->stopping) return;
    Running& live = *running_;
    {
        std::lock_guard m(live.mixer->mutex);
        if (!live.mixer->mixer.stop_point) live.mixer->mixer.set_stop_point();
    }
    if (live.halves) live.halves->stop();
    Instant now = clock_.now();
    live.freeze_clock(now, now);
    {
        std::lock_guard m(live.mixer->mutex);
        live.mixer->mixer.closed = true;
    }
    live.stopping = true;
    // Live holds its own copy of stopping and would otherwise still say false.
    publish(live);
}

StatusResponse Session::capture_status() {
    StatusResponse s;
    std::unique_lock finished(finished_mutex_);
    std::lock_guard lock(state_.mutex);
    if (running_) {
        // finished_ is not needed once a recording is running, so its lock is released before the
        // longer look.
        finished.unlock();
        Running& live = *running_;
        Instant now = clock_.now();
        s.recording = !live.stopping;
        if (live.split) s.split = true;
        s.paused = !live.running_since;
        s.elapsed_sec = live.wall_clock_sec(now);
        // Not a plain read: the look notes and settles stalls and lets the meter peaks fall. A
        // split recording keeps its peaks here.
        Observation o = observe(live, live.split, now);
        s.written_sec = o.written_sec;
        s.level = o.level;
        s.mic_level = o.mic_level;
        s.stalled = o.stalled;
        s.recovering = o.recovering;
        s.pending_stop = live.stopping;
        s.sources = o.sources;
        s.devices = live.devices;
        s.devices.output_pickable = false;
        s.meeting_id = live.meeting_id;
        s.started_at = live.started_at;
        s.path = live.path;
    } else if (finished_) {
        s.elapsed_sec = finished_->response.wall_clock_sec;
        s.written_sec = finished_->response.file_duration_sec;
        // The limit has closed this one, and it is reported as a pending stop until stop_capture
        // collects it or a new start lets it go.
        s.pending_stop = true;
        s.stopped_by = "limit";
        s.meeting_id = finished_->meeting_id;
        s.started_at = finished_->started_at;
        s.path = finished_->response.path;
    }
    return s;
}

// ---- the live health look ----

Observation Session::observe(Running& live, bool keep_levels, Instant now) {
    // One look at the recording's health, judged by what changed since the previous look, whose
    // marks are kept in live. The caller holds state_.mutex or, like stop_now, owns live outright.
    // It must not hold the mixer's mutex, which is taken in here more than once.
    const double clock = live.wall_clock_sec(now);
    live.looked_at = now;
    live.looked_clock = clock;

    uint64_t mic_end = 0, sys_end = 0, sys_heard = 0, mic_silent_run = 0;
    uint64_t rebuild_generation = 0, generation_seen = 0, came_back = 0;
    bool mic_ever_heard = false;
    float level = 0.0f, mic_level = 0.0f;
    uint32_t speech_sec = 0;
    {
        std::lock_guard m(live.mixer->mutex);
        auto& mx = live.mixer->mixer;
        mic_end = mx.mic.end;
        sys_end = mx.sys.end;
        sys_heard = mx.sys.heard_end;
        speech_sec = mx.mic.speech_level().speech_seconds;
        if (mx.mic.first_position) {
            // A microphone counts as heard once sound goes past heard_mark. Until then the silent
            // run reaches from its first position to its end: 48,000 to 1,488,000 is 1,440,000
            // frames, or 30 s. An end before the first position gives 0, as the unsigned
            // difference would wrap.
            mic_ever_heard = mx.mic.heard_end > mx.mic.heard_mark;
            mic_silent_run = mic_ever_heard || mic_end < *mx.mic.first_position ? 0 : mic_end - *mx.mic.first_position;
        }
        level = mx.peak;
        mic_level = mx.mic_peak;
        if (!keep_levels) {
            mx.peak *= static_cast<float>(LEVEL_FALL);
            mx.mic_peak *= static_cast<float>(LEVEL_FALL);
        }
        rebuild_generation = mx.rebuild_generation;
        generation_seen = mx.generation_seen;
        came_back = mx.came_back;
    }

    // The machine stopped (a half came back far ahead): that gap was a stall.
    bool came_back_grew = false;
    if (came_back > live.reanchors_seen) {
        live.reanchors_seen = came_back;
        came_back_grew = true;
        if (!live.stall_noted) {
            // Measured on the recording clock, so pauses do not count. A stall noted on an earlier
            // look is not counted again. One noted here has no text note and is settled further
            // down in this same look.
            double gap = std::max(clock - live.progress_clock, 0.0);
            if (gap > STALL_SEC) {
                live.stall_noted = true;
                ++live.restarts.stalls;
                log(fmt::format("the machine stopped for {:.0f}s and capture came back on its own", gap));
            }
        }
    }

    Observation o;
    o.written_sec = static_cast<double>(std::max(mic_end, sys_end)) / FRAMES_PER_SEC;
    // While a chosen device is being switched to, sound from a newer capture generation counts as
    // progress even if the written length has not grown.
    bool switched = live.switching && generation_seen > *live.switching;
    if (o.written_sec > live.progress_written + 0.05 || came_back_grew || switched) {
        live.progress_written = o.written_sec;
        // Has to come before the lines below: the gap is measured from the old progress_clock, and
        // switching decides which words are used. The 0.05 s in the condition is 2400 frames, so
        // smaller growth does not count as a return.
        settle_outage(live, false, clock);
        if (switched) live.switching.reset();
        live.progress_at = now;
        live.progress_clock = clock;
        if (live.restarts.tries != 0) {
            ++live.restarts.restarts_recovered;
            live.restarts.tries = 0;
        }
    }

    o.silent_sec = secs(live.progress_at, now);
    const bool runs = live.running_since.has_value();
    // A paused or stopping recording writes nothing by design and is not called stalled.
    o.stalled = runs && !live.stopping && o.silent_sec > STALL_SEC;
    if (o.stalled && !live.stall_noted) {
        // One note per outage, until settle_outage clears the flag. A switch to a chosen device
        // gets a note too but is not counted among the stalls.
        live.stall_noted = true;
        std::string words;
        if (live.switching) {
            words = "нупи took the capture down for a device that was chosen";
        } else {
            ++live.restarts.stalls;
            words = "the machine announced nothing";
        }
        std::string note = fmt::format("{:.1f}s in, {:.1f}s silent — {}", clock, o.silent_sec, words);
        log(fmt::format("the sound stopped: {}", note));
        auto index = live.restarts.note(std::move(note));
        live.playing_note = index;
        live.stall_note = index;
    }

    if (mic_end > live.mic_end_seen) {
        live.mic_end_seen = mic_end;
        live.mic_moved_at = now;
    }
    if (sys_end > live.sys_end_seen) {
        live.sys_end_seen = sys_end;
        live.sys_moved_at = now;
    }

    const bool watching = runs && !live.stopping;
    Sources& src = o.sources;
    src.mic = live.mic_opened;
    src.sys = live.sys_opened;
    // During a pause or a stop the positions stand still, so an opened half is taken as live then.
    src.mic_live = live.mic_opened && (!watching || secs(live.mic_moved_at, now) <= LIVE_SEC);
    src.sys_live = live.sys_opened && (!watching || secs(live.sys_moved_at, now) <= LIVE_SEC);
    src.mic_ever_heard = mic_ever_heard;
    src.sys_ever_heard = sys_heard != 0;
    src.sys_heard_sec = static_cast<double>(sys_heard) / FRAMES_PER_SEC;
    src.mic_speech_sec = speech_sec;

    // Length of the silent tail: an end at 1,920,000 with sound last heard at 480,000 is 30 s. The
    // comparison keeps the unsigned difference from wrapping.
    const double quiet = static_cast<double>(sys_end > sys_heard ? sys_end - sys_heard : 0) / FRAMES_PER_SEC;
    const uint64_t ms = mono_ms(now);
    const bool has_capture = live.halves != nullptr;

    if (!has_capture || !watching) {
        // Drops old answers. A question still out holds the previous object through its own shared
        // pointer and writes there.
        live.playing = std::make_shared<Playing>();
    } else if (src.sys_live && quiet >= 10.0) {
        uint64_t asked = live.playing->asked_at.load();
        // Runs in the background, so the lines below read the answer to an earlier question.
        if (asked == 0 || ms - asked >= PLAYING_EVERY_MS) start_playing_refresh(live.playing, true, ms);
        std::lock_guard p(live.playing->mutex);
        const auto& pl = *live.playing;
        // Takes an answer seen within the last 10 s and at least 15 s after its since mark, with
        // the meeting's sound quiet for over 30 s.
        if (pl.answer && ms - pl.seen <= 2 * PLAYING_EVERY_MS && quiet > 30.0 && pl.seen - pl.since >= 15000) {
            src.sys_elsewhere = pl.answer;
        }
    }

    if (has_capture && watching && sys_heard == 0 && !live.unheard_playing) {
        // 14,400,000 frames are 300 s, so the question waits for five minutes of sound without
        // anything heard and over 60 s of quiet. Once true it stays, through pauses too, until the
        // first sound is heard.
        live.unheard_playing =
            sys_end > 14'400'000 && quiet > 60.0 ? meeting_in_reach_is_playing(live, ms) : false;
    } else {
        live.unheard_playing = live.unheard_playing && sys_heard == 0;
    }

    // The question comes last in the chain, so it is not asked unless the cheaper conditions hold.
    src.sys_silent = !src.sys_elsewhere && has_capture && watching && src.sys_live && sys_heard == 0 &&
                     quiet > 30.0 && meeting_in_reach_is_playing(live, ms);
    if (src.sys_silent) {
        std::lock_guard m(live.mixer->mutex);
        capturer_->keep_warning(live.mixer->mixer);
    }
    src.mic_silent = watching && src.mic_live && static_cast<double>(mic_silent_run) / FRAMES_PER_SEC > 20.0;

    o.level = std::min(static_cast<double>(level), 1.0);
    o.mic_level = std::min(static_cast<double>(mic_level), 1.0);
    o.rebuilds = rebuild_generation;
    // Also true when nothing is wrong, since no silence is below the limit too; it tells something
    // only together with stalled.
    o.recovering = o.silent_sec < RECOVERING_SEC;
    return o;
}

// Closes the noted stall, if there is one, with the words for how it ended and an entry in the gap
// record. It takes the mixer's mutex near the end, so the caller must not hold it.
void Session::settle_outage(Running& live, bool final, double clock) {
    if (!live.stall_noted) return;
    live.stall_noted = false;
    const double gap = std::max(clock - live.progress_clock, 0.0);
    // These exchanges leave the fields empty, so the next stall does not inherit a note, a start
    // or costs from this one.
    auto note = std::exchange(live.stall_note, std::nullopt);
    const auto stalled_at = std::exchange(live.stalled_at, std::nullopt);
    const Spend spend = std::exchange(live.spend, Spend{});
    // A chosen switch goes first, then the end of the recording, then a return after a rebuild,
    // and last a return without help. With progress last at 100, the stall found at 104 and sound
    // back at 110, the gap is 10 s and the return took 6 s from the rebuild.
    if (live.switching) {
        live.restarts.switch_lost += gap;
        if (final) live.restarts.never_came_back(note, gap);
        else live.restarts.back_after_switch(note, spend, gap);
    } else if (final) {
        live.restarts.never_came_back(note, gap);
    } else if (stalled_at) {
        // From the first rebuild that found the stall to the return.
        live.restarts.back(note, spend, std::max(gap - std::max(*stalled_at - live.progress_clock, 0.0), 0.0));
    } else {
        live.restarts.back_alone(note, gap);
    }

    std::lock_guard m(live.mixer->mutex);
    auto& record = live.mixer->mixer.gap_record;
    if (gap > 0) {
        double frames = std::round(gap * FRAMES_PER_SEC);
        // Converting a double beyond the 64-bit range is undefined, so anything from 1.8e19, just
        // under that limit, becomes the maximum.
        uint64_t f = frames >= 1.8e19 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(frames);
        record.longest = std::max(record.longest, f);
        ++record.count;
        // Stops adding at twelve entries, the number stop_now reports; count and longest go on
        // beyond that.
        if (std::isfinite(live.progress_clock) && live.progress_clock >= 0 && record.list.size() <= 11) {
            record.list.emplace_back(live.progress_clock, gap);
        }
    }
}

// Returns the latest stored answer and does not wait for the question it may have just started, so
// a change shows on a later look.
bool Session::meeting_in_reach_is_playing(Running& live, uint64_t now_ms) {
    uint64_t asked = live.playing->asked_at.load();
    if (asked == 0 || now_ms - asked >= PLAYING_EVERY_MS)
        start_playing_refresh(live.playing, live.halves != nullptr, now_ms);
    return live.playing->heard.load();
}

void Session::start_playing_refresh(const std::shared_ptr<Playing>& playing, bool ask, uint64_t now_ms) {
    bool expected = false;
    // Whoever turns the flag from false to true may ask; the others leave without waiting. Every
    // way out from here has to clear it, or this Playing is not asked about again.
    if (!playing->busy.compare_exchange_strong(expected, true)) return;
    // A question that ended between the caller's look and taking the flag
    // still counts: at most one per period.
    if (const uint64_t asked = playing->asked_at.load();
        asked != 0 && (now_ms < asked || now_ms - asked < PLAYING_EVERY_MS)) {
        // The condition tests now_ms < asked first, as the unsigned difference would wrap and make
        // a recent question look old.
        playing->busy.store(false);
        return;
    }
    std::lock_guard lock(refreshers_mutex_);
    // Erasing a refresher joins its thread. That is quick, because done is the last thing the
    // thread stores.
    std::erase_if(refreshers_, [](const Refresher& r) { return r.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        // The thread holds its own references to the capturer and the Playing, so both outlast a
        // recording that ends meanwhile. The session itself is kept by the join in the destructor.
        std::shared_ptr<Capturer> capturer = capturer_;
        refreshers_.push_back(Refresher{
            done, std::jthread([this, playing, capturer, ask, done] {
                name_thread("nupi-playing");
                bool heard = ask && capturer->call_heard();
                uint64_t ms = mono_ms(clock_.now());
                {
                    std::lock_guard p(playing->mutex);
                    // Linux never names where the sound plays instead: no answer.
                    playing->since = 0;
                    playing->answer.reset();
                    playing->seen = ms;
                }
                // The time first, so whoever sees the answer also sees when it was asked.
                playing->asked_at.store(ms);
                playing->heard.store(heard);
                // Cleared after the answer is stored, so the next question cannot overlap this
                // one.
                playing->busy.store(false);
                done->store(true);
            })});
    } catch (...) {
        // Starting a thread or growing the list can throw; the refresh is then skipped and a later
        // look may try again.
        playing->busy.store(false);
    }
}

// ---- routing ----

namespace {

std::string_view bare(std::string_view command) {
    if (command.starts_with(plugin::PREFIX)) command.remove_prefix(plugin::PREFIX.size());
    return command;
}

std::mutex INSTALLED_MUTEX;
std::shared_ptr<Session> INSTALLED;

// Commands that ask the sound server and need no recording; the rest goes to
// the core's routing.
std::optional<std::expected<Json, Error>> route_rest(std::string_view name, const nlohmann::json& args) {
    using Answer = std::expected<Json, Error>;
    if (name == "list_devices") {
        auto r = linux::list_devices();
        if (!r) return Answer(std::unexpected(r.error()));
        return Answer(Json(*r));
    }
    if (name == "mic_levels") {
        // Has to come first: reading a missing key from a const JSON object with [] is undefined.
        if (auto bad = capture::check_args(name, args)) return Answer(std::unexpected(*bad));
        auto uids = args["uids"].get<std::vector<std::string>>();
        return Answer(Json::parse(levels::to_json(levels::shared()->ask(uids)).dump()));
    }
    if (name == "list_sources") {
        // {"watch": true}: a reader that would rather hear of changes.
        const auto w = args.is_object() ? args.find("watch") : args.end();
        // A missing "watch", or one that is not a boolean, counts as false.
        auto r = linux::list_sources(w != args.end() && w->is_boolean() && w->get<bool>());
        if (!r) return Answer(std::unexpected(r.error()));
        return Answer(Json(*r));
    }
    auto other = capture::route(name, args);
    // No value means nobody knows the command, which is different from a known command that failed
    // and returns an error.
    if (!other) return std::nullopt;
    if (!*other) return Answer(std::unexpected(other->error()));
    return Answer(Json::parse(other->value().dump()));
}

}  // namespace

// Matches the command name without its prefix and calls the session; names not handled here go to
// route_rest. No value comes back when that does not know the name either.
std::optional<std::expected<Json, Error>> route(Session& session, std::string_view command,
                                                const nlohmann::json& args) {
    using Answer = std::expected<Json, Error>;
    const std::string_view name = bare(command);
    if (name == "start_capture") {
        const nlohmann::json* payload = nullptr;
        if (args.is_object()) {
            if (auto it = args.find("payload"); it != args.end()) payload = &*it;
        }
        // A null payload is treated like a missing one, before the parser sees it.
        if (!payload || payload->is_null()) {
            return Answer(std::unexpected(
                Error::state("invalid args `payload` for command `start_capture`: missing")));
        }
        auto request = parse_start_request(*payload);
        if (!request) {
            return Answer(std::unexpected(
                Error::state(fmt::format("invalid args `payload` for command `start_capture`: {}", request.error()))));
        }
        auto r = session.start_capture(*request);
        if (!r) return Answer(std::unexpected(r.error()));
        return Answer(to_json(*r));
    }
    if (name == "stop_capture") {
        auto r = session.stop_capture();
        if (!r) return Answer(std::unexpected(r.error()));
        return Answer(to_json(*r));
    }
    if (name == "pause_capture" || name == "resume_capture") {
        auto r = name == "pause_capture" ? session.pause_capture() : session.resume_capture();
        if (!r) return Answer(std::unexpected(r.error()));
        return Answer(Json(nullptr));
    }
    if (name == "capture_status") return Answer(to_json(session.capture_status()));
    if (name == "set_capture_limit") {
        const nlohmann::json* payload = args.is_object() && args.contains("payload") ? &args["payload"] : nullptr;
        if (!payload || payload->is_null()) {
            return Answer(std::unexpected(
                Error::state("invalid args `payload` for command `set_capture_limit`: missing")));
        }
        auto order = limit::parse_order(*payload);
        if (!order) {
            return Answer(std::unexpected(Error::state(
                fmt::format("invalid args `payload` for command `set_capture_limit`: {}", order.error()))));
        }
        auto r = session.set_capture_limit(*order);
        if (!r) return Answer(std::unexpected(r.error()));
        return Answer(Json(nullptr));
    }
    if (name == "orphan_recordings") {
        auto r = session.orphan_recordings();
        if (!r) return Answer(std::unexpected(r.error()));
        return Answer(Json::parse(r->dump()));
    }
    if (name == "choose_device") {
        if (auto bad = capture::check_args(name, args)) return Answer(std::unexpected(*bad));
        std::optional<std::string> uid;
        // A missing or null uid reaches choose_device as no value.
        if (auto it = args.find("uid"); it != args.end() && it->is_string()) uid = it->get<std::string>();
        auto r = session.choose_device(args.at("which").get<std::string>(), uid);
        if (!r) return Answer(std::unexpected(r.error()));
        return Answer(Json(*r));
    }
    return route_rest(name, args);
}

void install(std::shared_ptr<Session> session) {
    std::lock_guard lock(INSTALLED_MUTEX);
    INSTALLED = std::move(session);
}

// Returns a shared copy, so a command in progress keeps its session alive even if install replaces
// it.
std::shared_ptr<Session> installed() {
    std::lock_guard lock(INSTALLED_MUTEX);
    return INSTALLED;
}

std::optional<std::expected<Json, Error>> route(std::string_view command, const nlohmann::json& args) {
    auto s = installed();
    if (!s) {
        // Before a session is installed, the recording commands get a clear error, while those
        // that need no recording still work through route_rest.
        const std::string_view name = bare(command);
        if (name == "start_capture" || name == "stop_capture" || name == "pause_capture" ||
            name == "resume_capture" || name == "capture_status" || name == "set_capture_limit" ||
            name == "orphan_recordings") {
            return std::expected<Json, Error>(std::unexpected(Error::state("the recorder is not set up yet")));
        }
        return route_rest(name, args);
    }
    return route(*s, command, args);
}

}  // namespace capture::session
