// The outage story's texts, which support staff read byte for byte.
#include <gtest/gtest.h>

#include <chrono>

#include "capture/session/restarts.hpp"

namespace capture::session {
namespace {

using Instant = Restarts::Instant;

// A microphone outage from `at` for `down` seconds, told as it came back.
void mic_outage(Restarts& r, double at, double down, double silent) {
    r.fell(1, 0, {silent, 0.0}, at, Instant{});
    r.half_back.came_back(0, at + down);
}

TEST(Outage, SevenAndAHalfSecondMicrophoneOutageIsToldInFull) {
    Restarts r;
    r.fell(1, 0, {2.0, 0.0}, 10.0, Instant{});
    r.half_back.checked(true, false, true);
    r.half_back.answered(true, false, true, 0.2);
    r.half_back.going_for(true, false, 13.0);
    r.half_back.opened(true, false, 1.25);
    r.half_back.came_back(0, 17.5);
    EXPECT_EQ(r.half_back.line(),
              "microphone down 7.50s: silent 2.00s before the machine said so, нупи went for it 3.00s after it died, "
              "1.25s opening replacements — while down: 1 test-opens (probe) sent, 1 answered, 0 of them no (slowest "
              "0.20s), 0 checks found the last test-open still out; checks not asking: none; 1 real reopens, 0 "
              "without the test-open's yes, 0 that did not bring it back");
    EXPECT_EQ(r.halves_died, 1u);
}

TEST(Outage, OnlyOutagesLongerThanFiveSecondsTellWhileDown) {
    Restarts five, more;
    mic_outage(five, 1.0, 5.0, 0.0);
    mic_outage(more, 1.0, 5.01, 0.0);
    EXPECT_EQ(five.half_back.line(),
              "microphone down 5.00s: silent 0.00s before the machine said so, нупи never went for it, 0.00s opening "
              "replacements");
    EXPECT_NE(more.half_back.line().find("down 5.01s: "), std::string::npos);
    EXPECT_NE(more.half_back.line().find(" — while down: 0 test-opens (probe) sent"), std::string::npos);
}

TEST(Outage, HeldReasonsAreCountedInTheirOrder) {
    Restarts r;
    r.fell(0, 1, {0.0, 1.5}, 2.0, Instant{});
    r.half_back.held(1, Held::BetweenTries);
    r.half_back.held(1, Held::Paused);
    r.half_back.held(1, Held::Paused);
    r.half_back.held(1, Held::StopOnItsWay);
    r.half_back.checked(false, true, false);
    r.half_back.answered(false, true, false, 0.5);
    r.half_back.going_for(false, true, 3.0);
    r.half_back.going_for(false, true, 4.0);
    r.half_back.stopped(12.0);
    EXPECT_EQ(r.half_back.line(),
              "meeting's sound down 10.00s until Спри, never back: silent 1.50s before the machine said so, нупи went "
              "for it 1.00s after it died, 0.00s opening replacements — while down: 0 test-opens (probe) sent, 1 "
              "answered, 1 of them no (slowest 0.50s), 1 checks found the last test-open still out; checks not asking: "
              "2 paused, 1 Спри on its way, 1 waiting between tries; 2 real reopens, 0 without the test-open's yes, 2 "
              "that did not bring it back");
}

TEST(Outage, EqualOutagesKeepTheFirst) {
    Restarts r;
    mic_outage(r, 1.0, 3.0, 1.0);
    mic_outage(r, 10.0, 3.0, 2.0);
    ASSERT_TRUE(r.half_back.worst[0]);
    EXPECT_DOUBLE_EQ(r.half_back.worst[0]->outage.silent_before, 1.0);
    mic_outage(r, 20.0, 3.5, 3.0);
    EXPECT_DOUBLE_EQ(r.half_back.worst[0]->outage.silent_before, 3.0);
}

TEST(Outage, WorstAndLastAreJoinedByThen) {
    // A long outage that came back, then a short one still down at the stop.
    Restarts r;
    mic_outage(r, 1.0, 8.0, 0.0);
    r.fell(1, 0, {0.0, 0.0}, 20.0, Instant{});
    r.half_back.stopped(22.0);
    const std::string line = r.half_back.line();
    EXPECT_TRUE(line.starts_with("microphone down 8.00s: ")) << line;
    EXPECT_NE(line.find("; then down 2.00s until Спри, never back: "), std::string::npos) << line;

    // When the final outage is the longest it is told once.
    Restarts once;
    mic_outage(once, 1.0, 2.0, 0.0);
    once.fell(1, 0, {0.0, 0.0}, 10.0, Instant{});
    once.half_back.stopped(18.0);
    EXPECT_EQ(once.half_back.line(),
              "microphone down 8.00s until Спри, never back: silent 0.00s before the machine said so, нупи never went "
              "for it, 0.00s opening replacements — while down: 0 test-opens (probe) sent, 0 answered, 0 of them no "
              "(slowest 0.00s), 0 checks found the last test-open still out; checks not asking: none; 0 real reopens, "
              "0 without the test-open's yes, 0 that did not bring it back");

    // Both halves, joined by " | ".
    Restarts both;
    both.fell(1, 1, {0.0, 0.0}, 1.0, Instant{});
    both.half_back.stopped(2.0);
    EXPECT_NE(both.half_back.line().find(" | meeting's sound down 1.00s until Спри"), std::string::npos);
}

TEST(Outage, AfterTheStopNoOutageOpensAndAnOpenOneIsReplacedByANewDeath) {
    Restarts r;
    r.fell(1, 0, {0.0, 0.0}, 1.0, Instant{});
    r.fell(1, 0, {0.5, 0.0}, 4.0, Instant{});
    ASSERT_TRUE(r.half_back.open[0]);
    EXPECT_DOUBLE_EQ(r.half_back.open[0]->start, 4.0);
    r.half_back.stopped(5.0);
    r.fell(0, 1, {0.0, 0.0}, 6.0, Instant{});
    EXPECT_FALSE(r.half_back.open[1]);
    EXPECT_EQ(r.halves_died, 3u);
}

TEST(Outage, FallStreakCountsFallsWithinAMinuteOfTheLastRebuild) {
    Restarts r;
    const Instant t0{std::chrono::seconds(100)};
    r.fell(1, 0, {0.0, 0.0}, 1.0, t0);
    EXPECT_EQ(r.fall_streak[0], 0u);  // never rebuilt
    r.rebuilt_at[0] = t0;
    r.fell(1, 0, {0.0, 0.0}, 2.0, t0 + std::chrono::milliseconds(59'900));
    EXPECT_EQ(r.fall_streak[0], 1u);  // 59 whole seconds still count
    r.fell(1, 0, {0.0, 0.0}, 3.0, t0 + std::chrono::seconds(60));
    EXPECT_EQ(r.fall_streak[0], 0u);
    r.sys_mark = 3;
    r.fell(0, 1, {0.0, 0.0}, 4.0, t0);
    EXPECT_EQ(r.sys_mark, 0u);  // the meeting sound was never rebuilt
}

TEST(Outage, StallStoriesEndWithWhatTheRebuildsCost) {
    Restarts r;
    for (int i = 0; i < 4; ++i) (void)r.note("n");
    r.back(0, Spend{0.5, 1.25, 1}, 2.0);
    r.back(1, Spend{0.5, 1.25, 3}, 7.0);
    r.back(2, Spend{}, 1.0);
    r.back_after_switch(3, Spend{0.1, 0.2, 1}, 0.75);
    r.back(std::nullopt, Spend{}, 9.0);
    EXPECT_EQ(r.heard[0],
              "n — back 2.00s after нупи went for it: 0.50s tearing the dead capture down, 1.25s opening the "
              "replacement (nothing here measures what the device took)");
    EXPECT_EQ(r.heard[1],
              "n — back 7.00s after нупи went for it: 0.50s tearing the dead capture down, 1.25s opening the "
              "replacement over 3 attempts (nothing here measures what the device took)");
    EXPECT_EQ(r.heard[2],
              "n — back 1.00s after нупи went for it; what it went on is not known — the sound was back before the "
              "rebuild could be booked");
    EXPECT_EQ(r.heard[3],
              "n — нупи was moving the capture onto the device that was chosen; back 0.75s later: 0.10s tearing the "
              "dead capture down, 0.20s opening the replacement (nothing here measures what the device took)");
    // The worst return counts even without a note.
    EXPECT_DOUBLE_EQ(r.back_worst, 9.0);
}

}  // namespace
}  // namespace capture::session
