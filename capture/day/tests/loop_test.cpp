/*
 * Drives the day loop over a recording session and checks what ends a day, in which order its
 * pieces are judged and what is left in the plan. A test starts the loop, begins a day and pushes
 * sound into the mixer; the session cuts that into pieces, and the loop passes them to a judge
 * supplied by the test. The end comes either from ask_stop, whose future tells when the work is
 * over, or from the loop's own look at the recording and the limit. Loop and test run side by
 * side, so the day is touched under its mutex and the judged list under another.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <test_support/eventually.hpp>

#include "capture/day/loop.hpp"
#include "capture/session/session.hpp"
#include "fakes.hpp"
#include "piece_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using capture::CaptureState;
using capture::Half;
using capture::day::Days;
using capture::day::Hooks;
using capture::day::Judged;
using capture::day_plan::Verdict;
using capture::session::PiecesAt;
using capture::session::Session;
using capture::session::StartRequest;
using test_support::eventually;
namespace fx = capture::day_fixture;
namespace fs = std::filesystem;

// A day over a real recording session whose halves the test feeds itself,
// faster than real time, into pieces of two seconds.
struct DayLoop : ::testing::Test {
    DayLoop() { ::setenv("NUPI_TEST_PIECE_SEC", "2", 1); }
    ~DayLoop() override {
        // The hooks hold a pointer to this fixture and call into the session, so the loop must be
        // gone before the session is.
        loop.reset();
        session.reset();
        ::unsetenv("NUPI_TEST_PIECE_SEC");
    }

    fx::TempDir tmp;
    CaptureState state;
    std::shared_ptr<capture::session::testing::FakeCapturer> capturer =
        std::make_shared<capture::session::testing::FakeCapturer>();
    std::unique_ptr<Session> session = std::make_unique<Session>(state, tmp.path / "recordings", capturer);
    Days days;
    std::mutex judged_mutex;
    std::vector<uint32_t> judged;  // piece indexes in the order judged
    std::unique_ptr<capture::day::Watch> loop;

    // Wraps the test's judge so that each judged piece is noted. The index is added after the
    // verdict is made but before the loop receives it, so a test that sees an index in the list
    // cannot yet count on the plan having the verdict.
    Hooks hooks(std::function<Judged(const fs::path&)> judge) {
        return {.state = &state,
                .stop_now = [this]() -> std::expected<void, std::string> {
                    auto r = session->stop_now();
                    if (!r) return std::unexpected(r.error().text());
                    return {};
                },
                .judge = [this, judge = std::move(judge)](const fs::path& p) {
                    // Judging happens outside the lock, so judged_now() answers while a slow judge
                    // sleeps.
                    auto j = judge(p);
                    std::lock_guard l(judged_mutex);
                    judged.push_back(static_cast<uint32_t>(std::stoul(p.stem().string())));
                    return j;
                }};
    }
    // The same verdict whatever the piece holds, with the nominal two seconds as its length even
    // for a shorter last piece.
    static Judged always(Verdict v) { return {v, 2.0}; }

    // What the start command does, reduced to what the loop reads.
    capture::mixer::Handle begin(std::optional<double> limit = std::nullopt) {
        const fs::path folder = tmp.path / "allday";
        fs::create_directories(folder / "pieces");
        auto r = session->start_with(StartRequest{}, PiecesAt{folder / "pieces", 0});
        EXPECT_TRUE(r) << r.error().text();
        // The recording's lock is taken before the day's, and both are kept until generation and
        // mixer are copied, so the day and the recording it names match when the loop looks.
        std::lock_guard s(state.mutex);
        std::lock_guard d(days.day_mutex);
        auto& day = days.day;
        day.folder = folder;
        // The plan and the facts start empty because one test begins two days on the same fixture.
        day.plan.new_day();
        day.facts = {};
        day.facts.running = true;
        day.facts.startedAt = capture::pieces::now_sec();
        day.facts.limitSec = limit;
        day.generation = state.live->generation;
        day.mixer = state.live->mixer;
        return state.live->mixer;
    }
    void feed(const capture::mixer::Handle& m, double from, double sec, const fx::Sample& left,
              const fx::Sample& right = fx::silence) {
        std::vector<float> l(capture::PACKET_FRAMES), r(capture::PACKET_FRAMES);
        // Positions and times count from the start of the recording: feed(m, 19.0, 1.0, ...)
        // begins at frame 912000 with the time 20.0, right where a feed of 19 s ended. The fixed
        // second added to the time keeps the first packet from being stamped zero.
        const auto first = static_cast<uint64_t>(from * 48000.0);
        std::lock_guard lock(m->mutex);
        for (uint64_t pos = 0; pos < static_cast<uint64_t>(sec * 48000.0); pos += capture::PACKET_FRAMES) {
            for (size_t i = 0; i < l.size(); ++i) {
                l[i] = left(first + pos + i);
                r[i] = right(first + pos + i);
            }
            const double at = 1.0 + static_cast<double>(first + pos) / 48000.0;
            // Both halves get a packet of the same length with the same time, so they stay in
            // step.
            m->mixer.push(Half::Microphone, l, at);
            m->mixer.push(Half::MeetingSound, r, at);
        }
    }
    // Returns by value, so the result can be used after the lock is released. A fatal check inside
    // the function leaves only that function, and the test goes on after it.
    template <class F>
    auto with_day(F f) {
        std::lock_guard l(days.day_mutex);
        return f(days.day);
    }
    bool day_running() {
        return with_day([](auto& d) { return d.facts.running; });
    }
    std::vector<uint32_t> judged_now() {
        std::lock_guard l(judged_mutex);
        return judged;
    }
};

TEST_F(DayLoop, AStopWithNoDayChangesNothing) {
    loop = capture::day::watch(days, hooks([](const fs::path&) { return always(Verdict::Speech); }));
    auto done = capture::day::ask_stop(days, "person", false);
    ASSERT_TRUE(done);
    // With nothing to stop, the future still has to become ready, or a caller would wait forever;
    // the day's facts stay untouched.
    EXPECT_EQ(done->wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(with_day([](auto& d) { return d.facts.endedBy.has_value(); }));
}

TEST_F(DayLoop, AStopDuringASlowScanWaitsThenJudgesTheRestInRollOrder) {
    std::atomic<bool> slow_started{false}, slow_over{false};
    loop = capture::day::watch(days, hooks([&](const fs::path& p) {
        if (p.stem() == "0") {
            slow_started = true;
            std::this_thread::sleep_for(1500ms);
            slow_over = true;
        }
        return always(Verdict::Speech);
    }));
    auto m = begin();
    feed(m, 0.0, 6.0, fx::tone(300.0));  // pieces 0, 1 and 2 roll
    // Waiting for the flag makes sure that the stop comes during the scan of piece 0, with pieces
    // 1 and 2 still to be judged.
    ASSERT_TRUE(eventually([&] { return slow_started.load(); }, 30s));
    auto done = capture::day::ask_stop(days, "person", true);
    ASSERT_TRUE(done);
    ASSERT_EQ(done->wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(slow_over);
    EXPECT_FALSE(day_running());
    EXPECT_FALSE(session->recording());
    EXPECT_EQ(judged_now(), (std::vector<uint32_t>{0, 1, 2, 3}));  // 3: the last piece, closed by the stop
    with_day([](auto& d) {
        EXPECT_EQ(d.facts.endedBy, "person");
        EXPECT_TRUE(d.facts.stoppedAt);
        // What belongs to a running day is cleared at its end, so nothing ties the finished day to
        // a recording any more.
        EXPECT_FALSE(d.generation || d.mixer || d.stopping || d.judging);
        ASSERT_EQ(d.plan.closed.size(), 1u);
        // The stop asked to keep held pieces, but this day had a meeting open, so that meeting
        // closes as an ordinary stop.
        EXPECT_EQ(d.plan.closed[0].closedBy, "stop");
        EXPECT_EQ(d.plan.closed[0].pieces, (std::vector<uint32_t>{0, 1, 2, 3}));
        // One past the last index used, so that further pieces would not reuse a number.
        EXPECT_EQ(d.facts.nextIndex, 4u);
        EXPECT_TRUE(d.queue.empty());
    });
}

TEST_F(DayLoop, TheDayEndsWhenItsRecordingWentAway) {
    struct Case {
        const char* name;
        bool meeting_after;  // else: the recording is only marked to stop
    };
    for (auto c : {Case{"stopped and a meeting started", true}, Case{"marked to stop", false}}) {
        SCOPED_TRACE(c.name);
        loop = capture::day::watch(days, hooks([](const fs::path&) { return always(Verdict::Speech); }));
        auto m = begin();
        // Three seconds fill piece 0 and half of piece 1. The second is judged only because the
        // end of the day closes it, which is why both indexes are expected below.
        feed(m, 0.0, 3.0, fx::tone(300.0));
        ASSERT_TRUE(eventually([&] { return !judged_now().empty(); }, 30s));
        if (c.meeting_after) {
            ASSERT_TRUE(session->stop_now());
            StartRequest meeting;
            meeting.meeting_id = "standup";
            ASSERT_TRUE(session->start_capture(meeting));
        } else {
            // This only asks: the session goes on until somebody stops it, and the check below
            // shows that the loop did.
            session->request_stop();
        }
        ASSERT_TRUE(eventually([&] { return !day_running(); }, 30s));
        // A meeting recorded after the day is left alone; the day's own one is stopped.
        EXPECT_EQ(session->recording(), c.meeting_after);
        with_day([](auto& d) {
            EXPECT_EQ(d.facts.endedBy, "person");
            ASSERT_FALSE(d.plan.closed.empty());
            EXPECT_EQ(d.plan.closed.back().closedBy, "stop");
            EXPECT_EQ(d.plan.closed.back().pieces, (std::vector<uint32_t>{0, 1}));
        });
        if (session->recording()) {
            ASSERT_TRUE(session->stop_now());
        }
        // The loop must be gone before the list and the day are reset without their locks. The
        // folder goes too, because the next round numbers its pieces from 0 again.
        loop.reset();
        judged.clear();
        days.day = {};
        fs::remove_all(tmp.path / "allday");
    }
}

TEST_F(DayLoop, TheDayEndsAtItsLimit) {
    loop = capture::day::watch(days, hooks([](const fs::path&) { return always(Verdict::Speech); }));
    auto m = begin(20.0);
    feed(m, 0.0, 19.0, fx::tone(300.0));
    // The limit counts recorded sound: 19 s have been fed in far less time, and waiting adds
    // nothing to them. One more second of sound reaches 20 and ends the day.
    std::this_thread::sleep_for(2500ms);  // ticks that see 19 s recorded
    EXPECT_TRUE(day_running());
    feed(m, 19.0, 1.0, fx::tone(300.0));
    ASSERT_TRUE(eventually([&] { return !day_running(); }, 30s));
    EXPECT_FALSE(session->recording());
    with_day([](auto& d) {
        EXPECT_EQ(d.facts.endedBy, "limit");
        ASSERT_EQ(d.plan.closed.size(), 1u);
        EXPECT_EQ(d.plan.closed[0].closedBy, "limit");
    });
}

#if NUPI_HAVE_YAMNET
// Pieces of eight seconds judged by the real child: two of speech, then quiet.
TEST_F(DayLoop, TheRealChildJudgesSpeechThenQuiet) {
    ::setenv("NUPI_TEST_PIECE_SEC", "8", 1);
    auto words = fx::speech(tmp.path, "the quarterly meeting starts now, please share your screen so we can begin");
    ASSERT_FALSE(words.empty());
    const capture::day_scan::Options child{.program = NUPI_SCAN_CHILD};
    loop = capture::day::watch(days, hooks([&](const fs::path& p) { return capture::day::judge_file(p, child); }));
    auto m = begin();
    // Sixteen seconds of speech fill pieces 0 and 1. The silence runs from 16 to 30 s, which is
    // piece 2 in full and six seconds of piece 3. The other half carries a steady tone throughout,
    // so the quiet pieces are judged silent although they are not empty of sound.
    feed(m, 0.0, 16.0, fx::looped(words), fx::tone(440.0));
    feed(m, 16.0, 14.0, fx::silence, fx::tone(440.0));
    // Three pieces roll; the fourth, of about 6 s, is closed by the stop.
    ASSERT_TRUE(eventually([&] { return judged_now().size() >= 3; }, 120s))
        << with_day([](auto& d) { return capture::day_plan::to_json(d.plan).dump(); });
    auto done = capture::day::ask_stop(days, "person", false);
    ASSERT_TRUE(done);
    ASSERT_EQ(done->wait_for(120s), std::future_status::ready);
    EXPECT_EQ(judged_now(), (std::vector<uint32_t>{0, 1, 2, 3}));
    with_day([](auto& d) {
        // The speech pieces left the plan with their placed meeting, whose
        // spans keep their lengths; the quiet ones are held.
        ASSERT_EQ(d.plan.pieces.size(), 2u);
        for (uint32_t i = 2; i < 4; ++i) {
            SCOPED_TRACE(i);
            const auto* p = d.plan.piece(i);
            ASSERT_TRUE(p);
            EXPECT_EQ(p->verdict, Verdict::Silent);
            ASSERT_TRUE(p->durationSec);
            // A rolled piece has its exact length; the one cut by the stop is given more room
            // around six seconds.
            EXPECT_NEAR(*p->durationSec, i < 3 ? 8.0 : 6.0, i < 3 ? 0.001 : 0.1);
        }
        ASSERT_FALSE(d.plan.closed.empty());
        ASSERT_TRUE(d.plan.closed[0].spans);
        for (const auto& span : *d.plan.closed[0].spans) EXPECT_NEAR(span.second, 8.0, 0.001);
        ASSERT_EQ(d.plan.closed.size(), 1u);
        EXPECT_EQ(d.plan.closed[0].pieces, (std::vector<uint32_t>{0, 1}));
        EXPECT_EQ(d.plan.closed[0].closedBy, "stop");
        EXPECT_EQ(d.facts.endedBy, "person");
        EXPECT_EQ(d.plan.keptPieces, 2u);
    });
}
#endif

}  // namespace

namespace {

TEST_F(DayLoop, ADeadCaptureStillEndsTheDayByTheWallClock) {
    loop = capture::day::watch(days, hooks([](const fs::path&) { return always(Verdict::Speech); }));
    // No sound is fed, so the recorded length stays at zero and cannot reach the limit; only the
    // clock can end this day. Moving the start back spares the test the real wait.
    begin(20.0);
    // Nothing is recorded, but the day began longer ago than its limit and
    // the grace after it.
    with_day([](auto& d) { d.facts.startedAt -= 20.0 + capture::day::LIMIT_GRACE_SEC; });
    ASSERT_TRUE(eventually([&] { return !day_running(); }, 30s));
    EXPECT_EQ(with_day([](auto& d) { return d.facts.endedBy; }), "limit");
    EXPECT_FALSE(session->recording());
}

TEST_F(DayLoop, AFailedStopOfTheCaptureIsAFaultAndTheDayStillCloses) {
    auto h = hooks([](const fs::path&) { return always(Verdict::Speech); });
    // Replaces the hook before the loop gets it. The session is not told anything, so the loop
    // sees a failed stop while the recording really goes on.
    h.stop_now = []() -> std::expected<void, std::string> { return std::unexpected(std::string("device gone")); };
    loop = capture::day::watch(days, h);
    auto m = begin();
    feed(m, 0.0, 3.0, fx::tone(300.0));
    ASSERT_TRUE(eventually([&] { return !judged_now().empty(); }, 30s));
    // More faults than the day keeps: the recording's own come first.
    with_day([](auto& d) {
        for (int i = 0; i < 49; ++i) d.fault("earlier fault " + std::to_string(i));
    });
    auto done = capture::day::ask_stop(days, "person", false);
    ASSERT_TRUE(done);
    ASSERT_EQ(done->wait_for(60s), std::future_status::ready);
    with_day([](auto& d) {
        EXPECT_FALSE(d.facts.running);
        ASSERT_EQ(d.facts.faults.size(), capture::day::FAULT_CAP);
        // The failure is kept as a fault with the step in front of the hook's own text, and the
        // day closes its meeting all the same.
        EXPECT_EQ(d.facts.faults.back(), "closing the capture: device gone");
        // At the cap another fault leaves the count as it is.
        d.fault("one too many");
        EXPECT_EQ(d.facts.faults.size(), capture::day::FAULT_CAP);
        EXPECT_EQ(d.plan.closed.size(), 1u);
    });
    EXPECT_TRUE(session->recording());  // the failed stop left it running
    // The hook did not reach the session, so the test ends the recording itself.
    ASSERT_TRUE(session->stop_now());
}

}  // namespace
