/*
 * Does the disk work for the journal: making folders, replacing the file in one step, reading it
 * and moving it aside. replace_journal writes a temporary file, flushes it and renames it over the
 * journal, so a crash leaves either the old text or the new one. Errors come back as text built
 * from errno.
 */
#include "capture/day/journal_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/set_aside.hpp"


namespace capture::day {

namespace {

std::string failed(std::string_view what, int err) { return fmt::format("{}: {}", what, base::errno_text(err)); }

}  // namespace

// Collects the missing levels from the leaf upwards, then makes them in reverse. For a/b/c with
// only a present, the list is a/b/c, a/b and a/b is made first.
std::expected<void, std::string> make_folders(const fs::path& folder) {
    std::vector<fs::path> missing;
    for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) break;
        missing.push_back(p);
        // The root is its own parent, so without this the walk would not end.
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST is accepted because someone else may have made the folder since the check. The
        // stat below still refuses a plain file of that name.
        if (::mkdir(it->c_str(), FOLDER_MODE) != 0 && errno != EEXIST)
            return std::unexpected(failed(it->string(), errno));
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return std::unexpected(failed(folder.string(), errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(failed(folder.string(), ENOTDIR));
    return {};
}

// Flushes the folder's entries, which a rename needs to survive a power loss. Failure is ignored,
// as the file itself is already in place.
void sync_folder(const fs::path& folder) {
    base::UniqueFd d(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d) (void)::fsync(d.get());
}

std::expected<void, std::string> sync_file(const fs::path& file) {
    base::UniqueFd f(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f) return std::unexpected(failed(file.filename().string(), errno));
    if (::fsync(f.get()) != 0) return std::unexpected(failed(file.filename().string(), errno));
    return {};
}

// The order matters: data must reach the disk before the rename, or a crash could leave the
// journal's name on an incomplete file. The temporary file sits in the same folder because rename
// cannot cross file systems.
std::expected<void, std::string> replace_journal(const fs::path& folder, std::string_view bytes) {
    if (auto made = make_folders(folder); !made) return made;
    const fs::path tmp = folder / JOURNAL_TMP;
    base::UniqueFd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, FILE_MODE));
    if (!f) return std::unexpected(failed(JOURNAL_TMP, errno));
    // A temporary file left by an older build keeps its mode through O_TRUNC.
    (void)::fchmod(f.get(), FILE_MODE);
    if (const int e = base::write_all(f.get(), bytes)) return std::unexpected(failed(JOURNAL_TMP, e));
    if (::fsync(f.get()) != 0) return std::unexpected(failed(JOURNAL_TMP, errno));
    // Some file systems report a late write error only on close, so it is checked before the old
    // journal is replaced.
    if (const int e = f.close()) return std::unexpected(failed(JOURNAL_TMP, e));
    if (::rename(tmp.c_str(), (folder / JOURNAL).c_str()) != 0) return std::unexpected(failed(JOURNAL, errno));
    sync_folder(folder);
    return {};
}

// Returns the raw bytes unparsed. A missing file is an error like any other, told apart only by
// its text.
std::expected<std::string, std::string> read_journal(const fs::path& folder) {
    const fs::path p = folder / JOURNAL;
    base::UniqueFd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f) return std::unexpected(base::errno_text(errno));
    std::string out;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(f.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(base::errno_text(errno));
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Gives back only the new file name, without the folder.
std::expected<std::string, std::string> set_aside(const fs::path& folder, uint64_t now_ms) {
    auto kept = base::set_aside(folder / JOURNAL, now_ms);
    if (!kept) return std::unexpected(kept.error());
    return kept->filename().string();
}

}  // namespace capture::day
