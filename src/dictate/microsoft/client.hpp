// The Microsoft speech client, and the run of a "microsoft" ticket that
// carries an early failure over to Soniox with the audio heard so far.
#pragma once

#include <utility>

#include <optional>
#include <string>

#include "dictate/stream/run.hpp"

namespace dictate::microsoft {

// Every PCM byte the client took from the feed, and the release once it came.
struct HeardBuffer {
  std::string audio;
  std::optional<stream::feed::End> released;
};

// Borrows `feed`: it is handed back, unread past what was taken, on return.
boost::asio::awaitable<stream::Result> run(stream::OnWords on_words, const stream::Ticket& ticket,
                                           stream::Pressed pressed_at, stream::FeedReceiver& feed,
                                           HeardBuffer& heard, const stream::Setup& setup);

// At most this much heard audio is replayed to the fallback (3 s).
inline constexpr std::size_t REPLAY_MAX = 96'000;

}  // namespace dictate::microsoft

namespace dictate::stream {

// Microsoft first; on a failure other than the microphone's within 3 s of
// audio, Soniox on the fallback ticket with the audio replayed and the rest
// of the dictation forwarded live.
boost::asio::awaitable<Result> on_microsoft(OnWords on_words, Ticket ticket, std::string language,
                                            Pressed pressed_at, FeedReceiver feed, Setup setup);

// The Microsoft run itself can be replaced (tests); the default is microsoft::run.
using MicrosoftRun = std::function<boost::asio::awaitable<Result>(OnWords, const Ticket&, Pressed, FeedReceiver&,
                                                                  microsoft::HeardBuffer&, const Setup&)>;
boost::asio::awaitable<Result> on_microsoft_with(MicrosoftRun first, OnWords on_words, Ticket ticket,
                                                 std::string language, Pressed pressed_at, FeedReceiver feed,
                                                 Setup setup);

}  // namespace dictate::stream
