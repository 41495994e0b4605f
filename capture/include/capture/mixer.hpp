#pragma once
// The timeline of one recording: two mono 48 kHz tracks (microphone left,
// meeting sound right) encoded into 20 ms stereo Opus packets.
//
// Every operation runs with the owner's mutex held (see Shared); the mixer
// takes no lock of its own.

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "capture/error.hpp"
#include "capture/live_copy.hpp"
#include "capture/ogg_writer.hpp"
#include "capture/pieces.hpp"
#include "capture/shortfall.hpp"

struct OpusEncoder;

namespace capture {

constexpr uint32_t SAMPLE_RATE = 48000;
constexpr uint64_t PACKET_FRAMES = 960;  // 20 ms
// Frames are encoded this far behind the slower half: each half's blocks
// follow on from its own end, so only a block placed a little back (the
// drift corrector's rounding) needs the margin. Kept short, as everything
// not yet encoded is lost when the process is killed.
constexpr uint64_t ALIGN_HOLD_FRAMES = 9600;  // 200 ms
// ...and never further behind the faster half than this, so a half that
// stalls delays the file by at most 3 s and comes back in place.
constexpr uint64_t STALL_HOLD_FRAMES = 144000;  // 3 s

enum class Half { Microphone, MeetingSound };

}  // namespace capture

namespace capture::track {

struct SavedOpening {
    uint64_t first_position = 0;
    uint64_t heard_mark = 0;
};

// (speech level dB, floor level dB, speech seconds)
struct Levels {
    float speech_db = -120.0f;
    float floor_db = -120.0f;
    uint32_t speech_seconds = 0;
    bool operator==(const Levels&) const = default;
};

struct Track {
    shortfall::Shortfall shortfall;
    std::optional<uint64_t> late_credit;
    std::optional<uint64_t> first_position;
    std::optional<SavedOpening> saved_opening;
    std::deque<float> queue;
    uint64_t base = 0;
    uint64_t end = 0;
    uint64_t missing = 0;
    uint64_t blocks = 0;
    double energy = 0.0;
    uint64_t samples = 0;
    uint64_t heard_end = 0;
    uint64_t heard_mark = 0;
    double window_energy = 0.0;
    uint64_t window_samples = 0;
    uint64_t window_zeros = 0;
    float peak = 0.0f;
    float loudest_second = 0.0f;
    float quietest_second = std::numeric_limits<float>::infinity();
    uint32_t counted_seconds = 0;
    std::array<uint32_t, 121> histogram{};
    uint32_t sound_seconds = 0;

    void write_at(uint64_t position, std::span<const float> block);
    // The sample at a timeline position, 0.0 where the queue holds none.
    float at(uint64_t position) const {
        if (position < base || position - base >= queue.size()) return 0.0f;
        return queue[position - base];
    }
    void trim(uint64_t encoded);
    Levels speech_level() const;
};

}  // namespace capture::track

namespace capture::mixer::late {

struct LateWatch {
    std::optional<uint64_t> pending_credit;
    uint64_t shift = 0;
    uint64_t late_run = 0;
    uint64_t late_total = 0;
    uint64_t ahead = 0;
    uint32_t re_anchors = 0;

    uint64_t place(uint64_t frames, uint64_t n, uint64_t encoded, uint64_t other_end);
};

}  // namespace capture::mixer::late

namespace capture::mixer {

struct GapRecord {
    uint64_t longest = 0;
    uint32_t count = 0;
    std::vector<std::pair<double, double>> list;  // at most 12
};

struct Measured {
    std::string path;
    std::vector<std::pair<double, double>> gap_list;
    std::string mic_lost_line;
    std::string sys_lost_line;
    std::string sys_path;
    uint64_t bytes = 0;
    double file_seconds = 0.0;
    double lost_seconds = 0.0;
    double longest_gap_seconds = 0.0;
    double mic_seconds = 0.0;
    double sys_seconds = 0.0;
    uint64_t mic_blocks = 0;
    uint64_t sys_blocks = 0;
    double mic_late_seconds = 0.0;
    double sys_late_seconds = 0.0;
    double switch_seconds = 0.0;
    uint32_t gaps = 0;
    float mic_mean_db = -120.0f;
    float mic_peak_db = -120.0f;
    float sys_mean_db = -120.0f;
    float sys_peak_db = -120.0f;
    uint32_t re_anchors = 0;
    uint32_t mic_rate = 0;
    uint32_t positions_counted = 0;
    uint32_t clocks_refused = 0;
    uint32_t mic_sound_seconds = 0;
    uint32_t sys_sound_seconds = 0;
};

struct EncoderDeleter {
    void operator()(OpusEncoder* e) const;
};

class Mixer {
public:
    // A single recording file, created (or truncated) at path.
    static std::expected<Mixer, Error> create(const std::filesystem::path& path);
    // All-day mode: numbered pieces in folder, starting at first.
    static std::expected<Mixer, Error> split(const std::filesystem::path& folder, uint32_t first);
    static std::expected<Mixer, Error> with(std::filesystem::path path, container::OggWriter writer,
                                            std::optional<pieces::Pieces> pieces);

    Mixer(Mixer&&) noexcept = default;
    Mixer& operator=(Mixer&&) noexcept = default;

    // A block of mono 48 kHz samples and its shared-clock time in seconds.
    void push(Half half, std::span<const float> samples, double at);
    std::expected<void, Error> flush(bool final);
    std::expected<Measured, Error> finish();

    track::Levels mic_levels() const { return mic.speech_level(); }
    void mic_died_of_zeros(const std::string& name);
    void sys_path(const std::string& name);
    void set_live_copy(std::optional<live_copy::Sender> sender);

    // Pause and resume, in seconds since the recording's start.
    void pause_at(double sec);
    void resume_at(double sec);
    uint64_t further_end() const { return std::max(mic.end, sys.end); }
    void set_stop_point() { stop_point = further_end(); }
    // Labels the frames a rebuild will miss on each track that has no cause
    // yet: "device switch" on a half kept through a switch, "source
    // recovery" on a rebuilt one.
    void rebuild_cause(bool is_switch, bool mic_rebuilt, bool sys_rebuilt);

    track::Track& track_of(Half h) { return h == Half::Microphone ? mic : sys; }
    late::LateWatch& late_of(Half h) { return h == Half::Microphone ? mic_late : sys_late; }

    // halves
    track::Track mic;
    track::Track sys;
    late::LateWatch mic_late;
    late::LateWatch sys_late;
    // timeline
    std::optional<double> origin;
    double offset = 0.0;
    uint64_t floor = 0;
    std::array<double, 2> correction{0.0, 0.0};
    uint64_t came_back = 0;
    std::optional<double> paused_at;
    std::optional<uint64_t> stop_point;
    bool closed = false;
    bool rebuilt = false;
    uint64_t rebuild_generation = 0;
    uint64_t generation_seen = 0;
    // encoding
    uint64_t encoded = 0;
    uint64_t written = 0;
    std::optional<container::OggWriter> writer;
    std::optional<pieces::Pieces> pieces;
    std::filesystem::path path;
    std::optional<live_copy::Feed> live;
    // levels, lowered by the live observation
    float peak = 0.0f;
    float mic_peak = 0.0f;
    // diagnostics
    GapRecord gap_record;
    uint32_t mic_rate = 0;
    uint32_t positions_counted = 0;
    uint32_t clocks_refused = 0;
    std::vector<std::string> died_of_zeros;
    std::string meeting_sound_path;

private:
    Mixer() = default;
    void fill_channel(const track::Track& t, size_t ch);
    std::unique_ptr<OpusEncoder, EncoderDeleter> encoder_;
    std::vector<float> pcm_;  // 1920 interleaved floats, reused
};

// A mixer shared by the capture threads, the watchdog and the stop.
struct Shared {
    explicit Shared(Mixer m) : mixer(std::move(m)) {}
    std::mutex mutex;
    Mixer mixer;
};
using Handle = std::shared_ptr<Shared>;

}  // namespace capture::mixer

namespace capture {
using mixer::Mixer;
}
