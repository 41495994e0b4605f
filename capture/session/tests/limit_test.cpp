// The length limit: the page's orders, the close on the injected clock and
// the kept answer, and what the orphan scan leaves out meanwhile.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include <condition_variable>
#include <future>

#include "capture/session/last_words.hpp"
#include "fakes.hpp"
#include "ogg_reader.hpp"

namespace capture::session {
namespace {

using testing::FakeCapturer;
using testing::ManualClock;
using testing::feed_both;
namespace fs = std::filesystem;

// Fills just the third field, so the order carries a stop value and no flags. Passing nullopt
// gives an order with no limit at all, which `apply` takes as removing it.
limit::LimitOrder stop_at(std::optional<double> sec) { return {std::nullopt, std::nullopt, sec}; }

TEST(LimitOrders, StartLimitAndOrdersTable) {
    // A missing, zero or negative limit at the start falls back to 43260 s; a positive one such as
    // 7260 is taken as given. `ordered` starts out false, and that lets the first order lower the
    // limit.
    EXPECT_EQ(limit::Held::at_start(std::nullopt).limit, 43260.0);
    EXPECT_EQ(limit::Held::at_start(0.0).limit, 43260.0);
    EXPECT_EQ(limit::Held::at_start(-5.0).limit, 43260.0);
    EXPECT_EQ(limit::Held::at_start(7260.0), (limit::Held{7260.0, false}));

    // First order lowers; later ones only raise or remove, for good.
    auto held = limit::Held::at_start(7260.0);
    struct Step {
        std::optional<double> stop;
        std::optional<double> want;
    };
    // Traced from 7260: the first order lowers it to 600, 300 is ignored, 900 raises it, nullopt
    // removes it, and 1200 cannot bring a limit back.
    for (auto [stop, want] : {Step{600, 600}, Step{300, 600}, Step{900, 900}, Step{std::nullopt, std::nullopt},
                              Step{1200, std::nullopt}}) {
        limit::apply(held, stop_at(stop));
        EXPECT_EQ(held.limit, want) << "order " << stop.value_or(-1);
        // Holds after each step, also after 300, which changes nothing: an order that is ignored
        // still counts as given.
        EXPECT_TRUE(held.ordered);
    }

    // A true `account_only` or `remind_only` makes the order leave the limit alone, even with a
    // stop of 60 beside it. `ordered` stays false as well, so a later stop order still counts as
    // the first and may lower.
    for (auto order : {limit::LimitOrder{std::nullopt, true, std::nullopt}, limit::LimitOrder{true, std::nullopt, 60.0},
                       limit::LimitOrder{true, true, std::nullopt}}) {
        auto h = limit::Held::at_start(7260.0);
        limit::apply(h, order);
        EXPECT_EQ(h, (limit::Held{7260.0, false}));
    }
    // Zero means different things in the two places: at the start it selects the default, but in
    // an order it removes the limit.
    auto removed = limit::Held::at_start(7260.0);
    limit::apply(removed, stop_at(0.0));
    EXPECT_EQ(removed, (limit::Held{std::nullopt, true}));
}

TEST(LimitOrders, ReadingTheOrder) {
    struct Case {
        const char* json;
        std::optional<bool> account, remind;
        std::optional<double> stop;
    };
    // Both forms are read. In an object unknown keys are skipped and null equals a missing key; in
    // an array values go by position, a short array leaves the rest empty, and 1.5e3 reads as
    // 1500.
    for (const auto& c : {Case{R"({"stopSec":600,"warning":"w","reminder":"r"})", {}, {}, 600.0},
                          Case{R"({"accountOnly":true,"remindOnly":null,"stopSec":null})", true, {}, {}},
                          Case{R"({})", {}, {}, {}}, Case{R"([])", {}, {}, {}},
                          Case{R"([false,true])", false, true, {}}, Case{R"([null,null,1.5e3])", {}, {}, 1500.0}}) {
        auto o = limit::parse_order(nlohmann::json::parse(c.json));
        ASSERT_TRUE(o) << c.json << ": " << o.error();
        EXPECT_EQ(o->account_only, c.account) << c.json;
        EXPECT_EQ(o->remind_only, c.remind) << c.json;
        EXPECT_EQ(o->stop_sec, c.stop) << c.json;
    }
    struct Bad {
        const char* json;
        const char* error;
    };
    // The texts are compared whole, down to the quotes round a string and the backticks round an
    // integer. Values are not converted: "600" is no number and 1 is no boolean. An array may be
    // shorter than three elements but not longer.
    for (const auto& b : {Bad{R"("soon")", R"(invalid type: string "soon", expected struct LimitOrder)"},
                          Bad{R"(12)", "invalid type: integer `12`, expected struct LimitOrder"},
                          Bad{R"([1,2,3,4])", "invalid length 4, expected struct LimitOrder with 3 elements"},
                          Bad{R"({"stopSec":"600"})", R"(invalid type: string "600", expected f64)"},
                          Bad{R"({"remindOnly":1})", "invalid type: integer `1`, expected a boolean"}}) {
        auto o = limit::parse_order(nlohmann::json::parse(b.json));
        ASSERT_FALSE(o) << b.json;
        EXPECT_EQ(o.error(), b.error) << b.json;
    }
}

// Runs a session against a fake capturer and a clock moved by hand, so a limit of minutes is
// tested without waiting. Members are built in the order of declaration and destroyed in reverse,
// so `session` must stay below the state, folder, capturer and clock it is built from.
struct LimitTest : ::testing::Test {
    fixture::TempDir tmp;
    CaptureState state;
    ManualClock clock;
    std::shared_ptr<FakeCapturer> capturer = std::make_shared<FakeCapturer>();
    fs::path dir = tmp.path / "recordings";
    std::unique_ptr<Session> session = std::make_unique<Session>(state, dir, capturer, clock);

    // Copies the handle under the state's lock and lets go before audio is fed. The result is null
    // when nothing is live, so call `start` first.
    mixer::Handle mixer() {
        std::lock_guard l(state.mutex);
        return state.live ? state.live->mixer : nullptr;
    }
    void start(std::optional<double> limit_sec, std::string id = "m1") {
        StartRequest r;
        r.meeting_id = std::move(id);
        r.limit_sec = limit_sec;
        auto s = session->start_with(r);
        ASSERT_TRUE(s) << s.error().text();
    }
    // `sec` seconds of audio and of clock.
    double at = 0;
    // Moves audio and clock by the same amount, as a healthy recording does. Tests of a stall or a
    // pause advance `clock` alone, so that the two drift apart.
    void run_for(double sec) {
        feed_both(mixer(), at, sec, 0.1f);
        at += sec;
        clock.advance(sec);
    }
};

TEST_F(LimitTest, ClosesOnceClockAndAudioReachTheLimitAndKeepsTheAnswer) {
    start(4.0);
    run_for(3.0);
    // The limit is looked at when `check_limit` is called, so the tests decide the moment: at 3 s
    // of 4 it does nothing, at 4.2 s it closes before returning.
    session->check_limit();
    ASSERT_TRUE(session->recording());
    run_for(1.2);
    session->check_limit();
    EXPECT_FALSE(session->recording());
    EXPECT_FALSE(limit::closing());

    // Between the close and the collecting of the answer the status reports no recording but a
    // pending stop, with its reason and meeting, so the page can tell there is a result to fetch.
    auto st = to_json(session->capture_status());
    EXPECT_EQ(st["recording"], false);
    EXPECT_EQ(st["pendingStop"], true);
    EXPECT_EQ(st["stoppedBy"], "limit");
    EXPECT_EQ(st["meetingId"], "m1");

    // The first stop after the close hands over the kept answer, and with that it is used up: the
    // second one finds nothing.
    auto kept = session->stop_capture();
    ASSERT_TRUE(kept) << kept.error().text();
    EXPECT_EQ(kept->path, (dir / "m1.ogg").string());
    EXPECT_GE(kept->file_duration_sec, 4.0);
    EXPECT_LE(kept->file_duration_sec, 4.6);
    EXPECT_EQ(session->stop_capture().error().text(), "nothing is recording");

    auto read = fixture::read_ogg(dir / "m1.ogg");
    ASSERT_FALSE(read.pages.empty());
    EXPECT_TRUE(read.pages.back().eos);
    // A proper close leaves no crash evidence.
    EXPECT_FALSE(fs::exists(dir / "last-words" / "m1.json"));
}

TEST_F(LimitTest, AStalledCaptureIsClosedTenMinutesPastTheLimitOnTheClock) {
    // With the limit at 100 s and audio stuck at 50 s, the audio can never reach the limit. The
    // clock alone closes at 100 + 600 = 700 s: 50 + 649 = 699 is still open, one second more is
    // not.
    start(100.0);
    run_for(50.0);
    clock.advance(649.0);  // 699 s on the clock, 50 s of audio
    session->check_limit();
    ASSERT_TRUE(session->recording());
    clock.advance(1.0);
    session->check_limit();
    ASSERT_FALSE(session->recording());
    auto kept = session->stop_capture();
    ASSERT_TRUE(kept);
    EXPECT_NEAR(kept->wall_clock_sec, 700.0, 1e-6);
}

TEST_F(LimitTest, APausedRecordingStaysOpenAndClosesAfterItResumes) {
    start(10.0);
    run_for(8.0);
    ASSERT_TRUE(session->pause_capture());
    // Far beyond the limit and the ten minutes of grace, yet a paused recording is left open.
    clock.advance(5000.0);
    session->check_limit();
    ASSERT_TRUE(session->recording()) << "paused";
    ASSERT_TRUE(session->resume_capture());
    // 8 s recorded plus 5000 s paused. Without this the next audio would carry stamps from before
    // the pause.
    at = 5008.0;  // stamps go on with the shared clock
    // Paused time does not count: 8 + 1 = 9 s is below the limit of 10, and the next 1.2 s bring
    // it to 10.2.
    run_for(1.0);
    session->check_limit();
    ASSERT_TRUE(session->recording()) << "9 s after the resume";
    run_for(1.2);
    session->check_limit();
    EXPECT_FALSE(session->recording());
}

TEST_F(LimitTest, PiecesAreNeverClosedHere) {
    StartRequest r;
    r.limit_sec = 2.0;
    ASSERT_TRUE(session->start_with(r, PiecesAt{tmp.path / "day", 0}));
    // 5 s of audio and 1005 s of clock pass both the limit of 2 s and the ten minutes beyond it,
    // so either rule would have closed an ordinary recording.
    run_for(5.0);
    clock.advance(1000.0);
    session->check_limit();
    EXPECT_TRUE(session->recording());
}

TEST_F(LimitTest, OrdersMoveTheRunningLimitAndAreRefusedWhileStopping) {
    EXPECT_TRUE(session->set_capture_limit(stop_at(1.0))) << "no recording: nothing to change";
    start(7260.0);
    // As the first order it may lower 7260 to 3, which the 3.2 s that follow exceed.
    ASSERT_TRUE(session->set_capture_limit(stop_at(3.0)));
    run_for(3.2);
    ASSERT_TRUE(session->set_capture_limit(stop_at(2.0)));  // never lowered again
    session->check_limit();
    EXPECT_FALSE(session->recording());

    // A new recording may start although nobody fetched the answer kept from the one before.
    start(7260.0, "m2");
    session->request_stop();
    auto refused = session->set_capture_limit(stop_at(10.0));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "the recording is already stopping");
    // After `request_stop` the recording shows as paused with its stop pending. `stoppedBy` is
    // absent because the limit did not end it.
    auto st = to_json(session->capture_status());
    EXPECT_EQ(st["paused"], true);
    EXPECT_EQ(st["pendingStop"], true);
    EXPECT_FALSE(st.contains("stoppedBy"));

    // The outer optional holds an answer and the inner expected holds its error. The recording is
    // still stopping here, yet the complaint is about the payload: arguments are read before the
    // state is looked at.
    auto routed = route(*session, "set_capture_limit", nlohmann::json::parse(R"({"payload":"x"})"));
    ASSERT_TRUE(routed && !routed->has_value());
    EXPECT_EQ(routed->error().text(),
              R"(invalid args `payload` for command `set_capture_limit`: invalid type: string "x", expected struct LimitOrder)");
}

// The stop waits inside its system words until the test lets it go.
class HeldStopCapturer final : public Capturer {
public:
    // Claims both halves as open but delivers no audio itself; the test feeds the mixer.
    std::expected<Opened, Error> start(const mixer::Handle&, const Want&) override {
        Opened o;
        o.mic = o.sys = true;
        return o;
    }
    // Tells the test that the stop has got this far, then waits for `go`. One condition variable
    // serves both directions, hence `notify_all`. The 30 s bound keeps a test that failed early
    // from hanging forever.
    std::string os() override {
        std::unique_lock l(m);
        in_os = true;
        cv.notify_all();
        cv.wait_for(l, std::chrono::seconds(30), [&] { return go; });
        return "held";
    }
    std::mutex m;
    std::condition_variable cv;
    bool in_os = false, go = false;
};

// Puts the file's time far in the past, so that it is not passed over as freshly written.
void make_old(const fs::path& p) {
    struct timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

std::vector<std::string> names_of(const nlohmann::ordered_json& scan) {
    std::vector<std::string> out;
    for (const auto& f : scan["files"]) out.push_back(f["name"]);
    return out;
}

TEST_F(LimitTest, RunningClosingAndHeldRecordingsAreInTheInventoryOnlyAndKeepTheirNotes) {
    auto note = [&](const std::string& name) { return dir / "last-words" / (name + ".json"); };
    // Needs the recording to exist already, since `make_old` asserts on it. The note is planted by
    // hand so that the scan has one to keep or to sweep.
    auto old_with_note = [&](const std::string& name) {
        make_old(dir / (name + ".ogg"));
        std::ofstream(note(name)) << "{}";
    };
    // Held by the limit.
    start(1.0, "held");
    run_for(1.1);
    session->check_limit();
    ASSERT_FALSE(session->recording());
    // Closing: its stop waits in the system words.
    auto slow = std::make_shared<HeldStopCapturer>();
    // Shares state and folder with `session`, so that a scan through one has to respect a stop
    // running in the other.
    Session closing_session(state, dir, slow, clock);
    StartRequest r;
    r.meeting_id = "closing";
    ASSERT_TRUE(closing_session.start_with(r));
    feed_both(mixer(), 0.0, 1.0, 0.1f);
    // The stop blocks in `os()`, so it needs its own thread. Should an assertion leave the test
    // early, the future's destructor waits for that thread before `closing_session` is destroyed.
    auto stop = std::async(std::launch::async, [&] { return closing_session.stop_capture(); });
    {
        // Scanning before this point could come too early, with the stop not yet under way.
        std::unique_lock l(slow->m);
        ASSERT_TRUE(slow->cv.wait_for(l, std::chrono::seconds(30), [&] { return slow->in_os; }));
    }
    for (const char* name : {"held", "closing"}) old_with_note(name);
    auto scan = session->orphan_recordings();
    ASSERT_TRUE(scan) << scan.error().text();
    EXPECT_EQ((*scan)["files"], nlohmann::ordered_json::array());
    // Sorted by path, not by start: "closing" comes first although "held" was recorded earlier.
    EXPECT_EQ((*scan)["inventory"],
              nlohmann::ordered_json({(dir / "closing.ogg").string(), (dir / "held.ogg").string()}));
    EXPECT_EQ((*scan)["retryInMs"], nullptr);
    for (const char* name : {"held", "closing"}) EXPECT_TRUE(fs::exists(note(name))) << name;

    {
        // `go` is set under the mutex the waiter checks it with, so the wake-up cannot be missed.
        std::lock_guard l(slow->m);
        slow->go = true;
        slow->cv.notify_all();
    }
    ASSERT_TRUE(stop.get());
    // Collecting the answer ends the hold on `held.ogg`, and the next scan may list it.
    ASSERT_TRUE(session->stop_capture()) << "the held answer";
    // Running: the fresh note of its own start stays, the other two are
    // sealed and listed, their notes go.
    start(std::nullopt, "running");
    // Aged too, so that its absence from the list comes from its running and not from being fresh.
    make_old(dir / "running.ogg");
    for (const char* name : {"held", "closing"}) old_with_note(name);
    scan = session->orphan_recordings();
    ASSERT_TRUE(scan);
    EXPECT_EQ(names_of(*scan), (std::vector<std::string>{"closing", "held"}));
    EXPECT_EQ((*scan)["inventory"].size(), 3u);
    for (const auto& f : (*scan)["files"]) {
        EXPECT_EQ(f["sealed"], true) << f.dump();
        EXPECT_FALSE(f.contains("ended")) << f.dump();
    }
    for (const char* name : {"held", "closing"}) EXPECT_FALSE(fs::exists(note(name))) << name;
    EXPECT_TRUE(fs::exists(note("running")));
}


TEST_F(LimitTest, RoutingOfTheLimitTheScanAndTheMeters) {
    auto ok = [](const std::optional<std::expected<Json, Error>>& a) { return a && a->has_value(); };
    start(7260.0);
    // The command is accepted with the plugin prefix as well as bare, and the payload in array
    // form, where the third place is the stop value.
    auto ordered = route(*session, "plugin:capture|set_capture_limit", nlohmann::json::parse(R"({"payload":[null,null,5]})"));
    ASSERT_TRUE(ok(ordered)) << ordered->error().text();
    EXPECT_TRUE((*ordered)->is_null());
    run_for(5.1);
    session->check_limit();
    EXPECT_FALSE(session->recording()) << "the array form's stopSec applied";

    auto scan = route(*session, "orphan_recordings", nlohmann::json::object());
    ASSERT_TRUE(ok(scan));
    EXPECT_EQ((**scan)["inventory"].size(), 1u) << (*scan)->dump();

    // An empty list of microphones is a valid question with an empty answer, while an element of
    // the wrong type refuses the whole argument.
    auto quiet = route(*session, "mic_levels", nlohmann::json::parse(R"({"uids":[]})"));
    ASSERT_TRUE(ok(quiet));
    EXPECT_EQ((*quiet)->dump(), R"({"levels":{},"refused":{},"shut":0})");
    auto bad = route(*session, "mic_levels", nlohmann::json::parse(R"({"uids":[1]})"));
    ASSERT_TRUE(bad && !bad->has_value());
    EXPECT_EQ(bad->error().text(), "invalid args `uids` for command `mic_levels`: wrong type");
}

}  // namespace
}  // namespace capture::session
