// The watchdog's decisions on a hand-driven clock: each tick is made by the
// test, so the waits between tries run in no time.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <regex>
#include <string>
#include <vector>

#include "capture/session/watchdog.hpp"
#include "fakes.hpp"
#include "ogg_reader.hpp"

namespace capture::session {
namespace {

using testing::FakeCapturer;
using testing::FakeHalves;
using testing::ManualClock;

// Half a second is exact in binary, so adding it up over and over gives exact sums, and the tests
// below can compare clock times with EXPECT_DOUBLE_EQ.
constexpr double STEP = 0.5;  // the watchdog's pace

// Member order matters: session is built from state, tmp, capturer and clock, and wd from session,
// so each must be declared after what it uses. Destruction runs the other way, so wd goes before
// the session pointer, the clock and the list its hook writes to.
struct WatchdogTest : ::testing::Test {
    fixture::TempDir tmp;
    CaptureState state;
    ManualClock clock;
    std::shared_ptr<FakeCapturer> capturer = std::make_shared<FakeCapturer>();
    std::shared_ptr<Session> session = std::make_shared<Session>(state, tmp.path / "recordings", capturer, clock);
    std::vector<bool> told;
    // The hook keeps each value it is given and reports success, so told is the exact sequence of
    // stuck and unstuck messages.
    Watchdog wd{session, Watchdog::Hooks{[this](bool stuck) -> std::expected<void, std::string> {
                                             told.push_back(stuck);
                                             return {};
                                         },
                                         {}}};
    double fed = 0.0;  // shared-clock seconds of audio pushed so far

    // Requests without a meeting id become "m1". A failed ASSERT here leaves only this helper, so
    // the calling test carries on after it.
    void start(StartRequest r = {}) {
        if (!r.meeting_id) r.meeting_id = "m1";
        auto s = session->start_with(r);
        ASSERT_TRUE(s.has_value()) << s.error().text();
    }
    // Audio arrives on the given halves while the watchdog looks.
    void run(double sec, bool mic = true, bool sys = true) {
        // The small slack stops rounding from adding a step: run(1.0) is exactly two ticks. Each
        // step feeds first, then moves the clock, then ticks, so the watchdog looks at audio that
        // reaches up to the present moment.
        for (double done = 0; done < sec - 1e-9; done += STEP) {
            // Fetched again on each step, because a tick or a new recording may have changed which
            // mixer the capturer was last given.
            auto m = capturer->last_mixer;
            if (mic && sys) testing::feed_both(m, fed, STEP, 0.1f);
            else if (mic) testing::feed(m, Half::Microphone, fed, STEP, 0.1f);
            else if (sys) testing::feed(m, Half::MeetingSound, fed, STEP, 0.1f);
            fed += STEP;
            clock.advance(STEP);
            wd.tick();
        }
    }
    // Nothing arrives; the clock seconds of each new capture start.
    std::vector<double> quiet(double sec) {
        // Times are counted from the call to quiet, not from the last audio. They match only when
        // quiet directly follows a run that fed audio.
        std::vector<double> starts;
        const double from = clock.seconds();
        for (double done = 0; done < sec - 1e-9; done += STEP) {
            clock.advance(STEP);
            fed += STEP;  // the shared clock runs on
            // Comparing the count before and after the tick ties a start to the clock second of
            // that tick; two starts within one tick would give one entry.
            const int before = capturer->starts;
            wd.tick();
            if (capturer->starts != before) starts.push_back(clock.seconds() - from);
        }
        return starts;
    }
    // The watchdog's own thread may be the one that acts on a choice's wake,
    // so a rebuild can land just after the test's ticks return.
    int starts_once(int want) {
        // Gives up after 500 waits of 10 ms, about five seconds, and returns the real count, so
        // the caller's comparison also catches a start too many.
        for (int i = 0; i < 500 && capturer->starts < want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return capturer->starts;
    }
    // Stops the recording to get its report, so it can be used once per recording and comes last
    // in a test. If the stop fails, the expectation is noted and a null Json is returned.
    Json report() {
        auto r = session->stop_now();
        EXPECT_TRUE(r.has_value());
        return r ? to_json(*r) : Json();
    }
    // Gives f the live Running through with_running and hands back what f returns. Call it only
    // while a recording is running, because f receives the dereferenced optional.
    template <class F>
    auto inside(F&& f) {
        return session->with_running([&](std::optional<Running>& r) {
            EXPECT_TRUE(r.has_value());
            return f(*r);
        });
    }
};

TEST_F(WatchdogTest, StallRebuildsAtOnceThenBacksOffOneTwoFourEightSixteen) {
    start();
    run(1.0);
    ::testing::internal::CaptureStderr();
    // With a try at 3.5 s and the waits below, the starts fall at 3.5, 4.5, 6.5, 10.5, 18.5, 34.5
    // and 50.5 s. That is seven within 55 s; the next would be at 66.5 s.
    auto starts = quiet(55.0);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_GE(starts.size(), 7u);
    EXPECT_DOUBLE_EQ(starts[0], 3.5);  // the first look past the 3 s stall
    // The wait doubles up to 16 s and then stays there, which is why 16 stands twice.
    const std::vector<double> waits = {1, 2, 4, 8, 16, 16};
    for (size_t i = 0; i < waits.size(); ++i) EXPECT_DOUBLE_EQ(starts[i + 1] - starts[i], waits[i]) << i;
    for (int n = 1; n <= 7; ++n)
        EXPECT_NE(log.find(fmt::format("rebuilding it (attempt {})", n)), std::string::npos) << n << "\n" << log;
    EXPECT_NE(log.find("[nupi] capture has delivered nothing for 3.5s — rebuilding it (attempt 1)"), std::string::npos);

    // The sound comes back: the stall's story tells what the rebuilds cost.
    const auto tries = starts.size();
    run(1.0);
    const Json j = report();
    // Seven rebuilds belong to one silence: restarts counts each try, while the recovery, the
    // stall and the gap are booked once for the whole episode.
    EXPECT_EQ(j["restarts"], tries);
    EXPECT_EQ(j["restartsRecovered"], 1);
    EXPECT_EQ(j["stalls"], 1);
    EXPECT_EQ(j["gaps"], 1);
    const std::string heard = j["stallHeard"];
    EXPECT_NE(heard.find(" after нупи went for it: "), std::string::npos) << heard;
    EXPECT_NE(heard.find(fmt::format(" over {} attempts (nothing here measures what the device took)", tries)),
              std::string::npos)
        << heard;
    EXPECT_GT(j["backWorstSec"].get<double>(), 30.0);
}

TEST_F(WatchdogTest, PausedRecordingIsNeverRebuiltAndItsDownHalfIsHeldAsPaused) {
    start();
    run(1.0);
    capturer->end(Half::Microphone, Ending{"the microphone went away", true, 2});
    // Only the meeting sound is fed, so the capture as a whole is still delivering and the
    // watchdog sees one dead half rather than a stall.
    run(STEP, false, true);  // the death is seen; a test-open goes out
    // Lets the outstanding test-open finish before the pause, so the count of asks taken below
    // cannot move because of a question asked earlier.
    wd.settle_helpers();
    ASSERT_TRUE(session->pause_capture().has_value());
    const int asks = capturer->mic_asks;
    EXPECT_TRUE(quiet(30.0).empty());
    // The one start is the recording's own; thirty silent seconds would otherwise be far past the
    // 3 s stall.
    EXPECT_EQ(capturer->starts, 1);
    EXPECT_EQ(capturer->mic_asks, asks);  // no test-open while paused
    // Thirty seconds at half a second per step are 60 ticks, and each one books the open
    // microphone outage as held in slot 1, so the outage stays open through the pause.
    EXPECT_EQ(inside([](Running& r) { return r.restarts.half_back.open[0]->held[1]; }), 60u);
    EXPECT_EQ(report()["restarts"], 0);
}

TEST_F(WatchdogTest, TestOpenYesCountsOnlyForTheTryItWasAskedIn) {
    start();
    run(1.0);
    // Makes the fake answer yes to a test-open. The question itself goes out on the tick that sees
    // the half down, and the answer is acted on at a later tick.
    capturer->opens = true;
    capturer->end(Half::Microphone, Ending{"the microphone went away", true, 2});
    run(STEP, false, true);
    wd.settle_helpers();
    EXPECT_EQ(capturer->mic_asks, 1);
    // A rebuild happened since the question was asked.
    inside([&](Running& r) {
        // Changing tried_at by hand stands in for a rebuild: the waiting yes was asked under the
        // earlier value and no longer matches.
        r.tried_at = clock.now() - std::chrono::seconds(10);
        return 0;
    });
    run(STEP, false, true);
    wd.settle_helpers();
    EXPECT_EQ(capturer->starts, 1);  // the stale yes was dropped; asked again
    EXPECT_EQ(capturer->mic_asks, 2);
    ::testing::internal::CaptureStderr();
    // The second question was asked under the present tried_at, so its yes holds and this tick
    // rebuilds.
    run(STEP, false, true);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(capturer->starts, 2);
    EXPECT_NE(log.find("a half that is down can open now — rebuilding to pick it up (mic down=true missing=None, "
                       "output down=false missing=None)"),
              std::string::npos)
        << log;
    run(1.0);
    const Json j = report();
    EXPECT_EQ(j["halvesDied"], 1);
    EXPECT_EQ(j["halvesBack"], 1);
    // A rebuild that picks up a dead half is booked under halvesBack. The restarts count stays at
    // zero because the capture never stalled as a whole.
    EXPECT_EQ(j["restarts"], 0);
    // The half's own last words are kept behind a prefix naming which half stopped, even though
    // the rebuild that followed succeeded.
    EXPECT_EQ(j["lastRestartError"], "the microphone stopped delivering mid-meeting: the microphone went away");
    EXPECT_TRUE(j["halfBack"].get<std::string>().starts_with("microphone down ")) << j["halfBack"];
    EXPECT_TRUE(j["micDownSec"].is_number());
    // A half that was never down reports null rather than zero seconds.
    EXPECT_TRUE(j["sysDownSec"].is_null());
}

TEST_F(WatchdogTest, DeviceChoiceWinsOverATestOpenYes) {
    start();
    run(1.0);
    capturer->opens = true;
    capturer->end(Half::Microphone, Ending{"gone", true, 2});
    run(STEP, false, true);
    wd.settle_helpers();  // a yes waits in the slot
    // The tick after this has two reasons to rebuild at once, a waiting yes for the microphone and
    // a chosen output. One rebuild must serve both and be told as the choice.
    ASSERT_EQ(session->choose_device("output", "second"), true);
    ::testing::internal::CaptureStderr();
    run(STEP, false, true);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(capturer->starts, 2);
    EXPECT_EQ(capturer->last_want.output_uid, "second");
    // The run of spaces is part of the logged text, so the match fails if either side is tidied
    // alone.
    EXPECT_NE(log.find("a device was chosen while the meeting was running — rebuilding onto it                  (mic "
                       "None, output Some(\"second\"))"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("can open now"), std::string::npos) << log;
    run(1.0);
    const Json j = report();
    EXPECT_EQ(j["switches"], 1);
    // A device somebody picked counts as a switch; deviceChanges is left for moves nobody asked
    // for.
    EXPECT_EQ(j["deviceChanges"], 0);
}

TEST_F(WatchdogTest, MicrophoneRefusedAtItsDeathCountsAsNotOpened) {
    start();
    run(1.0);
    const std::string words = "linux-mic-muted \u2014 the microphone is muted in the sound settings.";
    capturer->end(Half::Microphone, Ending{words, true, 1});
    run(STEP, false, true);
    // Read after the tick that saw the death, since that tick is what turns the microphone's state
    // from opened to refused.
    Json s = to_json(session->capture_status());
    EXPECT_EQ(s["sources"]["mic"], false);
    EXPECT_EQ(s["devices"]["micMissing"], "denied");
    EXPECT_EQ(s["devices"]["micError"], words);
    // A choice for it is ignored until a rebuild opens it again.
    ASSERT_EQ(session->choose_device("mic", "other_mic"), true);
    run(1.0, false, true);
    EXPECT_EQ(capturer->starts, 1);
    EXPECT_EQ(report()["switches"], 0);
}

TEST_F(WatchdogTest, FailedRebuildBooksItsAttemptAndKeepsWhatWasOpen) {
    start();
    run(1.0);
    const std::string refused = "the sound server did not answer; is PulseAudio or PipeWire running?";
    capturer->refuse = Error::capture(refused);
    // The single try comes at 3.5 s, on the last of the seven ticks, and is refused.
    ASSERT_EQ(quiet(3.5).size(), 1u);
    inside([](Running& r) {
        // The old halves are gone and nothing replaced them, yet the opened flags and device names
        // still describe the last capture that worked, so the status does not flip during a short
        // outage.
        EXPECT_EQ(r.halves, nullptr);
        EXPECT_TRUE(r.mic_opened);
        EXPECT_TRUE(r.sys_opened);
        EXPECT_EQ(r.devices.mic, "Fake microphone");
        EXPECT_TRUE(r.tried_at.has_value());
        EXPECT_EQ(r.spend.attempts, 1u);
        return 0;
    });
    EXPECT_EQ(to_json(session->capture_status())["sources"]["mic"], true);
    capturer->refuse.reset();
    // The failed try was at 3.5 s and the first wait is one second, so the second of these two
    // ticks, at 4.5 s, makes the next one.
    EXPECT_EQ(quiet(1.0).size(), 1u);  // the next try after one second
    run(1.0);
    const Json j = report();
    // The refusal stays in the report although the later try succeeded, and the two attempts count
    // both the failed and the good one.
    EXPECT_EQ(j["lastRestartError"], refused);
    EXPECT_NE(j["stallHeard"].get<std::string>().find(" over 2 attempts"), std::string::npos) << j["stallHeard"];
}

// Each case lets something happen to the recording while the replacement capture is being started,
// then checks that the replacement is not installed and that the log says why.
TEST_F(WatchdogTest, ReplacementArrivingTooLateIsDropped) {
    struct Case {
        const char* name;
        std::function<void()> meanwhile;
        std::string log;
    };
    std::vector<Case> cases = {
        {"stop requested", [&] { session->request_stop(); }, "a replacement capture arrived after Спри"},
        {"recording ended", [&] { (void)session->stop_now(); }, "the recording ended while capture was being rebuilt"},
        {"another recording", [&] {
             (void)session->stop_now();
             StartRequest r;
             r.meeting_id = "m2";
             ASSERT_TRUE(session->start_with(r).has_value());
         },
         "a replacement capture arrived after its meeting had ended"},
    };
    for (auto& c : cases) {
        // The first case leaves its recording running with a stop requested, so what is left over
        // is ended before the next round starts.
        if (session->recording()) (void)session->stop_now();
        // Building the id from the number of starts gives each round a meeting of its own.
        start(StartRequest{.meeting_id = std::string("m-") + std::to_string(capturer->starts)});
        run(1.0);
        // Set only after the recording has started, so that it fires inside the rebuild and not
        // inside start.
        capturer->during_start = c.meanwhile;
        ::testing::internal::CaptureStderr();
        // Taken before the rebuild: the rebuild's own start is before + 1, and the one the
        // callback makes for m2 is before + 2, which is the id checked below.
        const int before = capturer->starts;
        (void)quiet(3.5);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.log), std::string::npos) << c.name << "\n" << log;
        EXPECT_EQ(log.find("capture rebuilt"), std::string::npos) << c.name;
        if (std::string(c.name) == "stop requested") {
            inside([](Running& r) {
                EXPECT_EQ(r.halves, nullptr);
                EXPECT_TRUE(r.stopping);
                return 0;
            });
        } else if (std::string(c.name) == "another recording") {
            // m2 keeps its own halves (started inside the rebuild) and a clean story.
            inside([&](Running& r) {
                auto* h = dynamic_cast<FakeHalves*>(r.halves.get());
                EXPECT_NE(h, nullptr);
                if (h) {
                    EXPECT_EQ(h->id(), before + 2);
                }
                // The rebuild began under the previous recording, so neither its flag, its try
                // time nor its count may leak into m2.
                EXPECT_FALSE(r.rebuilding);
                EXPECT_FALSE(r.tried_at.has_value());
                EXPECT_EQ(r.restarts.restarts, 0u);
                return 0;
            });
        } else {
            EXPECT_FALSE(session->recording());
        }
    }
}

TEST_F(WatchdogTest, ChooseDevice) {
    // From here two threads can tick, this one and the watchdog's own, so rebuilds are counted
    // through starts_once instead of read straight after run.
    wd.start();  // a real thread, so a choice's wake can be seen
    EXPECT_EQ(session->choose_device("mic", "fake_mic"), false);  // nothing recording
    EXPECT_EQ(wd.wakes(), 0u);
    StartRequest r;
    // Starting on a named output makes the later return to the default a real change.
    r.output_uid = "second";
    start(r);
    auto bad = session->choose_device("speaker", "x");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text(), "no such device to choose: speaker");
    // A refused choice must not wake the watchdog, just as one made with no recording does not.
    EXPECT_EQ(wd.wakes(), 0u);
    // Through the plug-in's routing, with the page's argument checks.
    auto routed = route(*session, "plugin:capture|choose_device", {{"which", "mic"}});  // uid left out: null
    ASSERT_TRUE(routed && *routed);
    EXPECT_EQ(**routed, Json(true));
    auto missing = route(*session, "plugin:capture|choose_device", {{"uid", "x"}});
    ASSERT_TRUE(missing && !*missing);
    EXPECT_EQ(missing->error().text(), "invalid args `which` for command `choose_device`: missing");
    // The microphone already in use (the default): no rebuild.
    EXPECT_EQ(session->choose_device("mic", std::nullopt), true);
    // The routed choice and the direct one each wake the watchdog. Whether a choice needs a
    // rebuild is settled later, when the watchdog looks.
    EXPECT_EQ(wd.wakes(), 2u);
    run(1.0);
    // The wanted count is already reached, so this returns at once and checks that the run above
    // added no start.
    EXPECT_EQ(starts_once(1), 1);
    // "" is the default, which is not the output in use.
    EXPECT_EQ(session->choose_device("output", ""), true);
    run(1.0);
    EXPECT_EQ(starts_once(2), 2);
    EXPECT_EQ(capturer->last_want.output_uid, std::nullopt);
    // The same device again on a half that fell back is a rebuild.
    inside([](Running& r) {
        // Set by hand: the capture runs on a fallback, so asking again for the same device is a
        // request to try it once more.
        r.devices.output_fell_back = true;
        return 0;
    });
    EXPECT_EQ(session->choose_device("output", std::nullopt), true);
    run(1.0);
    EXPECT_EQ(starts_once(3), 3);
    // The thread is stopped before the report, so it cannot act while the counts are taken.
    wd.stop();
    const Json j = report();
    EXPECT_EQ(j["switches"], 2);
    EXPECT_EQ(j["deviceChanges"], 0);
}

TEST_F(WatchdogTest, StuckIsToldOnceEachWay) {
    bool stuck = false;
    wd.tick();
    // tell_stuck takes what was last said and returns what now holds. The caller must carry the
    // value over, or the same news would be told again.
    stuck = wd.tell_stuck(stuck);
    EXPECT_TRUE(told.empty());  // no recording: nothing said
    start();
    run(1.0);
    // Fifty calls over 25 silent seconds leave one message, because only a change of state is
    // told.
    for (int i = 0; i < 50; ++i) {
        (void)quiet(STEP);
        stuck = wd.tell_stuck(stuck);
    }
    EXPECT_EQ(told, std::vector<bool>{true});
    // Pausing ends the stuck state without any audio coming back; the second call after it adds
    // nothing.
    ASSERT_TRUE(session->pause_capture().has_value());
    stuck = wd.tell_stuck(stuck);
    stuck = wd.tell_stuck(stuck);
    EXPECT_EQ(told, (std::vector<bool>{true, false}));
}

TEST_F(WatchdogTest, ThirteenOutagesGiveThirteenGapsAndTwelvePlaces) {
    start();
    run(1.0);
    // Four silent seconds pass the 3.5 s mark once per round, so each outage gets one rebuild, and
    // the second of sound after it closes the gap.
    for (int i = 0; i < 13; ++i) {
        (void)quiet(4.0);
        run(1.0);
    }
    const Json j = report();
    EXPECT_EQ(j["gaps"], 13);
    // The list of places stops at twelve entries while the count goes on, so the two differ from
    // the thirteenth gap.
    EXPECT_EQ(j["gapsAt"].size(), 12u);
    EXPECT_EQ(j["restartsRecovered"], 13);
    EXPECT_NEAR(j["longestGapSec"].get<double>(), 4.5, 0.6);
}

TEST_F(WatchdogTest, DefaultDeviceMovedOnARebuildIsADeviceChange) {
    start();
    run(1.0);
    // Changed before the half ends, so that the rebuild opens under a name other than the recorded
    // one.
    capturer->output_name = "Second output";
    capturer->opens = true;
    capturer->end(Half::MeetingSound, Ending{"the default device changed; reopening on the new one", true, 2});
    run(STEP, true, false);
    wd.settle_helpers();
    ::testing::internal::CaptureStderr();
    run(STEP, true, false);
    const std::string log = ::testing::internal::GetCapturedStderr();
    run(1.0);
    EXPECT_NE(log.find("the devices moved: mic \"Fake microphone\" -> \"Fake microphone\", output \"Meeting\" -> "
                       "\"Second output\""),
              std::string::npos)
        << log;
    const Json j = report();
    EXPECT_EQ(j["deviceChanges"], 1);
    // No choice was made, so the new output is a device change and not a switch.
    EXPECT_EQ(j["switches"], 0);
    EXPECT_EQ(j["halvesBack"], 1);
}

TEST_F(WatchdogTest, RebuildsOntoTheSameMicrophoneCarryItsOpeningOver) {
    struct Case {
        const char* name;
        std::string mic_after;
        std::string uid_after;
        bool carried;
    };
    for (const Case& c : {Case{"same microphone", "Fake microphone", "fake_mic", true},
                          Case{"another", "Other microphone", "other_mic", false}}) {
        // The round before may have left another microphone set, so both name and uid are put back
        // before the recording starts.
        capturer->mic_name = "Fake microphone";
        capturer->default_mic_uid = "fake_mic";
        start(StartRequest{.meeting_id = fmt::format("open-{}", capturer->starts.load())});
        run(1.0);
        // Held across the rebuilds: the halves are replaced, but the same mixer goes on with the
        // recording.
        const auto m = capturer->last_mixer;
        std::optional<uint64_t> first;
        uint64_t mark = 0;
        {
            // The mixer is shared, so its tracks are read under its own mutex.
            std::lock_guard l(m->mutex);
            first = m->mixer.mic.first_position;
            mark = m->mixer.mic.heard_mark;
        }
        ASSERT_TRUE(first.has_value()) << c.name;
        // Two rebuilds fail; the third opens.
        capturer->refuse = Error::capture("no server");
        // The tries fall at 3.5 and 4.5 s. The next is due at 6.5 s, inside the two seconds that
        // follow, once the refusal is lifted.
        EXPECT_EQ(quiet(5.0).size(), 2u) << c.name;
        capturer->refuse.reset();
        capturer->mic_name = c.mic_after;
        capturer->default_mic_uid = c.uid_after;
        EXPECT_EQ(quiet(2.0).size(), 1u) << c.name;
        {
            std::lock_guard l(m->mutex);
            // The saved opening has to survive both failed tries and is used up by the one that
            // succeeds, whether it is put back or thrown away.
            EXPECT_FALSE(m->mixer.mic.saved_opening.has_value()) << c.name;
            if (c.carried) {
                EXPECT_EQ(m->mixer.mic.first_position, first) << c.name;
                EXPECT_EQ(m->mixer.mic.heard_mark, mark) << c.name;
            } else {
                // Another microphone has no first position until its own first block arrives; none
                // has been fed yet.
                EXPECT_FALSE(m->mixer.mic.first_position.has_value()) << c.name;
            }
        }
        run(1.0);
        EXPECT_EQ(report()["deviceChanges"], c.carried ? 0 : 1) << c.name;
    }
}

TEST_F(WatchdogTest, AHalfThatNeverOpenedIsDownWithoutAnOutage) {
    start();
    run(1.0);
    // The false in this ending is what differs from the deaths in the other tests, and it makes
    // the half count as never having opened.
    capturer->end(Half::Microphone, Ending{"could not open the microphone", false, 2});
    run(STEP, false, true);
    inside([](Running& r) {
        EXPECT_TRUE(r.mic_down);
        // Down, but with no outage opened and no last words kept, so the report has no death to
        // tell.
        EXPECT_FALSE(r.restarts.half_back.open[0].has_value());
        EXPECT_FALSE(r.restarts.last_words.has_value());
        return 0;
    });
    const Json j = report();
    EXPECT_EQ(j["halvesDied"], 0);
    EXPECT_EQ(j["halfBack"], "");
    EXPECT_EQ(j["lastRestartError"], "");
}

}  // namespace
}  // namespace capture::session
