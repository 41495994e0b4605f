// The session on a real sound server (run under tests/harness/with-pulse):
// through the command surface, with the real halves and the real file.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "capture/linux/capture.hpp"
#include "capture/session/session.hpp"
#include "golden.hpp"
#include "ogg_reader.hpp"
#include <test_support/sound_server.hpp>

namespace capture::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> keys(const Json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

struct PulseSession : ::testing::Test {
    fixture::TempDir tmp;
    fs::path dir = tmp.path / "recordings";
    std::shared_ptr<linux::PulseCapturer> capturer = std::make_shared<linux::PulseCapturer>();
    std::unique_ptr<Session> session = std::make_unique<Session>(capture_state(), dir, capturer);

    void SetUp() override { ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run under with-pulse"; }
    void TearDown() override {
        session.reset();
        commands::unseal();
    }

    std::expected<Json, Error> call(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
        auto r = route(*session, fmt::format("plugin:capture|{}", name), args);
        if (!r) return std::unexpected(Error::state(fmt::format("{} was not routed", name)));
        return *r;
    }
    std::expected<Json, Error> start(const std::string& payload) {
        return call("start_capture", {{"payload", nlohmann::json::parse(payload)}});
    }
    Json status() {
        auto s = call("capture_status");
        EXPECT_TRUE(s.has_value());
        return s.value_or(Json::object());
    }
};

// Seconds of audio in a file, as opusdec decodes it.
double decoded_seconds(const fs::path& file, const fs::path& scratch) {
    auto wav = scratch / "decoded.wav";
    auto dec = fixture::run(fmt::format("opusdec --quiet '{}' '{}'", file.string(), wav.string()), 60);
    EXPECT_EQ(dec.code, 0) << dec.out;
    auto len = fixture::run(fmt::format("soxi -D '{}'", wav.string()), 30);
    EXPECT_EQ(len.code, 0) << len.out;
    return std::stod(len.out);
}

TEST_F(PulseSession, ScriptedMeetingWithAPause) {
    auto started = start(R"({"meetingId":"scripted","micUid":"fake_mic","outputUid":"meeting"})");
    ASSERT_TRUE(started.has_value()) << started.error().text();
    EXPECT_EQ((*started)["microphone"], true);
    EXPECT_EQ((*started)["system"], true);
    EXPECT_EQ((*started)["devices"]["mic"], "Fake microphone");
    EXPECT_EQ((*started)["devices"]["output"], "Meeting");
    // The file starts with the halves' first audio, the clock at the start.
    const auto t0 = std::chrono::steady_clock::now();
    while (status()["writtenSec"].get<double>() == 0.0 && std::chrono::steady_clock::now() - t0 < 5s) {
        std::this_thread::sleep_for(10ms);
    }
    const double lead = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_LT(lead, 0.5) << "the first audio came late";
    std::this_thread::sleep_until(t0 + 30s);
    ASSERT_TRUE(call("pause_capture").has_value());
    std::this_thread::sleep_for(10s);
    auto held = status();
    EXPECT_TRUE(held["paused"].get<bool>());
    EXPECT_FALSE(held["stalled"].get<bool>());
    ASSERT_TRUE(call("resume_capture").has_value());
    std::this_thread::sleep_for(20s);
    auto live = status();
    EXPECT_TRUE(live["recording"].get<bool>());
    EXPECT_TRUE(live["sources"]["micLive"].get<bool>());
    EXPECT_TRUE(live["sources"]["sysLive"].get<bool>());
    EXPECT_TRUE(live["sources"]["micEverHeard"].get<bool>());

    auto report = call("stop_capture");
    ASSERT_TRUE(report.has_value()) << report.error().text();
    const Json& r = *report;
    EXPECT_EQ(keys(r), REPORT_KEYS);
    fmt::print("first audio {:.2f}s after the start; clock {:.2f}s, paused {:.2f}s, file {:.2f}s\n", lead,
               r["wallClockSec"].get<double>(), r["pausedSec"].get<double>(), r["fileDurationSec"].get<double>());
    EXPECT_NEAR(r["wallClockSec"].get<double>(), 50.0, 0.5);
    EXPECT_NEAR(r["pausedSec"].get<double>(), 10.0, 0.5);
    EXPECT_EQ(r["pauses"], 1u);
    EXPECT_NEAR(r["fileDurationSec"].get<double>(), 50.0, 0.2);
    EXPECT_EQ(r["micRate"], 48000u);
    EXPECT_EQ(r["sysPath"], "linux-monitor");
    EXPECT_EQ(r["microphone"], true);
    EXPECT_EQ(r["system"], true);
    EXPECT_EQ(r["mime"], "audio/ogg");
    EXPECT_GT(r["micMeanDb"].get<double>(), -80.0);  // the fed noise
    EXPECT_NE(r["os"].get<std::string>().find(test_support::sound::pipewire() ? "PipeWire" : "pulseaudio"),
              std::string::npos)
        << r["os"];
    EXPECT_EQ(r["path"], (dir / "scripted.ogg").string());
    EXPECT_EQ(r["bytes"], fs::file_size(dir / "scripted.ogg"));
    EXPECT_NEAR(decoded_seconds(dir / "scripted.ogg", tmp.path), r["fileDurationSec"].get<double>(), 0.03);
    EXPECT_EQ(status().dump(), to_json(StatusResponse{}).dump());
}

TEST_F(PulseSession, FailureTable) {
    // No sound server: the start takes back the file it made, which holds no audio.
    std::string server = std::getenv("PULSE_SERVER");
    setenv("PULSE_SERVER", ("unix:" + (tmp.path / "no-such-socket").string()).c_str(), 1);
    auto none = start(R"({"meetingId":"noserver"})");
    setenv("PULSE_SERVER", server.c_str(), 1);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().text(), "the sound server did not answer; is PulseAudio or PipeWire running?");
    EXPECT_FALSE(fs::exists(dir / "noserver.ogg"));
    EXPECT_FALSE(capture_state().live.has_value());

    struct Case {
        const char* what;
        const char* payload;
        const char* error;
    };
    const Case refused[] = {
        {"both channels off", R"({"meetingId":"off","microphone":false,"system":false})",
         "nothing to record: both channels are off"},
        {"one application's sound", R"({"meetingId":"app","sourceId":"zoom"})",
         "Nupi on Linux records the whole machine's sound, not one application (zoom)"},
    };
    for (const auto& c : refused) {
        auto r = start(c.payload);
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error().text(), c.error) << c.what;
    }
    EXPECT_FALSE(fs::exists(dir / "off.ogg"));

    for (const char* name : {"pause_capture", "resume_capture", "stop_capture"}) {
        auto r = call(name);
        ASSERT_FALSE(r.has_value()) << name;
        EXPECT_EQ(r.error().text(), "nothing is recording") << name;
    }

    ASSERT_TRUE(commands::seal());
    auto sealed = start(R"({"meetingId":"sealed"})");
    ASSERT_FALSE(sealed.has_value());
    EXPECT_EQ(sealed.error().text(), "нупи is installing an update");
    commands::unseal();

    const uint64_t before = next_generation();
    auto first = start(R"({"meetingId":"first"})");
    ASSERT_TRUE(first.has_value()) << first.error().text();
    EXPECT_EQ(capture_state().live->generation, before + 1);
    auto second = start(R"({"meetingId":"second"})");
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().text(), "a recording is already open");
    EXPECT_FALSE(fs::exists(dir / "second.ogg"));
    const auto t0 = std::chrono::steady_clock::now();
    while (status()["writtenSec"].get<double>() < 0.5 && std::chrono::steady_clock::now() - t0 < 5s) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(status()["recording"].get<bool>());
    auto report = call("stop_capture");
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ((*report)["path"], (dir / "first.ogg").string());
    EXPECT_GE((*report)["fileDurationSec"].get<double>(), 0.4);
    EXPECT_EQ(call("stop_capture").error().text(), "nothing is recording");
}

TEST_F(PulseSession, MeetingIdsOutsideTheFolderAreRefused) {
    const std::string outside = (tmp.path / "x").string();
    for (const std::string& id : std::vector<std::string>{"../x", "/tmp/x", outside}) {
        auto r = start(Json{{"meetingId", id}}.dump());
        ASSERT_FALSE(r.has_value()) << id;
        EXPECT_NE(r.error().text().find("meeting id"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(tmp.path / "x.ogg"));
    EXPECT_FALSE(fs::exists(dir / ".." / "x.ogg"));
    EXPECT_FALSE(capture_state().live.has_value());
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(dir, ec) || fs::is_empty(dir, ec));
}

TEST_F(PulseSession, StatusAt4HzThroughASuspendedOutputAndTheTrayStop) {
    EXPECT_EQ(status().dump(), to_json(StatusResponse{}).dump());
    auto started = start(R"({"meetingId":"suspend","microphone":false})");
    ASSERT_TRUE(started.has_value()) << started.error().text();

    using Clock = std::chrono::steady_clock;
    auto poll_until = [&](Clock::time_point until, auto&& each) {
        while (Clock::now() < until) {
            if (each(status())) return true;
            std::this_thread::sleep_for(250ms);
        }
        return false;
    };
    // Running: once the audio flows, written time grows and nothing is stalled.
    ASSERT_TRUE(poll_until(Clock::now() + 6s, [](const Json& s) { return s["writtenSec"].get<double>() > 1.0; }));
    poll_until(Clock::now() + 1s, [](const Json& s) {
        EXPECT_FALSE(s["stalled"].get<bool>());
        return false;
    });

    auto stall = std::make_unique<test_support::sound::Stall>("meeting");
    ASSERT_TRUE(stall->ok());
    const auto suspended = Clock::now();
    std::optional<double> stalled_after;
    poll_until(suspended + 5s, [&](const Json& s) {
        if (!stalled_after) {
            EXPECT_TRUE(s["sources"]["sysLive"].get<bool>() || s["stalled"].get<bool>());
        }
        if (s["stalled"].get<bool>() && !stalled_after) {
            stalled_after = std::chrono::duration<double>(Clock::now() - suspended).count();
        }
        EXPECT_TRUE(s["recovering"].get<bool>());
        return false;
    });
    stall.reset();
    ASSERT_TRUE(stalled_after.has_value()) << "no stall seen while the output was suspended";
    EXPECT_GT(*stalled_after, 3.0);

    // The sound comes back: the stall ends and the written time grows again.
    const double before = status()["writtenSec"].get<double>();
    bool back = poll_until(Clock::now() + 10s, [&](const Json& s) {
        return !s["stalled"].get<bool>() && s["recovering"].get<bool>() && s["sources"]["sysLive"].get<bool>() &&
               s["writtenSec"].get<double>() > before + 0.5;
    });
    EXPECT_TRUE(back) << status().dump();

    // The tray's Stop: frozen, pending, paused; the peaks only fall from here.
    call("capture_status");
    session->request_stop();
    auto a = status();
    EXPECT_FALSE(a["recording"].get<bool>());
    EXPECT_TRUE(a["paused"].get<bool>());
    EXPECT_TRUE(a["pendingStop"].get<bool>());
    EXPECT_FALSE(a.contains("stoppedBy"));
    EXPECT_FALSE(a["stalled"].get<bool>());
    EXPECT_EQ(a["devices"]["outputPickable"], false);
    EXPECT_EQ(a["path"], (dir / "suspend.ogg").string());
    std::this_thread::sleep_for(500ms);
    auto b = status();
    EXPECT_DOUBLE_EQ(b["elapsedSec"].get<double>(), a["elapsedSec"].get<double>());
    EXPECT_DOUBLE_EQ(b["writtenSec"].get<double>(), a["writtenSec"].get<double>());
    EXPECT_NEAR(b["level"].get<double>(), a["level"].get<double>() * 0.55, 1e-6);

    auto report = call("stop_capture");
    ASSERT_TRUE(report.has_value()) << report.error().text();
    EXPECT_GE((*report)["stalls"].get<unsigned>(), 1u);
    EXPECT_GE((*report)["gaps"].get<unsigned>(), 1u);
    EXPECT_NE((*report)["stallHeard"].get<std::string>().find("the machine announced nothing"), std::string::npos);
    EXPECT_EQ((*report)["microphone"], false);
    EXPECT_NEAR((*report)["wallClockSec"].get<double>(), a["elapsedSec"].get<double>(), 1e-9);
}

// The device and source lists answer through the same command surface.
TEST_F(PulseSession, DeviceAndSourceListsThroughTheCommandSurface) {
    auto devices = call("list_devices");
    ASSERT_TRUE(devices.has_value()) << devices.error().text();
    std::vector<std::string> keys;
    for (auto& [k, v] : devices->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"inputs", "outputs", "defaultInput", "defaultOutput"}));
    EXPECT_EQ((*devices)["defaultOutput"], "meeting");
    bool has_fake_mic = false;
    for (auto& d : (*devices)["inputs"]) has_fake_mic = has_fake_mic || d["uid"] == "fake_mic";
    EXPECT_TRUE(has_fake_mic) << devices->dump();

    auto sources = call("list_sources");
    ASSERT_TRUE(sources.has_value()) << sources.error().text();
    EXPECT_TRUE(sources->is_array());
}

}  // namespace
}  // namespace capture::session
