/*
 * Chooses which device to record and lists the available ones as ordered JSON. output_choice
 * settles on a fallback output from the calls, a remembered output or the server default, then
 * hands it to pick, where a wished device wins if it is present. Both work purely on the names
 * they are given, while list_devices asks the sound server through pulse::look.
 */
#include "capture/linux/devices.hpp"

#include <algorithm>

#include "capture/linux/snapshot.hpp"

namespace capture::models {

void to_json(nlohmann::ordered_json& j, const Device& d) { j = nlohmann::ordered_json{{"uid", d.uid}, {"name", d.name}}; }

void to_json(nlohmann::ordered_json& j, const Devices& d) {
    auto list = [](const std::vector<Device>& v) {
        // Starts as an explicit array so that an empty list is written as [] and not as null.
        nlohmann::ordered_json a = nlohmann::ordered_json::array();
        for (const auto& x : v) a.push_back(nlohmann::ordered_json{{"uid", x.uid}, {"name", x.name}});
        return a;
    };
    auto opt = [](const std::optional<std::string>& s) { return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(); };
    j = nlohmann::ordered_json{{"inputs", list(d.inputs)},
                               {"outputs", list(d.outputs)},
                               {"defaultInput", opt(d.default_input)},
                               {"defaultOutput", opt(d.default_output)}};
}

}  // namespace capture::models

namespace capture::linux_way {

namespace {
bool has(const std::vector<std::string>& names, const std::string& n) {
    return std::find(names.begin(), names.end(), n) != names.end();
}
}  // namespace

// A wish counts only when it is non-empty and in names. The number is 1 only when a wish was
// missing: wishing "a" with names {"b"} and fallback "b" gives {"b", 1, true}, and no wish gives
// {"b", 0, true}. The fallback itself is not looked up in names.
std::optional<DevicePick> pick(const std::optional<std::string>& wished, const std::vector<std::string>& names,
                               const std::optional<std::string>& fallback) {
    bool wish = wished && !wished->empty();
    if (wish && has(names, *wished)) return DevicePick{*wished, 0, false};
    if (fallback && !fallback->empty()) return DevicePick{*fallback, static_cast<uint8_t>(wish ? 1 : 0), true};
    return std::nullopt;
}

OutputChoice output_choice(const std::optional<std::string>& wished, const std::vector<std::string>& outputs,
                           const std::optional<std::string>& default_output,
                           const std::optional<std::vector<Call>>& calls,
                           const std::optional<std::string>& remembered_in) {
    std::optional<std::string> remembered;
    if (remembered_in && has(outputs, *remembered_in)) remembered = remembered_in;

    std::optional<std::string> fallback = default_output;
    std::string why = "default";
    // No calls list differs from an empty one: only without a list does the remembered output
    // replace the default by itself.
    if (!calls) {
        if (remembered) {
            fallback = remembered;
            why = "remembered";
        }
    } else {
        // Once a call on a known output is live, idle calls stop counting: live on A and idle on B
        // leaves just A.
        bool any_live = std::any_of(calls->begin(), calls->end(),
                                    [&](const Call& c) { return c.live && has(outputs, c.sink); });
        std::vector<std::string> names;
        for (const auto& c : *calls)
            if ((!any_live || c.live) && has(outputs, c.sink)) names.push_back(c.sink);
        std::sort(names.begin(), names.end());
        // Two calls on one output must count as one name, and unique drops only neighbours, hence
        // the sort. With A and B left, a remembered B wins, while a remembered C leaves the
        // default.
        names.erase(std::unique(names.begin(), names.end()), names.end());
        if (names.size() == 1) {
            fallback = names.front();
            why = "call";
        } else if (names.size() > 1 && remembered && has(names, *remembered)) {
            fallback = remembered;
            why = "call";
        }
    }
    auto picked = pick(wished, outputs, fallback);
    if (picked && !picked->follows) why = "explicit";
    return OutputChoice{std::move(picked), std::move(why)};
}

}  // namespace capture::linux_way

namespace capture::linux {

std::expected<models::Devices, Error> list_devices() {
    models::Devices out;
    auto l = pulse::look();
    // A failed look yields empty lists, not an error.
    if (!l) return out;
    for (const auto& d : l->inputs) out.inputs.push_back({d.name, d.label});
    for (const auto& d : l->outputs) out.outputs.push_back({d.name, d.label});
    // A default source that is not among the inputs is left out; the default sink is passed on
    // unchecked.
    if (l->server.default_source &&
        std::any_of(l->inputs.begin(), l->inputs.end(), [&](const auto& d) { return d.name == *l->server.default_source; }))
        out.default_input = l->server.default_source;
    out.default_output = l->server.default_sink;
    return out;
}

}  // namespace capture::linux
