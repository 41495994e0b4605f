#pragma once
// What travels on the live-assist socket, and the store of audio that waits
// for the service's acknowledgement.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace capture::assist_wire {

constexpr size_t CHUNK_SAMPLES = 320;
constexpr double CHUNK_SEC = 0.02;
constexpr size_t BATCH_CHUNKS = 50;
constexpr size_t MAX_HELD = 1500;  // 30 s: the "desktop-30" buffer
constexpr size_t HELD_BYTES_PER_CHUNK = 640;

struct Held {
    std::array<int16_t, CHUNK_SAMPLES> samples{};
    uint64_t number = 0;
    double at = 0.0;
};

struct Batch {
    std::vector<int16_t> samples;
    uint64_t first = 0;
    uint64_t last = 0;
    double at = 0.0;
};

struct Mailbox {
    std::string id;
    std::deque<Held> held;

    // The front run of contiguous chunks, at most one second; nothing is removed.
    std::optional<Batch> batch() const;
    // Removes the front chunks up to the batch's last, when the front is its run.
    void ack(const Batch& b);
    bool owns(std::string_view receipt) const;
    std::string receipt(const Batch& b) const;
    struct Cleared {
        size_t count = 0;
        double seconds = 0.0;
    };
    Cleared clear();
};

// "d" + epoch nanoseconds in hex + "-" + the process-wide counter in hex.
std::string mailbox_id();

// The client's audio message: compact JSON {at, copy, seq, zpcm}.
std::string audio(uint64_t seq, const Batch& batch, std::string_view receipt);
// Raw DEFLATE (level 6) of the samples as little-endian bytes.
std::string deflate_samples(const std::vector<int16_t>& samples);
std::string base64(std::string_view bytes);

struct Hello {
    std::optional<std::string> accepted_copy;
    std::optional<std::string> revision;
    bool from_record = false;
};
struct AudioAck {
    uint64_t seq = 0;
};
struct Stopping {};
struct Other {};
using Heard = std::variant<Hello, AudioAck, Stopping, Other>;

Heard heard(std::string_view text);

}  // namespace capture::assist_wire
