#pragma once
// The records a recording session reads from the pages and answers them:
// the start request, the devices in use, the halves' liveness, the status
// answer and the stop report. Key orders are fixed; the pages rely on them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/error.hpp"

namespace capture::session {

using Json = nlohmann::ordered_json;

// Why a half has no device.
enum class Missing { NoDevice, Denied, Failed };
std::string_view missing_name(Missing m);
// From a half's refusal cause: 0 no device, 1 refused by settings, 2 other.
Missing missing_from_cause(uint8_t cause);

struct UsedDevices {
    std::string mic;
    std::string output;
    std::string mic_uid;
    std::string output_uid;
    bool mic_fell_back = false;
    bool output_fell_back = false;
    std::optional<Missing> mic_missing;
    std::optional<Missing> output_missing;
    std::string mic_error;
    std::string output_error;
    bool output_pickable = false;

    // After a rebuild replaced some halves, take those halves' facts from other.
    void take_halves(const UsedDevices& other, bool microphone, bool meeting_sound);
    bool operator==(const UsedDevices&) const = default;
};
bool same_microphone(const UsedDevices& a, const UsedDevices& b);
Json to_json(const UsedDevices& d);

// The page's start_capture payload. Null counts as absent except for
// microphone and system, which must be booleans when given.
struct StartRequest {
    std::optional<std::string> meeting_id;
    std::optional<std::string> source_id;
    bool microphone = true;
    bool system = true;
    std::optional<std::string> mic_uid;     // "" counts as none
    std::optional<std::string> output_uid;  // "" counts as none
    std::optional<double> limit_sec;
    std::optional<Json> assist;
};
// An argument error names the key at fault.
std::expected<StartRequest, std::string> parse_start_request(const nlohmann::json& payload);

struct StartResponse {
    std::string path;
    UsedDevices devices;
    bool microphone = false;
    bool system = false;
};
Json to_json(const StartResponse& r);

// Where the meeting's sound seems to play instead.
struct Elsewhere {
    enum class Kind { App, Device };
    Kind kind = Kind::App;
    std::string name;
    bool operator==(const Elsewhere&) const = default;
};

struct Sources {
    bool mic = false;
    bool sys = false;
    bool mic_live = false;
    bool sys_live = false;
    bool mic_silent = false;
    bool sys_silent = false;
    bool mic_ever_heard = false;
    bool sys_ever_heard = false;
    double sys_heard_sec = 0.0;
    std::optional<Elsewhere> sys_elsewhere;
    uint32_t mic_speech_sec = 0;
    bool operator==(const Sources&) const = default;
};
Json to_json(const Sources& s);

// How one half of a capture ended.
struct Ending {
    std::string text;
    bool opened = false;
    uint8_t cause = 2;
};
struct Died {
    std::optional<Ending> mic;
    std::optional<Ending> sys;
};
// The words of a death for the report; only halves that had opened count.
std::optional<std::string> words(const Died& d);

struct StopResponse {
    std::string path;
    double file_duration_sec = 0.0;
    double wall_clock_sec = 0.0;
    double paused_sec = 0.0;
    uint32_t pauses = 0;
    double slept_sec = 0.0;
    uint32_t sleeps = 0;
    double lost_sec = 0.0;
    uint64_t bytes = 0;
    uint32_t stalls = 0;
    uint32_t halves_died = 0;
    uint32_t halves_back = 0;
    uint32_t restarts = 0;
    uint32_t restarts_recovered = 0;
    uint32_t gaps = 0;
    double longest_gap_sec = 0.0;
    std::vector<std::pair<double, double>> gaps_at;
    double mic_sec = 0.0;
    double sys_sec = 0.0;
    double mic_late_sec = 0.0;
    double sys_late_sec = 0.0;
    uint32_t reanchors = 0;
    uint32_t mic_rate = 0;
    uint32_t positions_counted = 0;
    uint32_t clocks_refused = 0;
    uint32_t device_changes = 0;
    uint32_t switches = 0;
    double switch_lost_sec = 0.0;
    std::string last_restart_error;
    std::string stall_heard;
    std::string stall_playing;
    double back_worst_sec = 0.0;
    std::optional<double> slowest_sound_sec;
    std::optional<double> mic_down_sec;
    std::optional<double> sys_down_sec;
    std::optional<double> mic_reopen_sec;
    std::optional<double> sys_reopen_sec;
    std::string half_back;
    std::string machine_down;
    std::string mime = "audio/ogg";
    uint64_t mic_buffers = 0;
    uint64_t sys_buffers = 0;
    std::string mic_lost;
    std::string sys_lost;
    std::string mic_clock;
    double mic_mean_db = -120.0;
    double mic_peak_db = -120.0;
    double sys_mean_db = -120.0;
    double sys_peak_db = -120.0;
    std::string source = "system";
    bool microphone = false;
    bool system = false;
    double mic_speech_db = -120.0;
    double mic_floor_db = -120.0;
    uint32_t mic_speech_sec = 0;
    bool sys_heard = false;
    uint32_t mic_sound_sec = 0;
    uint32_t sys_sound_sec = 0;
    std::string sys_path;
    std::string os;
    std::string outputs;
};
Json to_json(const StopResponse& r);

struct StatusResponse {
    bool recording = false;
    std::optional<bool> split;  // written only when true
    bool paused = false;
    double elapsed_sec = 0.0;
    double written_sec = 0.0;
    double level = 0.0;
    double mic_level = 0.0;
    bool stalled = false;
    bool recovering = true;
    bool pending_stop = false;
    std::optional<std::string> stopped_by;
    Sources sources;
    UsedDevices devices;
    std::optional<std::string> meeting_id;
    std::optional<uint64_t> started_at;
    std::optional<std::string> path;
};
Json to_json(const StatusResponse& s);

// Text from bytes that may not be UTF-8: invalid sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace capture::session
