// The early-event buffer, links of a second start, the quit/restart/update
// decision on an injected clock, the relaunch marker, the installed-version
// rules and the idle-hold texts.
#include <gtest/gtest.h>
#include <test_support/temp_dir.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <latch>
#include <map>
#include <thread>

#include "dictate/dictate.hpp"
#include "early.hpp"
#include "handover.hpp"
#include "idle_holds.hpp"
#include "opened.hpp"
#include "relaunch.hpp"
#include "update_place.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ------------------------------------------------------------ early buffer

struct Emitted {
  // The lock matters in the race test, where several sender threads may emit at the same moment.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> list;
  early::Early::Emit fn() {
    // The returned function holds a pointer to this object, so the Emitted must outlive every send
    // that uses it.
    return [this](const std::string& n, const std::string& p) {
      std::lock_guard lock(mu);
      list.emplace_back(n, p);
    };
  }
};

TEST(Early, NineSendsKeepTheFirstEightAndAFullQueueBlocksOtherNames) {
  early::Early e;
  Emitted out;
  // The queue has room for eight, so the ninth send is dropped and the oldest entries are the ones
  // kept. The limit is shared by all names: eight entries of "a" leave no room for "b".
  for (int i = 1; i <= 9; ++i) e.send("a", std::to_string(i), out.fn());
  e.send("b", "lost", out.fn());
  EXPECT_EQ(e.take("b"), std::vector<std::string>{}) << "the queue was full when b was sent";
  EXPECT_EQ(e.take("a"), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));
  EXPECT_EQ(e.take("a"), std::vector<std::string>{}) << "a second take gets nothing";
  // Nothing was emitted because neither name had been taken when its sends came in.
  EXPECT_TRUE(out.list.empty());
  // Room again: another untaken name queues.
  e.send("c", "held", out.fn());
  // Taking "a" emptied the queue, so the limit applies to what is waiting now, not to the total
  // ever sent.
  EXPECT_EQ(e.take("c"), std::vector<std::string>{"held"});
}

TEST(Early, TakenNamesAreEmittedAtOnceAndOtherNamesKeepTheirOrder) {
  early::Early e;
  Emitted out;
  e.send("x", "1", out.fn());
  e.send("y", "2", out.fn());
  e.send("x", "3", out.fn());
  e.send("z", "4", out.fn());
  // Taking "x" pulls 1 and 3 out from between the others and leaves 2 and 4 waiting for their own
  // names.
  EXPECT_EQ(e.take("x"), (std::vector<std::string>{"1", "3"}));
  // From its first take on, a name is live: this send bypasses the queue and goes straight to the
  // emit function.
  e.send("x", "5", out.fn());
  ASSERT_EQ(out.list.size(), 1u);
  EXPECT_EQ(out.list[0], std::make_pair(std::string("x"), std::string("5")));
  EXPECT_EQ(e.take("z"), std::vector<std::string>{"4"});
  EXPECT_EQ(e.take("y"), std::vector<std::string>{"2"});
  // A name taken with nothing waiting is never queued afterwards.
  EXPECT_EQ(e.take("w"), std::vector<std::string>{});
  e.send("w", "6", out.fn());
  // The two entries are "5" for x and "6" for w. Values handed out by take are never emitted as
  // well.
  EXPECT_EQ(out.list.size(), 2u);
  EXPECT_EQ(e.take("w"), std::vector<std::string>{});
}

TEST(Early, SendsThatRaceATakeArriveExactlyOnce) {
  for (int round = 0; round < 100; ++round) {
    early::Early e;
    Emitted out;
    // Nine parties: eight senders and this thread, which does the take. All are released together
    // so that the take falls among the sends.
    std::latch go(9);
    std::vector<std::jthread> senders;
    for (int t = 0; t < 8; ++t)
      senders.emplace_back([&, t] {
        go.arrive_and_wait();
        e.send("race", std::to_string(t), out.fn());
      });
    go.arrive_and_wait();
    auto taken = e.take("race");
    // Destroying the jthreads joins them, so every send has finished and the list can be read
    // below without the lock.
    senders.clear();
    // Each value must turn up either in the take or among the emitted ones. Thread order is
    // arbitrary, hence the sort; a lost or doubled value would change the list. Eight senders just
    // fit the queue, so none is dropped for lack of room.
    std::vector<std::string> all = taken;
    for (auto& [n, p] : out.list) all.push_back(p);
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7"})) << "round " << round;
  }
}

// ------------------------------------------------------------ second start

TEST(Opened, LinksAreTheNupiSchemeInAnyCaseWithSomethingAfterIt) {
  // A link is the scheme in any case, its colon and at least one more character, matched from the
  // start of the argument. So "nupi:/" counts, while "nupi:" has nothing after the colon and
  // "xnupi:abc" starts with something else.
  const struct {
    const char* arg;
    bool link;
  } cases[] = {
      {"nupi://record?x=1", true}, {"NUPI://Second", true}, {"NuPi:x", true}, {"nupi:", false},
      {"NUPI:", false},           {"nupi", false},         {"--flag", false}, {"xnupi:abc", false},
      {"nupi/abc", false},        {"", false},             {"nupi:/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(opened::is_link(c.arg), c.link) << c.arg;
}

TEST(Opened, SecondStartDropsTheMarkerShowsAndSendsInOrder) {
  // All three callbacks write to one log, so the test can compare their order relative to each
  // other.
  std::vector<std::string> log;
  opened::Hands h{
      .drop_marker = [&] { log.push_back("drop"); },
      .show = [&] { log.push_back("show"); },
      .send = [&](const std::string& e, const std::string& p) { log.push_back(e + " " + p); },
  };
  // The first argument is the program's own path. Of the others only links are passed on, so
  // --flag leaves no trace, and a link keeps the letter case it came in.
  opened::one_copy_with(h, {"/usr/bin/nupi", "nupi://record?x=1", "--flag", "NUPI://Second"});
  // The second-copy entry ends in a space because its payload is empty. It is sent even when links
  // follow, and every send has its own show before it.
  EXPECT_EQ(log, (std::vector<std::string>{"drop", "show", "nupi://second-copy ", "show",
                                           "nupi://opened nupi://record?x=1", "show", "nupi://opened NUPI://Second"}));
  log.clear();
  opened::one_copy_with(h, {"/usr/bin/nupi", "nupi:"});
  EXPECT_EQ(log, (std::vector<std::string>{"drop", "show", "nupi://second-copy "}));
}

// ------------------------------------------------------------ the decision

struct Fake {
  bool recording = false;
  // The capture side's seal. Tests also set it by hand to act as if someone else already held it.
  bool csealed = false;
  bool busy = false;
  bool window = false;
  // Atomic because the World takes a pointer to it and not a pair of functions, so the decision
  // reads and writes it directly.
  std::atomic<bool> dsealed{false};
  handover::Clock::time_point t{std::chrono::hours(100)};
  std::vector<std::string> log;  // shows, emits, exits, restarts, marker writes and removals
  // Keyed by due time. A multimap lets two timers fall due at the same moment without one
  // replacing the other.
  std::multimap<handover::Clock::time_point, std::function<void()>> timers;

  // Every function captures this Fake, so it has to outlive the Decision built on it. The tests
  // declare f before d for that reason.
  handover::World world() {
    handover::World w;
    w.capture = {[this] { return recording; },
                 [this] {
                   // Sealing fails during a recording and also when the seal is already held, so
                   // only one holder can get it at a time.
                   if (recording || csealed) return false;
                   csealed = true;
                   return true;
                 },
                 [this] { return csealed; }, [this] { csealed = false; }};
    w.dictate_busy = [this] { return busy; };
    w.dictate_sealed = &dsealed;
    w.window_open = [this] { return window; };
    w.show = [this] { log.push_back("show"); };
    w.emit = [this](const std::string& e, const std::string& p) { log.push_back(e + "=" + p); };
    w.exit = [this] { log.push_back("exit"); };
    w.restart = [this] { log.push_back("restart"); };
    w.write_marker = [this](std::string_view v) { log.push_back("marker " + std::string(v)); };
    w.remove_marker = [this] { log.push_back("marker gone"); };
    w.now = [this] { return t; };
    w.after = [this](handover::Clock::duration d, std::function<void()> fn) { timers.emplace(t + d, std::move(fn)); };
    return w;
  }
  // Moves the clock on, running the timers that fall due.
  void advance(handover::Clock::duration d) {
    const auto until = t + d;
    // A timer due exactly at the end still runs: one set for 5 s stays quiet after 4,999 ms and
    // fires with the next millisecond. The first entry is looked up afresh on each pass, so a
    // timer added by a callback also runs if it falls within the span.
    while (!timers.empty() && timers.begin()->first <= until) {
      // The clock stands at the timer's own due time while the callback runs, so anything it
      // schedules counts from there and not from the end of the span.
      t = timers.begin()->first;
      // Moved out and erased before the call, because the callback may add to the map.
      auto fn = std::move(timers.begin()->second);
      timers.erase(timers.begin());
      fn();
    }
    t = until;
  }
  // Hands over the log and leaves it empty, so each check sees only what happened since the one
  // before.
  std::vector<std::string> take_log() { return std::exchange(log, {}); }
};

// What a refused quit, restart or install leaves behind. The same pair is used for every cause,
// including an open hand-over screen or a seal that can't be had, not just for a recording.
const std::vector<std::string> kRefused = {"show", "nupi://tray=quit-while-recording"};

TEST(Decision, EveryEndingIsRefusedWhileARecordingRuns) {
  using handover::Ending;
  for (auto ending : {Ending::quit(), Ending::restart(), Ending::install_update()}) {
    Fake f;
    handover::Decision d(f.world());
    f.recording = true;
    // False means the ending did not go ahead. A refusal must also leave the capture seal
    // untouched and the program not exiting, as checked below.
    EXPECT_FALSE(d.quit_or_show(ending));
    EXPECT_EQ(f.take_log(), kRefused);
    EXPECT_FALSE(f.csealed);
    EXPECT_FALSE(d.exiting());
  }
  // An idle install is refused without a window or an event.
  Fake f;
  handover::Decision d(f.world());
  // Armed, because an idle install is refused without an armed update anyway, and here the
  // recording should be the cause.
  d.set_update_armed(true);
  f.recording = true;
  EXPECT_FALSE(d.quit_or_show(Ending::idle("0.2.303")));
  EXPECT_EQ(f.take_log(), std::vector<std::string>{});
  EXPECT_TRUE(d.update_armed());
}

TEST(Decision, HandOverScreenHoldsForUnderThirtySeconds) {
  // The hold ends at exactly 30,000 ms: at 29,999 a quit is still refused, at 30,000 it passes. No
  // second call is needed to close the screen, since age alone ends the hold.
  const struct {
    std::chrono::milliseconds age;
    bool close_first;
    bool quits;
  } cases[] = {
      {0ms, false, false}, {29'999ms, false, false}, {30'000ms, false, true}, {31'000ms, false, true},
      {1'000ms, true, true},  // "open" false ends the window at once
  };
  for (const auto& c : cases) {
    Fake f;
    handover::Decision d(f.world());
    d.set_handover(true);
    if (c.close_first) d.set_handover(false);
    f.advance(c.age);
    EXPECT_EQ(d.handover_open(), !c.quits) << c.age.count();
    EXPECT_EQ(d.quit_or_show(handover::Ending::quit()), c.quits) << c.age.count();
    EXPECT_EQ(f.take_log(), c.quits ? std::vector<std::string>{"exit"} : kRefused) << c.age.count();
  }
}

TEST(Decision, QuitWithAnArmedUpdateGivesThePageFiveSeconds) {
  {
    Fake f;
    handover::Decision d(f.world());
    d.set_update_armed(true);
    // True means the ending was accepted, not that the program has left. The page gets the event
    // first, the capture seal is taken, the armed flag is used up and the exit waits for the
    // timer.
    EXPECT_TRUE(d.quit_or_show(handover::Ending::quit()));
    EXPECT_EQ(f.take_log(), std::vector<std::string>{"nupi://install-update=quit"});
    EXPECT_TRUE(f.csealed);
    EXPECT_FALSE(d.update_armed());
    f.advance(4'999ms);
    EXPECT_EQ(f.take_log(), std::vector<std::string>{});
    f.advance(1ms);
    EXPECT_EQ(f.take_log(), std::vector<std::string>{"exit"});
    EXPECT_TRUE(d.exiting());
  }
  {
    // The page says it installs: the timer then does nothing.
    Fake f;
    handover::Decision d(f.world());
    d.set_update_armed(true);
    ASSERT_TRUE(d.quit_or_show(handover::Ending::quit()));
    d.update_install_running(true);
    // Throws away the entries from the request, so that the check after the timer sees only the
    // timer's effect.
    f.take_log();
    f.advance(10s);
    EXPECT_EQ(f.take_log(), std::vector<std::string>{});
  }
  {
    // The install ended without ending us before the timer: it still quits.
    Fake f;
    handover::Decision d(f.world());
    d.set_update_armed(true);
    ASSERT_TRUE(d.quit_or_show(handover::Ending::quit()));
    d.update_install_running(true);
    d.update_install_running(false);
    EXPECT_FALSE(f.csealed) << "the seal is released when the install ends";
    f.take_log();
    // The timer set by the quit is still pending. It looks at whether an install is running when
    // it fires, so a finished install no longer holds the exit back.
    f.advance(5s);
    EXPECT_EQ(f.take_log(), std::vector<std::string>{"exit"});
  }
  {
    // The seal cannot be had (a recording started in between): refused, still armed.
    Fake f;
    handover::Decision d(f.world());
    d.set_update_armed(true);
    // With the seal already held, the attempt to take it returns false although no recording is
    // running.
    f.csealed = true;
    EXPECT_FALSE(d.quit_or_show(handover::Ending::quit()));
    EXPECT_EQ(f.take_log(), kRefused);
    EXPECT_TRUE(d.update_armed());
  }
}

TEST(Decision, InstallRequestsHandOverOnceAndASecondIsRefused) {
  Fake f;
  handover::Decision d(f.world());
  // Nothing was armed beforehand: an explicit install request doesn't need it. The event says
  // "press", where a quit says "quit" and an idle install says "idle".
  EXPECT_TRUE(d.quit_or_show(handover::Ending::install_update()));
  EXPECT_EQ(f.take_log(), std::vector<std::string>{"nupi://install-update=press"});
  EXPECT_TRUE(f.csealed);
  EXPECT_FALSE(d.update_armed());
  // Refused while the first request still holds the capture seal, so the page is not told to
  // install twice.
  EXPECT_FALSE(d.quit_or_show(handover::Ending::install_update()));
  EXPECT_EQ(f.take_log(), kRefused);
  // The install ended: seal released and the marker deleted.
  d.update_install_running(false);
  EXPECT_FALSE(f.csealed);
  EXPECT_EQ(f.take_log(), std::vector<std::string>{"marker gone"});
}

TEST(Decision, RestartLeavesAnArmedUpdateArmedAndSealsStayOnceExiting) {
  Fake f;
  handover::Decision d(f.world());
  d.set_update_armed(true);
  // A restart goes straight ahead even with an update armed: the page gets no event and there is
  // no waiting time.
  EXPECT_TRUE(d.quit_or_show(handover::Ending::restart()));
  EXPECT_EQ(f.take_log(), std::vector<std::string>{"restart"});
  EXPECT_TRUE(d.update_armed());
  EXPECT_TRUE(d.exiting());
  // Set by hand so that both seals are held. Once the program is exiting, the end of an install
  // must release neither, or new work could start on the way out.
  f.dsealed = true;
  d.update_install_running(false);
  EXPECT_TRUE(f.csealed);
  EXPECT_TRUE(f.dsealed.load());
  // Already sealed: a quit goes ahead without asking the hand-over again.
  d.set_update_armed(false);
  // The update was disarmed first, so this quit exits at once instead of handing over to the page.
  EXPECT_TRUE(d.quit_or_show(handover::Ending::quit()));
  // "marker gone" stems from the update_install_running call further up, as the log was last
  // emptied before it.
  EXPECT_EQ(f.take_log(), (std::vector<std::string>{"marker gone", "exit"}));
}

TEST(Decision, IdleInstallConditions) {
  const struct {
    const char* name;
    bool window, armed, busy, csealed;
    bool goes;
  } cases[] = {
      {"window visible", true, true, false, false, false},
      {"nothing armed", false, false, false, false, false},
      {"dictation busy", false, true, true, false, false},
      {"engine already sealed", false, true, false, true, false},
      {"hands over", false, true, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake f;
    handover::Decision d(f.world());
    f.window = c.window;
    f.busy = c.busy;
    f.csealed = c.csealed;
    d.set_update_armed(c.armed);
    EXPECT_EQ(d.quit_or_show(handover::Ending::idle("0.2.303")), c.goes);
    if (c.goes) {
      // The marker is written before the page hears of the install, so it is already on disk if
      // the install ends the program. It holds the version that is coming, not the running one.
      EXPECT_EQ(f.take_log(), (std::vector<std::string>{"marker 0.2.303", "nupi://install-update=idle"}));
      EXPECT_TRUE(f.dsealed.load());
      EXPECT_TRUE(f.csealed);
      EXPECT_FALSE(d.update_armed());
      EXPECT_TRUE(f.timers.empty()) << "only a quit starts the timer";
      // The install failed and the program lives on: both seals go.
      d.update_install_running(false);
      EXPECT_FALSE(f.dsealed.load());
      EXPECT_FALSE(f.csealed);
    } else {
      EXPECT_EQ(f.take_log(), std::vector<std::string>{}) << "an idle refusal shows nothing";
      // The dictation seal must be open after any refusal, even in the row where the capture seal
      // could not be had. A capture seal held by someone else stays as it was.
      EXPECT_FALSE(f.dsealed.load());
      EXPECT_EQ(f.csealed, c.csealed);
      EXPECT_EQ(d.update_armed(), c.armed);
    }
  }
}

TEST(Dictate, ReleaseHoldsForThirtySecondsOfWallClock) {
  dictate::Dictate d;
  const auto t0 = std::chrono::system_clock::now();
  EXPECT_FALSE(dictate::busy_at(d, t0));
  // The testing hook sets the release time directly, so the limit can be checked without waiting.
  // The end is exclusive: busy at 29,999 ms, free at 30 s.
  dictate::testing::record_release(d, t0);
  EXPECT_TRUE(dictate::busy_at(d, t0 + 20s));
  EXPECT_TRUE(dictate::busy_at(d, t0 + 29'999ms));
  EXPECT_FALSE(dictate::busy_at(d, t0 + 30s));
}

// ------------------------------------------------------------ relaunch marker

struct Marker : ::testing::Test {
  test_support::TempDir dir{fs::temp_directory_path(), "nupi-marker-"};
  // The "local" folder is not created here, so relaunch::write has to make it. The permission test
  // below relies on that.
  fs::path path = dir.path / "local" / "come-back-to-tray";
  // Fixed once and passed to every read, so the ages in the table don't drift while the test runs.
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();

  void put(const std::string& text, std::chrono::seconds age) {
    relaunch::write(path, text);
    set_age(age);
  }
  void set_age(std::chrono::seconds age) {
    // Rounding down to a whole second can only make the file older, by less than a second. An age
    // of 19 min 59 s therefore stays under the limit of 20 min, and an age of 20 min never slips
    // below it.
    const auto t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now - age));
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  bool read() { return relaunch::came_back_quietly_at(path, "0.2.302", now); }
  bool gone() {
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link left behind would count as present even
    // if its target were gone.
    return !fs::exists(fs::symlink_status(path, ec));
  }
};

TEST_F(Marker, FreshMarkerOfTheRunningVersionKeepsTheWindowHidden) {
  // The text is trimmed and then compared as a whole, so a trailing newline is fine while
  // "0.2.3020" is not taken for "0.2.302". Bytes that are not valid UTF-8 simply fail to match.
  const struct {
    const char* text;
    std::chrono::seconds age;
    bool quiet;
  } cases[] = {
      {"0.2.302", 19min + 59s, true},  {"0.2.302", 20min, false},   {"0.2.302", 3h, false},
      {"0.2.302", -60s, false},  // modified in the future
      {"0.2.302\n", 5s, true},         {"  0.2.302 \t\n", 5s, true}, {"0.2.301", 5s, false},
      {"0.2.3020", 5s, false},         {"", 5s, false},              {"\xff\xfe", 5s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.age.count()));
    put(c.text, c.age);
    EXPECT_EQ(read(), c.quiet);
    // The marker is used up by reading it, whatever the answer was, so it can keep the window
    // hidden for one start at most.
    EXPECT_TRUE(gone());
  }
  EXPECT_FALSE(read()) << "no marker";
}

TEST_F(Marker, WrittenPrivatelyAndReplacingTheOldOne) {
  relaunch::write(path, "0.2.301");
  relaunch::write(path, "0.2.302");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared: read and write for the owner on the file, and full
  // access for the owner alone on the folder that write created.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "0.2.302");
}

TEST_F(Marker, StrangeMarkersAreStaleAndDoNotHoldTheStartUp) {
  fs::create_directories(path.parent_path());
  const auto t0 = std::chrono::steady_clock::now();
  // A FIFO nobody writes to.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, so a plain open would hang
  // the start of the program here.
  EXPECT_FALSE(read());
  EXPECT_TRUE(gone());
  // A 1 GiB sparse file starting with the right version.
  {
    std::ofstream out(path);
    out << "0.2.302";
  }
  // Extends the file to 2^30 bytes without writing them, so the version is followed by zeros. The
  // size must neither be read in full nor cut down to a matching beginning.
  ASSERT_EQ(::truncate(path.c_str(), 1LL << 30), 0);
  EXPECT_FALSE(read());
  EXPECT_TRUE(gone());
  // A link to a good marker is not followed.
  const auto real = dir.path / "real";
  relaunch::write(real, "0.2.302");
  fs::create_symlink(real, path);
  EXPECT_FALSE(read());
  EXPECT_TRUE(gone());
  // Only the link is removed. The file it points to belongs to someone else and has to survive.
  EXPECT_TRUE(fs::exists(real));
  // A folder in its place.
  fs::create_directory(path);
  EXPECT_FALSE(read());
  // One time limit for all four kinds of entry, generous enough for a slow machine but not for a
  // blocked open.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

// ------------------------------------------------------------ installed version

TEST(UpdatePlace, Numbers) {
  using A = std::array<std::uint64_t, 3>;
  // Exactly three parts are needed, each an unsigned 64-bit number with at most one plus sign
  // before it. 18446744073709551615 is 2^64 - 1 and fits; one more overflows and yields nothing
  // instead of wrapping round.
  const struct {
    const char* text;
    std::optional<A> n;
  } cases[] = {
      {"0.2.303", A{0, 2, 303}},
      {"0.+2.303", A{0, 2, 303}},
      {"18446744073709551615.0.0", A{18446744073709551615ull, 0, 0}},
      {"18446744073709551616.0.0", std::nullopt},
      {"0.2", std::nullopt},
      {"0.2.303.1", std::nullopt},
      {"0.2.303-1", std::nullopt},
      {"0.2.303~beta", std::nullopt},
      {"0.2.-1", std::nullopt},
      {"0..1", std::nullopt},
      {"++1.0.0", std::nullopt},
      {"0.2. 3", std::nullopt},
      {"", std::nullopt},
      {"a.b.c", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(update_place::linux::numbers(c.text), c.n) << c.text;
}

TEST(UpdatePlace, NewerAndDebVersion) {
  using update_place::linux::deb_version;
  using update_place::linux::newer;
  // An answer is given only if the installed version is strictly greater, compared from the left:
  // 0.1.999 loses to 0.2.302 on the second number. The installed text comes back as it was
  // written, so "0.+2.303" keeps its plus sign.
  const struct {
    const char* installed;
    std::optional<std::string> answer;
  } cases[] = {
      {"0.2.303", "0.2.303"}, {"0.3.0", "0.3.0"},  {"1.0.0", "1.0.0"},     {"0.2.302", std::nullopt},
      {"0.2.301", std::nullopt}, {"0.1.999", std::nullopt}, {"0.2.303-1", std::nullopt},
      {"0.2.303.1", std::nullopt}, {"0.2.303~beta", std::nullopt}, {"0.+2.303", "0.+2.303"},
  };
  for (const auto& c : cases) EXPECT_EQ(newer(c.installed, "0.2.302"), c.answer) << c.installed;
  // If the running version can't be read there is nothing to compare with, so no update is
  // reported.
  EXPECT_EQ(newer("0.2.303", "bad"), std::nullopt);

  // The input is the status, a tab and the version. Only the complete status "install ok
  // installed" counts: a removed package whose config files remain still has a version on record,
  // and so does one that is half installed.
  EXPECT_EQ(deb_version("install ok installed\t0.2.303"), "0.2.303");
  EXPECT_EQ(deb_version(" install ok installed\t0.2.303 \n"), "0.2.303");
  EXPECT_EQ(deb_version("deinstall ok config-files\t0.2.303"), std::nullopt);
  EXPECT_EQ(deb_version("install ok half-installed\t0.2.303"), std::nullopt);
  EXPECT_EQ(deb_version("install ok installed"), std::nullopt);
  EXPECT_EQ(deb_version(""), std::nullopt);
}

TEST(UpdatePlace, InstalledPathComparedComponentByComponent) {
  using update_place::linux::same_path;
  // Repeated slashes and single dots vanish when a path is split into components. A ".." stays a
  // component of its own, because the comparison works on the text and resolves nothing on disk.
  EXPECT_TRUE(same_path("/usr//bin/nupi", "/usr/bin/nupi"));
  EXPECT_TRUE(same_path("/usr/./bin/nupi", "/usr/bin/nupi"));
  EXPECT_TRUE(same_path("/usr/bin/./nupi", "/usr/bin/nupi"));
  EXPECT_FALSE(same_path("/usr/bin/../bin/nupi", "/usr/bin/nupi"));
  EXPECT_FALSE(same_path("usr/bin/nupi", "/usr/bin/nupi"));
  EXPECT_FALSE(same_path("/usr/local/bin/nupi", "/usr/bin/nupi"));
}

using Found = std::expected<std::optional<std::string>, std::string>;
// A Found has three outcomes: a newer version, no newer version, or the text of an error. An empty
// optional is a success, so "nothing to do" and "could not tell" remain distinct.
Found found(std::optional<std::string> v) { return Found(std::move(v)); }
// std::unexpect picks the error side. A bare string would turn into a value, that is, a version.
Found failed(std::string e) { return Found(std::unexpect, std::move(e)); }

// Package-manager stand-ins: scripts that write what they were asked.
struct Tools : ::testing::Test {
  test_support::TempDir dir{fs::temp_directory_path(), "nupi-tools-"};
  update_place::linux::Tools tools;
  fs::path image;

  // The image plays the file the process was started from. It differs from the installed file, as
  // it would after a package upgrade replaced that file. The two tool paths are only named here
  // and stay absent until a test writes a script there.
  void SetUp() override {
    tools.installed = dir.path / "nupi";
    image = dir.path / "old-image";
    script(tools.installed, "exit 0");
    script(image, "exit 0");
    tools.dpkg_query = dir.path / "dpkg-query";
    tools.rpm = dir.path / "rpm";
  }
  void script(const fs::path& p, const std::string& body) {
    // Each script appends its own path and arguments to the "asked" file before doing anything
    // else, so a call is recorded even if the tool then fails or hangs.
    std::ofstream(p) << "#!/bin/sh\necho \"$0 $*\" >> " << (dir.path / "asked").string() << "\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  // If no script ran, the file doesn't exist and the result is an empty string.
  std::string asked() {
    std::ifstream in(dir.path / "asked");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  auto check(const fs::path& exe) { return update_place::linux::version_for_process("0.2.302", exe, image, tools); }
};

TEST_F(Tools, OnlyAReplacedInstalledFileAsksThePackageManagers) {
  // The tool would report a newer version, so a check that asked it without need would show in the
  // answer as well as in the record.
  script(tools.dpkg_query, "printf 'install ok installed\\t0.2.303'");
  // Started from elsewhere: never an update.
  EXPECT_EQ(check(dir.path / "elsewhere"), found(std::nullopt));
  // The installed file is the running image.
  auto same = update_place::linux::version_for_process("0.2.302", tools.installed, tools.installed, tools);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, std::nullopt);
  // Covers both checks above: neither a foreign path nor an unreplaced file may start a tool.
  EXPECT_EQ(asked(), "");
  auto r = check(tools.installed);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "0.2.303");
  EXPECT_EQ(asked(), tools.dpkg_query.string() + " -W -f=${Status}\t${Version} nupi\n");
}

TEST_F(Tools, AnswersOfThePackageManagers) {
  // An answer from dpkg-query is final, even when it means no update. rpm is asked only if
  // dpkg-query fails or is absent. For rpm's own failure the text is taken from standard error,
  // then from standard output, and if both are empty from the exit status, as in "rpm exited with
  // status 3".
  const struct {
    const char* name;
    const char* dpkg;  // nullptr: absent
    const char* rpm;   // nullptr: absent
    Found answer;
    bool rpm_asked;
  } cases[] = {
      {"config files only", "printf 'deinstall ok config-files\\t0.2.303'", "echo 0.2.304", found(std::nullopt),
       false},
      {"dpkg older", "printf 'install ok installed\\t0.2.301\\n'", "echo 0.2.304", found(std::nullopt), false},
      {"dpkg fails, rpm newer", "echo 'no packages found' >&2; exit 1", "echo ' 0.2.304 '", found("0.2.304"),
       true},
      {"no dpkg, rpm not installed", nullptr, "echo 'package nupi is not installed'; exit 1",
       failed("package nupi is not installed\n"), true},
      {"rpm says it on standard error", nullptr, "echo 'rpm: broken database' >&2; echo out; exit 1",
       failed("rpm: broken database\n"), true},
      {"rpm silent", nullptr, "exit 3", failed("rpm exited with status 3"), true},
      {"neither", nullptr, nullptr, failed("No such file or directory"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row left, so that a nullptr really means an absent tool and the
    // record starts empty.
    fs::remove(tools.dpkg_query);
    fs::remove(tools.rpm);
    fs::remove(dir.path / "asked");
    if (c.dpkg) script(tools.dpkg_query, c.dpkg);
    if (c.rpm) script(tools.rpm, c.rpm);
    EXPECT_EQ(check(tools.installed), c.answer);
    // The format handed to rpm ends in a real newline, so the recorded command runs over two lines
    // and the search text contains the break.
    EXPECT_EQ(asked().find(tools.rpm.string() + " -q --qf %{VERSION}\n nupi") != std::string::npos, c.rpm_asked)
        << asked();
  }
}

TEST_F(Tools, AHungPackageToolIsEndedWithEverythingItStarted) {
  const std::string pids = (dir.path / "pids").string();
  // exec: the sleeping process is the tool itself; otherwise the tool's own
  // child sleeps on with the tool's outputs open.
  const std::string execs = "echo $$ >> " + pids + "; exec sleep 30";
  // Two ids are recorded, the background child's and the shell's own. Ending just the shell would
  // leave the child alive with the output still open.
  const std::string spawns = "sleep 30 & echo $! >> " + pids + "; echo $$ >> " + pids + "; wait";
  const struct {
    const char* name;
    std::string dpkg, rpm;
    const char* answer;
    bool rpm_asked;
  } cases[] = {
      {"dpkg-query sleeps itself", execs, "echo 0.2.303", "dpkg-query did not answer within 2 seconds", false},
      {"dpkg-query's child sleeps", spawns, "echo 0.2.303", "dpkg-query did not answer within 2 seconds", false},
      {"rpm's child sleeps", "exit 1", spawns, "rpm did not answer within 2 seconds", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir.path / "pids");
    fs::remove(dir.path / "asked");
    script(tools.dpkg_query, c.dpkg);
    script(tools.rpm, c.rpm);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(check(tools.installed), failed(c.answer));
    // The limit for a tool is 2 s and the sleepers last 30 s, so 8 s leaves room for a slow
    // machine and still catches waiting for a sleeper to end by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
    // A dpkg-query that hangs counts as an error and not as absent, so rpm is not tried although
    // it would answer. In the last row dpkg-query fails at once, and the question moves on to rpm.
    EXPECT_EQ(asked().find(tools.rpm.string()) != std::string::npos, c.rpm_asked) << asked();
    std::ifstream in(dir.path / "pids");
    std::vector<pid_t> started;
    for (pid_t pid = 0; in >> pid;) started.push_back(pid);
    // Without any ids the loop below would have nothing to check and the test would pass for no
    // reason.
    ASSERT_FALSE(started.empty());
    for (pid_t pid : started) {
      // Killed: an orphan may linger as a zombie until whoever adopted it
      // reaps it, which counts as gone.
      auto gone = [pid] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // The command name stands in brackets and may contain a bracket itself, so the last one is
        // looked up. The state letter comes two places after it: in "12 (sleep) Z 1" that is the
        // Z. An empty text means the process has no entry any more.
        auto close = text.rfind(')');
        return text.empty() || (close != std::string::npos && close + 2 < text.size() &&
                                (text[close + 2] == 'Z' || text[close + 2] == 'X'));
      };
      // Polls for up to 200 times 10 ms, about 2 s, since a killed process may take a moment to
      // disappear.
      for (int i = 0; i < 200 && !gone(); ++i) std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(gone()) << "process " << pid << " was left running";
    }
  }
}

// ------------------------------------------------------------ idle holds, probe

TEST(IdleHolds, WindowTextsAndKeyOrder) {
  using idle_holds::window_text;
  // The arguments are asked in turn: whether there is a window, whether it is visible, whether it
  // is minimised. The first "no" among the first two settles the text, and an unreadable state
  // falls back to "open".
  EXPECT_EQ(window_text(false, true, false), "none");
  EXPECT_EQ(window_text(true, false, false), "closed");
  EXPECT_EQ(window_text(true, true, true), "minimised");
  EXPECT_EQ(window_text(true, true, false), "open");
  EXPECT_EQ(window_text(true, true, std::nullopt), "open") << "minimised state unreadable";
  EXPECT_EQ(window_text(true, std::nullopt, std::nullopt), "open") << "visibility unreadable";
  idle_holds::Holds h;
  h.window = "closed";
  h.sealed = true;
  // Compares the dumped text and not a parsed object, so the order of the keys is part of what is
  // checked. Fields left alone default to false.
  EXPECT_EQ(idle_holds::to_json(h).dump(),
            R"({"recording":false,"handover":false,"window":"closed","rustArmed":false,"dictation":false,"sealed":true})");
}

TEST(IdleHolds, ProbeOnlyAddressesOfTheUpdateServer) {
  const std::string base = "https://updates.example/updates/";
  // An address must begin with the base exactly, including the letter case of the scheme and the
  // final slash. A longer host name that merely starts the same way is refused, because the base
  // continues with a slash at that point.
  for (const char* url : {"https://other.example/updates/x", "http://updates.example/updates/x",
                          "https://updates.example/other/x", "https://updates.example/updates",
                          "https://updates.example.evil/updates/x", "HTTPS://updates.example/updates/x", ""})
    EXPECT_EQ(idle_holds::update_probe(url, base, 100ms), "not probed: not the update server") << url;
  EXPECT_EQ(idle_holds::probe_base().substr(0, 8), "https://");
  // The closing slash is part of the rule above: without it, an address that goes on with other
  // letters after "updates" would share the prefix.
  EXPECT_TRUE(idle_holds::probe_base().ends_with("/updates/"));
}

// ------------------------------------------------------------ restart environment

TEST(RestartEnvironment, LaunchValuesComeBackAndOurCopiesGo) {
  // NUPI_WINDOW_ENV marks an environment this program has changed. With it, a NUPI_LAUNCH_ copy
  // returns under its plain name, as when GDK_BACKEND goes from x11 back to wayland, and a changed
  // variable without a copy is dropped, since the user had none. Without the mark everything is
  // passed on untouched, even a NUPI_LAUNCH_ entry.
  const struct {
    const char* name;
    // Ends in nullptr like the environment block of a process, which is how restart_environment
    // finds the end.
    std::vector<const char*> env;
    std::vector<std::string> want;
  } cases[] = {
      {"user had wayland",
       {"HOME=/h", "NUPI_LAUNCH_GDK_BACKEND=wayland", "NUPI_WINDOW_ENV=1", "GDK_BACKEND=x11",
        "WEBKIT_DMABUF_RENDERER_FORCE_SHM=1", nullptr},
       {"HOME=/h", "GDK_BACKEND=wayland"}},
      {"user had nothing",
       {"GDK_BACKEND=x11", "NUPI_WINDOW_ENV=1", "WEBKIT_DISABLE_DMABUF_RENDERER=1", "PATH=/bin", nullptr},
       {"PATH=/bin"}},
      {"user chose the renderer",
       {"NUPI_LAUNCH_WEBKIT_DISABLE_DMABUF_RENDERER=1", "WEBKIT_DISABLE_DMABUF_RENDERER=1", "GDK_BACKEND=x11",
        "NUPI_WINDOW_ENV=1", nullptr},
       {"WEBKIT_DISABLE_DMABUF_RENDERER=1"}},
      {"our CPU painter goes, the user's own comes back",
       {"GDK_BACKEND=x11", "NUPI_WINDOW_ENV=1", "WEBKIT_DMABUF_RENDERER_FORCE_SHM=1", "WEBKIT_SKIA_ENABLE_CPU_RENDERING=1",
        "PATH=/bin", nullptr},
       {"PATH=/bin"}},
      {"the user's own CPU painter choice comes back",
       {"WEBKIT_SKIA_ENABLE_CPU_RENDERING=0", "NUPI_LAUNCH_WEBKIT_SKIA_ENABLE_CPU_RENDERING=0", "GDK_BACKEND=x11",
        "NUPI_WINDOW_ENV=1", nullptr},
       {"WEBKIT_SKIA_ENABLE_CPU_RENDERING=0"}},
      {"not fixed by us", {"GDK_BACKEND=x11", "NUPI_LAUNCH_GDK_BACKEND=wayland", nullptr},
       {"GDK_BACKEND=x11", "NUPI_LAUNCH_GDK_BACKEND=wayland"}},
  };
  for (const auto& c : cases) EXPECT_EQ(handover::restart_environment(c.env.data()), c.want) << c.name;
}

}  // namespace
