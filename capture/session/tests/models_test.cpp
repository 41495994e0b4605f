/*
 * Pins down the JSON that reports, status and devices are written as, how a start request is read,
 * and the wording built for lost halves and stalls. The tests work on plain values in memory, with
 * no session, audio or files. Where a whole dump is compared, key order and number form count as
 * well as values, so 0 and 0.0 differ. Reading and writing treat absence with care: a missing
 * value, null, an empty string and false are not interchangeable, and the tests show which form
 * applies where.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/session/models.hpp"
#include "capture/session/restarts.hpp"
#include "golden.hpp"

namespace capture::session {
namespace {

// Collects keys in the order the object holds them, so that comparing the result catches a moved
// key as well as a missing one.
std::vector<std::string> keys(const Json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}


TEST(Report, KeysInTheirOrderWithTypesOfATroubleFreeRecording) {
    StopResponse r;
    r.path = "/r/a.ogg";
    Json j = to_json(r);
    EXPECT_EQ(keys(j), REPORT_KEYS);
    EXPECT_TRUE(j["gapsAt"].is_array());
    EXPECT_TRUE(j["gapsAt"].empty());
    // Three kinds of "nothing" are kept apart: seconds that were not measured are null, texts are
    // empty strings, and the gaps are an empty array.
    for (const char* k : {"slowestSoundSec", "micDownSec", "sysDownSec", "micReopenSec", "sysReopenSec"}) {
        EXPECT_TRUE(j[k].is_null()) << k;
    }
    for (const char* k : {"stallHeard", "stallPlaying", "halfBack", "machineDown", "micLost", "sysLost", "micClock",
                          "lastRestartError"}) {
        EXPECT_EQ(j[k], "") << k;
    }
    EXPECT_EQ(j["mime"], "audio/ogg");
    EXPECT_EQ(j["source"], "system");
    // The number type is part of the format: counts stay unsigned integers and seconds stay
    // floating point even when zero.
    EXPECT_TRUE(j["pauses"].is_number_unsigned());
    EXPECT_TRUE(j["bytes"].is_number_unsigned());
    EXPECT_TRUE(j["wallClockSec"].is_number_float());
}

TEST(Report, GapsAndOptionalSecondsAreWrittenAsGiven) {
    StopResponse r;
    r.gaps_at = {{1.5, 3.25}, {10.0, 0.5}};
    r.mic_down_sec = 7.5;
    r.mic_mean_db = -23.5;
    Json j = to_json(r);
    // Each gap is written as a pair in the given order, and whole seconds keep their fraction,
    // 10.0 and not 10.
    EXPECT_EQ(j["gapsAt"].dump(), "[[1.5,3.25],[10.0,0.5]]");
    EXPECT_EQ(j["micDownSec"], 7.5);
    EXPECT_TRUE(j["sysDownSec"].is_null());
    EXPECT_EQ(j["micMeanDb"], -23.5);
}

TEST(Status, IdleFormIsExact) {
    StatusResponse s;
    // The dump makes the defaults visible: `recovering` is true even when idle, `sysHeardSec` is
    // 0.0 but `micSpeechSec` is the integer 0, and what is missing or elsewhere is null instead of
    // being left out.
    EXPECT_EQ(to_json(s).dump(),
              R"({"recording":false,"paused":false,"elapsedSec":0.0,"writtenSec":0.0,"level":0.0,"micLevel":0.0,)"
              R"("stalled":false,"recovering":true,"pendingStop":false,)"
              R"("sources":{"mic":false,"sys":false,"micLive":false,"sysLive":false,"micSilent":false,)"
              R"("sysSilent":false,"micEverHeard":false,"sysEverHeard":false,"sysHeardSec":0.0,)"
              R"("sysElsewhere":null,"micSpeechSec":0},)"
              R"("devices":{"mic":"","output":"","micUid":"","outputUid":"","micFellBack":false,)"
              R"("outputFellBack":false,"micMissing":null,"outputMissing":null,"micError":"","outputError":"",)"
              R"("outputPickable":false}})");
}

TEST(Status, OptionalKeysAppearOnlyWhenSetAndInOrder) {
    StatusResponse s;
    // Setting false looks the same as never setting it: the key is left out and does not appear as
    // false.
    s.split = false;
    EXPECT_FALSE(to_json(s).contains("split"));
    s.split = true;
    s.stopped_by = "limit";
    s.meeting_id = "m1";
    s.started_at = 17;
    s.path = "/r/m1.ogg";
    // The optional keys do not all go at the end: `split` comes second and `stoppedBy` sits
    // between `pendingStop` and `sources`.
    EXPECT_EQ(keys(to_json(s)),
              (std::vector<std::string>{"recording", "split", "paused", "elapsedSec", "writtenSec", "level",
                                        "micLevel", "stalled", "recovering", "pendingStop", "stoppedBy", "sources",
                                        "devices", "meetingId", "startedAt", "path"}));
}

TEST(Sources, ElsewhereIsAnObjectOfKindAndName) {
    Sources s;
    s.sys_elsewhere = Elsewhere{Elsewhere::Kind::Device, "HDMI"};
    EXPECT_EQ(to_json(s)["sysElsewhere"].dump(), R"({"kind":"device","name":"HDMI"})");
    s.sys_elsewhere = Elsewhere{Elsewhere::Kind::App, "Zoom"};
    EXPECT_EQ(to_json(s)["sysElsewhere"]["kind"], "app");
}

TEST(UsedDevices, MissingKindsFromCauses) {
    UsedDevices d;
    // Cause 0 means no device and 1 means denied. 2 is a failure, and so is a number without a
    // meaning of its own, such as 9, so an unknown cause still gets a name.
    d.mic_missing = missing_from_cause(1);
    d.output_missing = missing_from_cause(0);
    EXPECT_EQ(to_json(d)["micMissing"], "denied");
    EXPECT_EQ(to_json(d)["outputMissing"], "noDevice");
    EXPECT_EQ(missing_name(missing_from_cause(2)), "failed");
    EXPECT_EQ(missing_name(missing_from_cause(9)), "failed");
}

TEST(UsedDevices, TakeHalvesCopiesOnlyTheNamedHalvesAndNeverPickable) {
    UsedDevices a;
    a.mic = "old mic";
    a.output = "old out";
    a.output_pickable = true;
    UsedDevices b;
    b.mic = "new mic";
    b.mic_missing = Missing::Denied;
    b.output = "new out";
    b.output_pickable = false;
    UsedDevices m = a;
    // The flags pick the microphone half and leave out the output half. The reason for the missing
    // microphone travels with its name, while `output_pickable` keeps the value of `a`, true,
    // although `b` says false.
    m.take_halves(b, true, false);
    EXPECT_EQ(m.mic, "new mic");
    EXPECT_EQ(m.mic_missing, Missing::Denied);
    EXPECT_EQ(m.output, "old out");
    EXPECT_TRUE(m.output_pickable);
}

TEST(UsedDevices, SameMicrophone) {
    struct Case {
        const char* mic_a;
        const char* uid_a;
        bool missing_a;
        const char* mic_b;
        const char* uid_b;
        bool missing_b;
        bool same;
    };
    // With a uid on either side the uids are compared and the names ignored, so "A" with uid "x"
    // differs from "A" without one. Without uids the names decide, and two empty ones match. A
    // microphone missing on one side differs even under the same name.
    const Case cases[] = {
        {"A", "", false, "A", "", false, true},
        {"A", "", false, "B", "", false, false},
        {"A", "x", false, "B", "x", false, true},  // the uid decides when given
        {"A", "x", false, "A", "y", false, false},
        {"A", "x", false, "A", "", false, false},
        {"", "", false, "", "", false, true},
        {"A", "", true, "A", "", false, false},
    };
    for (const auto& c : cases) {
        UsedDevices a, b;
        a.mic = c.mic_a, a.mic_uid = c.uid_a, b.mic = c.mic_b, b.mic_uid = c.uid_b;
        if (c.missing_a) a.mic_missing = Missing::Failed;
        if (c.missing_b) b.mic_missing = Missing::Failed;
        EXPECT_EQ(same_microphone(a, b), c.same) << c.mic_a << "/" << c.uid_a << " vs " << c.mic_b << "/" << c.uid_b;
    }
}

TEST(Died, WordsCountOnlyHalvesThatHadOpened) {
    // The second field says whether the half had ever opened. `never` has it false, so its text
    // must not show up in any sentence below.
    Ending mic{"permission denied: muted", true, 1};
    Ending sys{"the stream ended", true, 2};
    Ending never{"no such device", false, 0};
    EXPECT_EQ(words(Died{mic, sys}),
              "both halves stopped delivering mid-meeting: the microphone — permission denied: muted; the meeting's "
              "sound — the stream ended");
    // One half that had opened gets the single form, with the reason after a colon. The other
    // half's failure to open does not turn it into the "both halves" sentence.
    EXPECT_EQ(words(Died{mic, never}), "the microphone stopped delivering mid-meeting: permission denied: muted");
    EXPECT_EQ(words(Died{std::nullopt, sys}), "the meeting's sound stopped delivering mid-meeting: the stream ended");
    // With no half that had opened there is nothing to say, and the result is nullopt, not an
    // empty string.
    EXPECT_EQ(words(Died{never, never}), std::nullopt);
    EXPECT_EQ(words(Died{}), std::nullopt);
}

TEST(StartRequest, ReadsKeysWithDefaults) {
    // Unknown keys are skipped, and the two switches that are not given default to true. `assist`
    // is kept as the JSON it came as, without being interpreted.
    auto r = parse_start_request(nlohmann::json::parse(
        R"({"meetingId":"m-1","micUid":"","outputUid":"out","limitSec":7260.5,"extra":1,"assist":{"a":[1,2]}})"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->meeting_id, "m-1");
    EXPECT_EQ(r->source_id, std::nullopt);
    EXPECT_TRUE(r->microphone);
    EXPECT_TRUE(r->system);
    EXPECT_EQ(r->mic_uid, std::nullopt);  // "" counts as none
    EXPECT_EQ(r->output_uid, "out");
    EXPECT_EQ(r->limit_sec, 7260.5);
    ASSERT_TRUE(r->assist.has_value());
    EXPECT_EQ(r->assist->dump(), R"({"a":[1,2]})");

    // For the optional keys null means the same as leaving them out.
    auto nulls = parse_start_request(nlohmann::json::parse(R"({"meetingId":null,"limitSec":null,"micUid":null})"));
    ASSERT_TRUE(nulls.has_value());
    EXPECT_EQ(nulls->meeting_id, std::nullopt);
    EXPECT_EQ(nulls->limit_sec, std::nullopt);
}

TEST(StartRequest, RefusesIllTypedValues) {
    // The switches are stricter than the optional keys: they may be left out, but null is refused.
    // Numbers are not read from strings, and the request has to be an object, not an array.
    const char* bad[] = {
        R"({"microphone":null})", R"({"system":"yes"})", R"({"meetingId":5})",
        R"({"limitSec":"60"})",   R"([1,2])",            R"("x")",
    };
    for (const char* text : bad) {
        EXPECT_FALSE(parse_start_request(nlohmann::json::parse(text)).has_value()) << text;
    }
    auto off = parse_start_request(nlohmann::json::parse(R"({"microphone":false,"system":true})"));
    ASSERT_TRUE(off.has_value());
    EXPECT_FALSE(off->microphone);
}

TEST(Text, InvalidUtf8IsReplaced) {
    EXPECT_EQ(lossy_utf8("abc"), "abc");
    EXPECT_EQ(lossy_utf8("нупи"), "нупи");
    // The literal is split because a hex escape takes in every hex digit that follows: "\xFFb"
    // would be one escape. The bad byte alone is replaced by U+FFFD, its neighbours stay.
    EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(lossy_utf8("\xC3"), "\xEF\xBF\xBD");        // cut short
    // Both bytes get a replacement of their own, unlike the sequence cut short above, which gets
    // one.
    EXPECT_EQ(lossy_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
}

TEST(Restarts, SeventhStallIsCountedNotNoted) {
    Restarts r;
    // `note` returns the position of the stored text, 0 to 5, which later calls use to refer to
    // it. The seventh finds no room, so it yields nullopt and raises `dropped`.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(r.note("n" + std::to_string(i)), static_cast<size_t>(i));
    EXPECT_EQ(r.note("n6"), std::nullopt);
    EXPECT_EQ(r.dropped, 1u);
    EXPECT_EQ(r.heard_line(), "n0 | n1 | n2 | n3 | n4 | n5 | and 1 more stall(s)");
    Restarts only_dropped;
    only_dropped.dropped = 2;
    // With no notes before it, the count stands alone, without the " | " separator.
    EXPECT_EQ(only_dropped.heard_line(), "and 2 more stall(s)");
    EXPECT_EQ(Restarts{}.heard_line(), "");
    EXPECT_EQ(Restarts{}.playing_line(), "");
}

TEST(Restarts, PlayingLineKeepsPositionsAndSuffixesFormatTwoDecimals) {
    Restarts r;
    (void)r.note("a");
    (void)r.note("b");
    // Positions count from 0 here but from 1 in the text, so index 1 is printed as "2:". Index 0
    // with an empty list is left out of the line, and index 7, beyond the two notes, is ignored.
    r.set_playing(1, {"Zoom", "Firefox"});
    r.set_playing(0, {});
    r.set_playing(7, {"ignored"});
    EXPECT_EQ(r.playing_line(), "2: Zoom, Firefox");
    // The suffix is appended to the stored note itself, with seconds rounded to two decimals:
    // 4.256 becomes 4.26.
    r.back_alone(0, 4.256);
    r.never_came_back(1, 2.0);
    // nullopt is what `note` returns for a dropped stall, so its result can be passed on
    // unchecked; no note is altered.
    r.back_alone(std::nullopt, 1.0);
    EXPECT_EQ(r.heard[0], "a — back 4.26s later, without нупи doing anything");
    EXPECT_EQ(r.heard[1], "b — still gone 2.00s later, when the meeting ended");
}

}  // namespace
}  // namespace capture::session
