#pragma once
// A hand-driven clock and a capturer without a sound server: the test
// pushes the halves' blocks into the real mixer itself.

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "capture/session/session.hpp"

namespace capture::session::testing {

class ManualClock final : public Clock {
public:
    Instant now() override {
        std::lock_guard l(m_);
        return t_;
    }
    uint64_t epoch_ms() override {
        std::lock_guard l(m_);
        return epoch_ + static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t_ - Instant{}).count());
    }
    void advance(double sec) {
        std::lock_guard l(m_);
        t_ += std::chrono::duration_cast<Instant::duration>(std::chrono::duration<double>(sec));
    }
    double seconds() {
        std::lock_guard l(m_);
        return std::chrono::duration<double>(t_ - Instant{}).count();
    }

private:
    std::mutex m_;
    Instant t_{std::chrono::seconds(1000)};
    uint64_t epoch_ = 1'700'000'000'000ULL;
};

class FakeHalves final : public Halves {
public:
    explicit FakeHalves(std::shared_ptr<std::atomic<int>> stops, Died died) : stops_(std::move(stops)), died_(std::move(died)) {}
    void stop() override { ++*stops_; }
    Died died() const override { return died_; }

private:
    std::shared_ptr<std::atomic<int>> stops_;
    Died died_;
};

class FakeCapturer final : public Capturer {
public:
    std::expected<Opened, Error> start(const mixer::Handle& mixer, const Want& want) override {
        ++starts;
        last_want = want;
        if (refuse) return std::unexpected(*refuse);
        last_mixer = mixer;
        Opened o;
        o.halves = std::make_unique<FakeHalves>(stops, died);
        o.mic = want.microphone;
        o.sys = want.system;
        o.devices.mic = want.microphone ? "Fake microphone" : "";
        o.devices.output = want.system ? "Meeting" : "";
        o.devices.mic_uid = want.microphone ? "fake_mic" : "";
        o.devices.output_uid = want.system ? "meeting" : "";
        o.devices.output_pickable = true;
        if (!want.microphone) o.devices.mic_missing = Missing::Failed;
        return o;
    }
    bool call_heard() override {
        ++asked;
        return heard.load();
    }
    std::string os() override { return "Test OS · testaudio 1"; }

    std::optional<Error> refuse;
    Died died;
    std::atomic<bool> heard{false};
    std::atomic<int> starts{0};
    std::atomic<int> asked{0};
    std::shared_ptr<std::atomic<int>> stops = std::make_shared<std::atomic<int>>(0);
    Want last_want;
    mixer::Handle last_mixer;
};

// Pushes `sec` seconds of 20 ms blocks of a constant value into a half,
// stamped from `from` on the shared clock's seconds.
inline void feed(const mixer::Handle& m, Half half, double from, double sec, float value) {
    std::vector<float> block(960, value);
    int blocks = static_cast<int>(sec * 50.0 + 0.5);
    std::lock_guard l(m->mutex);
    for (int i = 0; i < blocks; ++i) m->mixer.push(half, block, from + i * 0.02);
}

// Both halves, block by block, as two live streams arrive.
inline void feed_both(const mixer::Handle& m, double from, double sec, float value) {
    std::vector<float> block(960, value);
    int blocks = static_cast<int>(sec * 50.0 + 0.5);
    std::lock_guard l(m->mutex);
    for (int i = 0; i < blocks; ++i) {
        m->mixer.push(Half::Microphone, block, from + i * 0.02);
        m->mixer.push(Half::MeetingSound, block, from + i * 0.02);
    }
}

}  // namespace capture::session::testing
