#pragma once
// A 16 kHz mono copy of the mixed timeline for live assist. Bounded; the
// recording never waits for the reader.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace capture::live_copy {

constexpr size_t CAPACITY = 250;  // 5 s of frames
constexpr size_t FRAME_SAMPLES = 320;

struct Frame {
    std::array<int16_t, FRAME_SAMPLES> samples{};
    double at = 0.0;  // timeline seconds of the first 48 kHz frame
    std::chrono::steady_clock::time_point made;
};

namespace detail {
struct Channel;
}

class Sender {
public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender();

    enum class Sent { Ok, Full, Closed };
    // Never waits. A full channel raises the dropped counter.
    Sent try_send(Frame frame);
    uint64_t dropped() const;

private:
    friend std::pair<Sender, class Reader> channel();
    explicit Sender(std::shared_ptr<detail::Channel> c) : ch_(std::move(c)) {}
    void close();
    std::shared_ptr<detail::Channel> ch_;
};

class Reader {
public:
    Reader() = default;
    Reader(Reader&&) noexcept = default;
    Reader& operator=(Reader&&) noexcept;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader();

    std::optional<Frame> try_recv();
    // Waits up to timeout; nullopt on timeout or when closed and empty.
    std::optional<Frame> recv_for(std::chrono::milliseconds timeout);
    // The sender is gone and every queued frame was taken.
    bool closed() const;
    uint64_t dropped() const;
    // The frames the sender could not deliver since the last call, in one atomic step.
    uint64_t take_dropped();

private:
    friend std::pair<Sender, Reader> channel();
    explicit Reader(std::shared_ptr<detail::Channel> c) : ch_(std::move(c)) {}
    void close();
    std::shared_ptr<detail::Channel> ch_;
};

std::pair<Sender, Reader> channel();

}  // namespace capture::live_copy

namespace capture::track {
struct Track;
}

namespace capture::live_copy {

// The mixer's side of the copy.
struct Feed {
    Sender sender;
    uint64_t read_position = 0;

    void read(const track::Track& mic, const track::Track& sys, uint64_t encoded, bool final);
};

}  // namespace capture::live_copy
