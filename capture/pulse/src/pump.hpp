#pragma once
// Record streams of the capture halves (internal to the capture).

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <pulse/channelmap.h>

#include "capture/linux/capture.hpp"

namespace capture::pump {

struct Stream {
    struct Free {
        void operator()(pa_simple* s) const;
    };
    std::unique_ptr<pa_simple, Free> simple;
    uint8_t channels = 1;
};

// fragment: the frames the server hands over at once (reads stay 20 ms).
std::expected<Stream, Failure> open(uint8_t half, const std::string& device, uint8_t channels,
                                    const std::optional<pa_channel_map>& map, uint32_t fragment);

struct Pumping {
    uint8_t half = 0;
    std::string device;
    std::shared_ptr<std::atomic<uint64_t>> beat;
    mixer::Handle mixer;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> reopen;
    bool judge_zeros = false;
};

// Reads until stopped (no failure) or until the half dies.
std::optional<Failure> pump(Stream& stream, const Pumping& p);

// Plays silence into the sink on a detached thread until either flag is set.
void hold(const std::string& sink, std::shared_ptr<std::atomic<bool>> hold_stop,
          std::shared_ptr<std::atomic<bool>> stop);

}  // namespace capture::pump

namespace capture::linux {
// The microphone sent only zeros: muted, or broken.
pump::Failure died_of_zeros(const mixer::Handle& mixer, const std::string& name);
}  // namespace capture::linux
