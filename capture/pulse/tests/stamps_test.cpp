// The record streams hand over several blocks per fragment: each block's
// stamp must lie between the stream's open and the return of its read, and
// the blocks of a run must be stamped about as far apart as they are long.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "capture/linux/capture.hpp"
#include "capture/shared_clock.hpp"
#include "pump.hpp"

using namespace capture;

TEST(Stamps, EveryBlockLiesBetweenTheOpenAndItsRead) {
    const struct {
        uint8_t half;
        const char* device;
        uint8_t channels;
    } cases[] = {{0, "fake_mic", 1}, {1, "meeting.monitor", 2}};
    constexpr int BLOCKS = 150;  // 3 s
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        const uint64_t before = shared_clock::counter_now();
        auto s = pump::open(c.half, c.device, c.channels, std::nullopt, linux_way::fragment_frames("pulseaudio"));
        ASSERT_TRUE(s) << s.error().error.text();
        std::vector<float> buffer(static_cast<size_t>(c.channels) * 960);
        std::vector<uint64_t> stamps;
        int ahead = 0;
        for (int i = 0; i < BLOCKS; ++i) {
            const uint64_t asked = shared_clock::counter_now();
            auto end = s->read(buffer.data(), buffer.size() * sizeof(float));
            const uint64_t returned = shared_clock::counter_now();
            ASSERT_TRUE(end) << end.error();
            if (*end > returned) ++ahead;
            // A block ends a block's length after the open at the earliest;
            // a monitor that hands over audio rendered ahead, read sooner
            // than that, is stamped no later than the read.
            EXPECT_GE(*end, std::min(before + 200'000, asked)) << "block " << i;
            stamps.push_back(*end);
        }
        EXPECT_EQ(ahead, 0);
        // 149 blocks of 20 ms between the first stamp and the last, give or
        // take a fragment's arrival.
        const double span = static_cast<double>(stamps.back() - stamps.front()) / 1e7;
        EXPECT_NEAR(span, (BLOCKS - 1) * 0.02, 0.12);
    }
}
