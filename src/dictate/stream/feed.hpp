// The feed of one dictation: audio and control items from the microphone
// thread, the release handling and the arming command to the one engine
// task. Unbounded, so a sender never waits on the network; a send never
// blocks. The receiver learns of a new item through a one-shot wake-up
// posted to its executor, so its loop can try its branches in a fixed order.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

namespace dictate::stream {

namespace feed {
// PCM S16LE, 16 kHz, mono; 3200 bytes (100 ms) an item, the last maybe less.
struct Audio {
  std::string pcm;
};
struct End {
  bool silent = false;
  std::uint64_t released_ms = 0;  // Unix epoch; 0 before it
  std::chrono::steady_clock::time_point released_at;
};
struct Cancel {};
struct MicFailed {
  std::string text;
};
using Item = std::variant<Audio, End, Cancel, MicFailed>;
}  // namespace feed

class FeedReceiver;

// The sending end; copies share the channel, which ends for the receiver
// once every copy is gone and the items are taken.
class FeedSender {
 public:
  FeedSender() = default;
  FeedSender(const FeedSender&);
  FeedSender& operator=(const FeedSender&);
  FeedSender(FeedSender&&) noexcept;
  FeedSender& operator=(FeedSender&&) noexcept;
  ~FeedSender();

  // False when the receiver is gone (the item is dropped).
  bool send(feed::Item item) const;

  struct State;

 private:
  friend std::pair<FeedSender, FeedReceiver> feed_channel();
  explicit FeedSender(std::shared_ptr<State> s);
  void drop();
  std::shared_ptr<State> state_;
};

class FeedReceiver {
 public:
  FeedReceiver() = default;
  FeedReceiver(FeedReceiver&&) noexcept = default;
  FeedReceiver& operator=(FeedReceiver&&) noexcept;
  FeedReceiver(const FeedReceiver&) = delete;
  FeedReceiver& operator=(const FeedReceiver&) = delete;
  // Closes the channel: later sends are refused.
  ~FeedReceiver();

  struct Empty {};
  struct Closed {};  // every sender gone and nothing left
  using Taken = std::variant<feed::Item, Empty, Closed>;
  Taken try_receive();

  // Calls `wake` once on `ex` when an item waits or the channel has ended
  // (at once if so already). A later call replaces an earlier, unfired one.
  void on_ready(boost::asio::any_io_executor ex, std::function<void()> wake);

 private:
  friend std::pair<FeedSender, FeedReceiver> feed_channel();
  explicit FeedReceiver(std::shared_ptr<FeedSender::State> s) : state_(std::move(s)) {}
  void close();
  std::shared_ptr<FeedSender::State> state_;
};

std::pair<FeedSender, FeedReceiver> feed_channel();

}  // namespace dictate::stream
