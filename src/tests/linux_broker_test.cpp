// The broker client over stand-in brokers: /bin/sh scripts that speak the
// broker's lines through a real helper Process.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "linux_broker.hpp"
#include "test_support/eventually.hpp"

namespace {

using namespace std::chrono_literals;
using linux_input::Broker;

// Tests the broker client by installing shell scripts as brokers and watching what it makes of
// their lines. install() starts the script, installs it under the current epoch and leaves a
// detached reader running allow_after; the reader's reports reach the one shared Installed through
// the failure and event sinks. The paste tests check the answer of paste_wayland and the requests
// the script logged. Broker and sinks are process-wide, so install() first waits for the previous
// reader to end.
struct Installed {
  std::shared_ptr<Broker> broker;
  std::vector<std::string> failures;
  std::vector<std::string> events;
  // Guards failures and events, which the sinks fill while a test reads them; broker is used by
  // the test thread alone.
  std::mutex mu;
};

// One state for the whole program. The sinks keep a bare pointer to it, which stays good because
// nothing replaces the shared_ptr; install() only clears the lists.
std::shared_ptr<Installed>& installed() {
  static auto state = std::make_shared<Installed>();
  return state;
}

// Stops the broker and waits for its reader's own "lost": a reader still
// running would otherwise call into sinks that end with the program.
void stop_and_wait() {
  auto& state = installed();
  // The test's own reference must go, or the broker could never expire. With no broker held the
  // weak_ptr is already expired and the wait ends at once.
  std::weak_ptr<Broker> previous = std::exchange(state->broker, nullptr);
  linux_input::stop_broker();
  EXPECT_TRUE(test_support::eventually([&] { return previous.expired(); }, 5s));
}

struct StopsTheLastBroker : ::testing::Environment {
  void TearDown() override { stop_and_wait(); }
};
// Set up before main, so it is registered before the tests run. GoogleTest owns the object and
// deletes it.
[[maybe_unused]] const auto* const stops_the_last_broker = ::testing::AddGlobalTestEnvironment(new StopsTheLastBroker);

// Starts `script` as the broker, installed and read as after an allow.
std::shared_ptr<Installed> install(const std::string& script) {
  auto& state = installed();
  // The last case's reader ends first, with its own "lost".
  stop_and_wait();
  {
    std::lock_guard lock(state->mu);
    state->failures.clear();
    state->events.clear();
  }
  // Both sinks are in place before the script starts, so none of its lines is missed. They are set
  // on each install because stopping the broker takes the inbox away.
  linux_input::set_failure([s = state.get()](const std::string& t) {
    std::lock_guard lock(s->mu);
    s->failures.push_back(t);
  });
  linux_input::events([s = state.get()](const std::string& l) {
    std::lock_guard lock(s->mu);
    s->events.push_back(l);
  });
  auto p = linux_input::Process::start({"/bin/sh", "-c", script});
  if (!p) throw std::runtime_error(p.error());
  auto b = std::make_shared<Broker>(std::move(*p));
  // These scripts print no "ready", so the flag is set by hand; paste_wayland refuses while it is
  // false.
  b->ready = true;
  // Read only after stop_and_wait, since a stop moves the epoch on.
  const auto epoch = linux_input::allow_epoch();
  EXPECT_TRUE(linux_input::install_broker(b, epoch));
  // The thread holds its own copy of b, which keeps the broker alive until the reader ends. That
  // is what stop_and_wait watches in place of a join.
  std::thread(linux_input::allow_after, b, epoch).detach();
  state->broker = b;
  return state;
}

const linux_input::CommitStep ok = [] { return std::expected<void, std::string>{}; };

// Answers every request with "pasted" and its number, and writes each
// request to `log` first.
std::string answering(const std::string& before = "") {
  // For "paste 7" the log gets "paste 7" and the answer is "pasted 7". LOG comes from the
  // environment set in Paste::SetUp, so it must be set before the script starts.
  return before + "while read -r l; do echo \"$l\" >> \"$LOG\"; echo \"pasted ${l#paste }\"; done";
}

TEST(BrokerClient, ObserveTakesOnlyWellFormedLines) {
  struct Case {
    std::string line;
    bool ready;
    std::uint32_t mods;
  };
  // Starting from ready and mods 5.
  const std::vector<Case> cases = {
      {"mods 3", true, 3},          {"mods +7", true, 7},         {"mods 4294967295", true, 4294967295u},
      {"mods 4294967296", true, 5}, {"mods -1", true, 5},         {"mods ", true, 5},
      {"mods x", true, 5},          {"mods 3 ", true, 5},         {"mods 000000000003", true, 3},         {"lost", true, 0},
      {"suspended", false, 0},      {"ready", true, 5},           {"readyx", true, 5},
      {"other", true, 5},           {"mouse 2 1", true, 5},
  };
  for (const auto& c : cases) {
    // Starting from 5 and not 0 tells a line that was ignored (5 stays) from one that clears the
    // modifiers ("lost", "suspended"). 4294967295 is the largest 32-bit value; one more is
    // ignored, not wrapped.
    std::atomic<bool> ready{true};
    std::atomic<std::uint32_t> mods{5};
    linux_input::observe(ready, mods, c.line);
    EXPECT_EQ(ready.load(), c.ready) << c.line;
    EXPECT_EQ(mods.load(), c.mods) << c.line;
  }
}

class Paste : public ::testing::Test {
protected:
  void SetUp() override { setenv("LOG", log_path.c_str(), 1); }
  void TearDown() override {
    stop_and_wait();
    std::remove(log_path.c_str());
  }
  // Gives the logged lines without their line feeds. A missing log gives an empty list, which is
  // how a test sees that nothing was asked.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    if (FILE* f = std::fopen(log_path.c_str(), "r")) {
      char buf[128];
      while (std::fgets(buf, sizeof buf, f)) out.emplace_back(std::string(buf).substr(0, std::strlen(buf) - 1));
      std::fclose(f);
    }
    return out;
  }
  std::string log_path = "/tmp/nupi-broker-test-" + std::to_string(getpid());
};

TEST_F(Paste, WithoutABrokerAsksForTheAllowFirst) {
  linux_input::stop_broker();
  auto got = linux_input::paste_wayland(ok);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "allow Linux dictation first");
}

TEST_F(Paste, WaitsForTheModifiersThenAsks) {
  // Ctrl let go after 300 ms: the paste goes on.
  auto s = install("echo 'mods 1'; sleep 0.3; echo 'mods 0'; " + answering());
  // Without this wait the paste could begin before "mods 1" was read and would have nothing to
  // wait for.
  ASSERT_TRUE(test_support::eventually([&] { return s->broker->mods.load() == 1; }, 5s));
  bool committed = false;
  auto got = linux_input::paste_wayland([&] { committed = true; return std::expected<void, std::string>{}; });
  EXPECT_TRUE(got) << got.error();
  EXPECT_TRUE(committed);
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_TRUE(requests()[0].starts_with("paste "));
}

TEST_F(Paste, AModifierHeldTooLongOrNotReadyRefuses) {
  // 600 ms is longer than the paste waits for the modifiers, while the 300 ms of the test before
  // is not.
  auto s = install("echo 'mods 1'; sleep 0.6; echo 'mods 0'; " + answering());
  ASSERT_TRUE(test_support::eventually([&] { return s->broker->mods.load() == 1; }, 5s));
  bool committed = false;
  auto got = linux_input::paste_wayland([&] { committed = true; return std::expected<void, std::string>{}; });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the desktop is locked or a modifier is still held");
  EXPECT_FALSE(committed);
  EXPECT_TRUE(requests().empty());

  s->broker->ready = false;
  // With the modifiers let go, only the cleared ready flag can cause the second refusal.
  ASSERT_TRUE(test_support::eventually([&] { return s->broker->mods.load() == 0; }, 5s));
  got = linux_input::paste_wayland(ok);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the desktop is locked or a modifier is still held");
}

TEST_F(Paste, OnlyTheAnswerToThisRequestConfirmsIt) {
  // A broker that refuses, one that answers late, one that is silent.
  struct Case {
    const char* what;
    std::string script;
  };
  // The first has the right number but the wrong word, the second the right word but another
  // number, and the third is correct but comes after the client has stopped waiting.
  const std::vector<Case> cases = {
      {"refused", "while read -r l; do echo \"refused ${l#paste }\"; done"},
      {"another number", "while read -r l; do echo \"pasted 999999\"; done"},
      {"too late", "while read -r l; do sleep 1.2; echo \"pasted ${l#paste }\"; done"},
  };
  for (const auto& c : cases) {
    install(c.script);
    auto got = linux_input::paste_wayland(ok);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), "Linux refused the paste; the words are kept in dictations") << c.what;
    linux_input::stop_broker();
  }
}

TEST_F(Paste, ALateAnswerIsDiscardedBeforeTheNextRequest) {
  // The first answer comes after 800 ms; the second request is answered at once.
  install("read -r l; sleep 0.8; echo \"pasted ${l#paste }\"; " + answering());
  EXPECT_FALSE(linux_input::paste_wayland(ok));
  std::this_thread::sleep_for(400ms);  // the late "pasted" arrives now
  auto got = linux_input::paste_wayland(ok);
  EXPECT_TRUE(got) << got.error();
  // Numbers follow one another.
  const auto reqs = requests();
  // The script's first read logs nothing, so only the second request, taken by the answering loop,
  // is counted.
  ASSERT_EQ(reqs.size(), 1u);
}

TEST(BrokerClientEnd, ABrokerThatDiesIsReportedOnce) {
  auto s = install("read -r l; exit 3");
  // The script waits for a line before it exits, so it dies only once it is installed and being
  // read.
  s->broker->process.send("x");
  ASSERT_TRUE(test_support::eventually([&] {
    std::lock_guard lock(s->mu);
    return !s->failures.empty() && !s->events.empty();
  }, 5s));
  // Leaves time for a second report, which the exact comparisons below would catch.
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(s->mu);
  EXPECT_EQ(s->failures, (std::vector<std::string>{"The Linux input helper stopped unexpectedly"}));
  EXPECT_EQ(s->events, (std::vector<std::string>{"lost"}));
  EXPECT_FALSE(s->broker->ready.load());
  linux_input::stop_broker();
}

TEST(BrokerClientEnd, AFailedLineIsTheOneReport) {
  auto s = install("echo 'mods 2'; echo 'failed Broken pipe'; exit 1");
  ASSERT_TRUE(test_support::eventually([&] {
    std::lock_guard lock(s->mu);
    // The third event is "lost", the reader's last. The failure sink gets only the text after
    // "failed ", the event sink the whole line, and the exit that follows adds no failure of its
    // own.
    return s->events.size() == 3;
  }, 5s));
  std::lock_guard lock(s->mu);
  EXPECT_EQ(s->failures, (std::vector<std::string>{"Broken pipe"}));
  EXPECT_EQ(s->events, (std::vector<std::string>{"mods 2", "failed Broken pipe", "lost"}));
  linux_input::stop_broker();
}

TEST(BrokerClientEnd, AStoppedListenerHearsNothingMore) {
  auto s = install("read -r l; echo 'mods 1'; exit 0");
  linux_input::stop_broker();  // the epoch moves on, the inbox is gone
  // The script prints only after this line, so the stop surely comes first. The test's reference
  // still reaches the broker after the stop.
  s->broker->process.send("x");
  std::weak_ptr<Broker> broker = std::exchange(s->broker, nullptr);
  // Its reader still reads the lines and ends with "lost", into no inbox.
  EXPECT_TRUE(test_support::eventually([&] { return broker.expired(); }, 5s));
  // Sent directly, without a reader, an event is also dropped when there is no inbox.
  linux_input::emit("mods 2");
  std::lock_guard lock(s->mu);
  EXPECT_TRUE(s->failures.empty());
  EXPECT_TRUE(s->events.empty());
}

}  // namespace
