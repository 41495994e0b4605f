/*
 * Decodes an Ogg/Opus stream into two float channels at 48 kHz, held in memory as a whole.
 * decode_file opens a file and supplies a read callback; decode pulls packets through it, skips
 * the two headers and splits each decoded frame into left and right. Failures come back in the
 * result's failed member, and the channels are then empty.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <opus/opus.h>

#include "capture/day/child.hpp"

namespace capture::day_scan {
namespace {

constexpr double RATE = 48000.0;
constexpr int MAX_FRAMES = 5760;  // 120 ms, the longest Opus frame
// Room for a full piece and a little more up front: growing by doubling
// would briefly hold twice the piece. Untouched room costs no memory.
constexpr size_t PIECE_ROOM = 14'400'000 + 48'000;

Scanned why_only(std::string why) {
    Scanned s;
    s.why = std::move(why);
    return s;
}

// Frees the decoder on each way out of decode, early returns included.
struct Decoder {
    OpusDecoder* d = nullptr;
    ~Decoder() {
        if (d) opus_decoder_destroy(d);
    }
};

}  // namespace

Decoded decode(Packets::Source source, bool reserve) {
    Decoded out;
    Packets packets(std::move(source));
    int err = 0;
    Decoder dec{opus_decoder_create(48000, 2, &err)};
    if (err != OPUS_OK || !dec.d) {
        out.failed = why_only(opus_strerror(err));
        return out;
    }
    std::vector<float> pcm(static_cast<size_t>(MAX_FRAMES) * 2);
    if (reserve) {
        out.left.reserve(PIECE_ROOM);
        out.right.reserve(PIECE_ROOM);
    }
    uint64_t count = 0;
    for (;;) {
        std::span<const uint8_t> p;
        const auto st = packets.next(p);
        if (st == Packets::Status::End) break;
        if (st == Packets::Status::Failed) {
            // Without an audio packet the plain error is enough. Later the seconds decoded so far
            // are told too, 96000 samples in left giving 2.0, so they must be measured before the
            // channels are cleared.
            if (count <= 2) {
                out.failed = why_only(packets.error());
            } else {
                Scanned s = why_only(fmt::format("the file stopped reading after {} packets: {}", count, packets.error()));
                s.durationSec = static_cast<double>(out.left.size()) / RATE;
                out.failed = std::move(s);
            }
            out.left = {};
            out.right = {};
            return out;
        }
        ++count;
        if (count <= 2) continue;  // the identification and comment headers
        // n counts samples per channel while pcm is interleaved: a frame of 960 fills 1920 floats,
        // left at even and right at odd places.
        const int n = opus_decode_float(dec.d, p.data(), static_cast<opus_int32>(p.size()), pcm.data(), MAX_FRAMES, 0);
        // One packet that cannot be decoded fails the whole file; the part before it is not
        // returned.
        if (n < 0) {
            out.failed = why_only(opus_strerror(n));
            out.left = {};
            out.right = {};
            return out;
        }
        for (int i = 0; i < n; ++i) {
            out.left.push_back(pcm[2 * static_cast<size_t>(i)]);
            out.right.push_back(pcm[2 * static_cast<size_t>(i) + 1]);
        }
    }
    // Both headers without any audio pass as an empty recording; fewer than two packets do not.
    if (count < 2) out.failed = why_only("not an Ogg/Opus file");
    return out;
}

Decoded decode_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Decoded out;
        out.failed = why_only(std::strerror(errno));
        return out;
    }
    // The callback holds only the descriptor's number, so it is closed after decode has returned.
    Decoded out = decode(
        [fd](char* buf, size_t size, std::string& error) -> std::ptrdiff_t {
            // A read interrupted by a signal is repeated and not taken for a failure.
            for (;;) {
                const ssize_t n = ::read(fd, buf, size);
                if (n >= 0) return n;
                if (errno != EINTR) {
                    error = std::strerror(errno);
                    return -1;
                }
            }
        },
        true);
    ::close(fd);
    return out;
}

}  // namespace capture::day_scan
