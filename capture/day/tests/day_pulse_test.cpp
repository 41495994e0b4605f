// A day on the real sound server (run under tests/harness/with-pulse): the
// real halves record pieces of eight seconds, espeak-ng speaks into the fake
// microphone for the first ones, and the real child judges every piece.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <test_support/eventually.hpp>

#include "capture/day/loop.hpp"
#include "capture/linux/capture.hpp"
#include "capture/session/session.hpp"
#include "ogg_reader.hpp"

namespace {

using namespace std::chrono_literals;
using capture::day_plan::Verdict;
namespace fs = std::filesystem;

TEST(DayOnTheServer, SpeechThenQuietJudgedInRollOrder) {
    ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run under with-pulse";
#if !NUPI_HAVE_YAMNET
    GTEST_SKIP() << "this build carries no speech model";
#endif
    ::setenv("NUPI_TEST_PIECE_SEC", "8", 1);
    capture::fixture::TempDir tmp;
    auto session = std::make_unique<capture::session::Session>(capture::capture_state(), tmp.path / "recordings",
                                                               std::make_shared<capture::linux::PulseCapturer>());
    // Twelve seconds of speech, looped from one sentence.
    const auto wav = tmp.path / "speech.wav";
    auto made = capture::fixture::run(fmt::format(
        "espeak-ng -w '{0}.one.wav' 'the quarterly meeting starts now, please share your screen so we can begin' && "
        "sox '{0}.one.wav' -r 48000 -c 1 '{0}' repeat 5 trim 0 12",
        wav.string()));
    ASSERT_EQ(made.code, 0) << made.out;

    capture::day::Days days;
    std::mutex m;
    std::vector<uint32_t> order;
    const capture::day_scan::Options child{.program = NUPI_SCAN_CHILD};
    capture::day::Hooks hooks{
        .state = &capture::capture_state(),
        .stop_now = [&]() -> std::expected<void, std::string> {
            auto r = session->stop_now();
            if (!r) return std::unexpected(r.error().text());
            return {};
        },
        .judge = [&](const fs::path& p) {
            auto j = capture::day::judge_file(p, child);
            std::lock_guard l(m);
            order.push_back(static_cast<uint32_t>(std::stoul(p.stem().string())));
            return j;
        }};
    auto loop = capture::day::watch(days, hooks);

    const fs::path folder = tmp.path / "allday";
    fs::create_directories(folder / "pieces");
    capture::session::StartRequest req;
    req.mic_uid = "fake_mic";
    req.output_uid = "meeting";
    auto started = session->start_with(req, capture::session::PiecesAt{folder / "pieces", 0});
    ASSERT_TRUE(started) << started.error().text();
    {
        auto& state = capture::capture_state();
        std::lock_guard s(state.mutex);
        std::lock_guard d(days.day_mutex);
        days.day.folder = folder;
        days.day.facts.running = true;
        days.day.facts.startedAt = capture::pieces::now_sec();
        days.day.generation = state.live->generation;
        days.day.mixer = state.live->mixer;
    }
    auto played = capture::fixture::run(fmt::format("paplay --device=mic_feed '{}'", wav.string()), 60);
    EXPECT_EQ(played.code, 0) << played.out;
    auto judged = [&] {
        std::lock_guard l(m);
        return order.size();
    };
    ASSERT_TRUE(test_support::eventually([&] { return judged() >= 3; }, 120s));
    auto done = capture::day::ask_stop(days, "person", false);
    ASSERT_TRUE(done);
    ASSERT_EQ(done->wait_for(180s), std::future_status::ready);
    EXPECT_FALSE(session->recording());

    std::lock_guard d(days.day_mutex);
    const auto& plan = days.day.plan;
    ASSERT_GE(order.size(), 4u);
    for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
    // The speech pieces left the plan with their placed meeting, whose spans
    // keep their lengths; the quiet one is held.
    ASSERT_FALSE(plan.closed.empty());
    EXPECT_EQ(plan.closed[0].pieces, (std::vector<uint32_t>{0, 1}));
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

}  // namespace
