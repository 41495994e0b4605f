#pragma once
// The two capture halves on the sound server: the microphone and the monitor
// of the chosen output, each a thread reading 20 ms record blocks into the
// recording's mixer, and a watch thread that notices stalled halves and
// default devices that moved.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "capture/error.hpp"
#include "capture/linux/devices.hpp"
#include "capture/linux/health.hpp"
#include "capture/mixer.hpp"
#include "capture/session/models.hpp"
#include "capture/session/session.hpp"

namespace capture::pump {

// Milliseconds since a process-wide origin, plus one: a stamp is never 0.
struct Beat {
    static uint64_t ms();
};

// A half's failure: the error and its cause (0 missing, 1 refused, 2 other).
struct Failure {
    Error error;
    uint8_t cause = 2;
};

}  // namespace capture::pump

namespace capture::halves {
// Folds interleaved frames into one channel, added to out (extended with
// zeros to the frame count); average divides each frame's sum by channels.
void fold_into(bool average, std::span<const float> samples, size_t channels, std::vector<float>& out);
}  // namespace capture::halves

namespace capture::linux_way {
// Only a real PulseAudio server needs its output held awake.
bool hold_output(const std::string& server_name);
// The record streams' fragment in 48 kHz frames; blocks stay 20 ms.
uint32_t fragment_frames(const std::string& server_name);
}  // namespace capture::linux_way

namespace capture::linux {

// How long a half may hand over nothing before it counts as stuck, and how
// long the microphone may send only exact zeros.
inline constexpr uint64_t STUCK_MS = 4000;
inline constexpr uint64_t ZERO_WHOLE_SECONDS = 3;  // above 3 whole seconds: 4 s or more

// Called (from any capture thread) when a half died, so the watchdog looks at once.
void set_nudge(std::function<void()> nudge);

struct Life {
    std::shared_ptr<std::atomic<uint64_t>> beat = std::make_shared<std::atomic<uint64_t>>(0);
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    uint8_t half = 0;  // 0 microphone, 1 meeting sound
};

struct Started;
struct Answer;

class Capture final : public session::Halves {
public:
    // Opens the wanted halves onto the mixer and waits (at most 2.5 s in
    // all) for their answers. notes: the recording's health notes.
    static std::expected<Started, Error> start(const mixer::Handle& mixer, const std::optional<std::string>& source_id,
                                               bool microphone, bool system, const std::optional<std::string>& mic_uid,
                                               const std::optional<std::string>& output_uid,
                                               std::shared_ptr<linux_health::Notes> notes);

    ~Capture() override;
    Capture(const Capture&) = delete;

    // Ends the halves (each given until one shared 2 s deadline) and the watch.
    void stop() override;
    void stop_delivering() { stop(); }
    session::Died died() const override;
    // A running capture takes nothing over from another: other is stopped.
    void graft(std::unique_ptr<Capture> other);

    struct Shared;
    struct HalfEntry;

private:
    Capture();
    std::expected<std::shared_ptr<Answer>, Error> half(uint8_t which, std::optional<linux_way::DevicePick> choice,
                                                              answered::Picked picked, uint8_t channels,
                                                              std::optional<pa_channel_map> map, bool hold,
                                                              uint32_t fragment);

    std::vector<std::unique_ptr<HalfEntry>> halves_;
    std::vector<Life> lives_;
    std::shared_ptr<Shared> shared_;
};

struct Started {
    std::unique_ptr<Capture> capture;
    bool microphone = false;
    bool system = false;
    session::UsedDevices devices;
};

#if defined(NUPI_TESTING)
namespace testing {
// Holds every half this long before it opens its stream (0: no delay).
void set_open_delay(std::chrono::milliseconds delay);
}  // namespace testing
#endif

// Whether a half could be opened now (the watchdog's test-open).
bool could_open_now(bool microphone, const std::optional<std::string>& uid);

struct Heard {
    std::optional<session::Elsewhere> elsewhere;  // never known here
    std::vector<std::string> playing;             // never known here
    bool heard = false;
};
// Whether a call is audibly playing; only asked about the meeting device.
Heard hear_now(const std::optional<std::string>& meeting_device);

// The sound-server side of a recording for the session: starts captures
// and keeps each recording's health notes beside its mixer.
class PulseCapturer final : public session::Capturer {
public:
    std::expected<session::Opened, Error> start(const mixer::Handle& mixer, const session::Want& want) override;
    bool call_heard() override;
    std::string os() override;
    std::string health_line(const mixer::Mixer& mixer) override;
    void keep_warning(mixer::Mixer& mixer) override;
    bool could_open_now(bool microphone, const std::optional<std::string>& uid) override;
    std::vector<std::string> playing_now() override;

    std::shared_ptr<linux_health::Notes> notes_of(const mixer::Handle& mixer);

private:
    std::shared_ptr<linux_health::Notes> find(const mixer::Mixer* m);
    struct Entry {
        std::weak_ptr<mixer::Shared> owner;
        const mixer::Mixer* mixer = nullptr;
        std::shared_ptr<linux_health::Notes> notes;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace capture::linux
