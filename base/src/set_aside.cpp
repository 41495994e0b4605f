/*
 * Moves a file out of the way under a new name in the same folder. The two public functions supply
 * candidate names, and set_aside_under tries them in turn: first a rename that refuses to replace,
 * then copy_exclusive. Both report through errno, so a taken name looks the same from either and
 * leads to the next candidate. After a copy the original is still in place, and the caller may
 * write over it.
 */
#include "base/set_aside.hpp"

#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace base {

namespace fs = std::filesystem;

namespace {

#if NUPI_TESTING
std::atomic<testing::Refuse> REFUSE{testing::Refuse::Nothing};
// Everything needs no mention here: set_aside_under answers it before its loop begins.
bool refused_rename() { return REFUSE.load() == testing::Refuse::Rename; }
bool refused_everything() { return REFUSE.load() == testing::Refuse::Everything; }
#else
constexpr bool refused_rename() { return false; }
constexpr bool refused_everything() { return false; }
#endif

// Copies the file's bytes to a new file of that name; false with errno set
// when it cannot, and then no partial copy stays behind.
bool copy_exclusive(const fs::path& from, const fs::path& to) {
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return false;
    // O_EXCL makes a taken name fail with EEXIST, which the caller reads as "try the next one".
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out) return false;
    // From here on the new file is this call's own, so undo may remove it. errno is saved around
    // the unlink, which could change it.
    auto undo = [&] {
        const int err = errno;
        ::unlink(to.c_str());
        errno = err;
        return false;
    };
    std::vector<char> buf(1 << 16);
    for (;;) {
        ssize_t n = ::read(in.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return undo();
        if (n == 0) break;
        if (const int e = write_all(out.get(), {buf.data(), static_cast<size_t>(n)})) {
            // write_all returns its error as a value; undo and the caller look in errno.
            errno = e;
            return undo();
        }
    }
    if (::fsync(out.get()) != 0 || out.close() != 0) return undo();
    return true;
}

void sync_folder(const fs::path& folder) {
    // A bare file name has an empty parent path, which stands for the current folder.
    UniqueFd d(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d) (void)::fsync(d.get());
}

// Moves `file` to the first free name of `name_for(0)`, `name_for(1)`, ...
template <class NameFor>
std::expected<fs::path, std::string> set_aside_under(const fs::path& file, NameFor name_for) {
    struct stat st {};
    // lstat does not follow links, so a dangling link counts as present and the rename moves the
    // link itself. Other errors fall through to the rename, which meets and reports them.
    if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) return fs::path();
    if (refused_everything()) return std::unexpected(errno_text(EPERM));
    for (int tries = 0; tries < 1000; ++tries) {
        fs::path to = file;
        // += appends without a separator: "state.json" with stamp 17 becomes "state.json.bad-17".
        to += name_for(tries);
        const bool renamed = refused_rename()
                                 ? (errno = EPERM, false)
                                 : ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
        if (renamed) {
            sync_folder(file.parent_path());
            return to;
        }
        if (errno == EEXIST) continue;
        // The file went away after the lstat, so nothing is left to keep.
        if (errno == ENOENT) return fs::path();
        // Some file systems don't support RENAME_NOREPLACE and fail here, which the copy makes
        // good. The errno is saved because the copy sets its own, and the message gives both.
        const int rename_err = errno;
        if (copy_exclusive(file, to)) {
            sync_folder(file.parent_path());
            return to;
        }
        // The name may have been taken since the rename was tried.
        if (errno == EEXIST) continue;
        return std::unexpected(fmt::format("{}; copying it: {}", errno_text(rename_err), errno_text(errno)));
    }
    return std::unexpected(std::string("no free name to keep it under"));
}

}  // namespace

std::expected<fs::path, std::string> set_aside(const fs::path& file, uint64_t now_ms) {
    // A clock that stands still still finds a free name within a few tries.
    return set_aside_under(file, [&](int i) { return fmt::format(".bad-{}", now_ms + static_cast<uint64_t>(i)); });
}

std::expected<fs::path, std::string> set_aside_as(const fs::path& file, const std::string& stamp) {
    return set_aside_under(file, [&](int i) {
        return i == 0 ? fmt::format(".bad-{}", stamp) : fmt::format(".bad-{}-{}", stamp, i);
    });
}

#if NUPI_TESTING
namespace testing {
void refuse_set_aside(Refuse what) { REFUSE.store(what); }
}  // namespace testing
#endif

}  // namespace base
