#pragma once
// A hand-driven clock and a capturer without a sound server: the test
// pushes the halves' blocks into the real mixer itself.

#include <atomic>
#include <chrono>
#include <functional>
#include <utility>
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

// How one set of fake halves ended; the test may end a half at any time.
struct DiedBox {
    mutable std::mutex mutex;
    Died died;
};

class FakeHalves final : public Halves {
public:
    explicit FakeHalves(std::shared_ptr<std::atomic<int>> stops, Died died, int id = 0)
        : stops_(std::move(stops)), box_(std::make_shared<DiedBox>()), id_(id) {
        box_->died = std::move(died);
    }
    void stop() override { ++*stops_; }
    Died died() const override {
        std::lock_guard l(box_->mutex);
        return box_->died;
    }
    const std::shared_ptr<DiedBox>& box() const { return box_; }
    int id() const { return id_; }

private:
    std::shared_ptr<std::atomic<int>> stops_;
    std::shared_ptr<DiedBox> box_;
    int id_ = 0;
};

class FakeCapturer final : public Capturer {
public:
    std::expected<Opened, Error> start(const mixer::Handle& mixer, const Want& want) override {
        // Counted when the start is over, so a test that waits for the
        // count sees everything this start set.
        const int id = ++issued_;
        struct Counted {
            std::atomic<int>& n;
            ~Counted() { ++n; }
        } counted{starts};
        // Runs while the caller holds no lock, once.
        if (auto hook = std::exchange(during_start, nullptr)) hook();
        last_want = want;
        if (refuse) return std::unexpected(*refuse);
        last_mixer = mixer;
        Opened o;
        auto halves = std::make_unique<FakeHalves>(stops, died, id);
        current = halves->box();
        o.halves = std::move(halves);
        o.mic = want.microphone && mic_opens;
        o.sys = want.system;
        o.devices.mic = want.microphone ? mic_name : "";
        o.devices.output = want.system ? output_name : "";
        o.devices.mic_uid = want.microphone ? want.mic_uid.value_or(default_mic_uid) : "";
        o.devices.output_uid = want.system ? want.output_uid.value_or("meeting") : "";
        o.devices.output_pickable = true;
        if (!want.microphone) o.devices.mic_missing = Missing::Failed;
        if (want.microphone && !mic_opens) {
            o.devices.mic = "";
            o.devices.mic_uid = "";
            o.devices.mic_missing = Missing::Failed;
            o.devices.mic_error = "the microphone would not open";
        }
        return o;
    }
    bool call_heard() override {
        ++asked;
        return heard.load();
    }
    std::string os() override { return "Test OS · testaudio 1"; }
    bool could_open_now(bool microphone, const std::optional<std::string>&) override {
        ++(microphone ? mic_asks : sys_asks);
        return opens.load();
    }
    std::vector<std::string> playing_now() override { return playing; }

    // Ends a half of the halves started last.
    void end(Half half, Ending e) {
        if (!current) return;
        std::lock_guard l(current->mutex);
        (half == Half::Microphone ? current->died.mic : current->died.sys) = std::move(e);
    }

    std::optional<Error> refuse;
    Died died;
    std::atomic<bool> heard{false};
    std::atomic<int> starts{0};
    std::atomic<int> issued_{0};  // ids, taken as a start begins
    std::atomic<int> asked{0};
    std::shared_ptr<std::atomic<int>> stops = std::make_shared<std::atomic<int>>(0);
    Want last_want;
    mixer::Handle last_mixer;
    std::function<void()> during_start;
    bool mic_opens = true;
    std::string mic_name = "Fake microphone";
    std::string default_mic_uid = "fake_mic";
    std::string output_name = "Meeting";
    std::shared_ptr<DiedBox> current;
    std::atomic<bool> opens{false};
    std::atomic<int> mic_asks{0};
    std::atomic<int> sys_asks{0};
    std::vector<std::string> playing;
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
