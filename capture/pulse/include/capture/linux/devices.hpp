#pragma once
// Which microphones and outputs exist (`list_devices`), and which device a
// recording uses: a wished uid with its fallback, and the output whose
// monitor carries the meeting's sound.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/error.hpp"
#include "capture/linux/session.hpp"

namespace capture::models {

struct Device {
    std::string uid;   // the sound server's device name
    std::string name;  // what the user sees
    bool operator==(const Device&) const = default;
};

struct Devices {
    std::vector<Device> inputs;
    std::vector<Device> outputs;
    std::optional<std::string> default_input;
    std::optional<std::string> default_output;
    bool operator==(const Devices&) const = default;
};

void to_json(nlohmann::ordered_json& j, const Device& d);
void to_json(nlohmann::ordered_json& j, const Devices& d);

}  // namespace capture::models

namespace capture::linux_way {

struct DevicePick {
    std::string name;
    uint8_t how = 0;       // 1: a wished device was not present, the choice fell back
    bool follows = false;  // the automatic choice; reopened when it moves
    bool operator==(const DevicePick&) const = default;
};

struct OutputChoice {
    std::optional<DevicePick> picked;
    std::string why;  // "explicit", "call", "remembered", "default"
    bool operator==(const OutputChoice&) const = default;
};

std::optional<DevicePick> pick(const std::optional<std::string>& wished, const std::vector<std::string>& names,
                               const std::optional<std::string>& fallback);

OutputChoice output_choice(const std::optional<std::string>& wished, const std::vector<std::string>& outputs,
                           const std::optional<std::string>& default_output,
                           const std::optional<std::vector<Call>>& calls,
                           const std::optional<std::string>& remembered);

}  // namespace capture::linux_way

namespace capture::linux {

// Never fails: without a sound server it answers empty lists.
std::expected<models::Devices, Error> list_devices();

}  // namespace capture::linux
