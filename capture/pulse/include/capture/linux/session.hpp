#pragma once
// A short-lived conversation with the sound server (PulseAudio or
// PipeWire's PulseAudio server): connect, ask a few questions, disconnect.
// The connection and every question share one deadline, 1.5 s after the
// connect request, so no caller waits longer than that for a hung server.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pulse/channelmap.h>

struct pa_mainloop;
struct pa_context;
struct pa_operation;

namespace capture::linux_way {

// One monitor source: the sound an output plays.
struct Monitor {
    std::string name;
    uint32_t index = 0;
    std::string state;  // "Invalid", "Running", "Idle", "Suspended"
    bool mute = false;
    bool operator==(const Monitor&) const = default;
};

// One playback stream that belongs to a call.
struct Call {
    std::string sink;   // the output it plays to
    bool live = false;  // neither corked nor muted
    bool operator==(const Call&) const = default;
};

}  // namespace capture::linux_way

namespace capture::linux::pulse {

// One turn of a private sound-server loop: waits at most `most` for the
// server, then dispatches what came. A reply is read the moment it arrives,
// and a quiet turn sleeps in poll. False when the loop failed or quit.
bool turn(pa_mainloop* loop, std::chrono::milliseconds most);

struct Server {
    std::string name;
    std::string version;
    std::optional<std::string> default_sink;
    std::optional<std::string> default_source;
};

// One sink (output) or non-monitor source (input) as a listing saw it.
struct Dev {
    std::string name;   // the device uid everywhere in the engine
    std::string label;  // description, or the name when it is blank
    std::optional<std::string> bus;
    std::optional<pa_channel_map> map;
    uint32_t index = 0;
    bool mute = false;
    uint8_t channels = 0;
};

// The stream properties the engine looks at; absent when not set.
struct Props {
    std::optional<std::string> process_id;      // application.process.id
    std::optional<std::string> process_binary;  // application.process.binary
    std::optional<std::string> app_id;          // application.id
    std::optional<std::string> media_role;      // media.role
    std::optional<std::string> media_name;      // media.name (the stream's name)
};

// One recording stream (source output) or playback stream (sink input).
struct Stream {
    uint32_t index = 0;
    uint32_t device = 0;  // the source or sink it is attached to
    bool corked = false;
    bool mute = false;
    Props props;
};

inline constexpr std::chrono::milliseconds SESSION_DEADLINE{1500};

class Session {
public:
    // Connects to the default server without ever starting one.
    static std::optional<Session> open();

    Session(Session&& other) noexcept;
    Session& operator=(Session&&) = delete;
    Session(const Session&) = delete;
    ~Session();

    // A kept session: gives the next questions a deadline of their own, and
    // tells whether the server still holds the connection (as last seen).
    void renew();
    bool ready() const;

    std::optional<Server> server();
    std::optional<std::vector<Dev>> sinks();
    std::optional<std::pair<std::vector<Dev>, std::vector<linux_way::Monitor>>> sources();
    std::optional<std::vector<Stream>> recording_streams();
    std::optional<std::vector<Stream>> playback_streams();
    // The call streams: playback streams of role "phone", or of an
    // application that also records from one of the microphone indexes.
    std::optional<std::vector<linux_way::Call>> calls(const std::vector<Dev>& sinks,
                                                      const std::vector<uint32_t>& mics);

private:
    Session(pa_mainloop* loop, pa_context* context, std::chrono::steady_clock::time_point deadline);
    // Runs the loop until the operation ends; false on cancel, error or deadline.
    bool wait(pa_operation* op);

    pa_context* context_ = nullptr;
    std::chrono::steady_clock::time_point deadline_;
    pa_mainloop* loop_ = nullptr;
};

// Which streams are calls, from the two listings of one session; absent
// when the recording-streams listing is absent. own_pid: this process.
std::optional<std::vector<linux_way::Call>> calls_from(const std::optional<std::vector<Stream>>& recording,
                                                       const std::optional<std::vector<Stream>>& playback,
                                                       const std::vector<Dev>& sinks,
                                                       const std::vector<uint32_t>& mics, uint32_t own_pid);

}  // namespace capture::linux::pulse
