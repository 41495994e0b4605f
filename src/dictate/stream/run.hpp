// One dictation's recognition: the audio of its feed streams to the service
// its ticket names, and the heard text, a cancel or a failure comes back.
// Spawn on a strand of the runtime; the clients hold no lock.
#pragma once

#include <utility>

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "dictate/stream/feed.hpp"
#include "dictate/stream/stream.hpp"

namespace dictate::stream {

// Where the clients connect when a ticket names no address.
struct Endpoints {
  std::string soniox = "wss://stt-rt.soniox.com/transcribe-websocket";
  std::string elevenlabs = "wss://api.elevenlabs.io/v1/speech-to-text/realtime";
};

struct Setup {
  Limits limits;
  Endpoints endpoints;
};

using OnWords = std::function<void(std::string)>;
using Pressed = std::chrono::steady_clock::time_point;

// Dispatches on the ticket's engine. No failure text it returns holds the
// key, in any encoding.
boost::asio::awaitable<Result> run(OnWords on_words, Ticket ticket, std::string language, Pressed pressed_at,
                                   FeedReceiver feed, Setup setup = {});

// The clients themselves; their failure texts may quote the key.
boost::asio::awaitable<Result> soniox(OnWords on_words, Ticket ticket, std::string language, Pressed pressed_at,
                                      FeedReceiver feed, Setup setup);
boost::asio::awaitable<Result> elevenlabs(OnWords on_words, Ticket ticket, std::string language, Pressed pressed_at,
                                          FeedReceiver feed, Setup setup);

}  // namespace dictate::stream
