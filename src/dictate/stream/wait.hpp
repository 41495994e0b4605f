// The wait of every client loop: the next feed item, the next message from
// the service, or the finish deadline, tried in that order each time it
// wakes, so audio already queued always goes out before a reply is read.
// The deadline counts from the release itself (the caller passes it). A
// reply counts as ready once it has been read.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "dictate/stream/feed.hpp"

namespace dictate::stream {

struct Deadline {};

// `Message` is whatever one read of the service yields (a message, an
// error or the end of the stream). `read` starts one read and calls its
// argument on the executor when it is over; the wait keeps at most one
// read in flight and holds its result until it is taken.
template <class Message>
class ThreeWay {
 public:
  using Next = std::variant<feed::Item, FeedReceiver::Closed, Message, Deadline>;
  using Read = std::function<void(std::function<void(Message)>)>;

  // `listening`: keep a read in flight even while feed items are ready, so a
  // close the service sends during a burst of sends is heard before a send
  // fails on it (with Beast a failed send ends every later read). Items are
  // still taken first.
  ThreeWay(boost::asio::any_io_executor ex, FeedReceiver feed, Read read, bool listening = false)
      : core_(std::make_shared<Core>(ex, std::move(feed), std::move(read))) {
    core_->listening = listening;
  }
  ThreeWay(const ThreeWay&) = delete;
  ThreeWay& operator=(const ThreeWay&) = delete;
  // Drops the feed (closing the channel) and any pending callback.
  ~ThreeWay() { stop(); }

  // The end item was taken: the feed is read no more, and the deadline runs.
  // A later call moves the deadline (a cut-off listens by its own).
  void finishing(std::chrono::steady_clock::time_point deadline) {
    core_->feed_on = false;
    core_->deadline = deadline;
    if (core_->timer_armed) {
      core_->timer_armed = false;
      ++core_->timer_gen;
      core_->timer.cancel();
    }
  }
  bool feed_on() const { return core_->feed_on; }

  // Calls `done` once, on the executor, with the first ready branch.
  void next(std::function<void(Next)> done) {
    core_->done = std::move(done);
    boost::asio::post(core_->ex, [c = core_] { c->step(); });
  }

  // Hands the feed back (a caller that only borrowed it); the wait reads it no more.
  FeedReceiver take_feed() {
    core_->feed_on = false;
    return std::move(core_->feed);
  }

  // Lets go of the feed and the pending callback; a read in flight ends
  // when the caller's socket does.
  void stop() {
    if (!core_) return;
    core_->done = nullptr;
    core_->timer.cancel();
    core_->feed = FeedReceiver();
  }

 private:
  struct Core : std::enable_shared_from_this<Core> {
    Core(boost::asio::any_io_executor e, FeedReceiver f, Read r)
        : ex(e), feed(std::move(f)), read(std::move(r)), timer(e) {}
    boost::asio::any_io_executor ex;
    FeedReceiver feed;
    Read read;
    boost::asio::steady_timer timer;
    bool feed_on = true;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    bool reading = false;
    bool listening = false;
    std::optional<Message> message;
    std::function<void(Next)> done;
    bool timer_armed = false;
    unsigned timer_gen = 0;  // a wait of an earlier deadline does not re-arm

    void give(Next n) {
      auto d = std::exchange(done, nullptr);
      d(std::move(n));
    }

    void start_read() {
      if (reading) return;
      reading = true;
      auto self = this->shared_from_this();
      read([self](Message m) {
        self->reading = false;
        self->message = std::move(m);
        self->step();
      });
    }

    void step() {
      if (!done) return;
      if (listening && !message) start_read();
      if (feed_on) {
        auto t = feed.try_receive();
        if (auto* item = std::get_if<feed::Item>(&t)) return give(std::move(*item));
        if (std::holds_alternative<FeedReceiver::Closed>(t)) return give(FeedReceiver::Closed{});
      }
      if (message) {
        Message m = std::move(*message);
        message.reset();
        return give(std::move(m));
      }
      if (deadline && std::chrono::steady_clock::now() >= *deadline) return give(Deadline{});
      // Nothing ready: wake on whichever comes first, then try again in order.
      auto self = this->shared_from_this();
      if (feed_on) feed.on_ready(ex, [self] { self->step(); });
      if (!message) start_read();
      if (deadline && !timer_armed) {
        timer_armed = true;
        timer.expires_at(*deadline);
        timer.async_wait([self, gen = timer_gen](boost::system::error_code ec) {
          if (gen != self->timer_gen) return;
          self->timer_armed = false;
          if (!ec) self->step();
        });
      }
    }
  };
  std::shared_ptr<Core> core_;
};

}  // namespace dictate::stream
