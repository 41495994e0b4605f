// The dictation's feed: order, the end of the channel, wake-ups on the
// receiver's executor, and senders on other threads.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "dictate/stream/feed.hpp"

namespace dictate::stream {
namespace {

// Drives a feed channel from both ends and checks what the receiver sees. Senders are copyable
// handles: each copy keeps the channel open, so the receiver gets Closed rather than Empty only
// once the last copy is gone and the queue is drained. Taking an item never blocks; to wait, the
// receiver arms a callback that is posted to its executor. This helper turns a taken value into
// text, so that a wrong kind of result shows up as a readable mismatch instead of an exception.
std::string audio_of(FeedReceiver::Taken t) {
  auto* item = std::get_if<feed::Item>(&t);
  if (!item) return "<none>";
  auto* a = std::get_if<feed::Audio>(item);
  return a ? a->pcm : "<other>";
}

TEST(Feed, ItemsComeInOrderAndTheEndOnceSendersAreGone) {
  auto [tx, rx] = feed_channel();
  EXPECT_TRUE(std::holds_alternative<FeedReceiver::Empty>(rx.try_receive()));
  tx.send(feed::Audio{"a"});
  {
    // A second handle on the same channel: its item must land between those of tx, and its going
    // must not close the channel.
    FeedSender other = tx;
    other.send(feed::Audio{"b"});
  }
  tx.send(feed::End{true, 7, {}});
  tx.send(feed::Audio{"late"});
  // Assigning an empty sender drops the last handle. Without it the final try_receive would give
  // Empty, not Closed.
  tx = FeedSender();
  EXPECT_EQ(audio_of(rx.try_receive()), "a");
  EXPECT_EQ(audio_of(rx.try_receive()), "b");
  auto end = rx.try_receive();
  ASSERT_TRUE(std::holds_alternative<feed::Item>(end));
  ASSERT_TRUE(std::holds_alternative<feed::End>(std::get<feed::Item>(end)));
  EXPECT_EQ(std::get<feed::End>(std::get<feed::Item>(end)).released_ms, 7u);
  // Items queued behind the end are still there; the client stops reading.
  EXPECT_EQ(audio_of(rx.try_receive()), "late");
  EXPECT_TRUE(std::holds_alternative<FeedReceiver::Closed>(rx.try_receive()));
}

TEST(Feed, SendsAfterTheReceiverWentAreRefused) {
  auto [tx, rx] = feed_channel();
  EXPECT_TRUE(tx.send(feed::Cancel{}));
  { FeedReceiver gone = std::move(rx); }
  EXPECT_FALSE(tx.send(feed::Audio{"x"}));
  EXPECT_FALSE(FeedSender().send(feed::Cancel{}));
}

TEST(Feed, WakesOnTheReceiversExecutorOnce) {
  boost::asio::io_context io;
  auto [tx, rx] = feed_channel();
  int woken = 0;
  rx.on_ready(io.get_executor(), [&] { ++woken; });
  io.poll();
  // A poll that runs out of work leaves the io_context stopped, and later polls would run nothing
  // until restart.
  io.restart();
  EXPECT_EQ(woken, 0);  // nothing waits yet
  tx.send(feed::Audio{"a"});
  tx.send(feed::Audio{"b"});
  EXPECT_EQ(woken, 0);  // posted, not called inline
  io.poll();
  io.restart();
  // Two sends, one wake: a callback is spent when it fires and must be armed again.
  EXPECT_EQ(woken, 1);
  // Armed while an item waits: fires at once.
  rx.on_ready(io.get_executor(), [&] { ++woken; });
  io.poll();
  io.restart();
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(audio_of(rx.try_receive()), "a");
  EXPECT_EQ(audio_of(rx.try_receive()), "b");
  // The last sender going wakes the receiver to see the end.
  rx.on_ready(io.get_executor(), [&] { ++woken; });
  tx = FeedSender();
  io.poll();
  EXPECT_EQ(woken, 3);
  EXPECT_TRUE(std::holds_alternative<FeedReceiver::Closed>(rx.try_receive()));
}

TEST(Feed, ManyThreadsSendEachInItsOwnOrder) {
  boost::asio::io_context io;
  auto [tx, rx] = feed_channel();
  constexpr int THREADS = 4, EACH = 2000;
  {
    std::vector<std::jthread> senders;
    for (int t = 0; t < THREADS; ++t)
      senders.emplace_back([t, tx = tx] {
        for (int i = 0; i < EACH; ++i) tx.send(feed::Audio{std::to_string(t) + ":" + std::to_string(i)});
      });
    // The threads hold their own copies, so the test's handle must go too. The closing brace then
    // joins the threads, and reading starts with everything queued.
    tx = FeedSender();
  }
  std::vector<int> next(THREADS, 0);
  int got = 0;
  for (;;) {
    auto t = rx.try_receive();
    if (std::holds_alternative<FeedReceiver::Closed>(t)) break;
    // Empty would be an error here, since all the senders have finished.
    ASSERT_TRUE(std::holds_alternative<feed::Item>(t));
    auto pcm = std::get<feed::Audio>(std::get<feed::Item>(t)).pcm;
    int who = std::stoi(pcm.substr(0, pcm.find(':')));
    // Threads may interleave, but "2:17" must be the item after "2:16".
    EXPECT_EQ(std::stoi(pcm.substr(pcm.find(':') + 1)), next[who]++);
    ++got;
  }
  EXPECT_EQ(got, THREADS * EACH);
}

}  // namespace
}  // namespace dictate::stream
