#pragma once
// Records the plug-in answers the pages with.

#include <string>

#include <nlohmann/json.hpp>

namespace capture::models {

// A process using an audio session. Part of the command vocabulary; this
// system has no way to name them, so none is ever produced here.
struct AudioSessionProcess {
    std::string executable;
    bool input = false;
    bool output = false;
    bool same_process = false;
};

inline void to_json(nlohmann::json& j, const AudioSessionProcess& p) {
    j = nlohmann::json{{"executable", p.executable}, {"input", p.input}, {"output", p.output},
                       {"same_process", p.same_process}};
}

}  // namespace capture::models
