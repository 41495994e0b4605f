// A sound server without any device (the harness with NUPI_PULSE_BARE=1).
#include <gtest/gtest.h>

#include "capture/linux/devices.hpp"
#include "capture/linux/snapshot.hpp"

using namespace capture;

TEST(BareServer, NoDevicesNoDefaults) {
    auto l = linux::pulse::look();
    ASSERT_TRUE(l);
    EXPECT_EQ(l->server.default_sink, std::nullopt);
    EXPECT_EQ(l->server.default_source, std::nullopt);
    auto d = linux::list_devices();
    ASSERT_TRUE(d);
    EXPECT_EQ(nlohmann::ordered_json(*d).dump(), R"({"inputs":[],"outputs":[],"defaultInput":null,"defaultOutput":null})");
    auto s = linux::list_sources();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->empty());
}
