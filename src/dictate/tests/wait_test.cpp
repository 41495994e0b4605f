// The three-way wait: queued audio before replies, replies before the
// deadline, the deadline from the release, and the end of the feed.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include <boost/asio/io_context.hpp>

#include "dictate/stream/wait.hpp"

namespace dictate::stream {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A service whose replies the test hands in; one read at a time.
struct Service {
  boost::asio::io_context& io;
  std::deque<std::string> replies;
  std::function<void(std::string)> pending;
  int reads = 0;
  void reply(std::string m) {
    if (pending) {
      boost::asio::post(io, [p = std::exchange(pending, nullptr), m] { p(m); });
    } else {
      replies.push_back(std::move(m));
    }
  }
  ThreeWay<std::string>::Read reader() {
    return [this](std::function<void(std::string)> done) {
      ++reads;
      if (!replies.empty()) {
        boost::asio::post(io, [done, m = replies.front()] { done(m); });
        replies.pop_front();
      } else {
        pending = std::move(done);
      }
    };
  }
};

std::string shown(const ThreeWay<std::string>::Next& n) {
  if (auto* i = std::get_if<feed::Item>(&n)) {
    if (auto* a = std::get_if<feed::Audio>(i)) return "audio " + a->pcm;
    if (std::holds_alternative<feed::End>(*i)) return "end";
    if (std::holds_alternative<feed::Cancel>(*i)) return "cancel";
    return "mic";
  }
  if (std::holds_alternative<FeedReceiver::Closed>(n)) return "closed";
  if (auto* m = std::get_if<std::string>(&n)) return "reply " + *m;
  return "deadline";
}

// Takes branches until `count` are taken or the io runs dry.
std::vector<std::string> take(boost::asio::io_context& io, ThreeWay<std::string>& w, int count) {
  std::vector<std::string> got;
  std::function<void(ThreeWay<std::string>::Next)> on;
  on = [&](ThreeWay<std::string>::Next n) {
    got.push_back(shown(n));
    if (static_cast<int>(got.size()) < count) w.next(on);
  };
  w.next(on);
  io.restart();
  io.run_for(2s);
  return got;
}

TEST(ThreeWay, QueuedAudioGoesBeforeAnyReply) {
  boost::asio::io_context io;
  Service svc{io};
  auto [tx, rx] = feed_channel();
  svc.reply("r1");
  tx.send(feed::Audio{"a1"});
  tx.send(feed::Audio{"a2"});
  ThreeWay<std::string> w(io.get_executor(), std::move(rx), svc.reader());
  EXPECT_EQ(take(io, w, 3), (std::vector<std::string>{"audio a1", "audio a2", "reply r1"}));
  // Audio arriving while a read waits is taken as it comes.
  tx.send(feed::Audio{"a3"});
  EXPECT_EQ(take(io, w, 1), (std::vector<std::string>{"audio a3"}));
  EXPECT_EQ(svc.reads, 1);  // a read only while nothing else is ready
}

TEST(ThreeWay, AfterTheEndOnlyRepliesAndTheDeadline) {
  boost::asio::io_context io;
  Service svc{io};
  auto [tx, rx] = feed_channel();
  ThreeWay<std::string> w(io.get_executor(), std::move(rx), svc.reader());
  tx.send(feed::End{});
  tx.send(feed::Audio{"behind the end"});
  EXPECT_EQ(take(io, w, 1), (std::vector<std::string>{"end"}));
  w.finishing(Clock::now() + 100ms);
  svc.reply("fin");
  auto start = Clock::now();
  EXPECT_EQ(take(io, w, 2), (std::vector<std::string>{"reply fin", "deadline"}));
  EXPECT_GE(Clock::now() - start, 90ms);
}

TEST(ThreeWay, TheDeadlineCountsFromTheRelease) {
  boost::asio::io_context io;
  Service svc{io};
  auto [tx, rx] = feed_channel();
  ThreeWay<std::string> w(io.get_executor(), std::move(rx), svc.reader());
  // An end item that reached the client late leaves correspondingly less:
  // a release long past makes the deadline due at once.
  w.finishing(Clock::now() - 1s);
  auto start = Clock::now();
  EXPECT_EQ(take(io, w, 1), (std::vector<std::string>{"deadline"}));
  EXPECT_LT(Clock::now() - start, 500ms);
}

TEST(ThreeWay, TheFeedEndingIsTaken) {
  boost::asio::io_context io;
  Service svc{io};
  auto [tx, rx] = feed_channel();
  ThreeWay<std::string> w(io.get_executor(), std::move(rx), svc.reader());
  tx.send(feed::Audio{"a"});
  boost::asio::post(io, [t = std::move(tx)]() mutable { t = FeedSender(); });
  EXPECT_EQ(take(io, w, 2), (std::vector<std::string>{"audio a", "closed"}));
}

}  // namespace
}  // namespace dictate::stream
