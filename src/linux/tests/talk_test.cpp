// The voice transport against a scripted stand-in helper: what the page
// sees of each way a conversation goes, and the commands' refusals.
#include "linux/talk.hpp"

#include "desktop_bodies.hpp"
#include "dispatch.hpp"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using linux_talk::Json;

// State shared between the callbacks installed below and the test bodies. The lock covers the
// event list, while the flags are atomics because the transport may read them on a thread other
// than the test's. Events are not cleared between tests, so each test needs conversation ids that
// no other test uses.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Json> events;
  std::atomic<bool> recording{false};
  std::atomic<int> unlocked{1};  // 1 yes, 0 no, -1 cannot tell
  // Counts questions about the lock state, including those answered with an error.
  std::atomic<int> asked{0};
  // Added to the clock the transport sees, so a test can cross a deadline of many seconds without
  // waiting for it.
  std::atomic<long long> skew_ms{0};
};
Seen& seen() {
  static Seen s;
  return s;
}

class Talk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Installed once for the suite. The callbacks capture nothing and read the shared state afresh
    // at each call, so a test steers the transport by changing a flag, even in the middle of a
    // conversation.
    linux_talk::install({
        .is_recording = [] { return seen().recording.load(); },
        .confirmed_unlocked = []() -> std::expected<bool, std::string> {
          ++seen().asked;
          const int u = seen().unlocked.load();
          if (u < 0) return std::unexpected("login1 did not answer");
          return u == 1;
        },
        .emit =
            [](shell::App*, const std::string& event, const Json& payload) {
              EXPECT_EQ(event, "nupi://linux-talk");
              std::lock_guard lock(seen().mu);
              seen().events.push_back(payload);
              // Both waiting helpers sleep on this one condition and check the list again at each
              // new event, whichever conversation it belongs to.
              seen().cv.notify_all();
            },
        .now = [] { return linux_talk::Clock::now() + std::chrono::milliseconds(seen().skew_ms.load()); },
    });
  }
  // Each test starts on an unlocked desktop with no recording, an unshifted clock and the echoing
  // helper. The event list and the question counter keep their contents.
  void SetUp() override {
    ::setenv("NUPI_TEST_TALK_HELPER", TALK_STANDIN, 1);
    mode("echo");
    seen().recording = false;
    seen().unlocked = 1;
    seen().skew_ms = 0;
  }
  // Has to come before the open it is meant for: a process gets its environment when it starts, so
  // a helper already running does not notice a change.
  static void mode(const char* m) { ::setenv("TALK_STANDIN", m, 1); }

  // The kinds the page got for `id`, once "closed" came (or the wait ran out).
  static std::vector<std::string> until_closed(const std::string& id, std::chrono::seconds wait = 10s) {
    std::unique_lock lock(seen().mu);
    // Takes no lock itself, so it may only be called while this function holds it. The condition
    // variable has the lock again whenever it runs the check.
    auto kinds = [&] {
      std::vector<std::string> k;
      for (const auto& e : seen().events)
        if (e["id"] == id) k.push_back(e["kind"].get<std::string>());
      return k;
    };
    seen().cv.wait_for(lock, wait, [&] {
      auto k = kinds();
      // Only the last kind counts. An event that followed "closed" would keep the wait going to
      // its end and then show up in the returned list, failing the caller's comparison.
      return !k.empty() && k.back() == "closed";
    });
    // After a timeout this returns what did arrive, so a failed comparison prints how far the
    // conversation got.
    return kinds();
  }
  // Copies the payloads in order of arrival without waiting. A caller that needs an event to be
  // there waits for it first.
  static std::vector<Json> of(const std::string& id, const std::string& kind) {
    std::lock_guard lock(seen().mu);
    std::vector<Json> got;
    for (const auto& e : seen().events)
      if (e["id"] == id && e["kind"] == kind) got.push_back(e["data"]);
    return got;
  }
  // Looks through the whole history, so an event that came before the call is found at once and
  // cannot be missed.
  static bool wait_for(const std::string& id, const std::string& kind, std::chrono::seconds wait = 10s) {
    std::unique_lock lock(seen().mu);
    return seen().cv.wait_for(lock, wait, [&] {
      for (const auto& e : seen().events)
        if (e["id"] == id && e["kind"] == kind) return true;
      return false;
    });
  }
  // Our children, over all threads; none once a conversation said "closed".
  static std::string children() {
    // The kernel lists children under the thread that started them, so a helper launched from a
    // worker thread shows up only when every task directory is read.
    std::string all;
    DIR* d = ::opendir("/proc/self/task");
    while (auto* e = ::readdir(d)) {
      // Skips the "." and ".." entries; the remaining names are thread ids.
      if (e->d_name[0] == '.') continue;
      std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/children");
      std::string s;
      std::getline(f, s);
      all += s;
    }
    ::closedir(d);
    return all;
  }
};

// The leading "!" marks an error, so one string comparison in a table covers both the outcome and
// its text.
std::string text_or_error(const std::expected<std::string, std::string>& r) { return r ? *r : "!" + r.error(); }
std::string done_or_error(const std::expected<void, std::string>& r) { return r ? "ok" : "!" + r.error(); }

TEST_F(Talk, ConversationRelaysAndRefuses) {
  auto offer = linux_talk::open(nullptr, "conv");
  ASSERT_TRUE(offer) << offer.error();
  // The first offer only; the second and the stray answer are not relayed.
  EXPECT_EQ(*offer, "v=0 stand-in");
  ASSERT_TRUE(wait_for("conv", "open"));
  EXPECT_EQ(of("conv", "open"), std::vector<Json>{nullptr});

  struct Case {
    const char* what;
    std::function<std::string()> call;
    std::string want;
  };
  // The rows run in order within one open conversation. An answer can follow another because the
  // earlier call has already returned. Of the messages only the one at the limit and the one with
  // line feeds are accepted, which is why exactly two echoes are expected further down.
  const std::vector<Case> cases = {
      {"answer accepted", [] { return done_or_error(linux_talk::answer("conv", "v=0 answer")); }, "ok"},
      {"answer of the limit", [] { return done_or_error(linux_talk::answer("conv", std::string(100'000, 'a'))); },
       "ok"},
      {"answer over the limit",
       [] { return done_or_error(linux_talk::answer("conv", std::string(100'001, 'a'))); },
       "!voice answer too large"},
      {"answer refused by the helper", [] { return done_or_error(linux_talk::answer("conv", "refuse")); },
       "!Failed to parse buffer"},
      {"answer failed without a text", [] { return done_or_error(linux_talk::answer("conv", "odd")); },
       "!voice answer failed"},
      {"message of the limit", [] { return done_or_error(linux_talk::send("conv", std::string(128'000, 'm'))); },
       "ok"},
      {"message over the limit",
       [] { return done_or_error(linux_talk::send("conv", std::string(128'001, 'm'))); },
       "!voice message too large"},
      {"message with line feeds", [] { return done_or_error(linux_talk::send("conv", "ping\nline")); }, "ok"},
      {"command for another id", [] { return done_or_error(linux_talk::send("other", "x")); },
       "!conversation replaced"},
      {"second open", [] { return text_or_error(linux_talk::open(nullptr, "conv2")); },
       "!another conversation is open"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.want) << c.what;

  // A second answer while the first waits on the helper.
  auto slow = std::async(std::launch::async, [] { return done_or_error(linux_talk::answer("conv", "slow")); });
  // Gives the other thread time to hand its answer to the helper. Without the pause the second
  // answer could get there first and the refusal would land on the wrong call.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(done_or_error(linux_talk::answer("conv", "v=0")), "!voice answer already pending");
  // The refused second answer must not disturb the first one, which still gets its own result.
  EXPECT_EQ(slow.get(), "ok");

  ASSERT_TRUE(wait_for("conv", "message"));
  // The wait above only proves that one message came. This polls for the second for at most 100
  // times 20 ms, about 2 s.
  for (int i = 0; i < 100 && of("conv", "message").size() < 2; ++i) std::this_thread::sleep_for(20ms);
  const auto messages = of("conv", "message");
  // Stops the test here if a message is absent, because the lines below index both.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "echo:" + std::string(128'000, 'm'));
  EXPECT_EQ(messages[1], "echo:ping\nline");

  linux_talk::close("conv");
  const auto kinds = until_closed("conv");
  // One full list pins the order and also shows that none of the refused commands left an error
  // event behind.
  EXPECT_EQ(kinds, (std::vector<std::string>{"open", "message", "message", "closed"}));
  // An exited child that nobody has waited for would still be listed, so an empty text means the
  // helper was reaped before "closed" went out.
  EXPECT_EQ(children(), "");
  // An id that was closed gets "ended", whereas a foreign id during an open conversation got
  // "replaced" in the table above.
  EXPECT_EQ(done_or_error(linux_talk::send("conv", "late")), "!conversation ended");
  EXPECT_EQ(done_or_error(linux_talk::answer("conv", "late")), "!conversation ended");
}

TEST_F(Talk, HelperFailures) {
  struct Case {
    const char* mode;
    // Whether open still returns an offer. Where it does, the failure comes later and the page
    // learns of it through events alone.
    bool offered;
    std::string error;  // empty: "closed" only
  };
  const std::vector<Case> cases = {
      {"finish", true, ""},
      {"quiet-exit", false, ""},
      {"unknown", true, "unknown voice helper event"},
      {"no-kind", true, "invalid voice helper event"},
      {"bad-json", true, "[json.exception.parse_error"},
      {"empty-line", true, "[json.exception.parse_error"},
      {"long", true, "voice output framing: voice frame exceeds its limit"},
      {"cut", true, "voice output framing: voice frame is incomplete"},
      {"error", true, "voice connection dropped"},
      {"error-odd", true, "voice helper failed"},
      {"exit-after-offer", true, "Linux voice helper stopped"},
      {"die", false, "Linux voice helper stopped"},
      {"bad-offer", false, "invalid voice offer"},
      {"big-offer", false, "invalid voice offer"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The mode goes first, then the open that starts a helper with it.
    mode(c.mode);
    // A fresh id per row keeps the events of earlier rows out of the lists compared below.
    const std::string id = std::string("fail-") + std::to_string(n++);
    auto offer = linux_talk::open(nullptr, id);
    EXPECT_EQ(offer.has_value(), c.offered) << c.mode << ": " << text_or_error(offer);
    if (!c.offered) {
      // The caller of open gets this one general text. The particular reason travels in the error
      // event: for "die" that is "Linux voice helper stopped".
      EXPECT_EQ(text_or_error(offer), "!Linux voice transport could not start") << c.mode;
    }
    // Also frees the transport for the next row, since it holds one conversation at a time.
    const auto kinds = until_closed(id);
    const auto errors = of(id, "error");
    if (c.error.empty()) {
      // An orderly end, with or without an offer, is no error to the page.
      EXPECT_EQ(kinds, std::vector<std::string>{"closed"}) << c.mode;
    } else {
      EXPECT_EQ(kinds, (std::vector<std::string>{"error", "closed"})) << c.mode;
      ASSERT_EQ(errors.size(), 1u) << c.mode;
      // Only the beginning is compared, because the JSON library's messages go on with positions
      // and details.
      EXPECT_TRUE(errors[0].get<std::string>().starts_with(c.error)) << c.mode << ": " << errors[0];
    }
  }
  // A helper that cannot be started at all.
  ::setenv("NUPI_TEST_TALK_HELPER", "/nonexistent/nupi-talk", 1);
  // A failed start takes the same path as a helper that dies early: the general text from open,
  // the system's reason as an error event, then "closed".
  EXPECT_EQ(text_or_error(linux_talk::open(nullptr, "missing")), "!Linux voice transport could not start");
  until_closed("missing");
  EXPECT_EQ(of("missing", "error"), std::vector<Json>{"Linux voice helper: No such file or directory"});
}

TEST_F(Talk, Ids) {
  // This helper ends by itself after its offer, so the successful opens here need no close.
  mode("finish");
  EXPECT_EQ(text_or_error(linux_talk::open(nullptr, "")), "!invalid conversation");
  EXPECT_EQ(text_or_error(linux_talk::open(nullptr, std::string(81, 'i'))), "!invalid conversation");
  // 80 characters is the longest id accepted: 81 and the empty id are refused above.
  const std::string longest(80, 'i');
  EXPECT_EQ(text_or_error(linux_talk::open(nullptr, longest)), "v=0 stand-in");
  until_closed(longest);

  // Closed before it was opened: refused until 64 later ids were closed.
  linux_talk::close("early");
  EXPECT_EQ(text_or_error(linux_talk::open(nullptr, "early")), "!conversation ended");
  // These are later-0 to later-62, 63 ids, so "early" is still remembered. The 64th, later-63,
  // pushes it out and the same open then succeeds.
  for (int i = 0; i < 63; ++i) linux_talk::close("later-" + std::to_string(i));
  EXPECT_EQ(text_or_error(linux_talk::open(nullptr, "early")), "!conversation ended");
  linux_talk::close("later-63");
  EXPECT_EQ(text_or_error(linux_talk::open(nullptr, "early")), "v=0 stand-in");
  until_closed("early");
  // With no conversation open, even an id never seen before counts as ended, not replaced.
  EXPECT_EQ(done_or_error(linux_talk::send("nobody", "x")), "!conversation ended");
}

TEST_F(Talk, CloseWhileOpening) {
  mode("silent");
  // Open blocks until the helper makes its offer, which this one never does, so it runs on a
  // thread of its own.
  auto opening = std::async(std::launch::async, [] { return text_or_error(linux_talk::open(nullptr, "s1")); });
  std::this_thread::sleep_for(300ms);
  // A conversation takes the single place as soon as it starts opening, before there is any offer.
  EXPECT_EQ(text_or_error(linux_talk::open(nullptr, "s2")), "!another conversation is open");
  linux_talk::close("s1");
  EXPECT_EQ(opening.get(), "!Linux voice transport could not start");
  // The close was asked for, so the blocked open fails but the page gets no error event.
  EXPECT_EQ(until_closed("s1"), std::vector<std::string>{"closed"});
}

TEST_F(Talk, StartupTimesOut) {
  mode("silent");
  auto opening = std::async(std::launch::async, [] { return text_or_error(linux_talk::open(nullptr, "slow")); });
  // Lets open note its starting time on the unshifted clock. If the shift came first, the start
  // would include it and the deadline would move along.
  std::this_thread::sleep_for(300ms);
  seen().skew_ms = 19'000;
  std::this_thread::sleep_for(300ms);
  // 19 s of shift and roughly 0.6 s of real waiting stay below the 20 s limit, so the conversation
  // must still be opening.
  EXPECT_TRUE(of("slow", "closed").empty());
  // The shift alone now exceeds 20 s, whatever real time has passed.
  seen().skew_ms = 20'100;
  EXPECT_EQ(opening.get(), "!Linux voice transport could not start");
  until_closed("slow");
  EXPECT_EQ(of("slow", "error"), std::vector<Json>{"Linux voice helper startup timed out"});
}

TEST_F(Talk, AnswerWaits) {
  mode("no-reply");
  ASSERT_EQ(text_or_error(linux_talk::open(nullptr, "mute")), "v=0 stand-in");
  const auto at = std::chrono::steady_clock::now();
  EXPECT_EQ(done_or_error(linux_talk::answer("mute", "v=0")), "!voice answer timed out");
  // Measured on the real clock, which the shift does not touch: the call has to wait for the
  // helper and not give up early.
  EXPECT_GE(std::chrono::steady_clock::now() - at, 7s);
  // The helper still owes that answer: a later one is not mistaken for it.
  EXPECT_EQ(done_or_error(linux_talk::answer("mute", "v=0")), "!voice answer already pending");
  linux_talk::close("mute");
  until_closed("mute");

  // The end of the conversation answers a waiting answer at once.
  ASSERT_EQ(text_or_error(linux_talk::open(nullptr, "mute2")), "v=0 stand-in");
  auto waiting = std::async(std::launch::async, [] { return done_or_error(linux_talk::answer("mute2", "v=0")); });
  // Shows that the answer is really waiting, so the close below meets a blocked call and not one
  // still to come.
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  linux_talk::close("mute2");
  // 2 s is far below the 7 s that a timeout takes at least, so a result by now was brought about
  // by the close.
  EXPECT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), "!voice answer timed out");
  until_closed("mute2");
}

// A recording or a lock is a refusal and sends "closed" alone. A lock state that cannot be read
// also prevents voice, but counts as a failure and sends an error first.
TEST_F(Talk, MeetingAndLock) {
  struct Case {
    const char* what;
    bool recording;
    int unlocked;
    std::string open;
    std::vector<std::string> kinds;
  };
  const std::vector<Case> at_open = {
      {"recording", true, 1, "!a meeting or locked session blocks voice", {"closed"}},
      {"locked", false, 0, "!a meeting or locked session blocks voice", {"closed"}},
      {"login1 silent", false, -1, "!Linux voice transport could not start", {"error", "closed"}},
  };
  int n = 0;
  for (const auto& c : at_open) {
    // Both flags are set for each row, so no row inherits the state of the one before.
    seen().recording = c.recording;
    seen().unlocked = c.unlocked;
    const std::string id = "blocked-" + std::to_string(n++);
    EXPECT_EQ(text_or_error(linux_talk::open(nullptr, id)), c.open) << c.what;
    EXPECT_EQ(until_closed(id), c.kinds) << c.what;
  }
  EXPECT_EQ(of("blocked-2", "error"), std::vector<Json>{"login1 did not answer"});

  // During a conversation: a recording or a lock ends it without an error.
  struct During {
    const char* what;
    std::function<void()> act;
  };
  const std::vector<During> during = {
      {"recording starts", [] { seen().recording = true; }},
      {"session locks", [] { seen().unlocked = 0; }},
  };
  for (const auto& d : during) {
    // The previous row left its flag in the blocking state, and the next open would be refused
    // without this.
    seen().recording = false;
    seen().unlocked = 1;
    const std::string id = std::string("during-") + d.what;
    ASSERT_EQ(text_or_error(linux_talk::open(nullptr, id)), "v=0 stand-in") << d.what;
    // The change must come after "open" was relayed, or the expected list could lack its first
    // entry.
    ASSERT_TRUE(wait_for(id, "open"));
    d.act();
    // The short wait is part of the check: the conversation has to notice the change within 2 s.
    EXPECT_EQ(until_closed(id, 2s), (std::vector<std::string>{"open", "closed"})) << d.what;
  }
}

TEST_F(Talk, Login1AskedAtMostEveryPass) {
  mode("flood");
  ASSERT_EQ(text_or_error(linux_talk::open(nullptr, "flood")), "v=0 stand-in");
  ASSERT_TRUE(wait_for("flood", "level"));
  // Reset once levels are flowing, so the questions asked while opening are not counted.
  seen().asked = 0;
  std::this_thread::sleep_for(2s);
  // Read before the close, so the count covers the sleep and nothing that ending the conversation
  // adds.
  const int asked = seen().asked.load();
  linux_talk::close("flood");
  until_closed("flood");
  EXPECT_GT(of("flood", "level").size(), 100u);
  // 41 questions in 2 s is about one per 50 ms, plus one for the edge. Together with more than 100
  // level events it shows that the lock state is not asked for at each event.
  EXPECT_LE(asked, 41);
}

// The four commands through the dispatcher, as a page calls them.
TEST_F(Talk, ThroughTheDispatcher) {
  nupi::LinuxFacts facts;
  nupi::Dispatcher d{nupi::svc::Services{.integration = &facts}, {}};
  // Makes the dispatcher's callback reply look like a plain call. The callback refers to locals of
  // this lambda, which is sound because the lambda waits for the reply before it returns.
  auto call = [&](std::string name, Json args) {
    std::promise<nupi::Answer> got;
    nupi::Invocation inv;
    inv.name = std::move(name);
    inv.payload = std::move(args);
    inv.window = "main";
    inv.respond = [&](nupi::Answer a) { got.set_value(std::move(a)); };
    EXPECT_TRUE(d.dispatch(std::move(inv)));
    auto a = got.get_future().get();
    // Errors get the same "!" mark as in the direct tests, and a command without a result comes
    // back as JSON null.
    if (!a) return Json("!" + a.error());
    return std::get<Json>(*a);
  };
  EXPECT_EQ(call("linux_talk_open", Json{{"id", "page"}}), "v=0 stand-in");
  EXPECT_EQ(call("linux_talk_answer", Json{{"id", "page"}, {"sdp", "v=0"}}), nullptr);
  EXPECT_EQ(call("linux_talk_send", Json{{"id", "page"}, {"message", "ping"}}), nullptr);
  ASSERT_TRUE(wait_for("page", "message"));
  EXPECT_EQ(of("page", "message"), std::vector<Json>{"echo:ping"});
  EXPECT_EQ(call("linux_talk_answer", Json{{"id", "elsewhere"}, {"sdp", "v=0"}}), "!conversation replaced");
  EXPECT_EQ(call("linux_talk_close", Json{{"id", "page"}}), nullptr);
  EXPECT_EQ(until_closed("page"), (std::vector<std::string>{"open", "message", "closed"}));
  // Closing an unknown id succeeds, yet it is remembered: the open that follows is refused as
  // ended.
  EXPECT_EQ(call("linux_talk_close", Json{{"id", "never-opened"}}), nullptr);
  EXPECT_EQ(call("linux_talk_open", Json{{"id", "never-opened"}}), "!conversation ended");
}

}  // namespace
