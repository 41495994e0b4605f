/*
 * Carries out the all-day recording commands and answers them in JSON. route matches the command
 * name, has the payload read into a typed request and passes it to a handler, which works on the
 * one shared Day under day_mutex. start_all_day binds the folder, opens the capture and books its
 * first piece in the plan. stop_all_day sends a request to the watching loop and waits without the
 * mutex, because the loop needs it to finish the day. Where locks are nested, day_mutex is taken
 * first, then the state or mixer mutex.
 */
#include "capture/day/commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "capture/day/journal_file.hpp"
#include "capture/day/loop.hpp"
#include "capture/day/recover.hpp"
#include "capture/orphans.hpp"
#include "capture/session/models.hpp"

namespace capture::day {

namespace fs = std::filesystem;

namespace {

// Applied to both peaks on each all_day_live call: a peak of 0.8 that nothing raises reads 0.8,
// then 0.44, then 0.242.
constexpr double LEVEL_FALL = 0.55;

// JSON cannot express infinity or NaN, so such a value goes out as an explicit null.
Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// Expects a bound folder, which summary checks first; without it the path would be a bare file
// name. Unset members are written as null and not left out, so each meeting has the same keys.
Json meeting_json(const Day& day, const day_plan::Meeting& m) {
    Json j = Json::object();
    j["id"] = m.id;
    // A native path is raw bytes that need not be UTF-8, which a JSON string has to be.
    j["path"] = session::lossy_utf8((day.meetings_dir() / (m.id + ".ogg")).native());
    j["startedAt"] = epoch_ms(m.startedAt);
    j["pieces"] = m.pieces.size();
    j["fileDurationSec"] = finite_or_null(m.durationSec);
    j["wallClockSec"] = finite_or_null(m.wallSec);
    j["rate"] = 48000;
    j["closedBy"] = m.closedBy ? Json(*m.closedBy) : Json(nullptr);
    j["closedAt"] = m.closedAt ? Json(epoch_ms(*m.closedAt)) : Json(nullptr);
    if (m.spans) {
        Json spans = Json::array();
        // The start goes out in milliseconds but the length stays in seconds: a span from 12.5
        // lasting 3 becomes [12500, 3.0].
        for (const auto& [start, duration] : *m.spans) spans.push_back(Json::array({epoch_ms(start), finite_or_null(duration)}));
        j["spans"] = std::move(spans);
    } else {
        j["spans"] = nullptr;
    }
    return j;
}

// Binds the day's folder on first use, then brings the day back (or only
// places and sweeps, after the first time).
std::expected<void, Error> day_folder(Context& ctx, Day& day) {
    // A failed lookup leaves folder unset, so the next command tries again.
    if (!day.folder) {
        auto rec = recordings_dir(ctx.local_data);
        if (!rec) return std::unexpected(rec.error());
        day.folder = *rec / "allday";
    }
    recover(day);
    return {};
}

// A first piece that holds no audio and is this small is the start's own
// leftover, not the user's.
void remove_empty_piece(const fs::path& p) {
    auto page = orphans::last_page(p);
    // Only a page that is present and reports more than zero seconds settles it here; without one
    // the file still has to pass the size test.
    if (page && *page && (*page)->seconds > 0) return;
    struct stat st {};
    // lstat does not follow links, so a symbolic link or a folder by this name stays. The limit is
    // strict: 4095 bytes are removed, 4096 are kept.
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size < 4096) ::unlink(p.c_str());
}

// Makes the prefixed and the plain name equal. The result is a view into the caller's text and
// must not outlive it.
std::string_view bare(std::string_view command) {
    if (command.starts_with(plugin::PREFIX)) command.remove_prefix(plugin::PREFIX.size());
    return command;
}

// Must list the same names as the inner route: a name missing here is turned away by the outer
// route, and blocks answers false for it.
bool ours(std::string_view name) {
    return name == "start_all_day" || name == "stop_all_day" || name == "all_day_ack" || name == "all_day_live" ||
           name == "all_day_status";
}

std::unexpected<Error> arg_failure(std::string_view command, const std::string& message) {
    return std::unexpected(Error::state(base::records::arg_error("payload", command, message)));
}

}  // namespace

// Turns seconds into whole milliseconds, cutting the fraction off: 1.2345 gives 1234. NaN, zero
// and negative input give 0, because casting a value out of range to an integer is undefined.
uint64_t epoch_ms(double sec) {
    if (std::isnan(sec) || sec <= 0) return 0;
    const double ms = std::trunc(sec * 1000.0);
    // As a double this literal is 2^64, the first value that no longer fits, hence the test with
    // >=.
    if (ms >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<uint64_t>(ms);
}

// Takes no lock, so the caller must hold day_mutex. The totals and times appear only once a day
// has started, that is when startedAt is above zero.
Json summary(const Day& day) {
    const auto& f = day.facts;
    const auto& plan = day.plan;
    Json j = Json::object();
    j["running"] = f.running;
    j["stopping"] = f.running && day.stopping;
    Json closed = Json::array();
    // A closed meeting is listed only when placed is set. all_day_ack makes the same test, so a
    // meeting that was not shown yet cannot be acknowledged away.
    if (day.folder)
        for (const auto& m : plan.closed)
            if (m.placed) closed.push_back(meeting_json(day, m));
    j["closed"] = std::move(closed);
    j["unjournaled"] = day.unjournaled;
    j["unjournaledCount"] = day.unjournaled.size();
    j["logSeq"] = 0;
    if (f.startedAt > 0) {
        j["startedAt"] = epoch_ms(f.startedAt);
        j["keptSec"] = finite_or_null(plan.keptSec);
        j["silentSec"] = finite_or_null(plan.silentSec);
        j["keptPieces"] = plan.keptPieces;
        j["silentPieces"] = plan.silentPieces;
        j["meetingsClosed"] = plan.meetingsClosed;
        j["faults"] = f.faults;
        // stoppedAt, endedBy and open are left out when unset, unlike the null members of a
        // meeting.
        if (f.stoppedAt) j["stoppedAt"] = epoch_ms(*f.stoppedAt);
        if (f.endedBy) j["endedBy"] = *f.endedBy;
        if (plan.open) {
            Json open = Json::object();
            open["id"] = plan.open->id;
            open["startedAt"] = epoch_ms(plan.open->startedAt);
            open["pieces"] = plan.open->pieces.size();
            j["open"] = std::move(open);
        }
    }
    return j;
}

// Holds day_mutex from the first check to the answer, so two starts cannot both pass and the loop
// never sees a half-filled day. After the folder is bound, facts stays untouched until the capture
// has opened, so a refused capture does not leave the day running.
std::expected<Json, Error> start_all_day(Context& ctx, const StartDay& start) {
    std::lock_guard lock(ctx.days.day_mutex);
    Day& day = ctx.days.day;
    if (auto bound = day_folder(ctx, day); !bound) return std::unexpected(bound.error());
    // Tested before running, because stop_day leaves running true until its very end; the other
    // order would report a closing day as a running one.
    if (day.stopping) return std::unexpected(Error::state(std::string(STOPPING_TEXT)));
    if (day.facts.running) return std::unexpected(Error::state(std::string(RUNNING_TEXT)));
    for (const auto& dir : {day.pieces_dir(), day.meetings_dir()})
        if (auto made = make_folders(dir); !made) return std::unexpected(Error::io(made.error()));

    day.plan.new_day();
    uint32_t first = day.facts.nextIndex;
    // The first index must lie past each piece still in the plan, or a file would be used twice:
    // with nextIndex 4 and a piece 6, first becomes 7. UINT32_MAX stays as it is, since adding one
    // would wrap to 0.
    for (const auto& p : day.plan.pieces) first = std::max(first, p.index == UINT32_MAX ? p.index : p.index + 1);
    const double limit = limit_of(start);

    session::StartRequest request;
    request.mic_uid = start.micUid;
    request.output_uid = start.outputUid;
    request.microphone = true;
    request.system = true;
    auto started = ctx.session.start_with(request, session::PiecesAt{day.pieces_dir(), first});
    if (!started) {
        remove_empty_piece(day.piece(first));
        return std::unexpected(started.error());
    }

    std::optional<uint64_t> generation;
    mixer::Handle mixer;
    {
        // The generation and the mixer are copied under the state lock. The loop later compares
        // this generation with the live one to tell whether the capture is still the day's own.
        std::lock_guard state(ctx.state.mutex);
        if (!ctx.state.live) return std::unexpected(Error::state("the capture closed as it opened"));
        generation = ctx.state.live->generation;
        mixer = ctx.state.live->mixer;
    }
    // The index being written is read back from the mixer, so the plan books the piece really in
    // use; first only serves when the mixer has none to tell.
    uint32_t used = first;
    if (mixer) {
        std::lock_guard m(mixer->mutex);
        if (mixer->mixer.pieces) used = mixer->mixer.pieces->index;
    }

    auto& f = day.facts;
    f.stoppedAt.reset();
    f.limitSec = limit;
    f.faults.clear();
    f.endedBy.reset();
    f.startedAt = pieces::now_sec();
    f.nextIndex = used == UINT32_MAX ? used : used + 1;
    f.running = true;
    day.plan.began(used, f.startedAt, PIECE_RATE);
    day.generation = generation;
    day.mixer = mixer;
    day.queue.clear();
    // The result is not checked: a failed write is noted in unjournaled, which the summary below
    // carries, and the recording goes on.
    day.persist();

    Json answer = summary(day);
    answer["microphone"] = started->microphone;
    answer["system"] = started->system;
    // The capture is already running here, so a device list that cannot be converted costs only
    // this member and not the whole answer.
    try {
        answer["devices"] = session::to_json(started->devices);
    } catch (...) {
        answer["devices"] = nullptr;
    }
    return answer;
}

// The mutex is taken only after the wait, as stop_day locks it repeatedly before the reply comes.
// If no loop takes the request, the answer simply shows the day as it stands. wait is used and not
// get, which would throw on a broken promise.
Json stop_all_day(Days& days, const StopDay& stop) {
    // Judging what the day still holds can take minutes; a loop that went
    // away breaks the promise and ends the wait as well.
    if (auto done = ask_stop(days, "person", stop.keepHeld)) done->wait();
    std::lock_guard lock(days.day_mutex);
    return summary(days.day);
}

// Takes a meeting off the closed list, so later summaries no longer show it. An unknown or already
// acknowledged id removes nothing and still answers ok, so repeating the call does no harm.
std::expected<Json, Error> all_day_ack(Context& ctx, const AckDay& ack) {
    std::lock_guard lock(ctx.days.day_mutex);
    Day& day = ctx.days.day;
    if (auto bound = day_folder(ctx, day); !bound) return std::unexpected(bound.error());
    auto& closed = day.plan.closed;
    closed.erase(std::remove_if(closed.begin(), closed.end(),
                                [&](const day_plan::Meeting& m) { return m.placed && m.id == ack.id; }),
                 closed.end());
    day.persist();
    return Json{{"ok", true}};
}

// Leaves out day_folder, so frequent polling does not run recovery each time. A day that is
// stopping reads the same as no day: zeros and no startedAt.
Json all_day_live(Days& days) {
    std::lock_guard lock(days.day_mutex);
    const Day& day = days.day;
    Json j = Json::object();
    if (!day.facts.running || day.stopping) {
        j["running"] = false;
        j["level"] = 0;
        j["writtenSec"] = 0;
        return j;
    }
    double level = 0.0;
    double written = 0.0;
    if (day.mixer && *day.mixer) {
        auto& shared = **day.mixer;
        std::lock_guard m(shared.mutex);
        auto& mx = shared.mixer;
        // Only the answer is capped, while the fall works on the stored peak: 2.0 answers 1.0, is
        // stored as 1.1 and answers 1.0 once more.
        level = std::min(1.0, static_cast<double>(mx.peak));
        // Each look lowers the meter, so a quiet spell shows as a falling level.
        mx.peak = static_cast<float>(mx.peak * LEVEL_FALL);
        mx.mic_peak = static_cast<float>(mx.mic_peak * LEVEL_FALL);
        written = static_cast<double>(mx.further_end()) / 48000.0;
    }
    j["running"] = true;
    j["level"] = level;
    j["writtenSec"] = written;
    j["startedAt"] = epoch_ms(day.facts.startedAt);
    return j;
}

std::expected<Json, Error> all_day_status(Context& ctx) {
    std::lock_guard lock(ctx.days.day_mutex);
    Day& day = ctx.days.day;
    if (auto bound = day_folder(ctx, day); !bound) return std::unexpected(bound.error());
    return summary(day);
}

std::optional<std::expected<Json, Error>> route(Context& ctx, std::string_view command, const nlohmann::json& args) {
    using Answer = std::expected<Json, Error>;
    command = bare(command);
    // payload points into this copy, so the copy has to live until the request is read. Arguments
    // that are not an object count as empty and leave payload null.
    const Json all = args.is_object() ? Json(args) : Json::object();
    const Json* payload = nullptr;
    if (auto it = all.find("payload"); it != all.end()) payload = &*it;
    if (command == "start_all_day") {
        auto r = read_start_day(payload);
        if (!r) return Answer(arg_failure(command, r.error()));
        return start_all_day(ctx, *r);
    }
    if (command == "stop_all_day") {
        auto r = read_stop_day(payload);
        if (!r) return Answer(arg_failure(command, r.error()));
        return Answer(stop_all_day(ctx.days, *r));
    }
    if (command == "all_day_ack") {
        auto r = read_ack_day(payload);
        if (!r) return Answer(arg_failure(command, r.error()));
        return all_day_ack(ctx, *r);
    }
    if (command == "all_day_live") return Answer(all_day_live(ctx.days));
    if (command == "all_day_status") return all_day_status(ctx);
    return std::nullopt;
}

std::optional<std::expected<Json, Error>> route(std::string_view command, const nlohmann::json& args,
                                                const fs::path& local_data) {
    // Foreign names are turned away before the session is looked up, so they get nullopt and not
    // the set-up error while no recorder is installed.
    if (!ours(bare(command))) return std::nullopt;
    auto session = session::installed();
    if (!session) return std::expected<Json, Error>(std::unexpected(Error::state("the recorder is not set up yet")));
    Context ctx{days(), *session, capture_state(), local_data};
    return route(ctx, command, args);
}

// all_day_live is the exception because it neither runs recovery nor waits for the loop, though it
// still takes day_mutex briefly.
bool blocks(std::string_view command) {
    const auto name = bare(command);
    return ours(name) && name != "all_day_live";
}

}  // namespace capture::day
