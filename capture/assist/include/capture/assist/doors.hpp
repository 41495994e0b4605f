#pragma once
// The front door of live assist: the `live_assist` command, the start hook
// of a recording, the one running session and the summaries file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/assist/send.hpp"
#include "capture/mixer.hpp"
#include "capture/plugin.hpp"

namespace boost::asio {
class io_context;
}

namespace capture::assist_doors {

using Json = nlohmann::ordered_json;

struct Wanted {
    std::string api;
    std::string account;
    std::string meeting;
    std::string token;
    std::string revision;
    double at = 0.0;
    assist_send::Config config() const { return {api, account, meeting, token, revision, at}; }
};
// Object, or array of four to six values in key order; the message names the fault.
std::expected<Wanted, std::string> read_wanted(const nlohmann::json& v);

struct Payload {
    std::optional<std::string> wake;
    std::optional<Wanted> config;
    bool take = false;
    std::optional<std::string> account;
    std::optional<std::vector<std::string>> ack;
    double at = 0.0;
    std::optional<std::string> why;
};
std::expected<Payload, std::string> read_payload(const nlohmann::json& v);

struct Running {
    std::string meeting;
    std::string account;
    std::string token;
    std::string revision;
    double at = 0.0;
    assist_send::ControlChannel::Sender control;
    uint64_t generation = 0;
};

// Updates for a running session, or none when the request is another's.
std::optional<std::vector<assist_send::Control>> follow(Running& running, const Wanted& w);

class Assist {
public:
    // The summaries file lives in `folder`; empty: no file, the cache alone.
    void set_folder(std::filesystem::path folder);

    // Stops the running session, waiting up to 300 ms for it.
    void revoke(const std::string& reason, double at);
    std::vector<Json> take(const std::string& account);
    void acknowledge(const std::string& account, const std::vector<std::string>& ids);
    void with_summaries(Json summary);

    struct Current {
        std::optional<Running> running;
        double revoked_at = 0.0;
    };
    std::mutex current_mutex;
    Current current;
    std::mutex refusal_mutex;
    std::optional<std::pair<std::string, std::string>> last_refusal;

    std::filesystem::path file() const;

private:
    void load();   // summaries lock held
    void write();  // summaries lock held
    std::mutex summaries_mutex_;
    std::optional<std::vector<Json>> summaries_;
    bool bad_aside_ = false;
    std::filesystem::path folder_;
};

Assist& assist();

// fresh: the session was still current at its end and had no revision.
Json summary(const std::string& account, const std::string& recording_id, const assist_send::Outcome& o,
             bool fresh);

// Where sessions run: the app's asynchronous runtime, handed in at set-up.
void setup(boost::asio::io_context& io, std::filesystem::path summaries_folder);
// No session starts after this; a running one ends with its recording.
void teardown();

// Starts or updates a session for the running recording; capture lock held.
void attach(const Wanted& w, const mixer::Handle& mixer);
// The recording start's hook; capture lock held.
void assist_begin(const nlohmann::json& request, const Live& live);

// The command body: payload is the "payload" argument.
std::expected<Json, std::string> live_assist(const nlohmann::json& payload);
// The command with its arguments object, as the plug-in routing hands it.
std::expected<Json, std::string> command(const nlohmann::json& args);

}  // namespace capture::assist_doors
