// The recognition clients against the fake speech services over TLS on
// 127.0.0.1: the real sockets and the real feed, with the bounds shrunk so
// the failure cases run in milliseconds.
#include <utility>

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "dictate/microsoft/client.hpp"
#include "dictate/microsoft/wire.hpp"
#include "dictate/stream/run.hpp"
#include "speech_fake.hpp"
#include "test_support/fake_server.hpp"
#include "test_support/run.hpp"
#include "test_support/temp_dir.hpp"

namespace dictate::stream {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using dictate::testing::shrunk;

// A key no failure text may show, in any encoding.
constexpr const char* CANARY = "canary+key/7Q==";

// Byte i is (7i + 31·seed) mod 256, so seed 1 starts 31, 38, 45. Chunks made with different small
// seeds differ from their first byte, which lets a comparison of the joined audio notice chunks
// that are swapped, repeated or lost.
std::string pcm_of(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(seed) * 31) & 0xff);
  return s;
}

// The count takes in the "." and ".." entries and the descriptor opendir itself holds, so compare
// it with another count made the same way and don't read it as an absolute number. If the
// directory can't be opened the result is 0.
int open_fds() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// A dictation has two sides here. The client runs as a coroutine on the inherited io context,
// while the feed callback runs on the test's own thread and may sleep or poll there. The test
// thread then blocks on a future, so io must be driven by some other thread.
class StreamNet : public dictate::testing::SpeechFakeTest {
 protected:
  // The early words so far, for a feed that waits for them.
  std::mutex early_mu;
  // Written from the client's callback and read by wait_early on the test thread, hence the mutex.
  // It covers one dictation: dictate_with empties it before the client starts.
  std::vector<std::string> early_seen;
  // Polls every 5 ms for up to 10 s. Running out of time records a failure but returns normally,
  // so the feed goes on to send its end item and the dictation can still finish.
  void wait_early(std::size_t n) {
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
      std::lock_guard lock(early_mu);
      if (early_seen.size() >= n) return;
    }
    ADD_FAILURE() << "no early words";
  }
  // The first connection starts the resolver's own thread and its
  // descriptors, which stay; count open sockets only after it.
  void warm() {
    // The result is ignored, since the run is made for its side effects. The reset after it drops
    // this connection from the fake's record, so later checks that index or count connections
    // start from zero.
    dictate(ticket("soniox", "/transcribe-websocket"), "en", [](FeedSender tx) { tx.send(feed::End{}); });
    control("/__fake/speech/reset", json::object());
  }
  // A long queue of audio, so a send is due whenever the service closes.
  static void queue_plenty(FeedSender& tx) {
    // 2000 chunks of 3200 bytes are 6.4 MB, or 200 s of sound at 16 kHz with 16-bit samples.
    for (int i = 0; i < 2000; ++i) tx.send(feed::Audio{std::string(3200, 'a')});
  }

  std::string wss(const std::string& path) { return "wss://127.0.0.1:" + std::to_string(port) + path; }
  // Scripts the HTTP answer to the upgrade request, before any speech messages. It is set apart
  // from the speech plan, so cases that use it post /__fake/reset as well as the speech reset.
  void upgrade(const std::string& path, const json& action) {
    control("/__fake/script", {{"rules", json::array({{{"path", path}, {"responses", json::array({action})}}})}});
  }
  // The default key holds "+", "/" and "=", which change when percent-encoded, so a test can tell
  // whether the client encoded it. Its letters stay the same either way, so a search for "canary"
  // finds both forms.
  Ticket ticket(const std::string& engine, const std::string& path, std::string key = CANARY) {
    Ticket t;
    t.engine = engine;
    t.key = std::move(key);
    t.url = wss(path);
    return t;
  }

  struct Ran {
    // A success value is itself a variant: Heard for a finished dictation, Cancelled for one given
    // up. Check has_value before reading either side.
    Result result;
    std::vector<std::string> early;
    // Runs from just before the client is spawned until its result is taken, so any sleeping the
    // feed does is included.
    Clock::duration took{};
  };
  // One dictation: `feed` fills the channel (it may keep the sender to
  // send more later), then `run` streams it.
  using Client = std::function<net::awaitable<Result>(OnWords, Ticket, std::string, Pressed, FeedReceiver, stream::Setup)>;
  // Default arguments are evaluated at each call, so every dictation gets a fresh press instant
  // and its own set of shrunk bounds.
  Ran dictate(Ticket t, std::string language, const std::function<void(FeedSender)>& feed, stream::Setup setup = shrunk(),
              Pressed pressed = Clock::now()) {
    return dictate_with(
        [](OnWords w, Ticket t, std::string l, Pressed p, FeedReceiver f, stream::Setup s) {
          return run(std::move(w), std::move(t), std::move(l), p, std::move(f), std::move(s));
        },
        std::move(t), std::move(language), feed, std::move(setup), pressed);
  }
  // Spawns the client first and fills the channel second, so a feed can react to what the client
  // has already reported. The client is a parameter so that tests can run one engine directly, or
  // a stub, through the same steps.
  Ran dictate_with(const Client& client, Ticket t, std::string language, const std::function<void(FeedSender)>& feed,
                   stream::Setup setup = shrunk(), Pressed pressed = Clock::now()) {
    auto [tx, rx] = feed_channel();
    // Filled in the client's callback without the lock and copied only after the future is ready.
    // Completing the promise orders the two, so don't read it earlier; early_seen is the copy
    // meant for reading during the run.
    auto early = std::make_shared<std::vector<std::string>>();
    {
      std::lock_guard lock(early_mu);
      early_seen.clear();
    }
    // The completion handler holds the promise too, so it stays alive until set_value has returned
    // even if the waiting thread wakes and leaves this function first.
    auto done = std::make_shared<std::promise<Result>>();
    auto got = done->get_future();
    auto started = Clock::now();
    // Each dictation gets its own strand, so its handlers don't overlap even if several threads
    // run io.
    net::co_spawn(net::make_strand(io),
                  client(
                      [this, early](std::string w) {
                        early->push_back(w);
                        std::lock_guard lock(early_mu);
                        early_seen.push_back(std::move(w));
                      },
                      std::move(t), std::move(language),
                         pressed, std::move(rx), std::move(setup)),
                  [done](std::exception_ptr e, Result r) {
                    // An exception that escapes the client becomes a failure with the stage
                    // "test", so the caller sees it in the result at once and doesn't wait out the
                    // 30 s.
                    if (e) r = std::unexpected(Failed{"test", "the client threw"});
                    done->set_value(std::move(r));
                  });
    // The sender is moved into the feed and this function keeps none. If the feed doesn't store a
    // copy, the channel ends when the feed returns, and the client sees that as every sender gone.
    feed(std::move(tx));
    if (got.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the dictation never ended";
      // The client's callback holds a pointer to this fixture. Returning while the coroutine still
      // runs would leave it writing to destroyed objects, so the process stops instead.
      std::abort();
    }
    Ran ran{got.get(), {}, Clock::now() - started};
    ran.early = *early;
    return ran;
  }
};

// Carries two clocks: a fixed wall time in milliseconds, which comes back as released_ms, and a
// steady instant from which the finish deadline counts. Tests date the second one back to use up
// part of that deadline.
feed::End released(Clock::time_point at = Clock::now()) { return feed::End{false, 1'700'000'000'000, at}; }

// Audio queued before the socket opens goes first and in order; nothing
// after the end item; the configuration, the finalise and the end of audio
// are the exact bytes; text, language and each early text once.
TEST_F(StreamNet, SonioxStreamsQueuedAudioAndGathersTheFinalText) {
  // The same partial text is sent twice to show that it is reported once. At 9600 bytes the final
  // "Hello" and the partial " wor" give the early text "Hello wor". After the finalise " world"
  // replaces the partial, and with " ja" the final tokens make "Hello world ja". Two of the worded
  // tokens are marked en and one de, and en is the language reported.
  plan(json::array({
      {{"after_bytes", 3200}, {"json", {{"tokens", {{{"text", "Hel"}, {"is_final", false}}}}}}},
      {{"after_bytes", 3200}, {"json", {{"tokens", {{{"text", "Hel"}, {"is_final", false}}}}}}},
      {{"after_bytes", 9600},
       {"json",
        {{"tokens",
          {{{"text", "Hello"}, {"is_final", true}, {"language", "en"}},
           {{"text", " wor"}, {"is_final", false}}}}}}},
      {{"on", "finalize"},
       {"json",
        {{"tokens",
          {{{"text", " world"}, {"is_final", true}, {"language", "en"}},
           {{"text", " ja"}, {"is_final", true}, {"language", "de"}},
           {{"text", "<fin>"}, {"is_final", true}}}}}}},
  }));
  std::string all;
  auto t = ticket("soniox", "/transcribe-websocket");
  // The two spellings differ only in the spaces around them. The configuration below has a single
  // "Anna", after the built-in terms, so terms are trimmed before duplicates are dropped.
  t.terms = {" Anna ", "Anna"};
  auto ran = dictate(t, "auto", [&](FeedSender tx) {
    for (int i = 0; i < 3; ++i) {
      all += pcm_of(3200, i);
      tx.send(feed::Audio{pcm_of(3200, i)});
    }
    // Holds back the release until both early texts are in. Otherwise the finalise could go out
    // before the reply due at 9600 bytes had been read, and the list of early texts would depend
    // on timing.
    wait_early(2);
    tx.send(released());
    // Put in the channel behind the end item on purpose; the message count below shows that it
    // never reaches the service.
    tx.send(feed::Audio{"after the end"});
  });
  ASSERT_TRUE(ran.result.has_value()) << ran.result.error().stage << ": " << ran.result.error().message;
  const auto& h = std::get<Heard>(*ran.result);
  EXPECT_EQ(h.text, "Hello world ja");
  EXPECT_EQ(h.language, "en");
  EXPECT_FALSE(h.fell_back);
  EXPECT_TRUE(h.first_word_ms);
  EXPECT_EQ(h.released_ms, 1'700'000'000'000u);
  EXPECT_EQ(ran.early, (std::vector<std::string>{"Hel", "Hello wor"}));

  auto c = connections();
  ASSERT_EQ(c.size(), 1u);
  auto headers = c[0]["headers"];
  bool auth = false;
  // Headers are recorded as name and value pairs. The loop looks through all of them and
  // accumulates with |=, so their order doesn't matter.
  for (const auto& kv : headers) auth |= kv[0] == "Authorization" && kv[1] == std::string("Bearer ") + CANARY;
  EXPECT_TRUE(auth) << headers.dump();
  auto got = c[0]["received"];
  // Stops the test before the fixed indexes below can run past the end. The exact count is checked
  // separately, after the contents, so an extra message still shows what the first six were.
  ASSERT_GE(got.size(), 6u) << got.dump();
  // Compared as text and not as parsed JSON, so key order and spacing count too. The language
  // "auto" turns on language identification and leaves out language_hints.
  EXPECT_EQ(got[0].get<std::string>(),
            R"({"audio_format":"pcm_s16le","context":{"terms":["Nupi","нупи","Anna"]},)"
            R"("enable_language_identification":true,"model":"stt-rt-v6","num_channels":1,"sample_rate":16000})");
  // A binary message is recorded as its length only; the bytes themselves are compared through
  // heard_pcm.
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(got[i]["binary"], 3200);
  EXPECT_EQ(got[4].get<std::string>(), R"({"type":"finalize"})");
  // An empty binary message marks the end of audio, and it has to come after the finalise.
  EXPECT_EQ(got[5]["binary"], 0);
  EXPECT_EQ(got.size(), 6u) << "nothing after the end of audio";
  EXPECT_EQ(heard_pcm(0), all);
  EXPECT_EQ(c[0]["close"]["code"], 1000);
}

// "pt-BR" is cut to the hint "pt" and switches identification off, while "auto" does the opposite.
// A model in the ticket replaces the default one.
TEST_F(StreamNet, SonioxLanguageAndModelInTheConfiguration) {
  struct Case {
    std::string language;
    std::optional<std::string> model;
    std::string config;
  } cases[] = {
      {"pt-BR", std::nullopt,
       R"({"audio_format":"pcm_s16le","context":{"terms":["Nupi","нупи"]},"language_hints":["pt"],)"
       R"("model":"stt-rt-v6","num_channels":1,"sample_rate":16000})"},
      {"auto", "stt-rt-v7",
       R"({"audio_format":"pcm_s16le","context":{"terms":["Nupi","нупи"]},"enable_language_identification":true,)"
       R"("model":"stt-rt-v7","num_channels":1,"sample_rate":16000})"},
  };
  // The fake isn't reset between these cases, so its list of connections grows by one each time
  // and the case number is also the connection's index.
  int n = 0;
  for (const auto& c : cases) {
    auto t = ticket("soniox", "/transcribe-websocket");
    t.model = c.model;
    auto ran = dictate(t, c.language, [](FeedSender tx) { tx.send(released()); });
    ASSERT_TRUE(ran.result.has_value()) << ran.result.error().message;
    EXPECT_EQ(connections()[n++]["received"][0].get<std::string>(), c.config) << c.language;
  }
}

// Every failure: its stage and text, within its bound, no key in the text,
// no descriptor left open.
TEST_F(StreamNet, SonioxFailuresSayWhatTheServiceSaid) {
  // An empty callback is skipped, so a case fills in just the side it disturbs: the service
  // through arrange, the ticket, or the feed.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<void(Ticket&)> ticket;
    std::function<void(FeedSender&)> feed;
    // Empty means that the dictation is expected to succeed, and the message is then not looked
    // at.
    std::string stage;
    std::string message;  // the text starts with this
    // Switched off where the text goes on with wording from the system or a library, which may
    // differ between machines.
    bool whole = true;    // and is exactly it
    bool connects = true;
  };
  // The audio comes first because many of the plans wait for a first byte before they answer.
  auto audio_then_end = [](FeedSender& tx) {
    tx.send(feed::Audio{pcm_of(3200, 1)});
    tx.send(released());
  };
  auto many = [](FeedSender& tx) { queue_plenty(tx); };
  std::vector<Case> cases{
      {"upgrade refused", [&] { upgrade("/transcribe-websocket", {{"status", 401}, {"body", "no"}}); }, {},
       audio_then_end, "connect", "The WebSocket handshake was declined by the remote peer", true, false},
      {"upgrade hangs", [&] { upgrade("/transcribe-websocket", {{"hang", true}}); }, {}, audio_then_end, "connect",
       "no socket within 2 s", true, false},
      {"key with a line feed", {}, [](Ticket& t) { t.key = std::string("abc\ndef") + CANARY; }, audio_then_end, "key",
       "failed to parse header value", true, false},
      {"plain ws to another host", {}, [](Ticket& t) { t.url = "ws://example.com/transcribe-websocket"; },
       audio_then_end, "connect", "the ticket's address must use wss:", true, false},
      {"error code", [&] {
         // The service repeats the key in its own error text, which shows that the masking covers
         // text received from outside as well as the client's own.
         plan(json::array({{{"after_bytes", 1},
                            {"json", {{"error_code", 401}, {"error_message", std::string("bad key ") + CANARY}}}}}));
       },
       {}, audio_then_end, "engine", "Soniox 401: bad key <key>"},
      {"error code null is no refusal", [&] {
         // A field that is present but null counts as absent. The <fin> token here has no is_final
         // either, and still ends the dictation.
         plan(json::array({{{"after_bytes", 1}, {"json", {{"error_code", nullptr}, {"tokens", json::array()}}}},
                           {{"on", "finalize"}, {"json", {{"tokens", {{{"text", "<fin>"}}}}}}}}));
       },
       {}, audio_then_end, "", ""},
      {"close during a send", [&] {
         // The close arrives after the first chunk, while the rest of the long queue is still
         // going out. What follows the dash is the failed send's own error, so just the start of
         // the text is compared.
         plan(json::array({{{"after_bytes", 3200}, {"close", {{"code", 1008}, {"reason", "quota"}}}}}));
       },
       {}, many, "send", "Soniox closed the connection, 1008: quota \u2014 ", false},
      {"no fin", [&] { plan(json::array()); }, {}, audio_then_end, "finish", "no <fin> 1 s after release"},
      {"closed before fin", [&] { plan(json::array({{{"on", "finalize"}, {"close", {{"code", 1000}}}}})); }, {},
       audio_then_end, "receive", "Soniox closed the socket before <fin>"},
      {"not json", [&] { plan(json::array({{{"after_bytes", 1}, {"text", "{oops"}}})); }, {}, audio_then_end,
       "receive", "[json.exception.parse_error.101]", false},
      // Replies are read strictly: a deep one is never copied, and of two
      // token lists neither is guessed to be the one meant.
      {"nested too deep", [&] {
         // 300 brackets each way are well-formed JSON, so it is the depth limit of 256 that
         // refuses them and not the syntax.
         plan(json::array({{{"after_bytes", 1}, {"text", std::string(300, '[') + std::string(300, ']')}}}));
       },
       {}, audio_then_end, "receive", "nested deeper than 256 levels"},
      {"a key twice", [&] {
         plan(json::array({{{"after_bytes", 1}, {"text", R"({"tokens":[],"tokens":[{"text":"<fin>"}]})"}}}));
       },
       {}, audio_then_end, "receive", "duplicate field `tokens`"},
      {"tcp drop", [&] { plan(json::array({{{"after_bytes", 3200}, {"drop", true}}})); }, {},
       [](FeedSender& tx) { tx.send(feed::Audio{pcm_of(3200, 1)}); }, "receive", "", false},
      {"service stops reading", [&] { plan(json::array({{{"after_bytes", 1}, {"stall", true}}})); }, {},
       [](FeedSender& tx) {
         // 400 chunks of 64 KiB are 25 MiB. The amount has to exceed what the socket buffers on
         // both ends take in, since until they are full a send completes even though the service
         // reads nothing. No end item follows, so the send bound is what ends the run.
         for (int i = 0; i < 400; ++i) tx.send(feed::Audio{pcm_of(64 * 1024, i)});
       },
       "send", "Soniox said nothing before the connection dropped \u2014 nothing sent for 1 s"},
  };
  // Needed before the first descriptor count; without it the resolver's lasting descriptors would
  // look like a leak in the first case.
  warm();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    control("/__fake/speech/reset", json::object());
    control("/__fake/reset", json::object());
    // Taken after the resets and before the client starts, so what remains different at the end of
    // the case belongs to the dictation.
    const int fds = open_fds();
    if (c.arrange) c.arrange();
    auto t = ticket("soniox", "/transcribe-websocket");
    if (c.ticket) c.ticket(t);
    FeedSender keep;  // the dictation goes on until the client ends it
    auto ran = dictate(t, "auto", [&](FeedSender tx) {
      c.feed(tx);
      // A copy outlives the feed callback. Without it a case that sends no end item would finish
      // as a cancel, when the failure under test is the service's.
      keep = tx;
    });
    keep = FeedSender();
    if (c.stage.empty()) {
      EXPECT_TRUE(ran.result.has_value()) << ran.result.error().message;
    } else {
      ASSERT_FALSE(ran.result.has_value());
      const auto& f = ran.result.error();
      EXPECT_EQ(f.stage, c.stage) << f.message;
      // With whole off and an empty expected text, as for the dropped connection, this accepts any
      // wording; the check below still asks for some text.
      if (c.whole)
        EXPECT_EQ(f.message, c.message);
      else
        EXPECT_TRUE(f.message.starts_with(c.message)) << f.message;
      EXPECT_EQ(f.message.find("canary"), std::string::npos) << f.message;
      EXPECT_FALSE(f.message.empty());
    }
    // Every bound here is at most 2 s; a hang would be far longer.
    EXPECT_LT(ran.took, 5s);
    // An upgrade that is refused or left hanging isn't counted as a connection. Exactly one in the
    // other cases also shows that the client doesn't connect again after a failure.
    EXPECT_EQ(connections().size(), c.connects ? 1u : 0u);
    EXPECT_EQ(open_fds(), fds) << "a socket was left open";
  }
}

// The deadline counts from the release instant, not from when the end item
// was read.
TEST_F(StreamNet, SonioxFinishDeadlineRunsFromTheRelease) {
  // With no replies planned the service doesn't confirm the end, so the finish deadline has to end
  // the run.
  plan(json::array());
  auto setup = shrunk();
  setup.limits.finish = 2000ms;
  // Counted from the reading of the end item, this would take over 2 s.
  auto ran = dictate(
      ticket("soniox", "/transcribe-websocket"), "en",
      [](FeedSender tx) { tx.send(released(Clock::now() - 1900ms)); }, setup);
  ASSERT_FALSE(ran.result.has_value());
  // The text names the whole limit, 2 s, and not the 100 ms that were left.
  EXPECT_EQ(ran.result.error(), (Failed{"finish", "no <fin> 2 s after release"}));
  EXPECT_LT(ran.took, 1500ms);
}

TEST_F(StreamNet, SonioxCancelMicAndFeedEnd) {
  struct Case {
    std::function<void(FeedSender&)> feed;
    // No failure here means that the dictation must come back as Cancelled, which is a success
    // value and not an error.
    std::optional<Failed> failed;
  } cases[] = {
      {[](FeedSender& tx) { tx.send(feed::Cancel{}); }, std::nullopt},
      {[](FeedSender&) {}, std::nullopt},  // every sender gone
      {[](FeedSender& tx) { tx.send(feed::MicFailed{"the microphone went away"}); },
       Failed{"mic", "the microphone went away"}},
  };
  int n = 0;
  for (auto& c : cases) {
    // No sender is kept, so the channel closes as soon as this callback returns. The second case
    // adds nothing to the audio and relies on just that.
    auto ran = dictate(ticket("soniox", "/transcribe-websocket"), "en", [&](FeedSender tx) {
      tx.send(feed::Audio{pcm_of(3200, 1)});
      c.feed(tx);
    });
    if (c.failed) {
      ASSERT_FALSE(ran.result.has_value());
      EXPECT_EQ(ran.result.error(), *c.failed);
    } else {
      ASSERT_TRUE(ran.result.has_value()) << ran.result.error().message;
      EXPECT_TRUE(std::holds_alternative<Cancelled>(*ran.result));
    }
    // No reset between cases, so the index moves on by one with each dictation.
    auto c0 = connections()[n++];
    EXPECT_EQ(c0["close"]["code"], 1000) << "closed, not dropped";
  }
}

TEST_F(StreamNet, ElevenLabsQueryChunksAndCommittedTexts) {
  // Committed texts are joined with a space, so "Hello" and "world" give "Hello world". The
  // partial "Hel" is never reported, which is why the list of early texts is expected to be empty.
  plan(json::array({
      {{"after_bytes", 3200}, {"json", {{"message_type", "partial_transcript"}, {"text", "Hel"}}}},
      {{"after_bytes", 3200}, {"json", {{"message_type", "committed_transcript"}, {"text", "Hello"}}}},
      {{"on", "commit"}, {"json", {{"message_type", "committed_transcript"}, {"text", "world"}}}},
  }));
  // The address already has a query, so the client has to append its own parameters with "&" and
  // keep region in front.
  auto t = ticket("elevenlabs", "/v1/speech-to-text/realtime?region=eu");
  std::string all = pcm_of(3200, 1) + pcm_of(1000, 2);
  auto ran = dictate(t, "de-AT", [&](FeedSender tx) {
    tx.send(feed::Audio{pcm_of(3200, 1)});
    tx.send(feed::Audio{pcm_of(1000, 2)});
    // The first committed text is out and, a moment later, read.
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
      auto c = connections();
      // This counts replies the service has sent, which says nothing about whether the client has
      // read them; the pause after the loop allows for that.
      if (c.size() == 1 && c[0]["sent"].get<int>() >= 2) break;
    }
    std::this_thread::sleep_for(200ms);
    tx.send(released());
  });
  ASSERT_TRUE(ran.result.has_value()) << ran.result.error().message;
  const auto& h = std::get<Heard>(*ran.result);
  EXPECT_EQ(h.text, "Hello world");
  // None of the planned replies names a language, and the hint taken from the ticket's "de-AT"
  // isn't passed off as a detected one.
  EXPECT_FALSE(h.language);
  EXPECT_TRUE(ran.early.empty());
  auto c = connections();
  ASSERT_EQ(c.size(), 1u);
  // "de-AT" is cut to "de". The key goes last as the token, percent-encoded: "+" becomes %2B, "/"
  // becomes %2F and each "=" becomes %3D. Left as it is, a "+" in a query may be read as a space.
  EXPECT_EQ(c[0]["query"].get<std::string>(),
            "region=eu&model_id=scribe_v2_realtime&audio_format=pcm_16000&commit_strategy=manual&language_code=de"
            "&token=canary%2Bkey%2F7Q%3D%3D");
  for (const auto& kv : c[0]["headers"]) EXPECT_NE(kv[0], "Authorization");
  auto got = c[0]["received"];
  // One message for each of the two chunks, 3200 and 1000 bytes, and one for the commit. The short
  // chunk is neither padded nor merged.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].get<std::string>(),
            R"({"audio_base_64":"","commit":true,"message_type":"input_audio_chunk","sample_rate":16000})");
  EXPECT_EQ(heard_pcm(0), all);
}

TEST_F(StreamNet, ElevenLabsRefusalsAndFailures) {
  // The detail after the error type is the reply's "error" field, its "message" field or, with
  // neither, the whole reply. It is shown as JSON, which is why a string keeps its quotes and the
  // number 3 has none.
  struct Case {
    std::string name;
    json replies;
    std::string stage;
    std::string message;
  } cases[] = {
      {"an error type", json::array({{{"after_bytes", 1}, {"json", {{"message_type", "auth_error"}, {"error", std::string("token ") + CANARY}}}}}),
       "engine", "ElevenLabs auth_error: \"token <key>\""},
      {"rate limited", json::array({{{"after_bytes", 1}, {"json", {{"message_type", "rate_limited"}, {"message", 3}}}}}),
       "engine", "ElevenLabs rate_limited: 3"},
      {"the whole reply", json::array({{{"after_bytes", 1}, {"json", {{"message_type", "quota_exceeded"}}}}}),
       "engine", R"(ElevenLabs quota_exceeded: {"message_type":"quota_exceeded"})"},
      {"no commit", json::array(), "finish", "no commit 1 s after release"},
      {"closed before the commit", json::array({{{"on", "commit"}, {"close", {{"code", 1011}}}}}), "receive",
       "ElevenLabs closed the socket before the commit"},
      {"closed during a send", json::array({{{"after_bytes", 3200}, {"close", {{"code", 1008}, {"reason", "slow down"}}}}}),
       "send", "ElevenLabs closed the connection, 1008: slow down \u2014 "},
  };
  warm();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control("/__fake/speech/reset", json::object());
    const int fds = open_fds();
    plan(c.replies);
    FeedSender keep;
    auto ran = dictate(ticket("elevenlabs", "/v1/speech-to-text/realtime"), "auto", [&](FeedSender tx) {
      keep = tx;
      // The send case gets no end item: the close has to meet audio still waiting to go out, not a
      // dictation that is already finishing.
      if (c.stage == "send") return queue_plenty(tx);
      tx.send(feed::Audio{pcm_of(3200, 1)});
      tx.send(released());
    });
    keep = FeedSender();
    ASSERT_FALSE(ran.result.has_value());
    EXPECT_EQ(ran.result.error().stage, c.stage) << ran.result.error().message;
    // Compared by its start in every case, because the send failure goes on with the socket's own
    // error text.
    EXPECT_TRUE(ran.result.error().message.starts_with(c.message)) << ran.result.error().message;
    EXPECT_EQ(ran.result.error().message.find("canary"), std::string::npos);
    EXPECT_EQ(open_fds(), fds);
  }
}

// The key rides in the query: texts that could quote the address mask it.
TEST_F(StreamNet, ElevenLabsKeyNeverShown) {
  // Three ways to fail before a WebSocket exists: a local port where no service is expected, a
  // port number above the 65535 limit, and a scheme that isn't wss. The key would already be part
  // of the address in an error that quoted it.
  struct Case {
    std::string url;
    std::string stage;
  } cases[] = {
      {"wss://127.0.0.1:1/v1/speech-to-text/realtime", "connect"},
      {"wss://127.0.0.1:99999/v1/speech-to-text/realtime", "connect"},
      {"https://127.0.0.1/v1/speech-to-text/realtime", "connect"},
  };
  for (const auto& c : cases) {
    auto t = ticket("elevenlabs", "/");
    t.url = c.url;
    auto ran = dictate(t, "auto", [](FeedSender tx) { tx.send(released()); });
    ASSERT_FALSE(ran.result.has_value()) << c.url;
    EXPECT_EQ(ran.result.error().stage, c.stage);
    EXPECT_EQ(ran.result.error().message.find("canary"), std::string::npos) << ran.result.error().message;
  }
}

// The fake turns this pair into one Microsoft protocol message, with the path saying what kind of
// event the body holds.
json ms(const std::string& path, json body) { return {{"path", path}, {"body", std::move(body)}}; }

// The fake records a text message as a string and a binary one as an object with its length, so
// the type test alone picks out the text messages, in order.
std::vector<std::string> texts_of(const json& received) {
  std::vector<std::string> out;
  for (const auto& m : received)
    if (m.is_string()) out.push_back(m.get<std::string>());
  return out;
}

// The opening, the audio frames and a finished dictation.
TEST_F(StreamNet, MicrosoftOpensStreamsAndFinishes) {
  // 3200, 3200 and 1600 bytes: 8000 in all, or a quarter of a second.
  std::string all = pcm_of(3200, 1) + pcm_of(3200, 2) + pcm_of(1600, 3);
  // The repeated hypothesis must give one early text, the phrase is trimmed to "Hello there.", and
  // the NoMatch phrase adds nothing. turn.end after the end of audio is what completes the
  // dictation.
  plan(json::array({
      {{"after_bytes", 3200}, {"ms", ms("speech.hypothesis", {{"Text", "Hello"}})}},
      {{"after_bytes", 3200}, {"ms", ms("speech.hypothesis", {{"Text", "Hello"}})}},
      {{"after_bytes", 6400},
       {"ms", ms("speech.phrase", {{"RecognitionStatus", "Success"}, {"DisplayText", " Hello there. "},
                                   {"Offset", 0}, {"Duration", 20'000'000}})}},
      {{"on", "end"},
       {"ms", ms("speech.phrase", {{"RecognitionStatus", "NoMatch"}, {"Offset", 20'000'000}, {"Duration", 5'000'000}})}},
      {{"on", "end"}, {"ms", ms("turn.end", json::object())}},
  }));
  auto t = ticket("microsoft", "/speech/v1?region=x");
  t.terms = {"Anna"};
  auto ran = dictate(t, "auto", [&](FeedSender tx) {
    tx.send(feed::Audio{pcm_of(3200, 1)});
    tx.send(feed::Audio{pcm_of(3200, 2)});
    wait_early(1);
    tx.send(feed::Audio{pcm_of(1600, 3)});
    tx.send(released());
  });
  ASSERT_TRUE(ran.result.has_value()) << ran.result.error().stage << ": " << ran.result.error().message;
  const auto& h = std::get<Heard>(*ran.result);
  EXPECT_EQ(h.text, "Hello there.");
  EXPECT_FALSE(h.fell_back);
  EXPECT_EQ(ran.early, (std::vector<std::string>{"Hello"}));
  auto c = connections();
  ASSERT_EQ(c.size(), 1u);
  // The language "auto" shows up as lidEnabled=true, and the ticket's own region stays in front.
  EXPECT_EQ(c[0]["query"], "region=x&format=simple&lidEnabled=true&segmentationSilenceTimeoutMs=2000");
  std::string auth, id;
  for (const auto& kv : c[0]["headers"]) {
    if (kv[0] == "Authorization") auth = kv[1];
    if (kv[0] == "X-ConnectionId") id = kv[1];
  }
  EXPECT_EQ(auth, std::string("Bearer ") + CANARY);
  // The connection id is 32 upper-case hex digits. It must differ from the turn id, which the
  // messages below carry.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
  ASSERT_EQ(c[0]["turns"].size(), 1u);
  std::string turn = c[0]["turns"][0];
  EXPECT_NE(turn, id);
  auto texts = texts_of(c[0]["received"]);
  ASSERT_EQ(texts.size(), 2u);
  // The expected frames are built with the client's own helpers, so this checks their order, the
  // turn id and the terms, but a change inside a helper would alter both sides alike.
  EXPECT_EQ(texts[0], microsoft::text_frame("speech.config", turn, microsoft::config()));
  EXPECT_EQ(texts[1], microsoft::text_frame("speech.context", turn, microsoft::context({"Anna"})));
  auto first = c[0]["received"][2];
  // 133 bytes in all, fewer than the first 3200-byte chunk, so that chunk isn't in this message
  // and follows in later ones.
  EXPECT_EQ(first["binary"], 2 + 87 + 44);
  EXPECT_EQ(heard_pcm(0), all);
  EXPECT_TRUE(c[0]["end_of_audio"]);
  EXPECT_EQ(c[0]["close"]["code"], 1000);
}

// A turn the service ends early opens another that sends the audio again
// from where speech was last heard.
TEST_F(StreamNet, MicrosoftTurnsResendFromTheResumePoint) {
  struct Case {
    std::string name;
    json before_end;  // what ends the first turn
    // Index into the dictated audio where the second turn starts. Offsets count 100 ns ticks, so
    // 3125 ticks are 312.5 µs; at 32 bytes a millisecond that is byte 10, a whole number of 2-byte
    // samples.
    std::size_t resume;
  } cases[] = {
      {"no phrase", json::array({{{"after_bytes", 6400}, {"ms", ms("turn.end", json::object())}}}), 0},
      {"end detected", json::array({{{"after_bytes", 6400}, {"ms", ms("speech.endDetected", {{"Offset", 3125}})}},
                                    {{"ms", ms("turn.end", json::object())}}}),
       10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control("/__fake/speech/reset", json::object());
    json replies = c.before_end;
    // This step has no message in it. It stands between what ends the first turn and the replies
    // to the end of audio, so those are given in the second turn.
    replies.push_back({{"on", "turn"}, {"n", 2}, {"delay", 0.05}});
    replies.push_back({{"on", "end"},
                       {"ms", ms("speech.phrase", {{"RecognitionStatus", "Success"}, {"DisplayText", "again"},
                                                   {"Offset", 0}, {"Duration", 50'000'000}})}});
    replies.push_back({{"on", "end"}, {"ms", ms("turn.end", json::object())}});
    plan(replies);
    std::string all;
    auto ran = dictate(ticket("microsoft", "/speech/v1"), "auto", [&](FeedSender tx) {
      for (int i = 0; i < 3; ++i) {
        all += pcm_of(3200, i);
        tx.send(feed::Audio{pcm_of(3200, i)});
      }
      // Time for the first turn to end and the second to open before the release, so that the
      // resend happens during the dictation.
      std::this_thread::sleep_for(300ms);
      tx.send(released());
    });
    ASSERT_TRUE(ran.result.has_value()) << ran.result.error().message;
    EXPECT_EQ(std::get<Heard>(*ran.result).text, "again");
    auto conn = connections()[0];
    EXPECT_EQ(conn["turns"].size(), 2u);
    std::string pcm = heard_pcm(0);
    // Something must have been sent twice. It also keeps the subtraction below from wrapping, as
    // both numbers are unsigned.
    ASSERT_GT(pcm.size(), all.size());
    // The second turn sends everything from the resume point, so what comes before that belongs to
    // the first. With 9600 bytes dictated, a resume at 10 and 15990 received, the first turn sent
    // 15990 - 9590 = 6400. The split is worked out because the third chunk may or may not have
    // gone out before the first turn ended.
    std::size_t sent_first = pcm.size() - (all.size() - c.resume);
    EXPECT_EQ(pcm.substr(0, sent_first), all.substr(0, sent_first));
    EXPECT_EQ(pcm.substr(sent_first), all.substr(c.resume));
  }
}

TEST_F(StreamNet, MicrosoftFailures) {
  json fifty = json::array();
  // Each turn is ended as soon as it opens, with no phrase. The limit on turns is what stops the
  // client from opening new ones for ever.
  for (int n = 1; n <= 50; ++n) fifty.push_back({{"on", "turn"}, {"n", n}, {"ms", ms("turn.end", json::object())}});
  struct Case {
    std::string name;
    json replies;
    // Without a release no finish deadline runs, so the failure has to come from what the service
    // does.
    bool release;
    // An empty message means that just the stage is compared, since the text of a dropped
    // connection comes from the system. Any other message must match in full, even the bare
    // "Microsoft " for a phrase that has no status to show.
    Failed want;
    bool plenty = false;  // audio queued far ahead, so the close meets sends
  } cases[] = {
      {"close with a reason", json::array({{{"after_bytes", 1}, {"close", {{"code", 1000}, {"reason", "bye"}}}}}), false,
       {"receive", "Microsoft closed the connection, 1000: bye"}},
      {"close with a code only", json::array({{{"after_bytes", 1}, {"close", {{"code", 1011}}}}}), false,
       {"receive", "Microsoft closed the connection, 1011: "}},
      {"phrase without a status", json::array({{{"after_bytes", 1}, {"ms", ms("speech.phrase", {{"DisplayText", "x"}})}}}),
       false, {"engine", "Microsoft "}},
      {"fifty turns", fifty, false, {"engine", "Microsoft ended 50 turns in one dictation"}},
      {"no end of turn", json::array(), true, {"finish", "Microsoft: no end of turn 1 s after release"}},
      {"tcp drop", json::array({{{"after_bytes", 1}, {"drop", true}}}), false, {"receive", ""}},
      // The send that fails on the close names the close, not its own error.
      {"close during a send", json::array({{{"after_bytes", 3200}, {"close", {{"code", 1008}, {"reason", "quota"}}}}}),
       false, {"receive", "Microsoft closed the connection, 1008: quota"}, true},
  };
  // The client itself, without the fallback around it.
  auto direct = [](OnWords w, Ticket t, std::string, Pressed p, FeedReceiver f,
                   stream::Setup s) -> net::awaitable<Result> {
    microsoft::HeardBuffer h;
    // Awaited here and not simply returned, so that the buffer and the parameters in this
    // coroutine's frame stay alive until the run ends.
    co_return co_await microsoft::run(std::move(w), t, p, f, h, s);
  };
  warm();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control("/__fake/speech/reset", json::object());
    const int fds = open_fds();
    plan(c.replies);
    FeedSender keep;
    auto ran = dictate_with(direct, ticket("microsoft", "/speech/v1"), "auto", [&](FeedSender tx) {
      tx.send(feed::Audio{pcm_of(3200, 1)});
      if (c.plenty) queue_plenty(tx);
      if (c.release) tx.send(released());
      keep = tx;  // held: the dictation goes on until the service ends it
    });
    keep = FeedSender();
    ASSERT_FALSE(ran.result.has_value());
    EXPECT_EQ(ran.result.error().stage, c.want.stage) << ran.result.error().message;
    if (!c.want.message.empty()) {
      EXPECT_EQ(ran.result.error().message, c.want.message);
    }
    EXPECT_EQ(open_fds(), fds);
  }
  auto t = ticket("microsoft", "/");
  // Without an address the client must fail by itself, before there is anything to connect to.
  t.url.reset();
  auto ran = dictate_with(direct, t, "auto", [](FeedSender tx) { tx.send(released()); });
  ASSERT_FALSE(ran.result.has_value());
  EXPECT_EQ(ran.result.error(), (Failed{"connect", "the server named Microsoft without an address"}));
}

// The Microsoft run replaced by one that "heard" some audio and failed.
struct Stub {
  // Number of bytes the failed run claims to have read from the feed. They have to be sent again,
  // as they are no longer in the channel.
  std::size_t heard = 0;
  Failed failure{"connect", "no socket within 5 s"};
  // Whether the end item had already been read when the run failed. It then has to come from the
  // buffer, because the channel won't deliver it a second time.
  bool released = false;
  net::awaitable<Result> operator()(OnWords, const Ticket&, Pressed, FeedReceiver&, microsoft::HeardBuffer& h,
                                    const stream::Setup&) const {
    // Leaves in the buffer what a run that had taken this audio would leave, in the pattern of
    // seed 9, which the live chunks don't use.
    h.audio = pcm_of(heard, 9);
    if (released) h.released = feed::End{true, 42, Clock::now()};
    co_return std::unexpected(failure);
  }
};

TEST_F(StreamNet, FallbackReplaysHeardAudioThenTheLiveFeed) {
  plan(json::array({{{"on", "finalize"}, {"json", {{"tokens", {{{"text", "ok"}, {"is_final", true}}, {{"text", "<fin>"}}}}}}}}));
  auto t = ticket("microsoft", "/speech/v1");
  // The engine name is arbitrary on purpose: the fallback speaks the Soniox protocol whatever the
  // ticket says. The second key differs from the first, so each side can be told apart.
  t.fallback = std::make_shared<Ticket>(ticket("whatever", "/transcribe-websocket", "second-key"));
  // 48,000 bytes are 1.5 s, short enough to replay, and make exactly 15 chunks of 3200 bytes.
  Stub stub{48'000};
  auto ran = dictate_with(
      [&](OnWords w, Ticket t, std::string l, Pressed p, FeedReceiver f, stream::Setup s) {
        return on_microsoft_with(stub, std::move(w), std::move(t), std::move(l), p, std::move(f), std::move(s));
      },
      t, "en", [&](FeedSender tx) {
        tx.send(feed::Audio{pcm_of(3200, 20)});
        // Spreads the live feed out, so that its last chunk and the release arrive after the
        // switch and don't all wait in the channel beforehand.
        std::this_thread::sleep_for(100ms);
        tx.send(feed::Audio{pcm_of(100, 21)});
        tx.send(released());
      });
  ASSERT_TRUE(ran.result.has_value()) << ran.result.error().message;
  const auto& h = std::get<Heard>(*ran.result);
  EXPECT_EQ(h.text, "ok");
  EXPECT_EQ(h.fell_back, "connect: no socket within 5 s");
  auto c = connections();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0]["service"], "soniox");
  auto got = c[0]["received"];
  // One configuration, 15 replayed chunks, 2 live chunks, then the finalise and the empty end of
  // audio: 20 messages.
  ASSERT_EQ(got.size(), 1u + 15 + 2 + 2) << got.dump();
  for (int i = 1; i <= 15; ++i) EXPECT_EQ(got[i]["binary"], 3200);
  EXPECT_EQ(got[16]["binary"], 3200);
  EXPECT_EQ(got[17]["binary"], 100);
  EXPECT_EQ(heard_pcm(0), pcm_of(48'000, 9) + pcm_of(3200, 20) + pcm_of(100, 21));
}

TEST_F(StreamNet, FallbackTable) {
  auto fin = json::array({{{"on", "finalize"}, {"json", {{"tokens", {{{"text", "<fin>"}}}}}}}});
  // The limit is 3 s at 32,000 bytes a second: 96,000 bytes still fall back and 96,001 don't.
  // Seconds in the text are cut to whole ones, so 20,000 bytes, or 0.625 s, read as "0 s heard". A
  // microphone failure passes through unchanged, since another service couldn't help.
  struct Case {
    std::string name;
    Stub stub;
    bool fallback;
    json replies;
    std::function<void(FeedSender&)> live;
    std::string want;  // "heard", "cancelled" or the failure "stage|message"
  } cases[] = {
      {"3 s still falls back", {96'000, {"connect", "x"}, true}, true, fin, {}, "heard"},
      {"over 3 s does not", {96'001, {"connect", "x"}, true}, true, fin, {}, "connect|connect: x (no live fallback: 3 s heard)"},
      {"no fallback ticket", {20'000, {"receive", "y"}, true}, false, fin, {}, "receive|receive: y (no live fallback: 0 s heard)"},
      {"the microphone never falls back", {10, {"mic", "gone"}, true}, true, fin, {}, "mic|gone"},
      {"Soniox fails after the switch", {3200, {"connect", "x"}, true}, true,
       json::array({{{"after_bytes", 1}, {"json", {{"error_code", 401}, {"error_message", "second-key is bad"}}}}}), {},
       "engine|Soniox 401: <key> is bad (Soniox, after Microsoft failed \u2014 connect: x)"},
      {"a cancel during the Soniox run", {3200, {"connect", "x"}, false}, true, json::array(),
       [](FeedSender& tx) { tx.send(feed::Cancel{}); }, "cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control("/__fake/speech/reset", json::object());
    plan(c.replies);
    auto t = ticket("microsoft", "/speech/v1");
    // Its own key, so the case in which Soniox quotes "second-key" shows that masking follows the
    // ticket in use after the switch.
    if (c.fallback) t.fallback = std::make_shared<Ticket>(ticket("soniox", "/transcribe-websocket", "second-key"));
    auto ran = dictate_with(
        [&](OnWords w, Ticket t, std::string l, Pressed p, FeedReceiver f, stream::Setup s) {
          return on_microsoft_with(c.stub, std::move(w), std::move(t), std::move(l), p, std::move(f), std::move(s));
        },
        t, "en", [&](FeedSender tx) {
          // With no live part the sender is dropped at once. The dictation can still count as
          // finished and not as cancelled, because the end item comes from the stub's buffer.
          if (c.live) {
            // Lets the switch happen first, so the cancel is meant to meet the Soniox run and not
            // the failing one.
            std::this_thread::sleep_for(100ms);
            c.live(tx);
          }
        });
    if (c.want == "heard") {
      ASSERT_TRUE(ran.result.has_value()) << ran.result.error().message;
      EXPECT_TRUE(std::holds_alternative<Heard>(*ran.result));
      // Nothing live was sent in this case, so the replayed audio is all that Soniox may have
      // received.
      EXPECT_EQ(heard_pcm(0).size(), c.stub.heard);
    } else if (c.want == "cancelled") {
      ASSERT_TRUE(ran.result.has_value()) << ran.result.error().message;
      EXPECT_TRUE(std::holds_alternative<Cancelled>(*ran.result));
    } else {
      ASSERT_FALSE(ran.result.has_value());
      EXPECT_EQ(ran.result.error().stage + "|" + ran.result.error().message, c.want);
    }
  }
}

// Against the fake on both sides: the Soniox side holds every byte of the
// dictation, in order, whether Microsoft refused the upgrade or closed
// mid-stream.
TEST_F(StreamNet, FallbackFromTheRealMicrosoftClient) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string fell_back;
  } cases[] = {
      {"upgrade answered 503",
       [&] {
         // The refused upgrade uses up no speech plan, so the plan set next is there for the
         // Soniox connection.
         upgrade("/speech/v1", {{"status", 503}, {"body", "busy"}});
         plan(json::array({{{"on", "finalize"}, {"json", {{"tokens", {{{"text", "<fin>"}}}}}}}}));
       },
       "connect: The WebSocket handshake was declined by the remote peer"},
      {"closed mid-stream",
       [&] {
         // One plan for each connection in order: the first closes on Microsoft after 6400 bytes,
         // the second answers Soniox.
         control("/__fake/speech/script",
                 {{"plans", json::array({{{"replies", json::array({{{"after_bytes", 6400}, {"close", {{"code", 1011}, {"reason", "overloaded"}}}}})}},
                                         {{"replies", json::array({{{"on", "finalize"}, {"json", {{"tokens", {{{"text", "<fin>"}}}}}}}})}}})}});
       },
       "receive: Microsoft closed the connection, 1011: overloaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control("/__fake/speech/reset", json::object());
    // Also clears the upgrade rule of the first case, since the second needs its Microsoft
    // connection to open.
    control("/__fake/reset", json::object());
    c.arrange();
    auto t = ticket("microsoft", "/speech/v1");
    t.fallback = std::make_shared<Ticket>(ticket("soniox", "/transcribe-websocket", "second-key"));
    std::string all;
    auto ran = dictate(t, "en", [&](FeedSender tx) {
      // Ten chunks are 32,000 bytes, or 1 s, which stays under the 3 s limit for a replay. The
      // pauses let the failure fall in the middle, with some audio already taken by Microsoft and
      // some still to come.
      for (int i = 0; i < 10; ++i) {
        all += pcm_of(3200, i);
        tx.send(feed::Audio{pcm_of(3200, i)});
        std::this_thread::sleep_for(10ms);
      }
      tx.send(released());
    });
    ASSERT_TRUE(ran.result.has_value()) << ran.result.error().message;
    const auto& h = std::get<Heard>(*ran.result);
    ASSERT_TRUE(h.fell_back);
    EXPECT_EQ(*h.fell_back, c.fell_back);
    auto conns = connections();
    // The last connection is the Soniox one: index 0 when the upgrade was refused and left no
    // record, index 1 after a close in mid-stream. An empty list would give -1, which the next
    // check stops.
    int soniox = static_cast<int>(conns.size()) - 1;
    ASSERT_GE(soniox, 0);
    EXPECT_EQ(conns[soniox]["service"], "soniox");
    EXPECT_EQ(heard_pcm(soniox), all);
  }
}

}  // namespace
}  // namespace dictate::stream
