// A whole day through the commands and the day loop, on the real recording
// session fed by the test in two-second pieces: the closed meeting is laid
// out as the upload reads it (and sends it to the fake notes service on
// 127.0.0.1), and the journal agrees with the summary.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>

#include <test_support/eventually.hpp>
#include <test_support/run.hpp>

#include "capture/day/commands.hpp"
#include "capture/day/loop.hpp"
#include "fakes.hpp"
#include "fake.hpp"
#include "mobile/files.hpp"
#include "mobile/upload.hpp"
#include "piece_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using capture::day_plan::Verdict;
using test_support::eventually;
namespace fx = capture::day_fixture;
namespace fs = std::filesystem;
using Json = capture::day::Json;

// Members are built in the order they are declared, so the state, the folder and the capturer
// stand before the session that takes them, and the days and the session before the command
// context.
struct WholeDay : ::testing::Test {
    WholeDay() { ::setenv("NUPI_TEST_PIECE_SEC", "2", 1); }
    ~WholeDay() override {
        // The loop goes first because its hooks use the session and the counter of this fixture;
        // only then is a recording that a failed test left behind stopped.
        loop.reset();
        (void)session.stop_now();
        ::unsetenv("NUPI_TEST_PIECE_SEC");
    }
    fx::TempDir tmp;
    fs::path data = tmp.path / "data";
    capture::CaptureState state;
    std::shared_ptr<capture::session::testing::FakeCapturer> capturer =
        std::make_shared<capture::session::testing::FakeCapturer>();
    capture::session::Session session{state, data / "recordings", capturer};
    capture::day::Days days;
    capture::day::Context ctx{days, session, state, data};
    std::atomic<int> judged{0};
    std::unique_ptr<capture::day::Watch> loop;

    Json ok(std::string_view name, const Json& args = Json::object()) {
        // The answer has two layers: the outer one is empty when route gives no answer to the
        // name, the inner one holds either the result or an error. Both count as a failure here,
        // and the caller then gets a null Json. The arguments travel as text and are parsed again
        // into the type route takes.
        auto r = capture::day::route(ctx, name, nlohmann::json::parse(args.dump()));
        EXPECT_TRUE(r && *r) << name << (r && !*r ? ": " + r->error().text() : "");
        return r && *r ? **r : Json();
    }
    void feed(const capture::mixer::Handle& m, double from, double sec, const fx::Sample& s) {
        std::vector<float> block(capture::PACKET_FRAMES);
        // The sample function gets positions counted from the start of the recording, so a tone or
        // a silence fed in a later call joins on without a jump. feed(m, 4.0, 5.5, ...) starts at
        // frame 192000 with the time 5.0 and ends 9.5 s into the recording.
        const auto first = static_cast<uint64_t>(from * 48000.0);
        std::lock_guard lock(m->mutex);
        // Only whole packets are pushed; a length that is no multiple of a packet is rounded up.
        for (uint64_t pos = 0; pos < static_cast<uint64_t>(sec * 48000.0); pos += capture::PACKET_FRAMES) {
            for (size_t i = 0; i < block.size(); ++i) block[i] = s(first + pos + i);
            const double at = 1.0 + static_cast<double>(first + pos) / 48000.0;
            m->mixer.push(capture::Half::Microphone, block, at);
            m->mixer.push(capture::Half::MeetingSound, block, at);
        }
    }
};

double decoded_sec(const fs::path& file, const fs::path& out) {
    // An output name without a wav ending makes opusdec write bare samples with no header, so the
    // length follows from the file size alone.
    auto r = test_support::run_shell("opusdec --quiet --rate 48000 --float '" + file.string() + "' '" + out.string() +
                                     "' 2>&1");
    EXPECT_EQ(r.code, 0) << r.out;
    std::error_code ec;
    // Four bytes a sample, two channels, 48000 frames a second: two seconds are 768000 bytes. If
    // the output is not there, file_size answers the largest possible number and the caller's
    // comparison fails.
    return static_cast<double>(fs::file_size(out, ec)) / 4 / 2 / 48000;
}

TEST_F(WholeDay, SpeechBecomesOnePlacedMeetingAndSilenceIsHeld) {
    // Pieces 0 and 1 hold the tone and count as speech; the quiet rest is silent.
    capture::day::Hooks hooks{.state = &state,
                              .stop_now = [this]() -> std::expected<void, std::string> {
                                  auto r = session.stop_now();
                                  if (!r) return std::unexpected(r.error().text());
                                  return {};
                              },
                              .judge = [this](const fs::path& p) {
                                  ++judged;
                                  // The verdict comes from the file name and not from the sound,
                                  // so this test needs no speech model.
                                  const bool speech = p.stem() == "0" || p.stem() == "1";
                                  return capture::day::Judged{speech ? Verdict::Speech : Verdict::Silent, {}};
                              }};
    loop = capture::day::watch(days, hooks);
    const Json started = ok("start_all_day");
    EXPECT_EQ(started["running"], true);
    capture::mixer::Handle m;
    {
        // The handle is copied out under the lock and used after it, so feeding does not hold the
        // state's mutex.
        std::lock_guard l(state.mutex);
        ASSERT_TRUE(state.live);
        m = state.live->mixer;
    }
    feed(m, 0.0, 4.0, fx::tone(300.0));
    feed(m, 4.0, 5.5, fx::silence);  // pieces 2 and 3 roll; 4 is closed by the stop
    // The 9.5 s fed make pieces 0 to 3 of two seconds and 1.5 s of piece 4, so four verdicts are
    // all that can come before the stop. The text after the check is built only when it fails, and
    // takes the day's lock only then.
    ASSERT_TRUE(eventually([&] { return judged.load() >= 4; }, 60s)) << [&] {
        std::lock_guard l(days.day_mutex);
        return capture::day::summary(days.day).dump() + " queue " + std::to_string(days.day.queue.size()) +
               " judged " + std::to_string(judged.load()) + " running " + std::to_string(days.day.facts.running);
    }();

    const Json stopped = ok("stop_all_day");
    EXPECT_EQ(stopped["running"], false);
    EXPECT_EQ(stopped["endedBy"], "person");
    ASSERT_EQ(stopped["closed"].size(), 1u) << stopped.dump();
    const Json& meeting = stopped["closed"][0];
    // The id is made by the day and names the files on disk, the upload and the journal entry, so
    // everything below is looked up by it.
    EXPECT_EQ(meeting["pieces"], 2);
    EXPECT_EQ(meeting["closedBy"], "stop");
    const std::string id = meeting["id"];
    const fs::path allday = data / "recordings" / "allday";
    const fs::path file = allday / "meetings" / (id + ".ogg");
    EXPECT_EQ(meeting["path"], file.string());

    // The meeting decodes as two pieces of two seconds.
    EXPECT_NEAR(decoded_sec(file, tmp.path / "m.f32"), 2.0, 0.05);
    // The first piece of a meeting becomes the meeting file itself, and later ones go to a folder
    // of their own under the id, numbered from 1. Hence two pieces give one segment.
    const fs::path segment = allday / "meetings" / "segments" / id / "1.ogg";
    EXPECT_NEAR(decoded_sec(segment, tmp.path / "s.f32"), 2.0, 0.05);
    // This length covers the whole meeting, 2 + 2 s, although the file at path holds only the
    // first two.
    EXPECT_NEAR(meeting["fileDurationSec"].get<double>(), 4.0, 0.05);
    // The silent pieces stay held.
    for (const char* held : {"2.ogg", "3.ogg", "4.ogg"}) EXPECT_TRUE(fs::exists(allday / "pieces" / held)) << held;
    EXPECT_FALSE(fs::exists(allday / "pieces" / "0.ogg"));

    // What an upload of the meeting file sends.
    auto files = upload::pieces_of(file);
    ASSERT_TRUE(files.has_value()) << files.error();
    // The order counts: the service numbers the parts from 1 as they are sent, so the meeting file
    // has to arrive as part 1 and segment 1.ogg as part 2, which the hashes below confirm.
    EXPECT_EQ(*files, (std::vector<fs::path>{file, segment}));
    testing_fake::Fake notes;
    mobile::Context upload_ctx;
    upload_ctx.allowed.roots = {allday};
    upload_ctx.diag = [](std::string_view) {};
    upload::UploadRequest req;
    req.api_base = notes.base();
    req.token = testing_fake::NOTES_TOKEN;
    req.recording_id = id;
    req.path = meeting["path"];
    req.client = "desktop linux";
    req.duration_sec = meeting["fileDurationSec"].get<double>();
    auto sent = upload::upload_recording(upload_ctx, req);
    ASSERT_TRUE(sent.has_value()) << sent.error();
    auto served = notes.state();
    EXPECT_EQ(served["objects"][id + "/1"]["sha256"], testing_fake::sha256_file(file));
    EXPECT_EQ(served["objects"][id + "/2"]["sha256"], testing_fake::sha256_file(segment));
    EXPECT_EQ(served["joins"][0]["count"], 2);

    // An independent reader of the journal sees the same day.
    auto py = test_support::run_shell(
        "/usr/bin/python3 -c 'import json,sys; j=json.load(open(sys.argv[1])); c=j[\"plan\"][\"closed\"]; "
        "print(j[\"day\"][\"running\"], j[\"day\"][\"endedBy\"], len(c), c[0][\"id\"], c[0][\"placed\"], "
        "c[0][\"closedBy\"], c[0][\"pieces\"], sorted(p[\"index\"] for p in j[\"plan\"][\"pieces\"]))' '" +
        (allday / "day.json").string() + "'");
    // Pieces 0 and 1 have moved from the plan into the closed meeting, and the three held ones are
    // still listed, including piece 4, which the stop closed.
    EXPECT_EQ(py.out, "False person 1 " + id + " True stop [0, 1] [2, 3, 4]\n");

    // Acknowledging takes the meeting off the closed list, so the next status no longer offers it.
    EXPECT_EQ(ok("all_day_ack", {{"payload", {{"id", id}}}}), Json::parse(R"({"ok":true})"));
    EXPECT_TRUE(ok("all_day_status")["closed"].empty());
}

}  // namespace
