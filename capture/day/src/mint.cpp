/*
 * Makes random version 4 UUIDs, as 16 raw bytes or as text. The bytes come from the first source
 * that works: the kernel's random device, then OpenSSL, then a mix of clock, process id and
 * counter. The version and variant bits are set last, so they hold whichever source filled the
 * array.
 */
#include "capture/day/mint.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <openssl/rand.h>

namespace capture::day {
namespace {

bool read_urandom(std::array<uint8_t, 16>& out) {
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        // End of file or a real error ends the loop; a partly filled array counts as failure, and
        // the next source overwrites it.
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    return got == out.size();
}

// Last resort: the wall clock mixed with a process counter, so two ids of
// one nanosecond still differ.
void from_clock(std::array<uint8_t, 16>& out) {
    static std::atomic<uint64_t> counter{0};
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const uint64_t ns = now.count() < 0 ? 0 : static_cast<uint64_t>(
                                                  std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    uint64_t a = ns ^ 0x9e3779b97f4a7c15ull;
    // The process id takes the high 32 bits and the counter starts in the low ones: process 5 with
    // counter 2 gives 0x0000000500000002.
    uint64_t b = counter.fetch_add(1) ^ (static_cast<uint64_t>(::getpid()) << 32);
    // splitmix64 over each half
    for (uint64_t* x : {&a, &b}) {
        uint64_t z = *x + 0x9e3779b97f4a7c15ull;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        *x = z ^ (z >> 31);
    }
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<uint8_t>(a >> (8 * i));
        out[8 + i] = static_cast<uint8_t>(b >> (8 * i));
    }
}

}  // namespace

std::array<uint8_t, 16> uuid_bytes() {
    std::array<uint8_t, 16> b{};
    if (!read_urandom(b) && RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) from_clock(b);
    // Byte 6 carries the version and byte 8 the variant: 0xAB becomes 0x4B in the first, and 0xFF
    // becomes 0xBF in the second.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    return b;
}

std::string uuid_text(std::array<uint8_t, 16> bytes) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before these bytes give groups of 8-4-4-4-12 digits: 32 digits and 4 hyphens
        // fill the 36 reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
        s.push_back(HEX[bytes[i] >> 4]);
        s.push_back(HEX[bytes[i] & 0x0F]);
    }
    return s;
}

std::string uuid_v4() { return uuid_text(uuid_bytes()); }

}  // namespace capture::day
