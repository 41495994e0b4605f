#pragma once
// The session task: a WebSocket to the notes service driven by the
// session's rules, on the app's asynchronous runtime.

#include <cstdint>
#include <functional>
#include <string>

#include "capture/assist/send.hpp"
#include "capture/live_copy.hpp"

namespace boost::asio {
class io_context;
}

namespace capture::assist_send {

// Called once at the session's end, on the runtime.
using AtEnd = std::function<void(const Outcome& outcome, const std::string& token_used)>;

// Starts the task and its thread "nupi-live-copy"; not awaited.
void run(boost::asio::io_context& io, Config config, live_copy::Reader reader, ControlChannel::Receiver control,
         AtEnd at_end);

}  // namespace capture::assist_send
