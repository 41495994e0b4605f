// The call notices against a real notification service: mako on KWin, on a
// private session bus, through the real dispatcher.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "dispatch.hpp"
#include "linux/bodies.hpp"
#include "linux/notice.hpp"
#include "test_support/eventually.hpp"
#include "test_support/run.hpp"

// Exercises call notices from the command to the screen and back. Tests send post and withdraw
// commands through a dispatcher, mako shows the notices, and makoctl plays the user; the answers
// come back through the listener to a Recorder, which keeps the events as text. The tests also
// look at the recorded notices and at mako's own list, to see that both sides agree on the server
// id. Mako's process is stopped, continued or restarted to bring about late replies, time-outs and
// a lost service. Commands, listener and test run on different threads, so results are polled for
// or awaited.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using nupi::Json;
using test_support::eventually;
using test_support::run_shell;

// mako, started and stopped by this test.
class Mako {
 public:
  explicit Mako(std::string config = "") {
    // The counter gives each instance its own config file, which restart() uses again.
    dir_ = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/mako-" + std::to_string(++count_);
    std::string cfg = dir_ + ".conf";
    std::ofstream(cfg) << config;
    start(cfg);
  }
  ~Mako() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    // A process halted by SIGSTOP would not act on SIGTERM until continued, and the waitpid below
    // would then hang. Tests may therefore leave mako stopped.
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    // The bus name must be free before another mako can take it. The pid is already reset, so a
    // second stop() returns at once.
    EXPECT_TRUE(eventually([] { return !owned(); }, 5s));
  }
  void restart() {
    stop();
    start(dir_ + ".conf");
  }
  pid_t pid() const { return pid_; }
  static bool owned() {
    // The question goes to the bus daemon, not to the notification service, so it gets an answer
    // even while mako is stopped or absent.
    return run_shell("dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
                     "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null")
               .out.find("boolean true") != std::string::npos;
  }

 private:
  void start(const std::string& cfg) {
    char* argv[] = {const_cast<char*>("mako"), const_cast<char*>("-c"), const_cast<char*>(cfg.c_str()), nullptr};
    ASSERT_EQ(posix_spawnp(&pid_, "mako", nullptr, nullptr, argv, environ), 0);
    // A process that has started is not yet a service; posts sent before it owns the name could
    // fail for that reason alone.
    ASSERT_TRUE(eventually([] { return owned(); }, 10s)) << "mako did not take the bus name";
  }
  static inline int count_ = 0;
  std::string dir_;
  pid_t pid_ = -1;
};

Json mako_list() {
  auto r = run_shell("makoctl list 2>/dev/null");
  try {
    // Takes the first group under "data" in makoctl's JSON. Output that cannot be parsed, as when
    // mako is not there, gives an empty array, so an empty list can also mean that nobody
    // answered.
    return Json::parse(r.out)["data"][0];
  } catch (const std::exception&) {
    return Json::array();
  }
}

// The events and window requests the listener makes.
class Recorder : public linux_notice::Host {
 public:
  void emit(const std::string& event, const nlohmann::ordered_json& payload) override {
    // Events are added from the listener's side while the test reads them, so both go through the
    // mutex.
    std::lock_guard lock(mu_);
    events_.push_back(event + " " + payload.dump());
  }
  void show_main() override { ++shown; }
  void background(std::function<void()> work) override { std::thread(std::move(work)).detach(); }
  std::vector<std::string> events() {
    // Returns a copy made under the lock, which the caller can walk through while further events
    // arrive.
    std::lock_guard lock(mu_);
    return events_;
  }
  std::atomic<int> shown{0};

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

class Notices : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr) << "runs under tests/harness/with-kwin";
  }
  // Called by each test and not by SetUp, because some need the service up first and others need
  // it or the bus to be missing. The retry is cut to 200 ms, and the waits in the reconnection
  // tests are chosen to match.
  void install() {
    recorder = std::make_shared<Recorder>();
    ASSERT_TRUE(linux_notice::install(recorder, {.retry = 200ms}).has_value());
  }

  // One command through the dispatcher, its tasks on threads of their own.
  nupi::Answer invoke(const std::string& name, Json args) {
    std::promise<nupi::Answer> p;
    nupi::Invocation inv;
    inv.name = name;
    inv.payload = std::move(args);
    inv.window = "main";
    // p is captured by reference, which holds because invoke does not return before the answer is
    // set. It therefore blocks its caller, and tests that need overlapping posts run it through
    // std::async.
    inv.respond = [&](nupi::Answer a) { p.set_value(std::move(a)); };
    EXPECT_TRUE(dispatcher.dispatch(std::move(inv))) << name;
    return p.get_future().get();
  }
  nupi::Answer post(const std::string& id, const std::string& token, std::string title = "Call with Ann",
                    std::string body = "Record it?", std::string record = "Record", std::string dismiss = "Dismiss") {
    return invoke("linux_notice_post", Json{{"id", id}, {"token", token}, {"title", title}, {"body", body},
                                           {"record", record}, {"dismiss", dismiss}});
  }
  // Gives one comparable string for each outcome: "true", "false" or "null" as JSON, or the error
  // behind a prefix.
  static std::string text(const nupi::Answer& a) {
    if (!a) return "error: " + a.error();
    return std::get<Json>(*a).dump();
  }
  static std::uint32_t shown_id(const std::string& id) {
    // Held in a local so that the iterator into its map stays valid. An unknown id and a notice
    // that is not on screen yet both give 0.
    auto n = linux_notice::notices();
    auto it = n.map.find(id);
    return it != n.map.end() && it->second.shown() ? *it->second.server_id : 0;
  }
  bool has_event(const std::string& line) {
    for (const auto& e : recorder->events())
      if (e == line) return true;
    return false;
  }

  // Declared before the dispatcher, which keeps a pointer to it: members are destroyed in reverse
  // order, so it outlives its user.
  nupi::LinuxDesktop bodies;
  nupi::Dispatcher dispatcher{nupi::svc::Services{.integration = &bodies},
                              [](std::function<void()> t) { std::thread(std::move(t)).detach(); },
                              [](std::function<void()> t) { std::thread(std::move(t)).detach(); }};
  std::shared_ptr<Recorder> recorder;
};

TEST_F(Notices, NotifyCarriesExactlyTheseArguments) {
  Mako mako;
  install();
  const std::string log = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/notify.log";
  // exec replaces the shell with dbus-monitor, so the pid from the spawn is the monitor's own and
  // the SIGTERM below reaches it.
  const std::string line = "exec dbus-monitor --session "
                           "\"type='method_call',interface='org.freedesktop.Notifications',member='Notify'\" > " +
                           log + " 2>&1";
  pid_t monitor = -1;
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(line.c_str()), nullptr};
  ASSERT_EQ(posix_spawnp(&monitor, "sh", nullptr, nullptr, argv, environ), 0);
  // Listening once it has said hello to the bus.
  ASSERT_TRUE(eventually([&] { return run_shell("grep -c NameAcquired " + log).out.starts_with("1"); }, 5s));
  // The title must go out untouched and the body escaped exactly once, since servers may read
  // markup in a body. Text that already looks escaped is escaped again: "&amp;" becomes
  // "&amp;amp;".
  EXPECT_EQ(text(post("call-1", "t1", "Ann & <b>Bob</b>", "Tom &amp; <Ann> > 1", "Record it", "Not now")), "true");
  // The time-out is the last argument of Notify, so once it is in the log the whole call has been
  // written and the monitor can be ended.
  ASSERT_TRUE(eventually([&] { return run_shell("grep -c 'int32 10000' " + log).out.starts_with("1"); }, 5s));
  kill(monitor, SIGTERM);
  waitpid(monitor, nullptr, 0);
  // The call's arguments as dbus-monitor prints them, white space squeezed.
  auto r = run_shell("sed -n '/member=Notify/,$p' " + log + " | tail -n +2 | tr -s ' ' | sed 's/^ //'");
  // The 0 after the application name means that no earlier notice is replaced. The actions are a
  // flat list of key and label in turn, and the keys "record" and "dismiss" are what comes back in
  // an answer.
  EXPECT_EQ(r.out,
            "string \"Nupi\"\n"
            "uint32 0\n"
            "string \"nupi\"\n"
            "string \"Ann & <b>Bob</b>\"\n"
            "string \"Tom &amp;amp; &lt;Ann&gt; &gt; 1\"\n"
            "array [\n"
            "string \"record\"\n"
            "string \"Record it\"\n"
            "string \"dismiss\"\n"
            "string \"Not now\"\n"
            "]\n"
            "array [\n"
            "dict entry(\n"
            "string \"desktop-entry\"\n"
            "variant string \"Nupi\"\n"
            ")\n"
            "]\n"
            "int32 10000\n");
  // mako holds it as sent, under the id the post recorded.
  const Json shown = mako_list();
  ASSERT_EQ(shown.size(), 1u) << shown.dump();
  EXPECT_EQ(shown[0]["body"]["data"], "Tom &amp;amp; &lt;Ann&gt; &gt; 1");
  EXPECT_EQ(shown[0]["summary"]["data"], "Ann & <b>Bob</b>");
  EXPECT_EQ(shown[0]["app-name"]["data"], "Nupi");
  // The id that mako uses is the one kept for call-1; answers and closing depend on the two being
  // equal.
  EXPECT_EQ(shown[0]["id"]["data"].get<std::uint32_t>(), shown_id("call-1"));
}

TEST_F(Notices, AnAnswerReachesThePagesAndClosesTheNotice) {
  Mako mako;
  install();
  struct Case {
    const char* action;
    int shows_main;
  } cases[] = {{"record", 1}, {"dismiss", 0}};
  for (const auto& c : cases) {
    const std::string id = std::string("call-") + c.action, token = std::string("tok-") + c.action;
    // The recorder lives through both rows, so the window requests are counted as a difference.
    const int shown_before = recorder->shown;
    ASSERT_EQ(text(post(id, token)), "true") << c.action;
    const auto server = shown_id(id);
    ASSERT_NE(server, 0u);
    EXPECT_EQ(run_shell("makoctl invoke -n " + std::to_string(server) + " " + c.action).code, 0);
    // The whole line is compared, so the order of the keys matters as well: action, id, token.
    const std::string want =
        std::string("nupi://linux-call-answer {\"action\":\"") + c.action + "\",\"id\":\"" + id + "\",\"token\":\"" +
        token + "\"}";
    EXPECT_TRUE(eventually([&] { return has_event(want); }, 5s)) << c.action;
    // Only "record" asks for the main window; "dismiss" reports the answer and leaves the window
    // alone.
    EXPECT_EQ(recorder->shown - shown_before, c.shows_main) << c.action;
    EXPECT_EQ(shown_id(id), 0u) << "forgotten once answered";
    EXPECT_TRUE(eventually([] { return mako_list().empty(); }, 5s)) << "closed once answered: " << mako_list().dump();
  }
  // A click on the notice itself is no answer.
  ASSERT_EQ(text(post("call-click", "tc")), "true");
  EXPECT_EQ(run_shell("makoctl invoke -n " + std::to_string(shown_id("call-click")) + " default").code, 0);
  // An event that must not happen cannot be polled for, so the test allows a fixed time before it
  // looks.
  std::this_thread::sleep_for(300ms);
  EXPECT_NE(shown_id("call-click"), 0u);
}

TEST_F(Notices, AnAnswerFromAnotherSenderIsIgnored) {
  Mako mako;
  install();
  ASSERT_EQ(text(post("call-1", "t1")), "true");
  const auto server = shown_id("call-1");
  // dbus-send has a connection of its own, so this signal matches the real one in path, interface,
  // member and id but not in sender.
  auto r = run_shell("dbus-send --session --type=signal /org/freedesktop/Notifications "
                     "org.freedesktop.Notifications.ActionInvoked uint32:" +
                     std::to_string(server) + " string:record");
  ASSERT_EQ(r.code, 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(shown_id("call-1"), server) << "still recorded";
  EXPECT_TRUE(recorder->events().empty());
  EXPECT_EQ(recorder->shown, 0);
  // The service's own answer still counts.
  EXPECT_EQ(run_shell("makoctl invoke -n " + std::to_string(server) + " record").code, 0);
  EXPECT_TRUE(eventually([&] { return !recorder->events().empty(); }, 5s));
}

// The limits are 200 bytes for the id and each button label and 80 for the token. One row has all
// of them exactly at the limit, and each other row exceeds one by a single byte.
TEST_F(Notices, LengthLimits) {
  Mako mako;
  install();
  struct Case {
    const char* what;
    std::size_t id, token, record, dismiss;
    bool ok;
  } cases[] = {
      {"all at their limits", 200, 80, 200, 200, true}, {"id 201", 201, 80, 200, 200, false},
      {"token 81", 200, 81, 200, 200, false},           {"record 201", 200, 80, 201, 200, false},
      {"dismiss 201", 200, 80, 200, 201, false},
  };
  int posted = 0;
  for (const auto& c : cases) {
    // Multi-byte text: the limits count bytes.
    auto bytes = [](std::size_t n, char fill) {
      // Fills with a two-byte letter and adds one plain byte when n is odd: 81 gives 40 letters
      // and a filler. A limit that counted characters would let every row pass, as 81 bytes are
      // only 41 characters.
      std::string s;
      while (s.size() + 2 <= n) s += "\xc3\xa9";
      if (s.size() < n) s += fill;
      return s;
    };
    // The leading letter is part of the length: for 201 it is 1 byte and 200 bytes of filling. It
    // changes after each accepted post, so a refused id is never one that is already recorded.
    const std::string id = std::string(1, static_cast<char>('a' + posted)) + bytes(c.id - 1, 'i');
    const auto a = post(id, bytes(c.token, 't'), "t", "b", bytes(c.record, 'r'), bytes(c.dismiss, 'd'));
    if (c.ok) {
      EXPECT_EQ(text(a), "true") << c.what;
      ++posted;
    } else {
      EXPECT_EQ(text(a), "error: invalid call notification") << c.what;
      // A refused post must leave no shown notice behind, and the count at the end confirms that
      // mako received only the accepted ones.
      EXPECT_EQ(shown_id(id), 0u) << c.what;
    }
  }
  EXPECT_EQ(mako_list().size(), static_cast<std::size_t>(posted));
}

TEST_F(Notices, ALatePostLosesToANewerOneOrAWithdrawal) {
  Mako mako;
  install();
  // mako stopped: each post waits in the service's queue until it goes on.
  ASSERT_EQ(kill(mako.pid(), SIGSTOP), 0);
  auto first = std::async(std::launch::async, [&] { return post("call-1", "old"); });
  // The entry appears before the service has replied, which shows that the first post is under
  // way. Starting the second too early could swap which of them counts as newer.
  ASSERT_TRUE(eventually([] { return linux_notice::notices().map.contains("call-1"); }, 2s));
  std::this_thread::sleep_for(50ms);
  auto second = std::async(std::launch::async, [&] { return post("call-1", "new"); });
  auto withdrawn = std::async(std::launch::async, [&] { return post("call-2", "w"); });
  ASSERT_TRUE(eventually([] { return linux_notice::notices().map.contains("call-2"); }, 2s));
  std::this_thread::sleep_for(50ms);
  // The withdrawal answers while mako is still stopped, so it does not wait for the pending post.
  EXPECT_EQ(text(invoke("linux_notice_withdraw", Json{{"id", "call-2"}})), "null");
  ASSERT_EQ(kill(mako.pid(), SIGCONT), 0);
  // "false" means that the service accepted the notice but it had been overtaken meanwhile: by the
  // newer post for call-1, by the withdrawal for call-2.
  EXPECT_EQ(text(first.get()), "false");
  EXPECT_EQ(text(second.get()), "true");
  EXPECT_EQ(text(withdrawn.get()), "false");
  // What is left on screen is the newer post alone.
  ASSERT_TRUE(eventually([] { return mako_list().size() == 1; }, 5s)) << mako_list().dump();
  // The remaining notice carries the recorded id, so the late one was closed and not the current
  // one.
  EXPECT_EQ(mako_list()[0]["id"]["data"].get<std::uint32_t>(), shown_id("call-1"));
  EXPECT_EQ(linux_notice::notices().map.at("call-1").token, "new");
  // Withdrawing a shown notice closes it; an unknown id does nothing.
  EXPECT_EQ(text(invoke("linux_notice_withdraw", Json{{"id", "nobody"}})), "null");
  EXPECT_EQ(text(invoke("linux_notice_withdraw", Json{{"id", "call-1"}})), "null");
  EXPECT_TRUE(eventually([] { return mako_list().empty(); }, 5s));
  EXPECT_TRUE(linux_notice::notices().map.empty());
}

TEST_F(Notices, ServiceFailuresRejectThePost) {
  install();
  {
    // The inner scope ends this mako and frees the bus name before the next one starts.
    Mako no_actions("actions=0\n");
    EXPECT_EQ(text(post("call-1", "t")), "error: the desktop notification service does not support actions");
    // The failed post takes its entry back, and nothing was shown without its buttons.
    EXPECT_TRUE(linux_notice::notices().map.empty());
    EXPECT_TRUE(mako_list().empty());
  }
  Mako mako;
  ASSERT_EQ(kill(mako.pid(), SIGSTOP), 0);
  const auto start = std::chrono::steady_clock::now();
  // The text is GLib's message for a call that timed out, passed on unchanged.
  EXPECT_EQ(text(post("call-2", "t")), "error: Timeout was reached");
  // Bounded by the method-call time-out, not the stopped service.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(linux_notice::notices().map.empty());
  // Lets mako run again, so that it can work through what was queued before it is closed down.
  ASSERT_EQ(kill(mako.pid(), SIGCONT), 0);
}

TEST_F(Notices, TheListenerSaysWhenTheServiceGoesAndFollowsItBack) {
  Mako mako;
  install();
  ASSERT_EQ(text(post("call-1", "t1")), "true");
  mako.restart();
  // Built once and compared exactly, as both restarts have to report the same event.
  const std::string ended = "nupi://linux-notice-failed {\"why\":\"the desktop notification connection ended\"}";
  ASSERT_TRUE(eventually([&] { return has_event(ended); }, 5s));
  // Once per end: a second restart says it again.
  std::this_thread::sleep_for(500ms);  // the listener is back
  mako.restart();
  EXPECT_TRUE(eventually([&] { return recorder->events().size() == 2; }, 5s));
  // Exactly two: a listener that also reported its return or its retries would add more.
  EXPECT_EQ(recorder->events(), (std::vector<std::string>{ended, ended}));
  std::this_thread::sleep_for(500ms);
  // Answers reach the pages again from the new service.
  ASSERT_EQ(text(post("call-2", "t2")), "true");
  EXPECT_EQ(run_shell("makoctl invoke -n " + std::to_string(shown_id("call-2")) + " dismiss").code, 0);
  // The third event is the answer to call-2. It needs a listener subscribed to the newest mako, so
  // it proves the return and not merely the absence of errors.
  EXPECT_TRUE(eventually([&] { return recorder->events().size() == 3; }, 5s));
}

TEST_F(Notices, NoBusAtStartIsReportedOnce) {
  // Copied, because the setenv that follows may invalidate the pointer from getenv.
  const std::string real = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + std::string(std::getenv("XDG_RUNTIME_DIR")) + "/none").c_str(), 1);
  install();
  ASSERT_TRUE(eventually([&] { return !recorder->events().empty(); }, 5s));
  std::this_thread::sleep_for(1s);  // several retries at 200 ms
  const auto events = recorder->events();
  // One second covers about five retries at 200 ms, so a report for each failure would give
  // several events here.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with("nupi://linux-notice-failed {\"why\":\"")) << events[0];
  // The retries go on silently and find the bus once it is there.
  setenv("DBUS_SESSION_BUS_ADDRESS", real.c_str(), 1);
  Mako mako;
  // Three retry intervals, enough for a retry to find the bus and subscribe before the post is
  // made.
  std::this_thread::sleep_for(600ms);
  ASSERT_EQ(text(post("call-1", "t1")), "true");
  EXPECT_EQ(run_shell("makoctl invoke -n " + std::to_string(shown_id("call-1")) + " record").code, 0);
  // The first event is the failure and the second this answer; coming back to the bus adds none of
  // its own.
  EXPECT_TRUE(eventually([&] { return recorder->events().size() == 2; }, 5s));
  EXPECT_EQ(recorder->events().back(), "nupi://linux-call-answer {\"action\":\"record\",\"id\":\"call-1\",\"token\":\"t1\"}");
}

}  // namespace
