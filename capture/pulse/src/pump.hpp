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

// One record stream on its own client loop. Reads hand over exactly the
// bytes asked for, from fragments of several blocks the server sends at once.
class Stream {
public:
    Stream();
    ~Stream();
    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) noexcept;

    // Blocks until `bytes` have arrived; answers the shared-clock stamp of
    // the end of what was read, or the library's error text.
    std::expected<uint64_t, std::string> read(void* out, size_t bytes);
    void close();

    uint8_t channels = 1;
    struct State;

private:
    friend std::expected<Stream, Failure> open(uint8_t, const std::string&, uint8_t,
                                               const std::optional<pa_channel_map>&, uint32_t);
    std::unique_ptr<State> state_;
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
