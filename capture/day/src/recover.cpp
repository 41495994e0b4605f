/*
 * Brings a day's facts and plan back after the process that kept them has ended. The first call
 * reads the journal, or rebuilds both from the piece and meeting files when there is no journal or
 * it does not read. Unless the day has a generation, pieces the plan lacks are then added, pieces
 * still marked Writing are judged and an interrupted run is closed. Placing meetings, sweeping and
 * persisting come last. A later call on a loaded day skips the reading and just places and sweeps.
 */
#include "capture/day/recover.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "capture/day/journal.hpp"
#include "capture/day/journal_file.hpp"
#include "capture/day/mint.hpp"
#include "capture/day/piece_files.hpp"
#include "capture/orphans.hpp"
#include "capture/plugin.hpp"
#include "capture/session/models.hpp"

namespace capture::day {

namespace fs = std::filesystem;
using day_plan::Meeting;
using day_plan::Piece;
using day_plan::Verdict;

namespace {

// The seconds of a file's last page; none when it has none or cannot be read.
std::optional<double> last_seconds(const fs::path& p) {
    auto page = orphans::last_page(p);
    if (!page || !*page) return std::nullopt;
    return (*page)->seconds;
}

// The entry itself is examined, so a link whose target is gone still counts as present.
bool on_disk(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

bool is_regular(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The folder's entries in listing order; unreadable entries are skipped.
std::vector<fs::path> entries(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    // With the error code forms a folder that will not open gives an empty list, and an error
    // while stepping ends the loop with the entries gathered so far.
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    return out;
}

bool any_entry(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    return !ec && it != fs::directory_iterator();
}

Piece found_piece(uint32_t index, const fs::path& path) {
    Piece p;
    p.index = index;
    // The last write less the audio length: modified at 1000 with a last page at 12.5 s gives
    // 987.5. Without a readable page the start is the modification time itself.
    p.startedAt = mtime(path) - last_seconds(path).value_or(0.0);
    p.rate = PIECE_RATE;
    p.verdict = Verdict::Writing;
    return p;
}

// Saturates at the top: after(4) is 5, but after(4294967295) stays there instead of wrapping to 0.
uint32_t after(uint32_t index) { return index == UINT32_MAX ? index : index + 1; }

bool has_files(const Day& day) {
    if (any_entry(day.pieces_dir())) return true;
    // Only regular files count here, so the "segments" folder alone does not make a day look used.
    for (const auto& e : entries(day.meetings_dir()))
        if (is_regular(e)) return true;
    return false;
}

// Pieces the plan does not know yet, as the disk has them.
void add_unknown(Day& day) {
    for (const auto& [index, path] : piece_files(day.pieces_dir())) {
        if (day.plan.piece(index)) continue;
        day.plan.pieces.push_back(found_piece(index, path));
        // Raised and never lowered, so a new piece cannot take the number of one found on disk.
        day.facts.nextIndex = std::max(day.facts.nextIndex, after(index));
    }
}

// No scan runs here: the last page alone tells speech from unreadable.
void judge_writing(Day& day) {
    std::vector<uint32_t> writing;
    for (const auto& p : day.plan.pieces)
        if (p.verdict == Verdict::Writing) writing.push_back(p.index);
    // The indexes are gathered before the plan is changed, and sorted because unique drops
    // adjacent repeats only: 3, 1, 3 becomes 1, 3.
    std::sort(writing.begin(), writing.end());
    writing.erase(std::unique(writing.begin(), writing.end()), writing.end());
    Uuid mint;
    for (uint32_t index : writing) {
        const fs::path path = day.piece(index);
        if (!on_disk(path)) {
            day.plan.forget({index});
            continue;
        }
        const auto seconds = last_seconds(path);
        const Verdict verdict = seconds ? Verdict::Speech : Verdict::Unreadable;
        day.plan.judged(index, mtime(path), seconds, verdict, mint);
    }
}

void finish_interrupted(Day& day) {
    auto& f = day.facts;
    if (!f.running && !day.plan.open) return;
    std::optional<double> end = f.stoppedAt;
    if (!end) {
        // Without a recorded stop the latest piece end is used: ends at 100 and 160 give 160. A
        // NaN is skipped, because once taken it would make each later comparison false and stay.
        for (const auto& p : day.plan.pieces)
            if (p.endedAt && !std::isnan(*p.endedAt) && (!end || *p.endedAt > *end)) end = *p.endedAt;
    }
    if (!end) end = f.startedAt;
    const std::string reason = f.endedBy == "limit" ? "limit" : f.endedBy == "person" ? "stop" : "killed";
    Uuid mint;
    day.plan.stop(reason, end, std::nullopt, mint);
    if (f.running) {
        f.running = false;
        if (!f.endedBy) f.endedBy = "killed";
        f.stoppedAt = end;
    }
}

}  // namespace

void from_disk(Day& day) {
    day_plan::Plan plan;
    for (const auto& [index, path] : piece_files(day.pieces_dir())) plan.pieces.push_back(found_piece(index, path));
    const fs::path meetings = day.meetings_dir();
    for (const auto& file : entries(meetings)) {
        if (!is_regular(file) || file.extension() != ".ogg") continue;
        const std::string id = file.stem().native();
        // "...ogg" has the stem "..", whose segment folder would be the folder above.
        if (id.empty() || id == "." || id == ".." || session::lossy_utf8(id) != id) continue;
        const auto segments = entries(meetings / "segments" / id);
        // The main file and its segments add up: 60 s with segments of 30 s and 10 s gives 100 s.
        // The start is reckoned from the main file alone.
        const double s0 = last_seconds(file).value_or(0.0);
        double total = s0;
        for (const auto& s : segments) total += last_seconds(s).value_or(0.0);
        Meeting m;
        m.id = id;
        m.startedAt = mtime(file) - s0;
        // These numbers are counted, not read from disk: two segments give 0, 1, 2, one for the
        // main file and one for each segment.
        for (uint32_t k = 0; k <= segments.size(); ++k) m.pieces.push_back(k);
        m.placed = true;
        m.durationSec = total;
        m.wallSec = total;
        m.closedBy = "killed";
        plan.closed.push_back(std::move(m));
    }
    Facts facts;
    std::optional<double> first;
    uint32_t next = 0;
    for (const auto& p : plan.pieces) {
        if (!std::isnan(p.startedAt) && (!first || p.startedAt < *first)) first = p.startedAt;
        next = std::max(next, after(p.index));
    }
    facts.startedAt = first.value_or(pieces::now_sec());
    // Any piece found marks the run as still going, which lets finish_interrupted close it with a
    // reason and an end.
    facts.running = !plan.pieces.empty();
    facts.nextIndex = next;
    day.facts = std::move(facts);
    day.plan = std::move(plan);
}

void recover(Day& day) {
    if (!day.folder) return;
    if (day.loaded) {
        day.place();
        if (day.sweep_expired()) day.persist();
        return;
    }
    // Set before anything is read, so the next call takes the short path even when this one finds
    // nothing.
    day.loaded = true;
    const fs::path journal = *day.folder / JOURNAL;
    const bool files = has_files(day);
    struct stat st {};
    const bool has_journal = ::stat(journal.c_str(), &st) == 0;
    // A day with neither journal nor files is left untouched, so asking about it writes nothing.
    if (!has_journal && !files) return;
    if (!has_journal) {
        from_disk(day);
        day.persist();
    } else {
        auto text = read_journal(*day.folder);
        std::expected<Journal, std::string> read =
            text ? read_journal_text(*text) : std::expected<Journal, std::string>(std::unexpected(text.error()));
        if (read) {
            day.facts = std::move(read->facts);
            day.plan = std::move(read->plan);
        } else {
            day.unjournaled.push_back(fmt::format(
                "the journal could not be read ({}) \u2014 kept as day.json.bad, its pieces recovered from the disk",
                read.error()));
            // Kept aside, never written over; when that fails the day runs
            // from memory and every write tries again first.
            if (!set_aside(*day.folder, now_millis_u64())) day.bad_journal = true;
            from_disk(day);
            day.persist();
        }
    }
    // The order matters: add_unknown marks what it finds as Writing, judge_writing settles those,
    // and finish_interrupted then looks for the latest piece end.
    if (!day.generation) {
        add_unknown(day);
        judge_writing(day);
        finish_interrupted(day);
    }
    day.place();
    day.sweep_expired();
    day.persist();
}

}  // namespace capture::day
