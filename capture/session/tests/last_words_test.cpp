// Crash evidence: the note's text, its events, the verdicts, the sweep, and
// forked children that die the ways a recording process can.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/fault.hpp"
#include "capture/session/last_words.hpp"
#include "ogg_reader.hpp"

namespace capture::last_words {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty text, which read_note refuses, so a missing note
// shows up as a failed expectation and not as an exception.
std::string text_of(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A note that cannot be read fails the test but still yields an empty Note, so the caller can go
// on and report its other expectations.
Note note_at(const fs::path& p) {
    auto n = read_note(text_of(p));
    EXPECT_TRUE(n) << p << ": " << text_of(p);
    return n.value_or(Note{});
}

TEST(LastWordsNote, CompactTextInKeyOrderAndTheLenientReading) {
    // One event has a detail and one has none: a missing detail is left out of the text, while a
    // missing uptime or awake time is written as null. Whole seconds keep their fraction, so 101
    // becomes 101.0.
    Note n{42, 100.5, 105.25, 7.5, std::nullopt, {{"stop", 101, std::nullopt}, {"panic", 102, "src/a:7"}}};
    EXPECT_EQ(serialise(n),
              R"({"pid":42,"startedAt":100.5,"aliveAt":105.25,"uptimeSec":7.5,"awakeSec":null,)"
              R"("heard":[{"what":"stop","at":101.0},{"what":"panic","at":102.0,"detail":"src/a:7"}]})");
    EXPECT_EQ(read_note(serialise(n)), n);
    // Keys may come in any order, unknown ones are skipped, and an absent uptime or a null detail
    // reads as no value.
    auto lean = read_note(R"({"aliveAt":2,"pid":1,"startedAt":1,"extra":[1],"heard":[{"at":3,"what":"x","detail":null}]})");
    ASSERT_TRUE(lean);
    EXPECT_EQ(*lean, (Note{1, 1, 2, std::nullopt, std::nullopt, {{"x", 3, std::nullopt}}}));
    // Refused in turn: no text, no object, a missing aliveAt, a negative pid, an event without its
    // time, a string in place of a number, and a key given twice.
    for (const char* bad : {"", "[]", R"({"pid":1,"startedAt":1})", R"({"pid":-1,"startedAt":1,"aliveAt":1})",
                            R"({"pid":1,"startedAt":1,"aliveAt":1,"heard":[{"what":"x"}]})",
                            R"({"pid":1,"startedAt":"1","aliveAt":1})",
                            R"({"pid":1,"pid":2,"startedAt":1,"aliveAt":1})"})
        EXPECT_FALSE(read_note(bad)) << bad;
    // A note nested past the reader's limit is no note.
    EXPECT_FALSE(read_note(R"({"pid":1,"startedAt":1,"aliveAt":1,"extra":)" + std::string(300, '[') +
                           std::string(300, ']') + "}"));
}

TEST(LastWordsNote, FaultPlaces) {
    // The place starts at the last src folder in the path, as the third case shows with two of
    // them. Backslashes become slashes, and a path without src stays whole.
    EXPECT_EQ(fault_place("/build/tree/app/src/mixer", 120), "src/mixer:120");
    EXPECT_EQ(fault_place("C:\\work\\src\\a", 7), "src/a:7");
    EXPECT_EQ(fault_place("/a/src/b/src/c.cpp", 3), "src/c.cpp:3");
    EXPECT_EQ(fault_place("lib/x.cpp", 9), "lib/x.cpp:9");
}

TEST(LastWordsVerdict, RulesTable) {
    const double alive = 1000;
    auto with = [&](std::vector<Heard> heard, std::optional<double> uptime = std::nullopt) {
        return Note{1, 900, alive, uptime, std::nullopt, std::move(heard)};
    };
    // The first number is the uptime and the last the wall clock: 1600 - 5600 = -4000, which is
    // alive - 5000. The rows that use it give the note no uptime, so their verdicts rest on the
    // heard events.
    Machine same_boot{5000 + 600.0, std::nullopt, alive - 5000 + 5000 + 600.0};  // booted at alive - 5000
    struct Case {
        const char* name;
        Note note;
        Machine now;
        Ended want;
    };
    // The panic rows hold the window from both sides: 10 s before the last heartbeat is a crash,
    // 30 s is too old and the later event decides. In the boot rows the note puts the boot at 1000
    // - 5000 = -4000. A machine at 1160 - 5100 = -3940 is 60 s off and still the same boot; 1221 -
    // 5100 = -3879 is 121 s off and counts as a restart. The closing bool is true just where a
    // stop was heard.
    std::vector<Case> cases = {
        {"panic 10 s before", with({{"panic", alive - 10, "src/m:1"}}), same_boot, {"crash", alive, "src/m:1", false}},
        {"panic 30 s before goes on", with({{"panic", alive - 30, "src/m:1"}, {"session_ending", alive + 1, "sigterm"}}),
         same_boot, {"windows_shut_down", alive, "sigterm", false}},
        {"only the newest panic is looked at",
         with({{"panic", alive, "src/earlier:1"}, {"panic", alive - 40, "src/newest:2"}}), same_boot,
         {"unknown", alive, {}, false}},
        {"session ending", with({{"stop", alive, std::nullopt}, {"session_ending", alive + 2, "sighup"}}), same_boot,
         {"windows_shut_down", alive, "sighup", true}},
        {"uptime went back", with({}, 5000), Machine{100, std::nullopt, alive + 50}, {"machine_restarted", alive, {}, false}},
        {"boots 60 s apart", with({}, 5000), Machine{5100, std::nullopt, alive + 100 + 60}, {"unknown", alive, {}, false}},
        {"boots 121 s apart", with({}, 5000), Machine{5100, std::nullopt, alive + 100 + 121}, {"machine_restarted", alive, {}, false}},
        {"no uptime then", with({{"stop", alive, std::nullopt}}), Machine{10, std::nullopt, alive}, {"unknown", alive, {}, true}},
    };
    for (const auto& c : cases) EXPECT_EQ(judge(c.note, c.now), c.want) << c.name;
}

// The process-wide open note is shared by these tests; each ends its own.
struct OpenNote : ::testing::Test {
    fixture::TempDir tmp;
    fs::path note(const std::string& stem) { return tmp.path / "last-words" / (stem + ".json"); }
};

TEST_F(OpenNote, EventsBeatsAndTheStopsOfOneRecording) {
    begin(tmp.path, "rec");
    ASSERT_TRUE(fs::exists(note("rec")));
    // Folder and note are for the owner alone, 0700 and 0600. The mask leaves only the read, write
    // and execute bits to compare.
    EXPECT_EQ(fs::status(tmp.path / "last-words").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(note("rec")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    Note first = note_at(note("rec"));
    EXPECT_EQ(first.pid, static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(first.alive_at, first.started_at) << "before the first heartbeat";
    EXPECT_TRUE(first.heard.empty());

    // One event more than the note holds, numbered so that the front and the back show which one
    // was dropped.
    for (int i = 1; i <= 9; ++i) hear("recording_limit", std::to_string(i));
    Note nine = note_at(note("rec"));
    ASSERT_EQ(nine.heard.size(), MOST_HEARD);
    EXPECT_EQ(nine.heard.front().detail, "2") << "the ninth drops the first";
    EXPECT_EQ(nine.heard.back().detail, "9");

    // Gives the clock time to move, so the heartbeat's time is strictly later than the start.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    beat();
    EXPECT_GT(note_at(note("rec")).alive_at, first.alive_at);

    // Events and stops carry the recording's name; Stopping takes it from the file's stem, so
    // other.ogg does not touch the note of rec.
    hear_about("other", "stop", std::nullopt);
    { Stopping other(tmp.path / "other.ogg"); }
    EXPECT_EQ(note_at(note("rec")).heard.back().detail, "9") << "another recording's stop is not this one's";

    {
        // Building Stopping records the stop at once, so a process that dies while sealing leaves
        // that trace. Only sealed() removes the note.
        Stopping stop(tmp.path / "rec.ogg");
        EXPECT_EQ(note_at(note("rec")).heard.back().what, "stop");
        stop.sealed();
        EXPECT_FALSE(fs::exists(note("rec")));
    }
    EXPECT_FALSE(open_note());
    hear("panic", "src/x:1");
    EXPECT_FALSE(fs::exists(note("rec"))) << "no note open: nothing written";
}

TEST_F(OpenNote, AFailedStopLeavesTheNoteAndASecondBeginLeavesTheFirst) {
    begin(tmp.path, "a");
    { Stopping stop(tmp.path / "a.ogg"); }
    // Without sealed() the end of Stopping still closes the note, but its file stays behind as
    // evidence.
    EXPECT_FALSE(open_note());
    Note left = note_at(note("a"));
    ASSERT_EQ(left.heard.size(), 1u);
    EXPECT_EQ(left.heard[0].what, "stop");
    beat();
    EXPECT_EQ(note_at(note("a")), left) << "no heartbeat touches it any more";

    begin(tmp.path, "b");
    // The second begin takes over as the open note: later events go to c, and the file of b stays
    // as it was.
    begin(tmp.path, "c");
    hear("recording_limit", "4");
    EXPECT_TRUE(note_at(note("b")).heard.empty());
    EXPECT_EQ(note_at(note("c")).heard.size(), 1u);
    { Stopping stop(tmp.path / "c.ogg"); }
}

TEST_F(OpenNote, SweepKeepsTheKeptTheOpenAndOtherFiles) {
    fs::create_directories(tmp.path / "last-words");
    for (const char* name : {"a.json", "a.json.tmp", "b.json", "b.json.tmp", "a.txt", ".json.tmp", "c.json"})
        std::ofstream(tmp.path / "last-words" / name) << "{}";
    // Keeping a saves both its note and its half-written .tmp. The other notes go, even the .tmp
    // with no stem, while a.txt is not a note and stays.
    sweep(tmp.path, {"a"});
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp.path / "last-words")) left.push_back(e.path().filename());
    // A directory is listed in no fixed order, so the names are sorted before they are compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"a.json", "a.json.tmp", "a.txt"}));

    begin(tmp.path, "open");
    // Nothing is on the keep list here, so only being open protects the note; once it is closed,
    // the next sweep takes it.
    sweep(tmp.path, {});
    EXPECT_TRUE(fs::exists(note("open"))) << "the open note stays";
    { Stopping stop(tmp.path / "open.ogg"); }
    sweep(tmp.path, {""});
    EXPECT_FALSE(fs::exists(note("open")));
    // A folder that does not exist must be accepted without an exception.
    sweep(tmp.path / "missing", {});
}

TEST_F(OpenNote, AVerdictIsGivenOncePerNoteAndProcess) {
    fs::create_directories(tmp.path / "last-words");
    std::ofstream(note("r")) << R"({"pid":1,"startedAt":1,"aliveAt":100,"uptimeSec":null,"awakeSec":null,"heard":[{"what":"panic","at":99,"detail":"src/m:3"}]})";
    auto first = why_ended(tmp.path, "r");
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (Ended{"crash", 100, "src/m:3", false}));
    // Judged afresh, this text holds no panic and could not give a crash. The same answer as
    // before shows that the verdict was remembered, and it outlasts even the file's removal.
    std::ofstream(note("r")) << R"({"pid":1,"startedAt":1,"aliveAt":5,"heard":[]})";
    EXPECT_EQ(why_ended(tmp.path, "r"), first);
    fs::remove(note("r"));
    EXPECT_EQ(why_ended(tmp.path, "r"), first);

    std::ofstream(note("bad")) << "{";
    EXPECT_FALSE(why_ended(tmp.path, "bad"));
    EXPECT_FALSE(why_ended(tmp.path, "none"));
    std::ofstream(note("bad")) << R"({"pid":1,"startedAt":1,"aliveAt":5})";
    EXPECT_TRUE(why_ended(tmp.path, "bad")) << "an unparsable note is not remembered";
}

// ---- forked children ----

#if defined(__SANITIZE_ADDRESS__)
// The sanitizers' own fatal-signal handlers are the ones handed on to: they
// report and exit instead of dying by the signal.
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

struct Child {
    int status = 0;
    bool signalled(int sig) const {
        // Under the sanitizer a fault ends in a non-zero exit, so that is accepted in place of the
        // signal. Abort, SIGTERM and SIGHUP are still expected to kill the child themselves.
        if (SANITIZED && sig != SIGABRT && sig != SIGTERM && sig != SIGHUP)
            return WIFEXITED(status) && WEXITSTATUS(status) != 0;
        return WIFSIGNALED(status) && WTERMSIG(status) == sig;
    }
};

// A real invalid store, except where the sanitizer would stop it before
// any signal.
void segfault() {
    if (SANITIZED) ::raise(SIGSEGV);
    else *static_cast<volatile int*>(nullptr) = 1;
}

// Runs body in a child that has a note open for "rec" and the hooks
// installed; answers how it ended.
template <class F>
Child in_child(const fs::path& folder, F body, bool with_note = true) {
    // Expectations inside the child would not reach the parent's results, so the tests judge by
    // the wait status and by the note left on disk.
    pid_t pid = ::fork();
    if (pid == 0) {
        // No core files from the deliberate deaths.
        ::signal(SIGPIPE, SIG_IGN);
        struct rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        if (with_note) begin(folder, "rec");
        // Installed in the child only, so the test process keeps its own signal handling.
        install();
        // The test framework must not catch anything of the child's.
        try {
            // A body that returns or throws ends the child with exit code 0, which signalled()
            // accepts in neither build.
            body();
        } catch (...) {
        }
        ::_exit(0);
    }
    Child c;
    ::waitpid(pid, &c.status, 0);
    return c;
}

struct Dying : OpenNote {
    // The note is judged on the machine that wrote it, within the same boot, so the heard events
    // decide the cause.
    Ended verdict() {
        auto n = read_note(text_of(note("rec")));
        EXPECT_TRUE(n) << text_of(note("rec"));
        return judge(n.value_or(Note{}), machine_now());
    }
};

TEST_F(Dying, AFaultIsAPanicAtItsPlace) {
    // Has to stand directly above the line with FAULT, since the expected place is this line
    // number plus one.
    int line = __LINE__ + 1;
    auto c = in_child(tmp.path, [] { FAULT("impossible"); });
    EXPECT_TRUE(c.signalled(SIGABRT)) << c.status;
    auto v = verdict();
    EXPECT_EQ(v.cause, "crash");
    EXPECT_EQ(v.detail, fault_place(__FILE__, line));
    EXPECT_EQ(note_at(note("rec")).heard.size(), 1u) << "the abort is not recorded again";
}

TEST_F(Dying, FatalSignalsAndUncaughtExceptions) {
    struct Case {
        const char* name;
        void (*body)();
        int sig;
    };
    // The name is also the detail expected in the note. The exception is thrown on a second thread
    // because in_child would catch it on the first one, and terminate would never run.
    for (auto c : {Case{"SIGSEGV", segfault, SIGSEGV},
                   Case{"SIGFPE", [] { ::raise(SIGFPE); }, SIGFPE},
                   Case{"terminate", [] { std::thread([] { throw std::runtime_error("nobody catches this"); }).join(); }, SIGABRT}}) {
        // Each round starts without a note, so a verdict cannot come from the round before.
        fs::remove_all(tmp.path / "last-words");
        auto child = in_child(tmp.path, c.body);
        EXPECT_TRUE(child.signalled(c.sig)) << c.name << " " << child.status;
        auto v = verdict();
        EXPECT_EQ(v.cause, "crash") << c.name;
        EXPECT_EQ(v.detail, c.name);
        EXPECT_EQ(note_at(note("rec")).heard.size(), 1u) << c.name;
    }
}

TEST_F(Dying, ASignalAfterEightEventsKeepsEightAndTheSignalLast) {
    auto c = in_child(tmp.path, [] {
        // Fills the note with 0 to 7. The signal is the ninth event, so 0 is dropped and 1 moves
        // to the front.
        for (int i = 0; i < 8; ++i) hear("recording_limit", std::to_string(i));
        ::raise(SIGBUS);
    });
    EXPECT_TRUE(c.signalled(SIGBUS));
    Note n = note_at(note("rec"));
    ASSERT_EQ(n.heard.size(), MOST_HEARD);
    EXPECT_EQ(n.heard.front().detail, "1");
    EXPECT_EQ(n.heard.back().detail, "SIGBUS");
}

TEST_F(Dying, SessionEndingSignalsAreRecordedThenTheDefaultActionEnds) {
    for (int sig : {SIGTERM, SIGHUP}) {
        fs::remove_all(tmp.path / "last-words");
        auto c = in_child(tmp.path, [sig] {
            ::kill(::getpid(), sig);
            // Keeps the child from ending in any other way, so its status shows what the signal
            // did.
            for (;;) ::pause();
        });
        EXPECT_TRUE(c.signalled(sig)) << sig << " " << c.status;
        auto v = verdict();
        EXPECT_EQ(v.cause, "windows_shut_down");
        EXPECT_EQ(v.detail, sig == SIGTERM ? "sigterm" : "sighup");
    }
    fs::remove_all(tmp.path / "last-words");
    auto c = in_child(
        tmp.path,
        [] {
            ::kill(::getpid(), SIGTERM);
            for (;;) ::pause();
        },
        false);
    EXPECT_TRUE(c.signalled(SIGTERM));
    // Even the folder is missing, so the hooks create nothing when no note is open.
    EXPECT_FALSE(fs::exists(tmp.path / "last-words")) << "no recording: nothing written";
}

TEST_F(Dying, TheOrderlyEndRunsAndAStuckOneEndsByTheSignal) {
    auto marker = tmp.path / "ended";
    // Forked by hand because in_child installs the hooks without an orderly end. This child never
    // leaves its pause loop, so without a forced end the waitpid below would hang.
    pid_t pid = ::fork();
    if (pid == 0) {
        begin(tmp.path, "rec");
        install([marker](int sig) {
            std::ofstream(marker) << sig;
            for (;;) ::pause();  // an orderly end that never finishes
        });
        ::kill(::getpid(), SIGTERM);
        for (;;) ::pause();
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    // The marker proves that the orderly end was started with the right signal before the process
    // was ended by it.
    EXPECT_EQ(text_of(marker), std::to_string(SIGTERM));
    EXPECT_EQ(verdict().cause, "windows_shut_down");
}

}  // namespace
}  // namespace capture::last_words
