#include "capture/day/journal_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include <fmt/format.h>


namespace capture::day {

namespace {

std::atomic<testing::Refuse> REFUSE_SET_ASIDE{testing::Refuse::Nothing};

std::string os_text(int err) { return std::error_code(err, std::system_category()).message(); }

std::string failed(std::string_view what, int err) { return fmt::format("{}: {}", what, os_text(err)); }

// Closes a descriptor when it leaves scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Copies the journal's bytes to a new file of that name; false with errno
// set when it cannot, and then no partial copy stays behind.
bool copy_exclusive(const fs::path& from, const fs::path& to) {
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return false;
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, FILE_MODE));
    if (out.fd < 0) return false;
    std::vector<char> buf(1 << 16);
    for (;;) {
        ssize_t n = ::read(in.fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || !write_all(out.fd, std::string_view(buf.data(), n > 0 ? static_cast<size_t>(n) : 0))) {
            int err = errno;
            ::unlink(to.c_str());
            errno = err;
            return false;
        }
        if (n == 0) break;
    }
    if (::fsync(out.fd) != 0 || ::close(out.release()) != 0) {
        int err = errno;
        ::unlink(to.c_str());
        errno = err;
        return false;
    }
    return true;
}

}  // namespace

std::expected<void, std::string> make_folders(const fs::path& folder) {
    std::vector<fs::path> missing;
    for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) break;
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), FOLDER_MODE) != 0 && errno != EEXIST)
            return std::unexpected(failed(it->string(), errno));
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return std::unexpected(failed(folder.string(), errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(failed(folder.string(), ENOTDIR));
    return {};
}

void sync_folder(const fs::path& folder) {
    Fd d(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.fd >= 0) (void)::fsync(d.fd);
}

std::expected<void, std::string> sync_file(const fs::path& file) {
    Fd f(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) return std::unexpected(failed(file.filename().string(), errno));
    if (::fsync(f.fd) != 0) return std::unexpected(failed(file.filename().string(), errno));
    return {};
}

std::expected<void, std::string> replace_journal(const fs::path& folder, std::string_view bytes) {
    if (auto made = make_folders(folder); !made) return made;
    const fs::path tmp = folder / JOURNAL_TMP;
    Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, FILE_MODE));
    if (f.fd < 0) return std::unexpected(failed(JOURNAL_TMP, errno));
    // A temporary file left by an older build keeps its mode through O_TRUNC.
    (void)::fchmod(f.fd, FILE_MODE);
    if (!write_all(f.fd, bytes)) return std::unexpected(failed(JOURNAL_TMP, errno));
    if (::fsync(f.fd) != 0) return std::unexpected(failed(JOURNAL_TMP, errno));
    if (::close(f.release()) != 0) return std::unexpected(failed(JOURNAL_TMP, errno));
    if (::rename(tmp.c_str(), (folder / JOURNAL).c_str()) != 0) return std::unexpected(failed(JOURNAL, errno));
    sync_folder(folder);
    return {};
}

std::expected<std::string, std::string> read_journal(const fs::path& folder) {
    const fs::path p = folder / JOURNAL;
    Fd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) return std::unexpected(os_text(errno));
    std::string out;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(os_text(errno));
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::expected<std::string, std::string> set_aside(const fs::path& folder, uint64_t now_ms) {
    const fs::path from = folder / JOURNAL;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0 && errno == ENOENT) return std::string();
    const auto refused = REFUSE_SET_ASIDE.load();
    if (refused == testing::Refuse::Everything) return std::unexpected(os_text(EPERM));
    // A clock that stands still still finds a free name within a few tries.
    for (int tries = 0; tries < 1000; ++tries, ++now_ms) {
        std::string name = fmt::format("{}{}", BAD_PREFIX, now_ms);
        const fs::path to = folder / name;
        const bool renamed = refused == testing::Refuse::Rename
                                 ? (errno = EPERM, false)
                                 : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
        if (renamed) {
            sync_folder(folder);
            return name;
        }
        if (errno == EEXIST) continue;
        if (errno == ENOENT) return std::string();
        const int rename_err = errno;
        if (copy_exclusive(from, to)) {
            sync_folder(folder);
            return name;
        }
        if (errno == EEXIST) continue;
        return std::unexpected(fmt::format("{}; copying it: {}", os_text(rename_err), os_text(errno)));
    }
    return std::unexpected(std::string("no free name to keep it under"));
}

namespace testing {
void refuse_set_aside(Refuse what) { REFUSE_SET_ASIDE.store(what); }
}  // namespace testing

}  // namespace capture::day
