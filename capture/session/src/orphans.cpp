/*
 * Finds the .ogg files in a recordings folder that no recording in progress lays claim to, and
 * tells why an unsealed one ended. Session::orphan_recordings collects the paths to pass over,
 * scan walks the folder and to_json shapes the answer. A recording being stopped has already left
 * running_, so a Closing object holds its path in the process-wide CLOSING list for as long as
 * that object lives. sweep_unrecorded stands apart and deletes the files that header_only picks
 * out.
 */
#include "capture/session/orphans.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "capture/session/models.hpp"
#include "capture/session/session.hpp"

namespace capture::orphans {

namespace {

std::mutex CLOSING_MUTEX;
std::vector<std::string> CLOSING;

constexpr double FRESH_SEC = 10.0;

bool valid_utf8(const std::string& s) { return session::lossy_utf8(s) == s; }

nlohmann::ordered_json number_or_null(const std::optional<double>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// An unknown duration or retry time goes out as null, while "ended" and its "detail" are left out
// altogether when there is nothing to say.
nlohmann::ordered_json to_json(const Scan& scan) {
    using J = nlohmann::ordered_json;
    J files = J::array();
    for (const auto& f : scan.files) {
        J j;
        j["path"] = f.path;
        j["name"] = f.name;
        j["bytes"] = f.bytes;
        j["modifiedAt"] = f.modified_at;
        j["durationSec"] = number_or_null(f.duration_sec);
        j["sealed"] = f.sealed;
        if (f.ended) {
            J e;
            e["cause"] = f.ended->cause;
            e["aliveAt"] = f.ended->alive_at;
            if (f.ended->detail) e["detail"] = *f.ended->detail;
            e["duringStop"] = f.ended->during_stop;
            j["ended"] = std::move(e);
        }
        files.push_back(std::move(j));
    }
    J out;
    out["files"] = std::move(files);
    out["inventory"] = scan.inventory;
    out["retryInMs"] = scan.retry_in_ms ? J(*scan.retry_in_ms) : J(nullptr);
    return out;
}

std::expected<Scan, Error> scan(const std::filesystem::path& folder, const std::vector<std::string>& skip,
                                double now) {
    // Compared by file name alone, so a folder spelled differently in the two paths does not
    // matter.
    std::vector<std::string> skip_names;
    for (const auto& s : skip) skip_names.push_back(std::filesystem::path(s).filename().string());

    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    if (ec) return std::unexpected(Error::io(ec.message()));
    std::vector<std::filesystem::path> entries;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        entries.push_back(it->path());
    }
    // Directory order is unspecified; sorting by name makes repeated scans list the files alike.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.filename().native() < b.filename().native();
    });

    Scan out;
    std::vector<std::string> keep;
    for (const auto& path : entries) {
        if (path.extension().native() != ".ogg") continue;
        // The entry itself, never what a link points to; only a regular file
        // is ever opened, so a FIFO cannot hold the scan.
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        std::string shown = session::lossy_utf8(path.string());
        out.inventory.push_back(shown);
        std::string stem = path.stem().string();
        bool stem_ok = valid_utf8(stem);
        // Taken before the skip and freshness checks, so a running or very young recording keeps
        // its last words through the sweep at the end.
        if (stem_ok) keep.push_back(stem);
        if (std::find(skip_names.begin(), skip_names.end(), path.filename().string()) != skip_names.end()) continue;

        double mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
        if (mtime < 0) mtime = 0;
        double age = mtime > now ? 0.0 : now - mtime;
        if (age < FRESH_SEC) {
            // With now at 100 and a file modified at 92.5, the age is 7.5 s and the retry 2501 ms;
            // the extra millisecond carries it past the limit. The largest wait wins, so one retry
            // suits all the files put off here.
            auto retry = static_cast<uint64_t>(std::floor((FRESH_SEC - age) * 1000.0)) + 1;
            out.retry_in_ms = std::max(out.retry_in_ms.value_or(0), retry);
            continue;
        }
        if (!stem_ok) continue;

        Found f;
        f.path = shown;
        f.name = stem;
        f.bytes = static_cast<uint64_t>(st.st_size);
        f.modified_at = mtime;
        // A failed read and a file without a page both leave the duration empty.
        if (auto last = last_page(path); last && *last) {
            f.duration_sec = (*last)->seconds;
            f.sealed = (*last)->end_of_stream;
        }
        if (!f.sealed) f.ended = last_words::why_ended(folder, stem);
        // A sealed file needs no cause of death, so its stem leaves the keep list. The sweep runs
        // after why_ended has been asked for the unsealed files.
        if (f.sealed) std::erase(keep, stem);
        out.files.push_back(std::move(f));
    }
    last_words::sweep(folder, keep);
    return out;
}

std::vector<std::string> sweep_unrecorded(const std::filesystem::path& folder) {
    std::vector<std::string> removed;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const auto& path = it->path();
        if (path.extension().native() != ".ogg") continue;
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!header_only(path)) continue;
        // A separate error code, as the loop ends on ec and one file that will not go must not end
        // the sweep.
        std::error_code gone;
        if (std::filesystem::remove(path, gone)) removed.push_back(session::lossy_utf8(path.filename().string()));
    }
    return removed;
}

std::vector<std::string> closing_paths() {
    std::lock_guard lock(CLOSING_MUTEX);
    return CLOSING;
}

Closing::Closing(std::string path) : path_(std::move(path)) {
    std::lock_guard lock(CLOSING_MUTEX);
    CLOSING.push_back(path_);
}

// Takes out one equal entry, so two Closing objects on the same path each remove one.
Closing::~Closing() {
    std::lock_guard lock(CLOSING_MUTEX);
    if (auto it = std::find(CLOSING.begin(), CLOSING.end(), path_); it != CLOSING.end()) CLOSING.erase(it);
}

}  // namespace capture::orphans

namespace capture::session {

std::expected<nlohmann::ordered_json, Error> Session::orphan_recordings() {
    std::vector<std::string> skip;
    {
        // Lock order is finished_mutex_, then state_.mutex, as in stop_capture and capture_status.
        // stop_now registers its Closing under state_.mutex, so a recording on its way from
        // running to closing is seen in one place or the other. The slow scan runs after both
        // locks are released.
        std::lock_guard finished(finished_mutex_);
        std::lock_guard lock(state_.mutex);
        if (running_) skip.push_back(running_->path);
        for (auto& p : orphans::closing_paths()) skip.push_back(std::move(p));
        if (finished_) skip.push_back(finished_->response.path);
    }
    std::error_code ec;
    // create_directories returns true when it made the folder, so an existing folder keeps its
    // mode here.
    if (std::filesystem::create_directories(recordings_, ec)) ::chmod(recordings_.c_str(), 0700);
    auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto found = orphans::scan(recordings_, skip, std::max(now, 0.0));
    if (!found) return std::unexpected(Error::io(found.error().text()));
    return orphans::to_json(*found);
}

}  // namespace capture::session
