// The wake-words variant of the recognition task: the same recognition run
// over a copy of the dictation's feed, reporting through "wake-final" and
// "wake-failed" and parking the audio of a failure the user can rescue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "dictate/stream/feed.hpp"
#include "dictate/stream/run.hpp"
#include "dictate/stream/stream.hpp"

namespace dictate::wake {

using Done = std::function<void(stream::Result)>;
// The recognition run as this task needs it: ticket, language, press instant
// and the feed it reads; its early words go nowhere.
using Run = std::function<void(stream::Ticket, std::string language, std::chrono::steady_clock::time_point pressed,
                               stream::FeedReceiver feed, Done done)>;
using Emit = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;

// The audio is copied for at most this long from the task's start.
inline constexpr std::chrono::milliseconds TEE_LIMIT{20'000};

// Starts the task on `ex`; it ends once the run and the copy both have.
void wake_words(boost::asio::any_io_executor ex, Run run, stream::Ticket ticket, std::string language,
                std::chrono::steady_clock::time_point pressed, stream::FeedReceiver feed, std::uint64_t id, Emit emit,
                std::chrono::milliseconds tee_limit = TEE_LIMIT);

// The program's run: `stream::run` spawned on a strand of `ex`, its early
// words dropped (a wake dictation shows none), its result handed to `done`.
Run recognition(boost::asio::any_io_executor ex, stream::Setup setup = {});

}  // namespace dictate::wake
