/*
 * Carries a second, low-rate copy of the mix to a reader through a bounded queue. Feed::read
 * averages both tracks from 48 kHz stereo positions down to 16 kHz mono frames and offers them
 * with try_send, which never waits for room. Sender and Reader share one Channel, so either may go
 * first, and each learns of it through a flag under the mutex.
 */
#include "capture/live_copy.hpp"

#include <algorithm>
#include <cmath>

#include "capture/mixer.hpp"

namespace capture::live_copy {

namespace detail {
struct Channel {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Frame> queue;
    bool sender_gone = false;
    bool reader_gone = false;
    std::atomic<uint64_t> dropped{0};
};
}  // namespace detail

std::pair<Sender, Reader> channel() {
    auto ch = std::make_shared<detail::Channel>();
    return {Sender(ch), Reader(ch)};
}

void Sender::close() {
    if (!ch_) return;
    {
        std::lock_guard lock(ch_->mutex);
        // Set under the lock, so a reader between its check and its wait cannot miss the wake that
        // follows.
        ch_->sender_gone = true;
    }
    ch_->ready.notify_all();
    ch_.reset();
}

Sender& Sender::operator=(Sender&& o) noexcept {
    if (this != &o) {
        close();
        ch_ = std::move(o.ch_);
    }
    return *this;
}

Sender::~Sender() { close(); }

Sender::Sent Sender::try_send(Frame frame) {
    if (!ch_) return Sent::Closed;
    {
        std::lock_guard lock(ch_->mutex);
        if (ch_->reader_gone) return Sent::Closed;
        // When full, the new frame is refused and counted; the older ones keep their place.
        if (ch_->queue.size() >= CAPACITY) {
            ch_->dropped.fetch_add(1);
            return Sent::Full;
        }
        ch_->queue.push_back(std::move(frame));
    }
    ch_->ready.notify_one();
    return Sent::Ok;
}

uint64_t Sender::dropped() const { return ch_ ? ch_->dropped.load() : 0; }

void Reader::close() {
    if (!ch_) return;
    {
        std::lock_guard lock(ch_->mutex);
        ch_->reader_gone = true;
        // Nobody will read these frames any more, and later sends get Closed.
        ch_->queue.clear();
    }
    ch_.reset();
}

Reader& Reader::operator=(Reader&& o) noexcept {
    if (this != &o) {
        close();
        ch_ = std::move(o.ch_);
    }
    return *this;
}

Reader::~Reader() { close(); }

std::optional<Frame> Reader::try_recv() {
    if (!ch_) return std::nullopt;
    std::lock_guard lock(ch_->mutex);
    if (ch_->queue.empty()) return std::nullopt;
    Frame f = std::move(ch_->queue.front());
    ch_->queue.pop_front();
    return f;
}

std::optional<Frame> Reader::recv_for(std::chrono::milliseconds timeout) {
    if (!ch_) return std::nullopt;
    std::unique_lock lock(ch_->mutex);
    // A departed sender also ends the wait, but frames still queued are handed out first.
    ch_->ready.wait_for(lock, timeout, [&] { return !ch_->queue.empty() || ch_->sender_gone; });
    if (ch_->queue.empty()) return std::nullopt;
    Frame f = std::move(ch_->queue.front());
    ch_->queue.pop_front();
    return f;
}

bool Reader::closed() const {
    if (!ch_) return true;
    std::lock_guard lock(ch_->mutex);
    return ch_->sender_gone && ch_->queue.empty();
}

uint64_t Reader::dropped() const { return ch_ ? ch_->dropped.load() : 0; }

// Reads and zeroes in one step, so a drop counted meanwhile is not lost.
uint64_t Reader::take_dropped() { return ch_ ? ch_->dropped.exchange(0) : 0; }

void Feed::read(const track::Track& mic, const track::Track& sys, uint64_t encoded, bool final) {
    uint64_t hi = std::max(mic.end, sys.end);
    uint64_t target;
    if (final) {
        target = hi;
    } else {
        uint64_t lead = 0;
        bool m = mic.blocks > 0, s = sys.blocks > 0;
        if (m && s) lead = std::min(mic.end, sys.end);
        else if (m) lead = mic.end;
        else if (s) lead = sys.end;
        // Stays 1920 frames, 40 ms, behind the slower half that has delivered.
        lead = lead > 1920 ? lead - 1920 : 0;
        // A stalled half holds the copy back by at most 3 s: with ends at 480000 and 96000, lead
        // is 94080 but behind is 336000, which wins.
        uint64_t behind = hi > 144000 ? hi - 144000 : 0;
        target = std::max(lead, behind);
    }
    // Samples before encoded may already be trimmed from the tracks, so reading skips ahead to it.
    uint64_t p = std::max(read_position, encoded);
    read_position = p;
    while (p + 960 <= target || (final && p < target)) {
        Frame f;
        for (size_t k = 0; k < FRAME_SAMPLES; ++k) {
            float sum = 0.0f;
            for (uint64_t j = 0; j < 3; ++j) {
                uint64_t pos = p + 3 * k + j;
                sum += mic.at(pos) + sys.at(pos);
            }
            // Three positions from two tracks make six values.
            float mean = sum / 6.0f;
            // clamp lets a NaN through, and converting one to an integer is undefined.
            if (std::isnan(mean)) {
                f.samples[k] = 0;
                continue;
            }
            mean = std::clamp(mean, -1.0f, 1.0f);
            f.samples[k] = static_cast<int16_t>(mean * 32767.0f);
        }
        f.at = static_cast<double>(p) / 48000.0;
        f.made = std::chrono::steady_clock::now();
        (void)sender.try_send(std::move(f));
        p += 960;
        read_position = p;
    }
}

}  // namespace capture::live_copy
