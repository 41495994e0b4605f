/*
 * Tests the live assist command from its payload down to the summaries it leaves. The first tests
 * call the parsing, follow() and summary() directly with made-up records. SummariesTest works on
 * its own Assist and checks how the list is kept on disk, including files that can't be read or
 * moved. CommandsTest runs live_assist() against a recording held in capture_state(), so each
 * command there depends on the stamps and sessions left by the ones before it.
 */
#include "capture/assist/doors.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/set_aside.hpp"
#include "test_support/unprivileged.hpp"
#include "test_support/eventually.hpp"
#include "test_support/temp_dir.hpp"

namespace capture::assist_doors {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

TEST(AssistRecords, WantedAndPayloadReadStrictlyAndNameTheKeyAtFault) {
    auto w = read_wanted(json::parse(R"({"api":"https://n","account":"a","meeting":"m","token":"t"})"));
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(w->revision, "");
    EXPECT_EQ(w->at, 0.0);
    // The same record as a list, read by position: api, account, meeting, token, revision, at.
    auto arr = read_wanted(json::parse(R"(["https://n","a","m","t","r1",7])"));
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_EQ(arr->revision, "r1");
    EXPECT_EQ(arr->at, 7.0);

    // A payload that must be refused, and the part of the message that tells the caller where to
    // look.
    struct Bad {
        const char* payload;
        const char* names;
    };
    // Covers missing keys, wrong types, and lists that are too short or too long. A revision may
    // be left out, but null is refused.
    const std::vector<Bad> bad = {
        {R"({"config":{"api":"https://n","account":"a","meeting":"m"}})", "missing field `token`"},
        {R"({"config":{"api":"https://n","account":"a","meeting":"m","token":"t","revision":null}})", "`revision`"},
        {R"({"config":{"api":"https://n","account":"a","meeting":"m","token":5}})", "`token`"},
        {R"({"config":["https://n","a","m"]})", "struct Wanted"},
        {R"({"config":["https://n","a","m","t","r",1,2]})", "struct Wanted"},
        {R"({"config":"m"})", "struct Wanted"},
        {R"({"take":"yes"})", "`take`"},
        {R"({"ack":["a",1]})", "`ack`"},
        {R"({"ack":"a"})", "`ack`"},
        {R"({"at":"soon"})", "`at`"},
        {R"({"wake":1})", "`wake`"},
        {R"([null,null,false,null,null,0,null,1])", "struct Payload"},
        {R"(5)", "struct Payload"},
    };
    for (const auto& b : bad) {
        auto r = live_assist(json::parse(b.payload));
        ASSERT_FALSE(r) << b.payload;
        // Every refusal opens with the same words, so only the rest of the message differs between
        // cases.
        EXPECT_TRUE(r.error().starts_with("invalid args `payload` for command `live_assist`: ")) << r.error();
        EXPECT_NE(r.error().find(b.names), std::string::npos) << r.error();
    }
    // As the plug-in routing hands it: the arguments object.
    auto missing = command(json::object());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "invalid args `payload` for command `live_assist`: missing");
    // The payload may be a list too: the third place is take and the fourth the account. An
    // account without summaries gets an empty list, not an error.
    auto listed = command(json{{"payload", json::array({nullptr, nullptr, true, "nobody-here"})}});
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->dump(), R"({"summaries":[]})");

    auto p = read_payload(json::parse(R"([null,null,true,"acc"])"));
    ASSERT_TRUE(p) << p.error();
    EXPECT_TRUE(p->take);
    EXPECT_EQ(p->account, "acc");
}

// follow() has three kinds of answer: no value when the running session can't serve the wanted
// one, an empty list when there is nothing to send, and otherwise the controls to send. It changes
// the Running record as it goes.
TEST(AssistRecords, FollowUpdatesInPlace) {
    Running r{"m", "a", "t1", "", 5, {}, 1};
    Wanted w{"https://n", "a", "m", "t1", "", 5};
    auto same = follow(r, w);
    ASSERT_TRUE(same);
    EXPECT_TRUE(same->empty());
    // Stamp 4 is behind the running 5, so the new token must be ignored; otherwise a late command
    // could bring back old settings.
    w.at = 4;
    w.token = "t2";
    EXPECT_TRUE(follow(r, w)->empty());  // older: nothing
    EXPECT_EQ(r.token, "t1");
    w.at = 6;
    w.revision = "r1";
    auto ups = follow(r, w);
    // Both token and revision changed, yet only the token gives a control, because the running
    // session had no revision to compare with.
    ASSERT_EQ(ups->size(), 1u);  // a first revision is only stored
    EXPECT_EQ((*ups)[0].kind, assist_send::Control::Kind::Token);
    EXPECT_EQ((*ups)[0].text, "t2");
    EXPECT_EQ(r.revision, "r1");
    w.revision = "r2";
    ups = follow(r, w);
    ASSERT_EQ(ups->size(), 1u);
    // From "r1" to "r2" is a real change and asks for a reconnect. The stamp is still 6, so an
    // equal stamp is accepted.
    EXPECT_EQ((*ups)[0].kind, assist_send::Control::Kind::Reconnect);
    w.account = "b";
    // Another account or another meeting can't be followed in place; the caller needs a new
    // session.
    EXPECT_FALSE(follow(r, w));
    w.account = "a";
    w.meeting = "n";
    EXPECT_FALSE(follow(r, w));
}

TEST(AssistSummary, KeysSortedKindsJoinedAndTheProbeRule) {
    assist_send::Outcome o;
    o.ended = "stop";
    o.failures = 4;
    o.failure_kinds = {{"socket", 1}, {"connect", 3}};
    o.sent_bytes = 1000;
    o.received_bytes = 800;
    o.duration_sec = 3600;
    auto s = summary("acc", "m-1", o, true);
    std::vector<std::string> keys;
    for (auto& [k, v] : s.items()) keys.push_back(k);
    auto sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    // Compares the keys in stored order with a sorted copy, so a key added out of place fails
    // here.
    EXPECT_EQ(keys, sorted);
    EXPECT_EQ(keys.size(), 21u);
    // Kinds are listed by name, not by count or in the order given above.
    EXPECT_EQ(s["failure_kinds"], "connect=3,socket=1");
    // Sent and received bytes together: 1000 + 800 over 3600 s is 1800 an hour.
    EXPECT_EQ(s["bytes_per_hour"], 1800.0);
    EXPECT_EQ(s["recording_id"], "m-1");
    EXPECT_EQ(s["script_probe_failures"], 0);  // not every failure was "connect"

    // Now all 4 failures are "connect" and they count as probe failures. The checks below change
    // one condition at a time: the last argument, a connection that was made, and an end other
    // than "stop". Each of them brings the count back to 0.
    o.failure_kinds = {{"connect", 4}};
    o.waited = true;
    EXPECT_EQ(summary("acc", "m-1", o, true)["script_probe_failures"], 4);
    EXPECT_EQ(summary("acc", "m-1", o, false)["script_probe_failures"], 0);
    o.connections = 1;
    EXPECT_EQ(summary("acc", "m-1", o, true)["script_probe_failures"], 0);
    o.connections = 0;
    o.ended = "stop_cut";
    EXPECT_EQ(summary("acc", "m-1", o, true)["script_probe_failures"], 0);

    assist_send::Outcome none;
    none.ended = "stop";
    auto quiet = summary("a", "m", none, true);
    // With nothing to report the keys are still there, holding an empty string and zeros.
    EXPECT_EQ(quiet["failure_kinds"], "");
    EXPECT_EQ(quiet["script_probe_failures"], 0);
    EXPECT_EQ(quiet["bytes_per_hour"], 0.0);
}

// Gives each test its own Assist and folder, apart from the shared assist() that the commands use.
class SummariesTest : public ::testing::Test {
protected:
    test_support::TempDir dir{fs::temp_directory_path(), "assist-summaries-"};
    // Two levels that don't exist yet, so the first save has to create both.
    fs::path folder = dir.path / "data" / "nupi";
    Assist a;
    void SetUp() override { a.set_folder(folder); }
    Json one(const std::string& account, int n) {
        Json j = Json::object();
        j["account"] = account;
        j["id"] = "s" + std::to_string(n);
        return j;
    }
    fs::path file() { return folder / "live-assist-summaries.json"; }
};

TEST_F(SummariesTest, FiftyAreKeptPrivatelyAndAcknowledgedOnesGo) {
    // The even numbers 0 to 50 go to "a", 26 of them, and the odd ones to "b", 25. Dropping s0 as
    // the oldest leaves 25 each.
    for (int i = 0; i < 51; ++i) a.with_summaries(one(i % 2 ? "b" : "a", i));
    auto all = json::parse(std::ifstream(file()));
    ASSERT_EQ(all.size(), 50u);
    EXPECT_EQ(all[0]["id"], "s1");  // the oldest went
    // The file is for its owner alone, and so are both folders that were created for it.
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(folder.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    // No temporary file may stay behind after a save.
    EXPECT_FALSE(fs::exists(folder / "live-assist-summaries.json.tmp"));

    EXPECT_EQ(a.take("a").size(), 25u);
    EXPECT_TRUE(a.take("nobody").empty());
    auto before = fs::last_write_time(file());
    a.acknowledge("a", {"s1", "nope"});  // s1 is b's: nothing goes, no write
    // An unchanged write time shows that an acknowledgement that matches nothing doesn't rewrite
    // the file.
    EXPECT_EQ(fs::last_write_time(file()), before);
    a.acknowledge("a", {"s2", "s4"});
    // s2 and s4 were both "a"'s, so 25 becomes 23; "b" keeps its 25, as the second Assist shows
    // below.
    EXPECT_EQ(a.take("a").size(), 23u);

    // A new process reads what was left.
    Assist again;
    again.set_folder(folder);
    EXPECT_EQ(again.take("a").size(), 23u);
    EXPECT_EQ(again.take("b").size(), 25u);
}

TEST_F(SummariesTest, AFileThatIsNoArrayCountsAsEmptyAndIsSetAside) {
    // A summary nested this deep overflowed the stack when it was copied
    // out of the file; a key given twice is not a list that reads either.
    const std::string deep = R"([{"account":"a","id":"x","v":)" + std::string(100000, '[') +
                             std::string(100000, ']') + "}]";
    const std::string cases[] = {R"({"not":"a list"})", deep, R"([{"account":"a","id":"x","id":"y"}])"};
    int n = 0;
    for (const auto& bad : cases) {
        // Shortened because one of the cases is over 200000 characters long and would flood the
        // log.
        SCOPED_TRACE(bad.substr(0, 40));
        // A folder for each case, so a file set aside earlier can't be counted again.
        const fs::path here = folder / std::to_string(n++);
        fs::create_directories(here);
        std::ofstream(here / "live-assist-summaries.json") << bad;
        Assist fresh;
        fresh.set_folder(here);
        // The bad file must not stop the work: reading gives nothing, and the next summary is kept
        // as usual.
        EXPECT_TRUE(fresh.take("a").empty());
        fresh.with_summaries(one("a", 1));
        EXPECT_EQ(fresh.take("a").size(), 1u);
        size_t aside = 0;
        for (auto& e : fs::directory_iterator(here)) {
            if (e.path().filename().string().starts_with("live-assist-summaries.json.bad-")) {
                ++aside;
                std::ifstream in(e.path());
                std::string text((std::istreambuf_iterator<char>(in)), {});
                // The file set aside must hold the old content unchanged, so that nothing is lost.
                EXPECT_EQ(text, bad);
            }
        }
        // Two reads and a write still leave just one file set aside.
        EXPECT_EQ(aside, 1u);
    }
}

TEST_F(SummariesTest, AnUnreadableFileIsSetAsideNotOverwritten) {
    fs::create_directories(folder);
    std::ofstream(file()) << R"([{"account":"a","id":"old"}])";
    // Root can read a file whatever its permissions, so the test needs an ordinary user for the
    // next line to have an effect.
    test_support::as_unprivileged({dir.path}, [&] {
        fs::permissions(file(), fs::perms::none);
        EXPECT_TRUE(a.take("a").empty());
        a.with_summaries(one("a", 1));
        size_t aside = 0;
        for (auto& e : fs::directory_iterator(folder))
            aside += e.path().filename().string().starts_with("live-assist-summaries.json.bad-");
        // Renaming needs rights on the folder, not on the file, so even an unreadable file can be
        // moved out of the way.
        EXPECT_EQ(aside, 1u);
        EXPECT_EQ(a.take("a").size(), 1u);
    });
}

// When the unreadable file can be neither moved nor copied aside, nothing is
// written over it; the summaries stay in memory, and a later write that can
// set it aside saves them.
TEST_F(SummariesTest, AFileThatCannotBeSetAsideIsNeverOverwritten) {
    fs::create_directories(folder);
    const std::string bad = "{broken";
    std::ofstream(file()) << bad;
    auto text_of = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    auto names = [&] {
        std::vector<std::string> out;
        // Directory order isn't fixed, so the names are sorted before they are compared.
        for (auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    };
    base::testing::refuse_set_aside(base::testing::Refuse::Everything);
    a.with_summaries(one("a", 1));
    // The refusal is lifted again at once so that it covers just the one write.
    base::testing::refuse_set_aside(base::testing::Refuse::Nothing);
    EXPECT_EQ(text_of(file()), bad);
    // Just the broken file: no temporary file and no half-made copy beside it.
    EXPECT_EQ(names(), std::vector<std::string>{"live-assist-summaries.json"});
    // The summary that couldn't be saved is still handed out from memory.
    EXPECT_EQ(a.take("a").size(), 1u);

    // The copy stands in for a refused rename; the new list is written beside it.
    base::testing::refuse_set_aside(base::testing::Refuse::Rename);
    a.with_summaries(one("a", 2));
    base::testing::refuse_set_aside(base::testing::Refuse::Nothing);
    const auto after = names();
    ASSERT_EQ(after.size(), 2u);
    // The plain name is a prefix of the one set aside and sorts first, so after[1] is the copy.
    EXPECT_TRUE(after[1].starts_with("live-assist-summaries.json.bad-")) << after[1];
    EXPECT_EQ(text_of(folder / after[1]), bad);
    const auto saved = json::parse(text_of(file()), nullptr, false);
    ASSERT_TRUE(saved.is_array()) << text_of(file());
    // Both summaries: the one kept in memory since the refused write and the new one.
    EXPECT_EQ(saved.size(), 2u);
}

// The commands on a real recording state, with sessions that cannot reach
// their service (port 1 on loopback refuses) so they keep retrying.
class CommandsTest : public ::testing::Test {
protected:
    test_support::TempDir dir{fs::temp_directory_path(), "assist-doors-"};
    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::thread runner;
    mixer::Handle mixer;
    // Stop stamps only grow in a process: each test gets its own range.
    double t0 = 0;

    void SetUp() override {
        static double last = 0;
        // Leaves a gap of a million between tests. The first has t0 = 1e6 and stops with 1.5e6 in
        // TearDown, still below the second test's 2e6, so that stop can't block its configs.
        last += 1e6;
        t0 = last;
        work.emplace(io.get_executor());
        runner = std::thread([this] { io.run(); });
        setup(io, dir.path);
        auto m = Mixer::create(dir.path / "m-1.ogg");
        ASSERT_TRUE(m.has_value());
        mixer = std::make_shared<mixer::Shared>(std::move(*m));
        // live_assist() reads the recording under this lock, so it is set under it as well.
        std::lock_guard lock(capture_state().mutex);
        Live l;
        l.mixer = mixer;
        l.meeting_id = "m-1";
        capture_state().live = std::move(l);
    }
    void TearDown() override {
        (void)live_assist(json::object({{"at", t0 + 5e5}}));
        {
            std::lock_guard lock(capture_state().mutex);
            capture_state().live.reset();
        }
        // The session is stopped and the recording removed before teardown(), and the io thread
        // runs until after it so that pending work can finish.
        teardown();
        work.reset();
        io.stop();
        runner.join();
    }
    // Stamps are given relative to t0, and the meeting is the one SetUp records, so a config
    // differs only in what a test passes.
    json config(double at, std::string token = "tok-1", std::string account = "acc") {
        return {{"config",
                 {{"api", "http://127.0.0.1:1"}, {"account", account}, {"meeting", "m-1"}, {"token", token}, {"at", t0 + at}}}};
    }
    // Returns a copy, so the test can compare it with later states without holding the lock.
    std::optional<Running> running() {
        std::lock_guard lock(assist().current_mutex);
        return assist().current.running;
    }
    // Tells whether the mixer has a live copy attached, which is how a session gets its frames.
    bool copy_installed() {
        std::lock_guard lock(mixer->mutex);
        return mixer->mixer.live.has_value();
    }
    std::vector<Json> summaries(const std::string& account) { return assist().take(account); }
    // The commands share one Assist, so summaries from earlier sessions could be taken for this
    // test's. Reading alone doesn't remove them; they must be acknowledged by id.
    void clear_summaries(const std::string& account) {
        std::vector<std::string> ids;
        for (auto& s : summaries(account)) ids.push_back(s["id"]);
        assist().acknowledge(account, ids);
    }
};

TEST_F(CommandsTest, StopsOrderConfigsByAtAndUpdatesInPlace) {
    clear_summaries("acc");
    // A stop with nothing running succeeds, and its stamp is still remembered for the next config.
    auto r = live_assist(json{{"at", t0 + 100}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), R"({"summaries":[]})");
    (void)live_assist(config(100));
    EXPECT_FALSE(running());  // not newer than the stop
    (void)live_assist(config(101));
    auto first = running();
    ASSERT_TRUE(first);
    EXPECT_TRUE(copy_installed());

    // Same meeting and account, new token: updated in place.
    (void)live_assist(config(102, "tok-2"));
    auto second = running();
    ASSERT_TRUE(second);
    // The same generation means that the same session goes on with the new token instead of being
    // started again.
    EXPECT_EQ(second->generation, first->generation);
    EXPECT_EQ(second->token, "tok-2");

    // Wake only: the config beside it is not looked at.
    json both = config(103, "tok-3");
    both["wake"] = "m-1";
    ASSERT_TRUE(live_assist(both));
    // The token is still that of stamp 102, although the config beside the wake was newer.
    EXPECT_EQ(running()->token, "tok-2");

    // Another account replaces the session; the old one ends "replaced".
    (void)live_assist(config(104, "tok-2", "other"));
    auto third = running();
    ASSERT_TRUE(third);
    EXPECT_NE(third->generation, first->generation);
    // The replaced session winds down in the background, so its summary may come after the command
    // has returned.
    ASSERT_TRUE(test_support::eventually([&] { return !summaries("acc").empty(); }, 20s));
    EXPECT_EQ(summaries("acc").back()["ended"], "replaced") << Json(summaries("acc")).dump();

    // A stop ends it within the bounded wait, and its summary says why.
    clear_summaries("other");
    // The reason in "why" becomes the way the session ended; without it the end would be
    // "revoked".
    ASSERT_TRUE(live_assist(json{{"at", t0 + 105}, {"why", "cancelled"}}));
    EXPECT_FALSE(running());
    ASSERT_TRUE(test_support::eventually([&] { return !summaries("other").empty(); }, 20s));
    EXPECT_EQ(summaries("other").back()["ended"], "cancelled");
}

TEST_F(CommandsTest, TakeAckAndThePendingStop) {
    Assist& a = assist();
    // Both accounts are emptied because the counts below are exact.
    clear_summaries("");
    clear_summaries("acc");
    Json mine = Json::object();
    mine["account"] = "acc";
    mine["id"] = "x1";
    a.with_summaries(mine);
    Json nobody = Json::object();
    nobody["account"] = "";
    nobody["id"] = "x2";
    a.with_summaries(nobody);

    auto took = live_assist(json{{"take", true}});
    ASSERT_TRUE(took);
    ASSERT_EQ((*took)["summaries"].size(), 1u);  // without account: the empty account's
    EXPECT_EQ((*took)["summaries"][0]["id"], "x2");
    // The ack names x1 under its own account. take is set too, but the ack comes first and the
    // reply stays empty.
    auto acked = live_assist(json{{"account", "acc"}, {"ack", {"x1"}}, {"take", true}});
    ASSERT_TRUE(acked);
    EXPECT_EQ(acked->dump(), R"({"summaries":[]})");  // acknowledges, takes nothing
    EXPECT_TRUE(live_assist(json{{"account", "acc"}, {"take", true}})->at("summaries").empty());

    {
        std::lock_guard lock(capture_state().mutex);
        // A recording that is already stopping must not get a new session, even for the right
        // meeting and a fresh stamp.
        capture_state().live->stopping = true;
    }
    (void)live_assist(config(10));
    EXPECT_FALSE(running());
    {
        std::lock_guard lock(capture_state().mutex);
        // Stopping is cleared and the next stamp is newer, so the other meeting is the one reason
        // left for not starting.
        capture_state().live->stopping = false;
        capture_state().live->meeting_id = "m-2";
    }
    (void)live_assist(config(11));
    EXPECT_FALSE(running());  // another meeting than the recording's
}

TEST_F(CommandsTest, AfterARefusalTheSameTokenStartsNothingANewOneDoes) {
    {
        std::lock_guard lock(assist().refusal_mutex);
        // Put in place by hand, as no service answers here. The refusal is kept as a pair of
        // meeting and token.
        assist().last_refusal = std::make_pair(std::string("m-1"), std::string("tok-bad"));
    }
    (void)live_assist(config(10, "tok-bad"));
    EXPECT_FALSE(running());
    (void)live_assist(config(11, "tok-new"));
    // Same meeting, but another token: the pair no longer matches, so the session starts.
    EXPECT_TRUE(running());
}

}  // namespace
}  // namespace capture::assist_doors
