// Device choice, output choice, calls and the meeting-application table:
// pure functions, fed the records a snapshot would give.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <test_support/temp_dir.hpp>

#include "capture/linux/devices.hpp"
#include "capture/linux/snapshot.hpp"

using namespace capture;
using linux_way::Call;
using linux_way::DevicePick;
using Opt = std::optional<std::string>;

// A wish found in the list wins; otherwise the fallback is used. In the expected picks the number
// is 1 only when a non-empty wish was not found, and the flag is true whenever the fallback
// supplied the name. The fallback itself is not looked up in the list: wishing "a" with no devices
// and fallback "b" still gives "b".
TEST(Pick, Cases) {
    struct Case {
        const char* what;
        Opt wished;
        std::vector<std::string> names;
        Opt fallback;
        // Empty when nothing can be picked, which takes a fallback that is absent or an empty
        // string.
        std::optional<DevicePick> want;
    };
    const std::vector<std::string> ab{"a", "b"};
    const Case cases[] = {
        {"present wish wins over fallback", "b", ab, "a", DevicePick{"b", 0, false}},
        {"empty wish takes fallback, not a fall-back", "", ab, "a", DevicePick{"a", 0, true}},
        {"absent wish takes fallback", std::nullopt, ab, "a", DevicePick{"a", 0, true}},
        {"missing wish falls back", "zz", ab, "a", DevicePick{"a", 1, true}},
        {"wish against no devices falls back", "a", {}, "b", DevicePick{"b", 1, true}},
        {"absent wish, no fallback", std::nullopt, ab, std::nullopt, std::nullopt},
        {"missing wish, empty fallback", "zz", ab, "", std::nullopt},
        {"wish compared byte for byte", "A", ab, "b", DevicePick{"b", 1, true}},
    };
    for (const auto& c : cases) EXPECT_EQ(linux_way::pick(c.wished, c.names, c.fallback), c.want) << c.what;
}

// The order of precedence is a listed wish, then the calls, then the default. The remembered
// output only helps where the calls leave the matter open: it settles a tie between several live
// calls, and it stands in when the calls could not be read.
TEST(OutputChoice, Cases) {
    using Calls = std::optional<std::vector<Call>>;
    const std::vector<std::string> outs{"A", "B", "C"};
    struct Case {
        const char* what;
        Opt wished;
        // Absent means the calls could not be read, and an empty list means there are none. The
        // difference matters: with "B" remembered, the first picks "B" and the second the default
        // "C".
        Calls calls;
        Opt remembered;
        Opt name;
        const char* why;
        // 1 only for the wish "gone", which is not among the outputs, even though a call then
        // decides the pick; an absent wish leaves it 0.
        uint8_t how;
        // False only for an explicit wish; a pick made from calls, memory or the default is one
        // that follows.
        bool follows;
    };
    const Case cases[] = {
        {"present wish is explicit whatever the calls", "B", std::vector<Call>{{"A", true}}, "A", "B", "explicit", 0, false},
        {"no calls read, remembered present", std::nullopt, std::nullopt, "B", "B", "remembered", 0, true},
        {"no calls read, remembered unplugged", std::nullopt, std::nullopt, "gone", "C", "default", 0, true},
        {"calls empty: remembered not used", std::nullopt, std::vector<Call>{}, "B", "C", "default", 0, true},
        {"live call beats corked one", std::nullopt, std::vector<Call>{{"A", true}, {"B", false}}, std::nullopt, "A",
         "call", 0, true},
        {"only corked calls count when none is live", std::nullopt, std::vector<Call>{{"B", false}}, std::nullopt, "B",
         "call", 0, true},
        {"two live calls, one remembered", std::nullopt, std::vector<Call>{{"A", true}, {"B", true}}, "A", "A", "call",
         0, true},
        {"two live calls, none remembered", std::nullopt, std::vector<Call>{{"A", true}, {"B", true}}, std::nullopt, "C",
         "default", 0, true},
        {"two calls on one output count once", std::nullopt, std::vector<Call>{{"B", true}, {"B", true}}, std::nullopt,
         "B", "call", 0, true},
        {"absent wish with one call", "gone", std::vector<Call>{{"A", true}}, std::nullopt, "A", "call", 1, true},
        {"call to an unlisted output is ignored", std::nullopt, std::vector<Call>{{"X", true}, {"B", false}},
         std::nullopt, "B", "call", 0, true},
    };
    for (const auto& c : cases) {
        // "C" is the default in each case, so a result of "C" means that neither wish, calls nor
        // memory decided.
        auto got = linux_way::output_choice(c.wished, outs, "C", c.calls, c.remembered);
        // Stops here if nothing was picked, as the lines below read through the optional.
        ASSERT_TRUE(got.picked.has_value()) << c.what;
        EXPECT_EQ(got.picked->name, *c.name) << c.what;
        EXPECT_EQ(got.why, c.why) << c.what;
        EXPECT_EQ(got.picked->how, c.how) << c.what;
        EXPECT_EQ(got.picked->follows, c.follows) << c.what;
    }
}

// The reason stays "default" even when there is no default to pick, so callers must look at picked
// and not at why.
TEST(OutputChoice, NoDefaultAndNothingElsePicksNothing) {
    auto got = linux_way::output_choice(std::nullopt, {}, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_FALSE(got.picked);
    EXPECT_EQ(got.why, "default");
}

TEST(DevicesJson, KeysAndNulls) {
    // The first pair of lists is inputs, the second outputs; the missing default input must come
    // out as null rather than be left out.
    models::Devices d{{{"mic", "Mic"}}, {{"out", "Out"}}, std::nullopt, "out"};
    EXPECT_EQ(nlohmann::ordered_json(d).dump(),
              R"({"inputs":[{"uid":"mic","name":"Mic"}],"outputs":[{"uid":"out","name":"Out"}],)"
              R"("defaultInput":null,"defaultOutput":"out"})");
}

// A description that is missing, empty or only white space gives way to the device's name. Any
// other is kept as it is, with its outer spaces.
TEST(Dev, LabelAndMap) {
    pa_channel_map stereo;
    pa_channel_map_init_stereo(&stereo);
    struct Case {
        std::optional<std::string> description;
        const char* label;
    };
    const Case cases[] = {{std::nullopt, "dev"}, {"", "dev"}, {" \t ", "dev"}, {"  Head set ", "  Head set "}};
    for (const auto& c : cases) EXPECT_EQ(linux::pulse::dev(1, "dev", c.description, false, 2, stereo, {}).label, c.label);
    EXPECT_TRUE(linux::pulse::dev(1, "dev", {}, false, 2, stereo, {}).map.has_value());
    // A map whose channel count differs from the sample spec's is dropped.
    EXPECT_FALSE(linux::pulse::dev(1, "dev", {}, false, 1, stereo, {}).map.has_value());
    // Here the counts agree, zero and zero, yet the map is still dropped: matching the sample spec
    // is not enough, the map must be usable too.
    pa_channel_map bad{};
    EXPECT_FALSE(linux::pulse::dev(1, "dev", {}, false, 0, bad, {}).map.has_value());
}

namespace {
// Builds a stream of another process by default: pid 4242 is not the 100 that the test below uses
// as its own. Only a case about our own streams needs to pass a pid.
linux::pulse::Stream stream(uint32_t device, std::optional<std::string> binary, std::optional<std::string> role = {},
                            bool corked = false, std::optional<std::string> pid = "4242") {
    linux::pulse::Stream s;
    s.device = device;
    s.corked = corked;
    s.props.process_binary = std::move(binary);
    s.props.media_role = std::move(role);
    s.props.process_id = std::move(pid);
    return s;
}
}  // namespace

// A playback stream is a call if its role is phone or if its application also records from a
// microphone. The two sides are joined by application key, so "zoom" recording on device 7 makes
// the "zoom" playback on sink 0 a call.
TEST(Calls, WhichPlaybackStreamsAreCalls) {
    std::vector<linux::pulse::Dev> sinks(2);
    sinks[0].name = "meeting";
    sinks[0].index = 0;
    sinks[1].name = "second";
    sinks[1].index = 1;
    // Only the listed indexes count as microphones, which is what keeps "recorder" on 9 from being
    // a call.
    const std::vector<uint32_t> mics{7};  // index 9 is a monitor: not a microphone
    const uint32_t own = 100;
    std::vector<linux::pulse::Stream> rec{stream(7, "zoom"), stream(9, "recorder")};
    std::vector<linux::pulse::Stream> play{
        stream(0, "zoom", {}, true),               // records from a microphone: a call (corked)
        stream(1, "phoneapp", "phone"),            // role phone, records nothing: a call
        stream(0, "recorder"),                     // records from a monitor only: not a call
        stream(0, std::nullopt),                   // neither role nor key: skipped
        stream(0, "zoom", {}, false, "100"),       // this process's own stream: never a call
        stream(5, "zoom"),                         // plays to an unlisted sink: skipped
    };
    auto calls = linux::pulse::calls_from(rec, play, sinks, mics, own);
    ASSERT_TRUE(calls);
    // The flag is the opposite of corked: the paused zoom stream gives false and the running phone
    // stream true. Sink indexes have been turned into names.
    EXPECT_EQ(*calls, (std::vector<Call>{{"meeting", false}, {"second", true}}));
    // The recording listing failed: no calls at all, not an empty list.
    EXPECT_FALSE(linux::pulse::calls_from(std::nullopt, play, sinks, mics, own));
    // The same holds for the playback listing: without it there is no answer, since an empty list
    // would claim that no call is going on.
    EXPECT_FALSE(linux::pulse::calls_from(rec, std::nullopt, sinks, mics, own));
}

// The key is the executable's name, given only for other processes. Pid "77" asked about by
// process 78 yields "zoom", but asked about by 77 itself yields nothing. An empty name is no key
// either.
TEST(AppKey, OwnStreamsHaveNone) {
    linux::pulse::Props p;
    p.process_binary = "zoom";
    p.process_id = "77";
    EXPECT_EQ(linux::pulse::app_key(p, 78), "zoom");
    EXPECT_EQ(linux::pulse::app_key(p, 77), std::nullopt);
    p.process_binary = "";
    EXPECT_EQ(linux::pulse::app_key(p, 78), std::nullopt);
}

// Accepts digits with at most one leading plus, and nothing around them. 4294967296 is one more
// than 32 bits can hold, so it is refused instead of wrapping to 0.
TEST(ParsePid, Cases) {
    EXPECT_EQ(linux_way::call::parse_pid("123"), 123u);
    EXPECT_EQ(linux_way::call::parse_pid("+123"), 123u);
    for (const char* bad : {"", "+", "-1", "12a", " 12", "4294967296", "++1"})
        EXPECT_EQ(linux_way::call::parse_pid(bad), std::nullopt) << bad;
}

namespace {
// A fake /proc with status files: pid -> parent.
struct FakeProc {
    // Must stay above root, which is initialised from its path; members are set up in the order
    // they are declared.
    test_support::TempDir tmp{std::filesystem::temp_directory_path(), "nupi-proc-"};
    std::filesystem::path root = tmp.path;
    // Takes the whole parent line so that tests can write malformed ones. Adding a pid again
    // overwrites its file, which is how a test gives a process a new parent.
    void add(uint32_t pid, const std::string& ppid_line) {
        auto dir = root / std::to_string(pid);
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "status") << "Name:\tx\nState:\tS\n" << ppid_line << "\n";
    }
};
}  // namespace

// A process belongs to the family if it is our own or if following parents from it reaches our
// own. The answer is no when the chain breaks off, as with a missing file or an unreadable parent.
TEST(OwnFamily, WalksTheParentChain) {
    FakeProc proc;
    const uint32_t own = 10;
    proc.add(11, "PPid:\t10");
    // The spaces around 11 are deliberate: a status value may be padded, although parse_pid itself
    // refuses spaces.
    proc.add(12, "PPid:\t 11 ");
    proc.add(20, "PPid:\t1");
    proc.add(21, "PPid:\tjunk");
    // Its own parent: the walk has to end on a loop as well.
    proc.add(22, "PPid:\t22");
    const std::string r = proc.root.string();
    EXPECT_TRUE(linux_way::call::own_family(10, own, r));
    EXPECT_TRUE(linux_way::call::own_family(12, own, r));  // grandchild
    EXPECT_FALSE(linux_way::call::own_family(20, own, r));
    EXPECT_FALSE(linux_way::call::own_family(21, own, r));
    EXPECT_FALSE(linux_way::call::own_family(22, own, r));
    EXPECT_FALSE(linux_way::call::own_family(99, own, r));  // no status file
    EXPECT_FALSE(linux_way::call::own_family(std::nullopt, own, r));
    // A chain: 1000 -> 1001 -> ... ; 32 reads reach 32 generations, no more.
    for (uint32_t g = 0; g < 40; ++g) proc.add(1000 + g + 1, "PPid:\t" + std::to_string(1000 + g));
    // The files of 1032 down to 1001 are 32 reads, and the last names 1000. From 1033 a 33rd would
    // be needed.
    EXPECT_TRUE(linux_way::call::own_family(1000 + 32, 1000, r));
    EXPECT_FALSE(linux_way::call::own_family(1000 + 33, 1000, r));
}

// One question's streams share ancestors: each stream still gets its own
// answer, and a later question sees a process that moved since.
TEST(OwnFamily, OneQuestionSharesItsReadsAndTheNextReadsAgain) {
    FakeProc proc;
    const uint32_t own = 10;
    proc.add(11, "PPid:\t10");   // ours
    proc.add(12, "PPid:\t11");   // ours, through 11
    proc.add(30, "PPid:\t5");    // a stranger under the same session
    proc.add(31, "PPid:\t30");
    proc.add(5, "PPid:\t1");
    const std::string r = proc.root.string();
    {
        // Holds what was read for the length of one question, so that streams with common
        // ancestors do not read the same files again.
        linux_way::call::Lineage lineage(r);
        EXPECT_TRUE(linux_way::call::own_family(12, own, lineage));
        // Comes after a yes for 12 and before one for 11, so an answer for one chain must not leak
        // into another.
        EXPECT_FALSE(linux_way::call::own_family(31, own, lineage));
        EXPECT_TRUE(linux_way::call::own_family(11, own, lineage));
        EXPECT_FALSE(linux_way::call::own_family(30, own, lineage));
        EXPECT_FALSE(linux_way::call::own_family(5, own, lineage));
        EXPECT_FALSE(linux_way::call::own_family(99, own, lineage));  // no status file
        // A stranger's chain of 33 generations ends the walk, read once or not.
        for (uint32_t g = 0; g < 40; ++g) proc.add(1000 + g + 1, "PPid:\t" + std::to_string(1000 + g));
        EXPECT_TRUE(linux_way::call::own_family(1000 + 32, 1000, lineage));
        // The way from 1032 to 1000 has just been walked, yet 1033 must still be refused: the
        // limit counts generations, not file reads.
        EXPECT_FALSE(linux_way::call::own_family(1000 + 33, 1000, lineage));
        // Twenty generations are within the limit, and the refusal of 1033 just before must not
        // stick to the ancestors they share.
        EXPECT_TRUE(linux_way::call::own_family(1000 + 20, 1000, lineage));
    }
    // 31 is re-parented under our process (its parent ended), and 99 appears.
    proc.add(31, "PPid:\t11");
    proc.add(99, "PPid:\t10");
    // A fresh lineage is needed to see the two changes above. 31 led to 30, 5 and 1 before and now
    // leads to 11 and 10.
    linux_way::call::Lineage next(r);
    EXPECT_TRUE(linux_way::call::own_family(31, own, next));
    EXPECT_TRUE(linux_way::call::own_family(99, own, next));
}

// Uses the real process table and this process's own pid as defaults. The child sleeps until it is
// killed, so its status can be read while the question is asked.
TEST(OwnFamily, RealChildOfThisProcess) {
    pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    // A failed fork gives -1, which must not reach the kill below: there it would mean every
    // process we may signal.
    ASSERT_GT(child, 0);
    EXPECT_TRUE(linux_way::call::own_family(static_cast<uint32_t>(child)));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(linux_way::call::own_family(1u));
}

// An application is recognised by its id first and by its executable second, and the result
// carries the table's id and name, not those the stream gave.
TEST(MeetingApps, TableMatching) {
    using linux_way::call::Activity;
    auto one = [](Activity a) { return linux_way::call::sources({std::move(a)}); };
    // By application id whatever the executable, and in any letter case.
    auto ff = one({"/usr/bin/other", "Org.Mozilla.Firefox", false, true});
    // Checked before ff[0] is read, which would be invalid on an empty result.
    ASSERT_EQ(ff.size(), 1u);
    EXPECT_EQ(ff[0].id, "linux:firefox");
    // By the last path component of the executable.
    auto z = one({"/opt/zoom/zoom.real", "", true, false});
    ASSERT_EQ(z.size(), 1u);
    // "zoom.real" is listed under Zoom, and recording alone is enough for it to be in a call; it
    // is not active, because it plays nothing.
    EXPECT_EQ(z[0], (models::Source{"linux:zoom", "Zoom", true, false, true, true}));
    // A name that only begins with a table name matches nothing.
    EXPECT_TRUE(one({"/usr/bin/zoomer", "", true, true}).empty());
    // With neither an id nor an executable there is nothing to match, so no entry appears.
    EXPECT_TRUE(one({"", "", true, true}).empty());
    // An unknown id falls back to the executable.
    EXPECT_EQ(one({"slack", "com.unknown", false, true}).at(0).id, "linux:slack");
}

// Activities of one application are merged before the call rules apply. Chrome plays in one
// activity and records in another under a different path, and together they make a single entry
// that is active and in a call.
TEST(MeetingApps, GatheringAndCallRules) {
    using linux_way::call::Activity;
    auto got = linux_way::call::sources({
        {"chromium", "", true, false},            // browser recording only: in call
        {"slack", "", true, false},               // slack recording only: not in call
        {"google-chrome", "", false, true},       // chrome playing ...
        {"/opt/google/chrome/chrome", "", true, false},  // ... and chrome recording: one entry
        {"google-chrome-beta", "", false, true},
    });
    // The entries come out in the order of their ids, not in that of the input. Slack's recording
    // alone sets neither inCall nor micOpen, while Chromium's sets both.
    const std::vector<models::Source> want{
        {"linux:chrome", "Chrome", true, true, true, true},
        {"linux:chrome-beta", "Chrome Beta", true, true, false, false},
        {"linux:chromium", "Chromium", true, false, true, true},
        {"linux:slack", "Slack", true, false, false, false},
    };
    EXPECT_EQ(got, want);
    // Slack needs both directions to be in a call: adding playback to the recording turns active,
    // inCall and micOpen to true.
    auto slack_call = linux_way::call::sources({{"slack", "", true, false}, {"slack", "", false, true}});
    EXPECT_EQ(slack_call.at(0), (models::Source{"linux:slack", "Slack", true, true, true, true}));
    EXPECT_EQ(nlohmann::ordered_json(want[0]).dump(),
              R"({"id":"linux:chrome","name":"Chrome","meetingApp":true,"active":true,"inCall":true,"micOpen":true})");
}

// Without a sound server the questions answer absent, quickly, and never
// start a server of their own.
TEST(NoServer, AnswersAbsentWithoutSpawning) {
    test_support::TempDir tmp(std::filesystem::temp_directory_path(), "nupi-nopulse-");
    const auto& dir = tmp.path;
    ::setenv("PULSE_SERVER", ("unix:" + (dir / "native").string()).c_str(), 1);
    ::setenv("PULSE_RUNTIME_PATH", dir.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(linux::pulse::Session::open());
    EXPECT_FALSE(linux::pulse::look());
    EXPECT_FALSE(linux::pulse::applications());
    // The device list answers with empty lists when no server is there, while the source list
    // below fails with an error. Callers therefore cannot tell a missing server from one without
    // devices by list_devices alone.
    auto devices = linux::list_devices();
    ASSERT_TRUE(devices);
    EXPECT_EQ(nlohmann::ordered_json(*devices).dump(), R"({"inputs":[],"outputs":[],"defaultInput":null,"defaultOutput":null})");
    auto sources = linux::list_sources();
    ASSERT_FALSE(sources);
    EXPECT_EQ(sources.error(), Error::capture("could not read Linux application activity"));
    // One limit for all five questions together, so none of them may wait long for a connection.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    // No socket has appeared, so asking did not bring up a server.
    EXPECT_FALSE(std::filesystem::exists(dir / "native"));
}
