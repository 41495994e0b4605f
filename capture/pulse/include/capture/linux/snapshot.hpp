#pragma once
// Read-only questions to the sound server: the device snapshot and the same
// with the calls that play, each on its own short session, and the meeting
// applications that use sound now (the `list_sources` command), asked often,
// on one kept session that a server restart replaces.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/error.hpp"
#include "capture/linux/session.hpp"

namespace capture::models {

// One meeting application that records or plays now.
struct Source {
    std::string id;  // "linux:" + table key
    std::string name;
    bool meeting_app = true;
    bool active = false;
    bool in_call = false;
    bool mic_open = false;
    bool operator==(const Source&) const = default;
};

void to_json(nlohmann::ordered_json& j, const Source& s);

}  // namespace capture::models

namespace capture::linux::pulse {

struct Look {
    Server server;
    std::vector<Dev> outputs;
    std::vector<Dev> inputs;
    std::vector<linux_way::Monitor> monitors;
};

Dev dev(uint32_t index, std::string name, std::optional<std::string> description, bool mute, uint8_t channels,
        const pa_channel_map& map, std::optional<std::string> bus);

std::optional<Look> look();

// What the capture's watch looks at once a second: the snapshot, the calls,
// and the recording streams (to see where the server has put ours).
struct Watched {
    Look look;
    std::optional<std::vector<linux_way::Call>> calls;
    std::optional<std::vector<Stream>> recording;
};
std::optional<Watched> watched();
// The snapshot and the calls; the calls alone are absent when their
// listings failed (which differs from an empty list).
std::optional<std::pair<Look, std::optional<std::vector<linux_way::Call>>>> routed();

// The key that ties a playback stream to the recording streams of the same
// application: its executable, unless the stream is this process's own.
std::optional<std::string> app_key(const Props& props, uint32_t own_pid);
std::optional<std::string> app_key(const Props& props);

// Absent when the server cannot be reached or does not answer in time.
std::optional<std::vector<models::Source>> applications();

}  // namespace capture::linux::pulse

namespace capture::linux_way::call {

struct Activity {
    std::string executable;  // application.process.binary, or empty
    std::string app_id;      // application.id, or empty
    bool mic = false;
    bool plays = false;
};

// The parents read for one question. The streams of one listing mostly
// share their ancestors (the session manager, the user's service manager),
// so each status file is read once per question; a new question starts
// afresh, since a process id can be reused and a process can be re-parented.
class Lineage {
public:
    explicit Lineage(std::string proc_root = "/proc");
    std::optional<uint32_t> parent(uint32_t pid);

private:
    std::string root_;
    std::unordered_map<uint32_t, std::optional<uint32_t>> parents_;
};

// True for this process and its descendants (up to 32 generations).
// proc_root is where the status files are read ("/proc" in the program).
bool own_family(std::optional<uint32_t> pid, uint32_t own_pid, Lineage& lineage);
bool own_family(std::optional<uint32_t> pid, uint32_t own_pid, const std::string& proc_root = "/proc");
bool own_family(std::optional<uint32_t> pid);

std::vector<models::Source> sources(const std::vector<Activity>& activities);

// Parses a decimal process id ("+" allowed in front); absent otherwise.
std::optional<uint32_t> parse_pid(std::string_view text);

}  // namespace capture::linux_way::call

namespace capture::linux::pulse {
std::optional<linux_way::call::Activity> activity(const Props& props, bool mic, bool plays);
std::optional<linux_way::call::Activity> activity(const Props& props, bool mic, bool plays,
                                                  linux_way::call::Lineage& lineage);
}

namespace capture::linux {
// watch: the reader would rather be told of changes than ask again (the
// installed watch tells it at once that it may).
std::expected<std::vector<models::Source>, Error> list_sources(bool watch = false);
}
