// A sound server without any device (the harness with NUPI_PULSE_BARE=1).
#include <gtest/gtest.h>

#include "capture/linux/devices.hpp"
#include "capture/linux/snapshot.hpp"

using namespace capture;

// Missing devices are an answer, not a failure: look() and both listings succeed, with absent
// defaults and empty lists.
TEST(BareServer, NoDevicesNoDefaults) {
    auto l = linux::pulse::look();
    ASSERT_TRUE(l);
    EXPECT_EQ(l->server.default_sink, std::nullopt);
    EXPECT_EQ(l->server.default_source, std::nullopt);
    auto d = linux::list_devices();
    ASSERT_TRUE(d);
    // Absent defaults are written as null and empty lists as [], so all four keys are present.
    EXPECT_EQ(nlohmann::ordered_json(*d).dump(), R"({"inputs":[],"outputs":[],"defaultInput":null,"defaultOutput":null})");
    auto s = linux::list_sources();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->empty());
}

#include "capture/linux/capture.hpp"
#include "capture_fixture.hpp"

TEST(BareServer, NoOutputAndNoMicrophone) {
    nupi_test::Recording r("bare");
    auto sys = linux::Capture::start(r.mixer, std::nullopt, false, true, {}, {}, {});
    ASSERT_FALSE(sys);
    EXPECT_EQ(sys.error(), Error::capture("no sound output on this machine"));
    // With both halves asked for and neither possible, the microphone's error is the one reported,
    // not the missing output.
    auto both = linux::Capture::start(r.mixer, std::nullopt, true, true, {}, {}, {});
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error(), Error::denied("linux-no-mic \u2014 Nupi finds no microphone on this computer."));
    EXPECT_EQ(both.error().text(), "permission denied: linux-no-mic \u2014 Nupi finds no microphone on this computer.");
    // Neither a microphone without a wish nor an output wished by name can be opened here.
    EXPECT_FALSE(linux::could_open_now(true, std::nullopt));
    EXPECT_FALSE(linux::could_open_now(false, "meeting"));
}
