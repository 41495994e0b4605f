// Level meters against the harness's sound server: a tone of known peak on
// the fake microphone, the quiet one, inputs that are never metered, a
// vanished input, and the meters' streams closing when the calls stop.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "capture/linux/meters.hpp"
#include <test_support/temp_dir.hpp>

#include "fixture.hpp"

namespace {

using namespace std::chrono_literals;
using capture::levels::Meters;
using nupi_test::sh;

// "level meter" streams the server has now.
int meter_streams() {
    auto out = sh("pactl list source-outputs");
    int n = 0;
    // Each search starts one past the last hit, so every stream counts once. The count covers the
    // whole server, so a meter left open by another test would be included.
    for (size_t at = out.find("media.name = \"level meter\""); at != std::string::npos;
         at = out.find("media.name = \"level meter\"", at + 1))
        ++n;
    return n;
}

// Polls every 50 ms. The last call after the deadline means f runs at least once, even with a
// limit of zero. f may run many times, so it must bear repeating.
bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return f();
}

TEST(MeterRefusal, Rules) {
    using capture::linux_way::meter_refusal;
    // Being unlisted is checked first: this name also ends in ".monitor", yet the answer is about
    // the missing input.
    EXPECT_EQ(meter_refusal(false, "x.monitor", std::nullopt), "not an input on this machine");
    EXPECT_EQ(meter_refusal(true, "meeting.monitor", std::nullopt), "an output's monitor, not a microphone");
    // The bus is compared as a whole word without regard to case, so "BlueTooth" matches and
    // "bluetooth2" does not.
    EXPECT_EQ(meter_refusal(true, "usb_mic", "BlueTooth"), "Bluetooth");
    EXPECT_EQ(meter_refusal(true, "usb_mic", "bluetooth2"), std::nullopt);
    // The name prefix alone is enough, even when the bus says usb. Unlike the bus, the prefix is
    // case sensitive.
    EXPECT_EQ(meter_refusal(true, "bluez_input.a", "usb"), "Bluetooth");
    EXPECT_EQ(meter_refusal(true, "Bluez_input.a", std::nullopt), std::nullopt);
    EXPECT_EQ(meter_refusal(true, "fake_mic", std::nullopt), std::nullopt);
    float block[] = {0.1f, -0.7f, NAN, 0.3f};
    // The peak is the largest absolute value, so -0.7 gives 0.7, and the NAN neither wins nor
    // spoils the result.
    EXPECT_FLOAT_EQ(capture::linux::meters::peak(block, 4), 0.7f);
    EXPECT_EQ(capture::linux::meters::peak(block, 0), 0.0f);
    EXPECT_EQ(capture::levels::without_uid("no input named gone (gone)", "gone"), "no input named <device> (<device>)");
}

TEST(Meters, AToneReadsItsPeakAndTheQuietMicrophoneReadsNearNothing) {
    ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run under with-pulse";
    // Peak 0.5 into the fake microphone's feed, over its quiet noise.
    test_support::TempDir tmp(std::filesystem::temp_directory_path(), "nupi-meters-");
    const std::string tone = (tmp.path / "tone.f32").string();
    // Sixty seconds of tone far outlast the roughly two seconds of sleeps below, so the feed
    // cannot run dry between the readings. A raw file has no header, so pacat must be given the
    // same format, rate and channel count.
    sh("sox -q -n -t raw -r 48000 -e floating-point -b 32 -c 1 " + tone + " synth 60 sine 440 vol 0.5");
    // Declared after tmp, so it is destroyed first, while the file it plays still exists.
    nupi_test::Child feed(
        {"pacat", "--raw", "--format=float32le", "--rate=48000", "--channels=1", "--device=mic_feed", tone});
    auto meters = std::make_shared<Meters>();
    // The tone needs a moment to reach the monitor.
    std::this_thread::sleep_for(1500ms);
    (void)meters->ask({"fake_mic", "quiet_mic", "fake_mic"});
    std::this_thread::sleep_for(300ms);
    auto first = meters->ask({"fake_mic", "quiet_mic"});
    std::this_thread::sleep_for(100ms);
    auto second = meters->ask({"fake_mic", "quiet_mic"});
    for (const auto* l : {&first, &second}) {
        // ASSERT, because at() below would throw if an input were missing.
        ASSERT_EQ(l->levels.size(), 2u) << capture::levels::to_json(*l).dump();
        // The band is 0.5 give or take a tenth of it, which leaves room for the noise mixed under
        // the tone.
        EXPECT_GE(l->levels.at("fake_mic"), 0.45f);
        EXPECT_LE(l->levels.at("fake_mic"), 0.55f);
        EXPECT_LT(l->levels.at("quiet_mic"), 0.01f);
        EXPECT_TRUE(l->refused.empty());
        EXPECT_EQ(l->shut, 0u);
    }
    EXPECT_EQ(meter_streams(), 2) << "one stream each, the doubled uid once";

    // An empty list closes every meter.
    auto none = meters->ask({});
    EXPECT_EQ(capture::levels::to_json(none).dump(), R"({"levels":{},"refused":{},"shut":0})");
    // Polled, since the server may drop the streams a little after the call has returned.
    EXPECT_TRUE(eventually([] { return meter_streams() == 0; }));
}

TEST(Meters, InputsNeverMeteredAreShutWithoutAStream) {
    sh("pactl load-module module-remap-source source_name=bluez_input.test master=fake_mic");
    sh("pactl load-module module-remap-source source_name=headset_mic master=fake_mic "
       "source_properties=device.bus=bluetooth");
    // headset_mic is loaded second, so once it is listed the bluez_input.test source is there as
    // well.
    ASSERT_TRUE(eventually([] { return sh("pactl list short sources").find("headset_mic") != std::string::npos; }));
    auto meters = std::make_shared<Meters>();
    auto l = meters->ask({"meeting.monitor", "nowhere.monitor", "bluez_input.test", "headset_mic", "no_such_input"});
    // Five uids, five different grounds: a real monitor, an unknown one, the bluez name prefix,
    // the bluetooth bus and an unknown input. They are only counted in shut; refused stays empty
    // and no uid shows in the answer.
    EXPECT_EQ(capture::levels::to_json(l).dump(), R"({"levels":{},"refused":{},"shut":5})");
    EXPECT_EQ(meter_streams(), 0);
}

TEST(Meters, AMissingInputIsRefusedWithoutItsNameAndAVanishedOneEndsItsMeter) {
    // Opening a Meter directly skips the listing check that ask makes, so the server's own refusal
    // comes back, with the name still in it.
    auto opened = capture::linux::meters::Meter::open("gone_mic");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), "no input named gone_mic");
    EXPECT_EQ(opened.error().kind, capture::Error::Kind::Capture);

    // A refused text never holds the uid.
    EXPECT_EQ(capture::levels::without_uid(opened.error().text(), "gone_mic"), "no input named <device>");

    // An input that goes while metered ends its meter; the next call finds
    // it no longer listed and opens no stream.
    auto module = sh("pactl load-module module-remap-source source_name=brief_mic master=fake_mic");
    // pactl prints the index of the loaded module, which is kept to unload exactly this one later.
    ASSERT_TRUE(eventually([] { return sh("pactl list short sources").find("brief_mic") != std::string::npos; }));
    auto meters = std::make_shared<Meters>();
    ASSERT_EQ(meters->ask({"brief_mic"}).levels.size(), 1u);
    sh("pactl unload-module " + module);
    // Each poll is itself a call to ask, so the meter is still in use while the source disappears.
    // The loop ends when the uid moves from levels to shut.
    ASSERT_TRUE(eventually([&] { return meters->ask({"brief_mic"}).shut == 1; }));
    EXPECT_EQ(capture::levels::to_json(meters->ask({"brief_mic"})).dump(), R"({"levels":{},"refused":{},"shut":1})");
    EXPECT_EQ(meter_streams(), 0);
}

TEST(Meters, CallsThatStopLetTheMetersClose) {
    auto meters = std::make_shared<Meters>();
    auto l = meters->ask({"fake_mic"});
    ASSERT_EQ(l.levels.size(), 1u);
    EXPECT_EQ(meter_streams(), 1);
    // No call is made during these three seconds, which must be longer than the time the meters
    // stay open unasked.
    std::this_thread::sleep_for(3s);
    // open_count is used because another ask would open the meter again. It must be zero at once,
    // while the server's own list is given time to follow.
    EXPECT_EQ(meters->open_count(), 0u);
    EXPECT_TRUE(eventually([] { return meter_streams() == 0; }));
    // A following call opens it again.
    EXPECT_EQ(meters->ask({"fake_mic"}).levels.size(), 1u);
    (void)meters->ask({});
}

}  // namespace
