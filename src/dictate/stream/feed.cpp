/*
 * Carries feed items from any number of senders to one receiver through a shared, locked queue. A
 * receiver that finds the queue empty arms a wake-up with on_ready; the next send, or the last
 * sender's end, takes it out under the lock and posts it after unlocking. The wake-up fires once,
 * so the receiver must arm it again after each empty try_receive.
 */
#include "dictate/stream/feed.hpp"

#include <utility>

#include <boost/asio/post.hpp>

namespace dictate::stream {

// Shared by both ends, with every field guarded by `mu`. `ex` is set together with `wake`, so an
// armed wake-up always has its executor.
struct FeedSender::State {
  std::mutex mu;
  std::deque<feed::Item> items;
  std::size_t senders = 0;
  bool receiver_gone = false;
  std::optional<boost::asio::any_io_executor> ex;
  std::function<void()> wake;

  struct Wake {
    boost::asio::any_io_executor ex;
    std::function<void()> fn;
  };
  // With `mu` held: the armed wake-up, if it is due, taken out to be posted
  // once the lock is let go.
  std::optional<Wake> due() {
    // Due when an item waits or no sender is left. With an empty queue and one sender it stays
    // armed.
    if (!wake || (items.empty() && senders > 0)) return std::nullopt;
    return Wake{*ex, std::exchange(wake, {})};
  }
  static void fire(std::optional<Wake> w) {
    // post never runs the function inside this call, so the receiver's code does not run within a
    // send.
    if (w) boost::asio::post(w->ex, std::move(w->fn));
  }
};

FeedSender::FeedSender(std::shared_ptr<State> s) : state_(std::move(s)) {
  std::lock_guard lock(state_->mu);
  ++state_->senders;
}

FeedSender::FeedSender(const FeedSender& o) : state_(o.state_) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  ++state_->senders;
}

FeedSender& FeedSender::operator=(const FeedSender& o) {
  if (this != &o) {
    // The copy is counted before the old handle is dropped. Assigning within one channel takes the
    // count from 2 to 3 and back, never through 0, which would end the feed.
    FeedSender copy(o);
    *this = std::move(copy);
  }
  return *this;
}

// The count moves along with the pointer; the emptied source drops nothing later.
FeedSender::FeedSender(FeedSender&& o) noexcept : state_(std::move(o.state_)) {}

FeedSender& FeedSender::operator=(FeedSender&& o) noexcept {
  if (this != &o) {
    drop();
    state_ = std::move(o.state_);
  }
  return *this;
}

FeedSender::~FeedSender() { drop(); }

void FeedSender::drop() {
  if (!state_) return;
  std::optional<State::Wake> w;
  {
    std::lock_guard lock(state_->mu);
    --state_->senders;
    // The last sender's leaving wakes the receiver, which would otherwise never learn that the
    // feed has ended.
    w = state_->due();
  }
  State::fire(std::move(w));
  state_.reset();
}

bool FeedSender::send(feed::Item item) const {
  if (!state_) return false;
  std::optional<State::Wake> w;
  {
    std::lock_guard lock(state_->mu);
    if (state_->receiver_gone) return false;
    state_->items.push_back(std::move(item));
    w = state_->due();
  }
  State::fire(std::move(w));
  return true;
}

FeedReceiver& FeedReceiver::operator=(FeedReceiver&& o) noexcept {
  if (this != &o) {
    close();
    state_ = std::move(o.state_);
  }
  return *this;
}

FeedReceiver::~FeedReceiver() { close(); }

void FeedReceiver::close() {
  if (!state_) return;
  std::deque<feed::Item> left;
  std::function<void()> w;
  {
    std::lock_guard lock(state_->mu);
    state_->receiver_gone = true;
    // Destroying an item or a wake-up may run code that uses this channel, and `mu` cannot be
    // locked twice by one thread.
    left.swap(state_->items);
    w = std::exchange(state_->wake, {});
  }
  state_.reset();
  // `left` and the unfired wake-up go here, outside the lock.
}

FeedReceiver::Taken FeedReceiver::try_receive() {
  if (!state_) return Closed{};
  std::lock_guard lock(state_->mu);
  // Items come before the end: with two left and no sender, the calls give both and then Closed.
  if (!state_->items.empty()) {
    feed::Item item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }
  if (state_->senders == 0) return Closed{};
  return Empty{};
}

void FeedReceiver::on_ready(boost::asio::any_io_executor ex, std::function<void()> wake) {
  if (!state_) {
    boost::asio::post(ex, std::move(wake));
    return;
  }
  std::optional<FeedSender::State::Wake> w;
  {
    std::lock_guard lock(state_->mu);
    state_->ex = ex;
    state_->wake = std::move(wake);
    // Catches an item that came between an empty try_receive and this call, which would otherwise
    // wake nobody.
    w = state_->due();
  }
  FeedSender::State::fire(std::move(w));
}

std::pair<FeedSender, FeedReceiver> feed_channel() {
  auto s = std::make_shared<FeedSender::State>();
  // The sender's constructor counts itself, so the new channel starts open and not as already
  // ended.
  return {FeedSender(s), FeedReceiver(s)};
}

}  // namespace dictate::stream
