/*
 * Moves the pieces of closed meetings to their final paths and deletes held pieces that have
 * expired. place() is built to be repeated: it compares what the disk holds at both ends of each
 * move, so a run cut short is picked up by the next. The plan is persisted before the first move
 * and again after the folders are synced, so that the stored state does not run ahead of the
 * files.
 */
#include "capture/day/placement.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "capture/day/journal_file.hpp"

namespace capture::day {

namespace fs = std::filesystem;

namespace {

bool on_disk(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

std::string os_text(int err) { return std::error_code(err, std::system_category()).message(); }

}  // namespace

// Piece 0 of a meeting "m" goes to m.ogg, and piece 2 to segments/m/2.ogg.
fs::path meeting_target(const fs::path& meetings, const std::string& id, size_t k) {
    if (k == 0) return meetings / (id + ".ogg");
    return meetings / "segments" / id / fmt::format("{}.ogg", k);
}

void Day::place() {
    bool waiting = false;
    for (const auto& m : plan.closed) waiting = waiting || !m.placed;
    if (!waiting || !folder) return;
    // The journal names every meeting and its pieces before any file moves.
    if (!persist()) return;

    const fs::path meetings = meetings_dir();
    std::vector<std::string> notes;
    std::vector<uint32_t> aside;
    std::set<fs::path> touched;
    for (auto& m : plan.closed) {
        if (m.placed) continue;
        bool clean = true;
        for (size_t k = 0; k < m.pieces.size(); ++k) {
            const uint32_t index = m.pieces[k];
            const fs::path source = piece(index);
            const fs::path target = meeting_target(meetings, m.id, k);
            const bool has_source = on_disk(source);
            const bool has_target = on_disk(target);
            if (has_source && !has_target) {
                (void)make_folders(target.parent_path());
                // The piece writer never syncs: the bytes reach the disk
                // before a journal can call the meeting placed.
                (void)sync_file(source);
                // rename works only within one file system, so pieces and meetings must share one;
                // otherwise the piece stays where it is and a note is made.
                if (::rename(source.c_str(), target.c_str()) != 0) {
                    notes.push_back(fmt::format("could not move piece {} into {}: {}", index, m.id, os_text(errno)));
                    clean = false;
                    continue;
                }
                touched.insert(target.parent_path());
            } else if (!has_source && !has_target) {
                notes.push_back(fmt::format("piece {} of {} is not on the disk", index, m.id));
                clean = false;
            } else if (has_source && has_target) {
                notes.push_back(fmt::format("both piece {} and its place in {} exist \u2014 left as they are", index, m.id));
                clean = false;
            }
        }
        // A piece found at its target alone was moved earlier and passes. The other mismatches
        // keep placed false, so a later call goes through the whole meeting again.
        if (clean) {
            m.placed = true;
            aside.insert(aside.end(), m.pieces.begin(), m.pieces.end());
        }
    }
    if (!touched.empty()) {
        // A rename is sure to last through a crash once both folders are synced; the parents are
        // synced too because make_folders may have added entries to them.
        sync_folder(pieces_dir());
        for (const auto& f : touched) sync_folder(f);
        sync_folder(meetings);
        sync_folder(meetings / "segments");
    }
    if (!aside.empty()) plan.forget(aside);
    for (auto& n : notes) fault(std::move(n));
    persist();
}

bool sweep_expired_at(Day& day, double now) {
    if (!day.folder) return false;
    std::vector<uint32_t> gone;
    for (uint32_t index : day.plan.expired(now)) {
        const fs::path p = day.piece(index);
        // ENOENT counts as done, for instance when a run deleted the file and ended before the
        // plan was saved. Other failures leave the piece in the plan for the next sweep.
        if (::unlink(p.c_str()) == 0 || errno == ENOENT) {
            gone.push_back(index);
        } else {
            day.fault(fmt::format("could not delete held piece {}: {}", index, os_text(errno)));
        }
    }
    if (gone.empty()) return false;
    day.plan.forget(gone);
    // True tells the caller that the plan changed; it has not been persisted here.
    return true;
}

bool Day::sweep_expired() { return sweep_expired_at(*this, pieces::now_sec()); }

}  // namespace capture::day
