#include "capture/orphans.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <span>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "capture/ogg_writer.hpp"

namespace capture::orphans {

namespace {

// A page is at most 27 + 255 + 255 * 255 bytes, so this window always holds a
// last complete page when the file has one.
constexpr size_t WINDOW = 131072;

uint64_t le(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

Error io_error(int e) { return Error::io(std::strerror(e)); }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The page starting at data[p], when it is whole, checks out and has a
// granule position.
std::optional<LastPage> page_at(std::span<const uint8_t> data, size_t p) {
    size_t left = data.size() - p;
    const uint8_t* h = data.data() + p;
    if (left < 27 || h[4] != 0) return std::nullopt;
    size_t segments = h[26];
    if (left < 27 + segments) return std::nullopt;
    size_t body = 0;
    for (size_t i = 0; i < segments; ++i) body += h[27 + i];
    size_t size = 27 + segments + body;
    if (left < size) return std::nullopt;
    if (!container::ogg_crc_ok(std::span<const uint8_t>(h, size))) return std::nullopt;
    auto granule = static_cast<int64_t>(le(h + 6, 8));
    if (granule < 0) return std::nullopt;
    return LastPage{static_cast<double>(granule) / 48000.0, (h[5] & 0x04) != 0};
}

// Reads the whole of a small regular file, never through a link; nothing
// when it is larger than `limit` or cannot be read.
std::optional<std::vector<uint8_t>> small_file(const std::filesystem::path& path, size_t limit) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    if (fd.get() < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<uint64_t>(st.st_size) > limit)
        return std::nullopt;
    std::vector<uint8_t> data(static_cast<size_t>(st.st_size) + 1);
    size_t got = 0;
    while (got < data.size()) {
        ssize_t n = ::pread(fd.get(), data.data() + got, data.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got > limit) return std::nullopt;  // it grew meanwhile
    data.resize(got);
    return data;
}

}  // namespace

bool header_only(const std::filesystem::path& path) {
    // The two header pages are a few hundred bytes at most.
    auto data = small_file(path, 4096);
    if (!data) return false;
    std::span<const uint8_t> all(*data);
    size_t at = 0;
    for (const char* magic : {"OpusHead", "OpusTags"}) {
        if (all.size() - at < 4 || std::memcmp(all.data() + at, "OggS", 4) != 0) return false;
        auto page = page_at(all, at);
        if (!page || page->seconds != 0 || page->end_of_stream) return false;
        const uint8_t* h = all.data() + at;
        size_t segments = h[26], body = 0;
        for (size_t i = 0; i < segments; ++i) body += h[27 + i];
        if (body < 8 || std::memcmp(h + 27 + segments, magic, 8) != 0) return false;
        at += 27 + segments + body;
    }
    return at == all.size();
}

std::expected<std::optional<LastPage>, Error> last_page(const std::filesystem::path& path) {
    // O_NONBLOCK: a FIFO that slipped in by a rename cannot hold the caller.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return std::unexpected(io_error(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(Error::io("not a regular file"));
    auto length = static_cast<uint64_t>(st.st_size);
    uint64_t from = length >= WINDOW ? length - WINDOW : 0;
    std::vector<uint8_t> data(static_cast<size_t>(length - from));
    size_t got = 0;
    while (got < data.size()) {
        ssize_t n = ::pread(fd.get(), data.data() + got, data.size() - got, static_cast<off_t>(from + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(io_error(errno));
        if (n == 0) break;  // the file shrank meanwhile: search what was read
        got += static_cast<size_t>(n);
    }
    data.resize(got);
    if (data.size() < 4) return std::optional<LastPage>{};
    for (size_t p = data.size() - 4 + 1; p-- > 0;) {
        if (std::memcmp(data.data() + p, "OggS", 4) != 0) continue;
        if (auto page = page_at(data, p)) return page;
    }
    return std::optional<LastPage>{};
}

}  // namespace capture::orphans
