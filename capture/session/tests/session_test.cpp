#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <future>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "fakes.hpp"
#include "ogg_reader.hpp"

namespace capture::session {
namespace {

using testing::FakeCapturer;
using testing::ManualClock;
using testing::feed;
using testing::feed_both;

namespace fs = std::filesystem;

struct SessionTest : ::testing::Test {
    fixture::TempDir tmp;
    CaptureState state;
    ManualClock clock;
    std::shared_ptr<FakeCapturer> capturer = std::make_shared<FakeCapturer>();
    fs::path dir = tmp.path / "data" / "recordings";
    std::unique_ptr<Session> session = std::make_unique<Session>(state, dir, capturer, clock);

    StartRequest request(std::optional<std::string> id = "m1") {
        StartRequest r;
        r.meeting_id = std::move(id);
        return r;
    }
    mixer::Handle mixer() {
        std::lock_guard l(state.mutex);
        return state.live ? state.live->mixer : nullptr;
    }
    Json status() { return to_json(session->capture_status()); }
    size_t files_in(const fs::path& d) {
        std::error_code ec;
        size_t n = 0;
        for (auto it = fs::directory_iterator(d, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
        return n;
    }
};

TEST_F(SessionTest, StartAnswersPathDevicesAndHalvesAndMirrorsThePluginState) {
    // The counter is process-wide: the start takes the value after this one.
    const uint64_t before = capture::next_generation();
    auto r = session->start_with(request("m1"));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->path, (dir / "m1.ogg").string());
    EXPECT_TRUE(r->microphone);
    EXPECT_TRUE(r->system);
    EXPECT_EQ(r->devices.mic, "Fake microphone");
    EXPECT_TRUE(r->devices.output_pickable);
    EXPECT_EQ(to_json(*r)["devices"]["outputPickable"], true);
    ASSERT_TRUE(state.live.has_value());
    EXPECT_EQ(state.live->generation, before + 1);
    EXPECT_EQ(state.live->meeting_id, "m1");
    EXPECT_TRUE(fs::exists(dir / "m1.ogg"));
    // The folder is the user's own.
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(SessionTest, DeviceWishesReachTheCapturerEmptyMeansNone) {
    auto req = request();
    req.mic_uid = std::nullopt;
    req.output_uid = "second";
    req.source_id = "";
    ASSERT_TRUE(session->start_with(req).has_value());
    EXPECT_EQ(capturer->last_want.mic_uid, std::nullopt);
    EXPECT_EQ(capturer->last_want.output_uid, "second");
    EXPECT_EQ(capturer->last_want.source, std::nullopt);
}

TEST_F(SessionTest, WithoutMeetingIdTheFileIsNamedAfterTheEpochMillis) {
    auto expected = std::to_string(clock.epoch_ms()) + ".ogg";
    auto r = session->start_with(request(std::nullopt));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(fs::path(r->path).filename(), expected);
    EXPECT_FALSE(to_json(session->capture_status()).contains("meetingId"));
}

TEST_F(SessionTest, FailureTable) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        StartRequest req;
        std::string error;
        bool file_left;
    };
    auto both_off = request("off");
    both_off.microphone = false;
    both_off.system = false;
    const std::string no_server = "the sound server did not answer; is PulseAudio or PipeWire running?";
    std::vector<Case> cases = {
        {"both channels off", [] {}, both_off, "nothing to record: both channels are off", false},
        {"no sound server", [&] { capturer->refuse = Error::capture(no_server); }, request("ns"), no_server, false},
        {"unsupported source", [&] { capturer->refuse = Error::unsupported("Nupi on Linux records the whole machine's sound, not one application (zoom)"); },
         request("src"), "Nupi on Linux records the whole machine's sound, not one application (zoom)", false},
    };
    const uint64_t before = capture::next_generation();
    for (auto& c : cases) {
        capturer->refuse.reset();
        c.setup();
        auto r = session->start_with(c.req);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().text(), c.error) << c.name;
        EXPECT_FALSE(state.live.has_value()) << c.name;
        auto file = dir / (*c.req.meeting_id + ".ogg");
        EXPECT_EQ(fs::exists(file), c.file_left) << c.name;
    }
    // A failed start leaves nothing in the folder.
    EXPECT_TRUE(fs::is_empty(dir));
    // Failed starts use up no generation number.
    capturer->refuse.reset();
    ASSERT_TRUE(session->start_with(request("ok")).has_value());
    EXPECT_EQ(state.live->generation, before + 1);

    // A second start while recording leaves the first untouched.
    auto first = mixer();
    auto again = session->start_with(request("other"));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text(), "a recording is already open");
    EXPECT_EQ(mixer(), first);
    EXPECT_FALSE(fs::exists(dir / "other.ogg"));
    ASSERT_TRUE(session->stop_capture().has_value());
    ASSERT_TRUE(session->start_with(request("next")).has_value());
    EXPECT_EQ(state.live->generation, before + 2);
}

TEST_F(SessionTest, AnUnusableRecordingsFolderIsAnIoError) {
    fs::create_directories(dir.parent_path());
    std::ofstream(dir) << "not a folder";
    auto r = session->start_with(request());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Error::Kind::Io);
    EXPECT_NE(r.error().text().find("is not a folder"), std::string::npos) << r.error().text();
    EXPECT_EQ(capturer->starts.load(), 0);
}

TEST_F(SessionTest, NothingRecordingTable) {
    EXPECT_EQ(session->pause_capture().error().text(), "nothing is recording");
    EXPECT_EQ(session->resume_capture().error().text(), "nothing is recording");
    EXPECT_EQ(session->stop_capture().error().text(), "nothing is recording");
    EXPECT_EQ(session->stop_now().error().text(), "nothing is recording");
    ASSERT_TRUE(session->start_with(request()).has_value());
    ASSERT_TRUE(session->stop_capture().has_value());
    EXPECT_EQ(session->stop_capture().error().text(), "nothing is recording");
    EXPECT_EQ(session->pause_capture().error().text(), "nothing is recording");
}

TEST_F(SessionTest, MeetingIdsThatCouldLeaveTheFolderAreRefusedBeforeAnyFile) {
    const std::string outside = (tmp.path / "outside" / "x").string();
    fs::create_directories(tmp.path / "outside");
    const std::string bad[] = {"../x", "/tmp/x", outside, "a/b", ".hidden", "..", "", "a b", "a\\b", "нупи",
                               std::string(129, 'a'), std::string("a\0b", 3)};
    for (const auto& id : bad) {
        auto r = session->start_with(request(id));
        ASSERT_FALSE(r.has_value()) << id;
        EXPECT_EQ(r.error().kind, Error::Kind::State) << id;
        EXPECT_NE(r.error().text().find("meeting id"), std::string::npos) << id;
    }
    EXPECT_EQ(capturer->starts.load(), 0);
    EXPECT_EQ(files_in(dir), 0u);
    EXPECT_EQ(files_in(tmp.path / "outside"), 0u);
    EXPECT_FALSE(fs::exists(tmp.path / "data" / "x.ogg"));

    for (const std::string& ok : std::vector<std::string>{"m.1_2-3", std::string(128, 'z'), "A9"}) {
        EXPECT_TRUE(check_recording_id(ok).has_value()) << ok;
    }
}

TEST_F(SessionTest, AnExistingRecordingIsNeverTruncated) {
    fs::create_directories(dir);
    {
        std::ofstream(dir / "m1.ogg") << "an earlier recording";
        std::ofstream(dir / "m1-2.ogg") << "another one";
    }
    auto r = session->start_with(request("m1"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(fs::path(r->path).filename(), "m1-3.ogg");
    auto bytes = fixture::file_bytes(dir / "m1.ogg");
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "an earlier recording");
    auto stop = session->stop_capture();
    ASSERT_TRUE(stop.has_value());
    EXPECT_EQ(stop->path, r->path);
    EXPECT_EQ(to_json(session->capture_status()).dump(), to_json(StatusResponse{}).dump());
}

// An existing recordings folder that others may read is the app's own: the
// first recording narrows it to the user; its parents are not ours to change,
// and a folder reached through a link is left as it is.
TEST_F(SessionTest, AnOpenRecordingsFolderIsNarrowedAtTheFirstRecording) {
    fs::create_directories(dir);
    fs::permissions(dir.parent_path(), fs::perms(0755));
    fs::permissions(dir, fs::perms(0777));
    ASSERT_TRUE(session->start_with(request("m1")).has_value());
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(dir.parent_path()).permissions() & fs::perms::all, fs::perms(0755));
    ASSERT_TRUE(session->stop_capture().has_value());

    const fs::path target = tmp.path / "elsewhere";
    fs::create_directories(target);
    fs::permissions(target, fs::perms(0755));
    const fs::path linked = tmp.path / "linked";
    fs::create_directory_symlink(target, linked);
    Session other(state, linked, capturer, clock);
    ASSERT_TRUE(other.start_with(request("m2")).has_value());
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_TRUE(fs::exists(target / "m2.ogg"));
    ASSERT_TRUE(other.stop_capture().has_value());
}

TEST_F(SessionTest, ADanglingLinkInTheWayIsNotFollowed) {
    fs::create_directories(dir);
    fs::create_symlink(tmp.path / "elsewhere.ogg", dir / "m1.ogg");
    auto r = session->start_with(request("m1"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(fs::path(r->path).filename(), "m1-2.ogg");
    EXPECT_FALSE(fs::exists(tmp.path / "elsewhere.ogg"));
}

TEST_F(SessionTest, SealedRefusesTheStart) {
    Session global(capture_state(), dir, capturer, clock);
    ASSERT_TRUE(commands::seal());
    auto r = global.start_with(request());
    commands::unseal();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "нупи is installing an update");
    EXPECT_FALSE(fs::exists(dir / "m1.ogg"));
    ASSERT_TRUE(global.start_with(request()).has_value());
    // While a recording runs the plug-in cannot be sealed.
    EXPECT_FALSE(commands::seal());
    EXPECT_TRUE(is_recording());
    ASSERT_TRUE(global.stop_capture().has_value());
    EXPECT_FALSE(is_recording());
}

TEST_F(SessionTest, PauseCutsThePauseOutOfClockAndFile) {
    ASSERT_TRUE(session->start_with(request()).has_value());
    auto m = mixer();
    feed_both(m, 0.0, 30.0, 0.1f);
    clock.advance(30.0);
    ASSERT_TRUE(session->pause_capture().has_value());
    clock.advance(10.0);
    ASSERT_TRUE(session->pause_capture().has_value());  // changes nothing
    feed_both(m, 30.0, 30.0, 0.9f);  // read while paused: dropped
    clock.advance(20.0);
    auto st = status();
    EXPECT_TRUE(st["paused"].get<bool>());
    EXPECT_FALSE(st["stalled"].get<bool>());
    EXPECT_DOUBLE_EQ(st["elapsedSec"].get<double>(), 30.0);
    ASSERT_TRUE(session->resume_capture().has_value());
    ASSERT_TRUE(session->resume_capture().has_value());  // not held: nothing changes
    // Right after the resume the pause is not counted as silence.
    st = status();
    EXPECT_FALSE(st["stalled"].get<bool>());
    EXPECT_FALSE(st["paused"].get<bool>());
    feed_both(m, 60.0, 30.0, 0.1f);
    clock.advance(30.0);

    auto r = session->stop_capture();
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_DOUBLE_EQ(r->wall_clock_sec, 60.0);
    EXPECT_DOUBLE_EQ(r->paused_sec, 30.0);
    EXPECT_EQ(r->pauses, 1u);
    EXPECT_NEAR(r->file_duration_sec, 60.0, 0.03);
    EXPECT_NEAR(r->mic_peak_db, 20 * std::log10(0.1), 0.01);  // nothing of the pause reached the file
    EXPECT_EQ(r->gaps, 0u);
    EXPECT_DOUBLE_EQ(r->lost_sec, 0.0);
    auto read = fixture::read_ogg(dir / "m1.ogg");
    ASSERT_FALSE(read.pages.empty());
    EXPECT_TRUE(read.pages.back().eos);
    EXPECT_EQ(r->bytes, fs::file_size(dir / "m1.ogg"));
}

TEST_F(SessionTest, ReportOfAMicrophoneOnlyRecording) {
    auto req = request();
    req.system = false;
    ASSERT_TRUE(session->start_with(req).has_value());
    feed(mixer(), Half::Microphone, 0.0, 3.0, 0.0f);
    clock.advance(3.0);
    auto r = session->stop_capture();
    ASSERT_TRUE(r.has_value());
    Json j = to_json(*r);
    EXPECT_EQ(j["system"], false);
    EXPECT_EQ(j["microphone"], true);
    EXPECT_EQ(j["sysPath"], "");
    EXPECT_EQ(j["sysSec"], 0.0);
    EXPECT_EQ(j["sysMeanDb"], -120.0);
    EXPECT_EQ(j["sysPeakDb"], -120.0);
    EXPECT_EQ(j["sysHeard"], false);
    // Exact zeros from the microphone: no level, no sound, no speech.
    EXPECT_EQ(j["micMeanDb"], -120.0);
    EXPECT_EQ(j["micPeakDb"], -120.0);
    EXPECT_EQ(j["micSoundSec"], 0u);
    EXPECT_EQ(j["micSpeechSec"], 0u);
    EXPECT_EQ(j["micSpeechDb"], -120.0);
    EXPECT_EQ(j["micBuffers"], 150u);
    EXPECT_EQ(j["os"], "Test OS · testaudio 1");
    EXPECT_EQ(j["source"], "system");
    EXPECT_EQ(j["stalls"], 0u);
    EXPECT_EQ(j["gapsAt"].dump(), "[]");
    EXPECT_EQ(capturer->stops->load(), 1);
}

TEST_F(SessionTest, PeakLevelsFallByTheLookFactorOnAFileButNotOnPieces) {
    ASSERT_TRUE(session->start_with(request()).has_value());
    feed(mixer(), Half::Microphone, 0.0, 0.02, 0.8f);
    feed(mixer(), Half::MeetingSound, 0.0, 0.02, 0.5f);
    const double expect[] = {0.8, 0.44, 0.242, 0.1331};
    for (double e : expect) {
        auto st = status();
        EXPECT_NEAR(st["level"].get<double>(), e, 1e-5);
        EXPECT_NEAR(st["micLevel"].get<double>(), e, 1e-5);
    }
    // A louder block raises the peak again; levels never pass 1.
    feed(mixer(), Half::MeetingSound, 0.02, 0.02, 1.7f);
    auto st = status();
    EXPECT_DOUBLE_EQ(st["level"].get<double>(), 1.0);
    EXPECT_NEAR(st["micLevel"].get<double>(), 0.8 * std::pow(0.55, 4), 1e-5);
}

TEST_F(SessionTest, PieceModeIsSplitAndItsLooksLeaveThePeaks) {
    fs::create_directories(tmp.path / "pieces");
    auto r = session->start_with(request(std::nullopt), PiecesAt{tmp.path / "pieces", 7});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(fs::path(r->path).parent_path(), tmp.path / "pieces");
    feed(mixer(), Half::Microphone, 0.0, 0.02, 0.8f);
    for (int i = 0; i < 3; ++i) {
        auto st = status();
        EXPECT_EQ(st["split"], true);
        EXPECT_NEAR(st["level"].get<double>(), 0.8, 1e-6);
    }
    EXPECT_EQ(files_in(dir), 0u);
    ASSERT_TRUE(session->stop_capture().has_value());
}

TEST_F(SessionTest, AStallIsNotedOnceAndSettledWhenTheSoundReturns) {
    ASSERT_TRUE(session->start_with(request()).has_value());
    auto m = mixer();
    feed_both(m, 0.0, 5.0, 0.1f);
    clock.advance(5.0);
    auto st = status();
    EXPECT_FALSE(st["stalled"].get<bool>());
    EXPECT_DOUBLE_EQ(st["writtenSec"].get<double>(), 5.0);

    clock.advance(3.0);  // exactly the threshold: not yet
    EXPECT_FALSE(status()["stalled"].get<bool>());
    clock.advance(0.5);
    st = status();
    EXPECT_TRUE(st["stalled"].get<bool>());
    EXPECT_TRUE(st["recovering"].get<bool>());
    EXPECT_FALSE(st["sources"]["micLive"].get<bool>());
    clock.advance(16.0);
    st = status();  // 19.5 s silent
    EXPECT_TRUE(st["stalled"].get<bool>());
    EXPECT_TRUE(st["recovering"].get<bool>());
    clock.advance(0.5);
    EXPECT_FALSE(status()["recovering"].get<bool>());  // 20.0 s

    feed_both(m, 5.0, 1.0, 0.1f);
    clock.advance(1.0);
    st = status();
    EXPECT_FALSE(st["stalled"].get<bool>());
    EXPECT_TRUE(st["recovering"].get<bool>());
    EXPECT_TRUE(st["sources"]["micLive"].get<bool>());

    auto r = session->stop_capture();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->stalls, 1u);
    EXPECT_EQ(r->gaps, 1u);
    EXPECT_EQ(r->stall_heard, "8.5s in, 3.5s silent — the machine announced nothing — back 21.00s later, without "
                              "нупи doing anything");
    ASSERT_EQ(r->gaps_at.size(), 1u);
    EXPECT_DOUBLE_EQ(r->gaps_at[0].first, 5.0);
    EXPECT_DOUBLE_EQ(r->gaps_at[0].second, 21.0);
    EXPECT_DOUBLE_EQ(r->longest_gap_sec, 21.0);
}

TEST_F(SessionTest, AStallStillOpenAtTheStopIsClosedAsNeverBack) {
    ASSERT_TRUE(session->start_with(request()).has_value());
    feed_both(mixer(), 0.0, 2.0, 0.1f);
    clock.advance(2.0);
    (void)status();
    clock.advance(4.0);
    EXPECT_TRUE(status()["stalled"].get<bool>());
    clock.advance(1.0);
    auto r = session->stop_capture();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->stall_heard,
              "6.0s in, 4.0s silent — the machine announced nothing — still gone 5.00s later, when the meeting ended");
    EXPECT_EQ(r->gaps, 1u);
}

TEST_F(SessionTest, AHalfThatCameBackFarAheadCountsTheMachineStopOnce) {
    ASSERT_TRUE(session->start_with(request()).has_value());
    auto m = mixer();
    feed_both(m, 0.0, 2.0, 0.1f);
    clock.advance(2.0);
    (void)status();
    clock.advance(2.5);  // not yet a stall by silence
    {
        std::lock_guard l(m->mutex);
        ++m->mixer.came_back;  // the mixer glued a half on after a gap
    }
    clock.advance(1.0);  // the clock ran 3.5 s without progress
    auto st = status();
    EXPECT_FALSE(st["stalled"].get<bool>());  // the came-back counts as progress
    clock.advance(4.0);
    EXPECT_TRUE(status()["stalled"].get<bool>());
    auto r = session->stop_capture();
    ASSERT_TRUE(r.has_value());
    // One stall from the machine stop, one from the silence after it.
    EXPECT_EQ(r->stalls, 2u);
    EXPECT_EQ(r->gaps, 2u);
}

TEST_F(SessionTest, ProgressNeedsMoreThanFiftyMillisecondsOfAudio) {
    ASSERT_TRUE(session->start_with(request()).has_value());
    auto m = mixer();
    feed_both(m, 0.0, 1.0, 0.1f);
    (void)status();  // progress at 1.0 s
    {
        std::vector<float> block(2400, 0.1f);  // exactly 0.05 s
        std::lock_guard l(m->mutex);
        m->mixer.push(Half::Microphone, block, 1.0);
    }
    clock.advance(3.5);
    EXPECT_TRUE(status()["stalled"].get<bool>());
    {
        std::vector<float> block(10, 0.1f);
        std::lock_guard l(m->mutex);
        m->mixer.push(Half::Microphone, block, 1.05);
    }
    EXPECT_FALSE(status()["stalled"].get<bool>());
}

TEST_F(SessionTest, SilentHalvesAreToldWhileACallPlays) {
    capturer->heard = true;
    ASSERT_TRUE(session->start_with(request()).has_value());
    auto m = mixer();
    feed_both(m, 0.0, 19.0, 0.0f);
    clock.advance(19.0);
    auto st = status();
    EXPECT_FALSE(st["sources"]["micSilent"].get<bool>());  // 19 s of zeros: not yet
    feed_both(m, 19.0, 12.0, 0.0f);
    clock.advance(12.0);
    st = status();
    EXPECT_TRUE(st["sources"]["micSilent"].get<bool>());
    EXPECT_FALSE(st["sources"]["micEverHeard"].get<bool>());
    // Whether a call plays is asked in the background; the look reads the answer.
    bool told = false;
    for (int i = 0; i < 500 && !told; ++i) {
        told = status()["sources"]["sysSilent"].get<bool>();
        if (!told) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(told);
    // A question begun by an earlier look may still be on its way: let the
    // count settle before judging the next look.
    int asked = capturer->asked.load();
    for (int quiet_ms = 0, i = 0; quiet_ms < 200 && i < 500; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const int now = capturer->asked.load();
        quiet_ms = now == asked ? quiet_ms + 10 : 0;
        asked = now;
    }
    EXPECT_GE(asked, 1);
    (void)status();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(capturer->asked.load(), asked);  // at most one question per 5 s

    // Sound from both halves ends both verdicts.
    feed_both(m, 31.0, 1.0, 0.2f);
    clock.advance(1.0);
    st = status();
    EXPECT_FALSE(st["sources"]["micSilent"].get<bool>());
    EXPECT_FALSE(st["sources"]["sysSilent"].get<bool>());
    EXPECT_TRUE(st["sources"]["micEverHeard"].get<bool>());
    EXPECT_TRUE(st["sources"]["sysEverHeard"].get<bool>());
    EXPECT_NEAR(st["sources"]["sysHeardSec"].get<double>(), 32.0, 0.001);

    // A paused recording judges neither half.
    ASSERT_TRUE(session->pause_capture().has_value());
    clock.advance(40.0);
    st = status();
    EXPECT_FALSE(st["sources"]["micSilent"].get<bool>());
    EXPECT_FALSE(st["stalled"].get<bool>());
    EXPECT_TRUE(st["sources"]["micLive"].get<bool>());
    EXPECT_TRUE(st["sources"]["sysLive"].get<bool>());
}

TEST_F(SessionTest, TrayStopFreezesTheRecordingAndTheStatusSaysSo) {
    ASSERT_TRUE(session->start_with(request("m1")).has_value());
    const uint64_t started_at = clock.epoch_ms();
    auto m = mixer();
    feed_both(m, 0.0, 10.0, 0.0f);
    clock.advance(10.0);
    session->request_stop();
    session->request_stop();  // already stopping: nothing more
    EXPECT_EQ(capturer->stops->load(), 1);
    feed_both(m, 10.0, 5.0, 0.3f);  // closed to further audio
    clock.advance(5.0);
    EXPECT_TRUE(session->pause_capture().has_value());
    EXPECT_TRUE(session->resume_capture().has_value());
    const std::string path = (dir / "m1.ogg").string();
    Json expected = Json::parse(fmt::format(
        R"({{"recording":false,"paused":true,"elapsedSec":10.0,"writtenSec":10.0,"level":0.0,"micLevel":0.0,)"
        R"("stalled":false,"recovering":true,"pendingStop":true,)"
        R"("sources":{{"mic":true,"sys":true,"micLive":true,"sysLive":true,"micSilent":false,"sysSilent":false,)"
        R"("micEverHeard":false,"sysEverHeard":false,"sysHeardSec":0.0,"sysElsewhere":null,"micSpeechSec":0}},)"
        R"("devices":{{"mic":"Fake microphone","output":"Meeting","micUid":"fake_mic","outputUid":"meeting",)"
        R"("micFellBack":false,"outputFellBack":false,"micMissing":null,"outputMissing":null,"micError":"",)"
        R"("outputError":"","outputPickable":false}},"meetingId":"m1","startedAt":{},"path":{}}})",
        started_at, Json(path).dump()));
    EXPECT_EQ(status().dump(), expected.dump());
    EXPECT_TRUE(state.live->stopping);

    auto r = session->stop_capture();
    ASSERT_TRUE(r.has_value());
    EXPECT_DOUBLE_EQ(r->wall_clock_sec, 10.0);
    EXPECT_NEAR(r->file_duration_sec, 10.0, 0.02);
    EXPECT_DOUBLE_EQ(r->mic_peak_db, -120.0);
}

// The system words are asked for last in a stop; this one waits to be let go.
class SlowStopCapturer final : public Capturer {
public:
    std::expected<Opened, Error> start(const mixer::Handle&, const Want&) override {
        Opened o;
        o.mic = o.sys = true;
        return o;
    }
    std::string os() override {
        std::unique_lock l(m);
        in_os = true;
        cv.notify_all();
        cv.wait_for(l, std::chrono::seconds(10), [&] { return go; });
        return "slow";
    }
    std::mutex m;
    std::condition_variable cv;
    bool in_os = false;
    bool go = false;
};

TEST_F(SessionTest, AStartDuringAStopWaitsForTheStopsAnswer) {
    auto slow = std::make_shared<SlowStopCapturer>();
    Session s(state, dir, slow, clock);
    ASSERT_TRUE(s.start_with(request("one")).has_value());
    auto stop = std::async(std::launch::async, [&] { return s.stop_capture(); });
    {
        std::unique_lock l(slow->m);
        ASSERT_TRUE(slow->cv.wait_for(l, std::chrono::seconds(10), [&] { return slow->in_os; }));
    }
    // The recording has left the state while its file is being finished.
    EXPECT_FALSE(s.recording());
    EXPECT_FALSE(state.live.has_value());
    auto start = std::async(std::launch::async, [&] { return s.start_with(request("two")); });
    EXPECT_EQ(start.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    {
        std::lock_guard l(slow->m);
        slow->go = true;
    }
    slow->cv.notify_all();
    ASSERT_EQ(stop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto stopped = stop.get();
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->os, "slow");
    ASSERT_EQ(start.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto started = start.get();
    ASSERT_TRUE(started.has_value()) << started.error().text();
    EXPECT_EQ(fs::path(started->path).filename(), "two.ogg");
    ASSERT_TRUE(s.stop_capture().has_value());
}

TEST_F(SessionTest, KeptLimitAnswerIsReportedThenHandedOutOnce) {
    StopResponse kept;
    kept.path = "/r/limit.ogg";
    kept.wall_clock_sec = 43260.0;
    kept.file_duration_sec = 43259.5;
    session->keep_finished(Finished{kept, std::nullopt, 1234});
    const std::string form =
        R"({"recording":false,"paused":false,"elapsedSec":43260.0,"writtenSec":43259.5,"level":0.0,"micLevel":0.0,)"
        R"("stalled":false,"recovering":true,"pendingStop":true,"stoppedBy":"limit",)"
        R"("sources":{"mic":false,"sys":false,"micLive":false,"sysLive":false,"micSilent":false,"sysSilent":false,)"
        R"("micEverHeard":false,"sysEverHeard":false,"sysHeardSec":0.0,"sysElsewhere":null,"micSpeechSec":0},)"
        R"("devices":{"mic":"","output":"","micUid":"","outputUid":"","micFellBack":false,"outputFellBack":false,)"
        R"("micMissing":null,"outputMissing":null,"micError":"","outputError":"","outputPickable":false},)"
        R"("startedAt":1234,"path":"/r/limit.ogg"})";
    EXPECT_EQ(status().dump(), form);
    EXPECT_EQ(status().dump(), form);
    auto r = session->stop_capture();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->path, "/r/limit.ogg");
    EXPECT_EQ(session->stop_capture().error().text(), "nothing is recording");
    EXPECT_EQ(status().dump(), to_json(StatusResponse{}).dump());

    // A start discards a kept answer even when it is refused.
    session->keep_finished(Finished{kept, "m0", 1});
    auto off = request();
    off.microphone = off.system = false;
    EXPECT_FALSE(session->start_with(off).has_value());
    EXPECT_EQ(session->take_finished(), std::nullopt);
}

TEST_F(SessionTest, DroppingTheSessionFinishesARunningRecording) {
    ASSERT_TRUE(session->start_with(request()).has_value());
    feed_both(mixer(), 0.0, 2.0, 0.2f);
    session.reset();
    EXPECT_FALSE(state.live.has_value());
    auto read = fixture::read_ogg(dir / "m1.ogg");
    ASSERT_FALSE(read.pages.empty());
    EXPECT_TRUE(read.pages.back().eos);
    EXPECT_NEAR(static_cast<double>(read.pages.back().granule) / 48000.0, 2.0, 0.03);
}

TEST_F(SessionTest, RoutingHandlesTheSessionNamesAndPassesTheRestOn) {
    auto idle = route(*session, "plugin:capture|capture_status", nlohmann::json::object());
    ASSERT_TRUE(idle && idle->has_value());
    EXPECT_EQ((*idle)->dump(), to_json(StatusResponse{}).dump());

    EXPECT_FALSE(route(*session, "Capture_status", nlohmann::json::object()).has_value());
    EXPECT_FALSE(route(*session, "plugin:other|capture_status", nlohmann::json::object()).has_value());

    auto missing = route(*session, "start_capture", nlohmann::json::object());
    ASSERT_TRUE(missing && !missing->has_value());
    EXPECT_EQ(missing->error().text(), "invalid args `payload` for command `start_capture`: missing");
    auto ill = route(*session, "start_capture", nlohmann::json::parse(R"({"payload":{"system":1}})"));
    ASSERT_TRUE(ill && !ill->has_value());
    EXPECT_EQ(capturer->starts.load(), 0);
    EXPECT_EQ(files_in(dir), 0u);

    auto other = route(*session, "audio_session_processes", nlohmann::json::object());
    ASSERT_TRUE(other && !other->has_value());
    EXPECT_EQ(other->error().text(), "Audio session process names are unavailable");

    auto started = route(*session, "plugin:capture|start_capture",
                         nlohmann::json::parse(R"({"payload":{"meetingId":"r1","system":false}})"));
    ASSERT_TRUE(started && started->has_value()) << started->error().text();
    EXPECT_EQ((**started)["system"], false);
    EXPECT_EQ((**started)["path"], (dir / "r1.ogg").string());
    for (const char* name : {"pause_capture", "resume_capture"}) {
        auto a = route(*session, name, nlohmann::json::object());
        ASSERT_TRUE(a && a->has_value()) << name;
        EXPECT_TRUE((*a)->is_null()) << name;
    }
    auto stopped = route(*session, "stop_capture", nlohmann::json::object());
    ASSERT_TRUE(stopped && stopped->has_value());
    EXPECT_EQ((*stopped)->begin().key(), "path");
    EXPECT_EQ((**stopped)["mime"], "audio/ogg");
}

TEST_F(SessionTest, TheInstalledSessionIsTheOneRouted) {
    auto none = session::route("capture_status", nlohmann::json::object());
    ASSERT_TRUE(none && !none->has_value());
    std::shared_ptr<Session> shared = std::move(session);
    install(shared);
    auto idle = session::route("capture_status", nlohmann::json::object());
    ASSERT_TRUE(idle && idle->has_value());
    install(nullptr);
}

}  // namespace
}  // namespace capture::session
