// The wake-words task on the program's own run against the fake speech
// service over TLS on 127.0.0.1: the real clients, sockets and feed.
#include <utility>

#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "dictate/wake/wake.hpp"
#include "dictate/wake/wake_words.hpp"
#include "speech_fake.hpp"
#include "test_support/fake_server.hpp"
#include "test_support/run.hpp"
#include "test_support/temp_dir.hpp"

namespace dictate::wake {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace st = dictate::stream;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using dictate::testing::shrunk;

// A key no event may show.
constexpr const char* CANARY = "canary+key/7Q==";

std::string pcm_of(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(seed) * 31) & 0xff);
  return s;
}

class WakeWordsNet : public dictate::testing::SpeechFakeTest {
 protected:
  std::mutex mu;
  std::vector<std::pair<std::string, ordered_json>> events;
  std::optional<st::Result> ran;  // what the run itself answered

  st::Ticket ticket(const std::string& path) {
    st::Ticket t;
    t.engine = "soniox";
    t.key = CANARY;
    t.url = "wss://127.0.0.1:" + std::to_string(port) + path;
    return t;
  }

  // Starts the task for dictation `id` on a strand, with the program's run
  // (watched, so the test knows when it ended), and returns the feed's
  // sending end and a future ready once the run has ended and the task has
  // seen its result.
  std::pair<st::FeedSender, std::shared_future<void>> start(std::uint64_t id, std::string language, Clock::time_point pressed) {
    auto strand = net::make_strand(io);
    auto real = recognition(io.get_executor(), shrunk());
    auto over = std::make_shared<std::promise<void>>();
    std::shared_future<void> ended = over->get_future().share();
    wake::Run watched = [this, real, strand, over](st::Ticket t, std::string l, Clock::time_point p, st::FeedReceiver f,
                                             Done done) {
      real(std::move(t), std::move(l), p, std::move(f), [this, done, strand, over](st::Result r) {
        {
          std::lock_guard lock(mu);
          ran = r;
        }
        done(std::move(r));
        // After the task's own hand-over on the same strand.
        net::post(strand, [over] { over->set_value(); });
      });
    };
    auto [tx, rx] = st::feed_channel();
    wake_words(strand, watched, ticket("/transcribe-websocket"), std::move(language), pressed, std::move(rx), id,
               [this](const std::string& e, const ordered_json& p) {
                 std::lock_guard lock(mu);
                 events.emplace_back(e, p);
               });
    return {std::move(tx), ended};
  }

  std::vector<std::pair<std::string, ordered_json>> wait_events(std::size_t n) {
    for (auto until = Clock::now() + 15s; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
      std::lock_guard lock(mu);
      if (events.size() >= n) return events;
    }
    ADD_FAILURE() << "no event";
    std::lock_guard lock(mu);
    return events;
  }
  void wait(const std::shared_future<void>& ended) {
    if (ended.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the run never ended";
      std::abort();
    }
  }
};

st::feed::End released(Clock::time_point at) { return st::feed::End{false, 1'700'000'000'000, at}; }

// The service's words come back as "wake-final" only: its early words go
// nowhere, every byte of the dictation reaches it, and "auto" takes the
// language the service heard.
TEST_F(WakeWordsNet, HeardWordsBecomeWakeFinal) {
  plan(json::array({
      {{"after_bytes", 3200}, {"json", {{"tokens", {{{"text", "Hel"}, {"is_final", false}}}}}}},
      {{"after_bytes", 9600}, {"json", {{"tokens", {{{"text", "Hello"}, {"is_final", true}, {"language", "de"}}}}}}},
      {{"on", "finalize"},
       {"json", {{"tokens", {{{"text", " wake"}, {"is_final", true}, {"language", "de"}}, {{"text", "<fin>"}, {"is_final", true}}}}}}},
  }));
  auto pressed = Clock::now();
  auto [tx, ended] = start(501, "auto", pressed);
  std::string all;
  for (int i = 0; i < 3; ++i) {
    all += pcm_of(3200, i);
    tx.send(st::feed::Audio{pcm_of(3200, i)});
  }
  tx.send(released(Clock::now()));
  tx.send(st::feed::Audio{"after the end"});
  tx = st::FeedSender();
  wait(ended);
  auto got = wait_events(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "wake-final");
  const auto& ev = got[0].second;
  std::vector<std::string> keys;
  for (const auto& [k, v] : ev.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"connectMs", "engine", "heldMs", "id", "language", "spokeUntil", "text",
                                            "transcribeMs"}));
  EXPECT_EQ(ev["text"], "Hello wake");
  EXPECT_EQ(ev["language"], "de");
  EXPECT_EQ(ev["engine"], "soniox");
  EXPECT_EQ(ev["id"], 501);
  EXPECT_EQ(ev["spokeUntil"], 1'700'000'000'000u);
  EXPECT_TRUE(ev["connectMs"].is_number_unsigned());
  EXPECT_EQ(heard_pcm(0), all);
  EXPECT_FALSE(CLIPS.take(501));
}

// The service fails while the key is still held: the task waits for the
// release, then parks every byte of the dictation (those after the failure
// too) and says the words can be rescued; the key shows nowhere.
TEST_F(WakeWordsNet, AFailureBeforeTheReleaseParksTheWholeDictation) {
  struct Case {
    std::string name;
    json replies;
    std::string stage, message;
  } cases[] = {
      {"the service refuses the key",
       json::array({{{"after_bytes", 1},
                     {"json", {{"error_code", 401}, {"error_message", std::string("bad key ") + CANARY}}}}}),
       "engine", "Soniox 401: bad key <key>"},
      {"the service closes the socket", json::array({{{"after_bytes", 1}, {"close", {{"code", 1011}, {"reason", "overloaded"}}}}}),
       "receive", "Soniox closed the socket before <fin>"},
  };
  std::uint64_t id = 600;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control("/__fake/speech/reset", json::object());
    {
      std::lock_guard lock(mu);
      events.clear();
      ran.reset();
    }
    plan(c.replies);
    auto pressed = Clock::now();
    auto [tx, ended] = start(++id, "en", pressed);
    std::string all = pcm_of(3200, 1);
    tx.send(st::feed::Audio{all});
    wait(ended);  // the run has failed, the key still held
    {
      std::lock_guard lock(mu);
      ASSERT_TRUE(ran && !ran->has_value());
      EXPECT_TRUE(events.empty()) << "nothing before the release";
    }
    for (int i = 2; i < 5; ++i) {
      all += pcm_of(3200, i);
      tx.send(st::feed::Audio{pcm_of(3200, i)});
    }
    tx.send(st::feed::End{false, 1'700'000'000'123, pressed + 2345ms});
    auto got = wait_events(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, "wake-failed");
    const auto& ev = got[0].second;
    EXPECT_EQ(ev.dump(), ordered_json({{"engine", "soniox"}, {"heldMs", 2345}, {"id", id}, {"message", c.message},
                                       {"rescuable", true}, {"spokeUntil", 1'700'000'000'123}, {"stage", c.stage}})
                             .dump());
    EXPECT_EQ(ev.dump().find(CANARY), std::string::npos);
    auto clip = CLIPS.take(id);
    ASSERT_TRUE(clip);
    EXPECT_EQ(*clip, all);
    EXPECT_EQ(wav(*clip).size(), 44 + all.size());
    EXPECT_FALSE(CLIPS.take(id));
  }
}

// A cancel mid-stream ends the real run quietly: no event, nothing parked.
TEST_F(WakeWordsNet, ACancelSaysNothing) {
  plan(json::array());
  auto [tx, ended] = start(701, "en", Clock::now());
  tx.send(st::feed::Audio{pcm_of(3200, 1)});
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    auto c = connections();
    if (c.is_array() && !c.empty() && c[0].value("pcm_bytes", 0) >= 3200) break;
  }
  tx.send(st::feed::Cancel{});
  wait(ended);
  std::lock_guard lock(mu);
  ASSERT_TRUE(ran && ran->has_value());
  EXPECT_TRUE(std::holds_alternative<st::Cancelled>(**ran));
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(CLIPS.take(701));
}

}  // namespace
}  // namespace dictate::wake
