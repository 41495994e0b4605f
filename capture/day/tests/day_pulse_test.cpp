// Days on the real sound server (run under tests/harness/with-pulse): the
// real halves record pieces of eight seconds, espeak-ng speaks into the fake
// microphone, and the real child judges the pieces.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <test_support/eventually.hpp>

#include "capture/day/loop.hpp"
#include "capture/linux/capture.hpp"
#include "capture/session/session.hpp"
#include "ogg_reader.hpp"

namespace {

using namespace std::chrono_literals;
using capture::day_plan::Verdict;
using test_support::eventually;
namespace fs = std::filesystem;

// The loop judges on its own thread while the test body waits, so the list of judged pieces is
// read and written under m, the day under days.day_mutex, and the flags of the slow scan are
// atomics.
struct DayOnTheServer : ::testing::Test {
    void SetUp() override {
        // A fatal failure here, or the skip below, keeps the test body from running, but TearDown
        // still runs, with a loop that was never made; resetting an empty pointer does nothing.
        ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run under with-pulse";
#if !NUPI_HAVE_YAMNET
        GTEST_SKIP() << "this build carries no speech model";
#endif
        ::setenv("NUPI_TEST_PIECE_SEC", "8", 1);
    }
    void TearDown() override {
        // The loop has to go before the session: its stop hook reaches through the session
        // pointer, which is null after the second reset.
        loop.reset();
        session.reset();
        ::unsetenv("NUPI_TEST_PIECE_SEC");
    }

    capture::fixture::TempDir tmp;
    std::unique_ptr<capture::session::Session> session = std::make_unique<capture::session::Session>(
        capture::capture_state(), tmp.path / "recordings", std::make_shared<capture::linux::PulseCapturer>());
    capture::day::Days days;
    std::mutex m;
    std::vector<uint32_t> order;  // pieces in the order judged
    // A test sets slow_first before the loop starts. The judge of piece 0 then raises
    // slow_started, sleeps, and raises slow_over, so a test can act in the middle of a scan and
    // later tell whether the scan was waited for.
    std::atomic<bool> slow_first{false}, slow_started{false}, slow_over{false};
    std::unique_ptr<capture::day::Watch> loop;

    void watch() {
        const capture::day_scan::Options child{.program = NUPI_SCAN_CHILD};
        loop = capture::day::watch(
            days, {.state = &capture::capture_state(),
                   .stop_now = [this]() -> std::expected<void, std::string> {
                       auto r = session->stop_now();
                       if (!r) return std::unexpected(r.error().text());
                       return {};
                   },
                   .judge = [this, child](const fs::path& p) {
                       // Pieces are named by their index, so 3.ogg gives the stem 3 and the number
                       // 3.
                       const auto index = static_cast<uint32_t>(std::stoul(p.stem().string()));
                       if (index == 0 && slow_first) {
                           slow_started = true;
                           std::this_thread::sleep_for(4s);  // a slow scan
                           slow_over = true;
                       }
                       auto j = capture::day::judge_file(p, child);
                       // The lock covers only the push, so a long scan does not hold up judged().
                       // An index is in the list only after its scan has returned.
                       std::lock_guard l(m);
                       order.push_back(index);
                       return j;
                   }});
    }
    // What the start command does, reduced to what the loop reads.
    void begin(std::optional<double> limit = std::nullopt) {
        const fs::path folder = tmp.path / "allday";
        fs::create_directories(folder / "pieces");
        capture::session::StartRequest req;
        req.mic_uid = "fake_mic";
        req.output_uid = "meeting";
        // The session writes straight into the pieces folder and numbers from 0, which the
        // expected lists of indexes below rely on.
        auto started = session->start_with(req, capture::session::PiecesAt{folder / "pieces", 0});
        ASSERT_TRUE(started) << started.error().text();
        auto& state = capture::capture_state();
        // Both locks are held while the day is filled in: the recording's for reading live, the
        // day's so that nobody who takes day_mutex sees running set without the generation and
        // mixer that go with it.
        std::lock_guard s(state.mutex);
        std::lock_guard d(days.day_mutex);
        days.day.folder = folder;
        days.day.facts.running = true;
        days.day.facts.startedAt = capture::pieces::now_sec();
        days.day.facts.limitSec = limit;
        days.day.generation = state.live->generation;
        days.day.mixer = state.live->mixer;
    }
    void speak(double seconds) {
        const auto wav = tmp.path / "speech.wav";
        // One sentence is spoken to a file, brought to 48 kHz mono, played ten times over (once
        // and nine repeats) and cut to the wanted length. paplay returns when the sound has been
        // played, so speak(12.0) keeps the test busy for about twelve seconds while the recording
        // runs on.
        auto made = capture::fixture::run(fmt::format(
            "espeak-ng -w '{0}.one.wav' 'the quarterly meeting starts now, please share your screen so we can "
            "begin' && sox '{0}.one.wav' -r 48000 -c 1 '{0}' repeat 9 trim 0 {1}",
            wav.string(), seconds));
        ASSERT_EQ(made.code, 0) << made.out;
        auto played = capture::fixture::run(fmt::format("paplay --device=mic_feed '{}'", wav.string()), 120);
        EXPECT_EQ(played.code, 0) << played.out;
    }
    size_t judged() {
        std::lock_guard l(m);
        return order.size();
    }
    bool running() {
        std::lock_guard l(days.day_mutex);
        return days.day.facts.running;
    }
};

TEST_F(DayOnTheServer, SpeechThenQuietJudgedInRollOrder) {
    slow_first = true;
    watch();
    begin();
    speak(12.0);  // pieces 0 and 1 hear it
    // Three judged pieces mean that the quiet piece 2 has rolled as well, at about 24 s of
    // recording.
    ASSERT_TRUE(eventually([&] { return judged() >= 3; }, 120s));
    ASSERT_TRUE(slow_over);
    auto done = capture::day::ask_stop(days, "person", false);
    ASSERT_TRUE(done);
    ASSERT_EQ(done->wait_for(180s), std::future_status::ready);
    EXPECT_FALSE(session->recording());

    std::lock_guard d(days.day_mutex);
    const auto& plan = days.day.plan;
    // The three rolled pieces and at least the one that the stop closed. Piece 0 took four seconds
    // longer than the others and still has to come first, so no later piece may overtake a slow
    // scan.
    ASSERT_GE(order.size(), 4u);
    for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
    // The speech pieces left the plan with their placed meeting, whose spans
    // keep their lengths; the quiet one is held.
    ASSERT_FALSE(plan.closed.empty());
    EXPECT_EQ(plan.closed[0].pieces, (std::vector<uint32_t>{0, 1}));
    // The meeting was still open when the stop came: the quiet after it had not closed it.
    EXPECT_EQ(plan.closed[0].closedBy, "stop");
    EXPECT_TRUE(plan.closed[0].placed);
    ASSERT_TRUE(plan.closed[0].spans);
    for (const auto& span : *plan.closed[0].spans) EXPECT_NEAR(span.second, 8.0, 0.05);
    const auto* held = plan.piece(2);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->verdict, Verdict::Silent);
    ASSERT_TRUE(held->durationSec);
    EXPECT_NEAR(*held->durationSec, 8.0, 0.05);
    EXPECT_EQ(days.day.facts.endedBy, "person");
}

TEST_F(DayOnTheServer, AStopDuringASlowScanWaitsForItThenJudgesTheRest) {
    slow_first = true;
    watch();
    begin();
    // The stop must arrive inside the scan of piece 0. That scan begins once the piece has rolled
    // at about 8 s and sleeps for 4 s, while piece 1 would roll only at about 16 s, so the stop
    // finds piece 1 half written and there is no piece 2.
    ASSERT_TRUE(eventually([&] { return slow_started.load(); }, 60s));
    auto done = capture::day::ask_stop(days, "person", true);
    ASSERT_TRUE(done);
    ASSERT_EQ(done->wait_for(180s), std::future_status::ready);
    EXPECT_TRUE(slow_over);
    std::lock_guard d(days.day_mutex);
    EXPECT_EQ(order, (std::vector<uint32_t>{0, 1}));  // 1: the piece the stop closed
    EXPECT_FALSE(days.day.facts.running);
    // Keep-held on a day without a meeting: its quiet pieces become notes.
    ASSERT_EQ(days.day.plan.closed.size(), 1u);
    EXPECT_EQ(days.day.plan.closed[0].closedBy, "notes");
}

TEST_F(DayOnTheServer, TheDayEndsPersonWhenAMeetingRecordingTookOver) {
    watch();
    begin();
    ASSERT_TRUE(eventually([&] { return judged() >= 1; }, 60s));
    // The recording is stopped behind the day's back, without ask_stop, so the loop has to notice
    // by itself that the live recording is no longer the one it began with.
    ASSERT_TRUE(session->stop_now());
    capture::session::StartRequest meeting;
    meeting.meeting_id = "standup";
    meeting.mic_uid = "fake_mic";
    meeting.output_uid = "meeting";
    ASSERT_TRUE(session->start_capture(meeting));
    ASSERT_TRUE(eventually([&] { return !running(); }, 30s));
    EXPECT_TRUE(session->recording());  // the meeting is not the day's to stop
    std::lock_guard d(days.day_mutex);
    EXPECT_EQ(days.day.facts.endedBy, "person");
}

TEST_F(DayOnTheServer, TheDayEndsAtItsLimit) {
    watch();
    begin(20.0);
    // With pieces of eight seconds a limit of 20 s falls into the third: rolls at 8 and 16, then
    // about four seconds more. The checks below start as soon as running turns false, so it may
    // turn false only after the last piece is judged.
    ASSERT_TRUE(eventually([&] { return !running(); }, 90s));
    EXPECT_FALSE(session->recording());
    std::lock_guard d(days.day_mutex);
    EXPECT_EQ(days.day.facts.endedBy, "limit");
    // Two pieces rolled, the third was closed by the stop: all judged.
    EXPECT_GE(order.size(), 3u);
    for (const auto& p : days.day.plan.pieces) EXPECT_NE(p.verdict, Verdict::Writing) << p.index;
}

}  // namespace
