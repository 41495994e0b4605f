// The machine's clock jumps back under a running capture: the next block
// lands far ahead of its stamp, so the stream is placed by arrival from
// there on, with one diagnostic line.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "capture/linux/capture.hpp"
#include "capture/shared_clock.hpp"
#include "capture_fixture.hpp"

using namespace capture;
using namespace std::chrono_literals;

namespace {
std::atomic<int64_t> offset_ns{0};
uint64_t shifted() {
    auto real = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<uint64_t>(real.count() + offset_ns.load());
}
}  // namespace

TEST(ClockJump, BackwardsJumpSwitchesToArrival) {
    shared_clock::set_source_for_testing(shifted);
    (void)shared_clock::counter_now();  // the origin
    offset_ns = 30'000'000'000;         // the capture starts 30 s ahead...
    nupi_test::Recording r("jump");
    auto s = linux::Capture::start(r.mixer, std::nullopt, true, false, {}, {}, {});
    ASSERT_TRUE(s) << s.error().message;
    auto frames = [&] {
        std::lock_guard lock(r.mixer->mutex);
        return r.mixer->mixer.mic.end;
    };
    ASSERT_TRUE(nupi_test::eventually([&] { return frames() >= 48000; }, 5s));
    testing::internal::CaptureStderr();
    offset_ns = 0;  // ... and the clock falls back by 30 s
    const auto at = frames();
    ASSERT_TRUE(nupi_test::eventually([&] { return frames() >= at + 48000; }, 5s));
    s->capture->stop();
    const std::string err = testing::internal::GetCapturedStderr();
    shared_clock::set_source_for_testing(nullptr);
    // About 30 s: a stream that has been a little behind the clock (PipeWire
    // hands over whole periods, and may drop some) lands a tenth or two short.
    std::smatch found;
    ASSERT_TRUE(std::regex_search(err, found, std::regex(R"(a packet was placed (29\.[7-9]|30\.[0-3])s)"))) << err;
    const auto first = static_cast<size_t>(found.position(0));
    EXPECT_EQ(err.find("a packet was placed", first + 1), std::string::npos) << err;
    EXPECT_NE(err.find("s from the machine's clock; placing this stream by arrival from here"), std::string::npos);
    std::lock_guard lock(r.mixer->mutex);
    EXPECT_EQ(r.mixer->mixer.clocks_refused, 1u);
    EXPECT_FALSE(s->capture->died().mic);
}
