// The session's rules in virtual time: every event carries its own "now".
#include "capture/assist/send.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace capture::assist_send {
namespace {

using Kind = Action::Kind;

// The values go in by position: api, account, meeting, token, then two more. A field moved in
// Config has to move here too.
Config config(std::string token = "tok-1") {
    return {"https://notes.example:8443", "acc", "m-1", std::move(token), "", 1.0};
}

// Drives one Session with the test as its driver: it takes the returned actions, answers them
// through calls such as attempted(), sent() or text(), and moves t. The session is told the time
// with each call, so a 30 s back-off needs no real waiting.
struct Sim {
    // shared and t stand before s because members are built in declaration order and the
    // constructor passes both to s.
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    Instant t = Instant{} + std::chrono::hours(1);
    Session s;
    std::vector<Action> seen;  // every action so far
    double next_at = 0.0;

    Sim() : Sim(config()) {}
    // The fixed id makes receipts predictable, such as dtest-0:0:2 for frames 0 to 2.
    explicit Sim(Config c) : s(std::move(c), shared, t) { shared->kept.mailbox.id = "dtest-0"; }

    std::vector<Action> fresh;  // since the last until()
    // Actions returned by a direct call on s must pass through here, or until() and the searches
    // in seen miss them.
    std::vector<Action> keep(std::vector<Action> a) {
        seen.insert(seen.end(), a.begin(), a.end());
        fresh.insert(fresh.end(), a.begin(), a.end());
        return a;
    }
    std::vector<Action> tick() { return keep(s.tick(t)); }
    // Ticks every 50 ms until an action of that kind shows; the moment it showed.
    std::optional<Instant> until(Kind k, Duration limit = std::chrono::seconds(120)) {
        const Instant stop = t + limit;
        // A call made since the last until() may already have returned the action, as hello() can
        // with a Send. It then counts as found at t, without a tick. The clear drops other kinds
        // waiting there too.
        bool earlier = has(fresh, k);
        fresh.clear();
        if (earlier) return t;
        while (t < stop) {
            // The tick comes before the step, so an action due now is found with no time passing.
            // Later ones are seen on a 50 ms grid.
            bool found = has(tick(), k);
            fresh.clear();
            if (found) return t;
            if (s.ended()) return std::nullopt;
            t += 50ms;
        }
        return std::nullopt;
    }
    // Holds n frames of 20 ms each. Their positions run on from next_at, but all are made at t,
    // the moment a gate of kind From compares.
    void frames(int n) {
        std::vector<live_copy::Frame> f(n);
        for (auto& x : f) {
            x.at = next_at;
            x.made = t;
            x.samples.fill(1);
            next_at += 0.02;
        }
        shared->hold(f);
    }
    size_t held() {
        std::lock_guard lock(shared->mutex);
        return shared->kept.mailbox.held.size();
    }
    std::vector<Action> connected() { return keep(s.attempted({Attempted::Kind::Connected, ""}, t)); }
    // extra is spliced in before the closing brace, so it has to begin with a comma.
    std::vector<Action> hello(std::string extra = "") {
        return keep(s.text(R"({"t":"hello","epoch":"e")" + extra + "}", t));
    }
    // Connects and is greeted.
    void live() {
        ASSERT_TRUE(until(Kind::Connect));
        connected();
        hello();
        ASSERT_TRUE(s.greeted());
    }
    static bool has(const std::vector<Action>& a, Kind k) {
        for (auto& x : a)
            if (x.kind == k) return true;
        return false;
    }
    // Gives the first match, so on seen it is the oldest of the whole test. The pointer holds only
    // while that vector does not grow.
    static const Action* find(const std::vector<Action>& a, Kind k) {
        for (auto& x : a)
            if (x.kind == k) return &x;
        return nullptr;
    }
    uint64_t seq_of(const Action& send) { return nlohmann::json::parse(send.text)["seq"].get<uint64_t>(); }
    std::string ack(uint64_t seq) { return R"({"t":"audio_ack","seq":)" + std::to_string(seq) + "}"; }
};

double secs(Duration d) { return std::chrono::duration<double>(d).count(); }

TEST(AssistSession, BackOffDoublesToThirtyAndAnAckResetsIt) {
    Sim sim;
    ASSERT_TRUE(sim.until(Kind::Connect));
    std::vector<double> waits;
    for (int i = 0; i < 7; ++i) {
        Instant failed = sim.t;
        sim.keep(sim.s.attempted({Attempted::Kind::Failed, "connect"}, sim.t));
        auto again = sim.until(Kind::Connect);
        ASSERT_TRUE(again);
        waits.push_back(std::round(secs(*again - failed) * 10) / 10);
    }
    // Doubling would give 32 s for the sixth wait; the cap makes it 30, and it stays there.
    EXPECT_EQ(waits, (std::vector<double>{1, 2, 4, 8, 16, 30, 30}));
    EXPECT_EQ(sim.s.outcome().failure_kinds.at("connect"), 7u);

    // Streaming, one batch out and acknowledged: the next failure waits 1 s again.
    // The audio was held before the hello, which keeps it (from the record).
    sim.connected();
    sim.frames(10);
    sim.hello(R"(,"from_record":true)");
    auto send = sim.until(Kind::Send);
    ASSERT_TRUE(send);
    const Action* msg = Sim::find(sim.seen, Kind::Send);
    sim.keep(sim.s.sent(true, sim.t));
    // A completed write does not clear the row of failures. The matching ack does, and it takes
    // the ten frames out of the mailbox.
    EXPECT_EQ(sim.s.failures_in_row(), 7u);
    sim.keep(sim.s.text(sim.ack(sim.seq_of(*msg)), sim.t));
    EXPECT_EQ(sim.s.failures_in_row(), 0u);
    EXPECT_EQ(sim.held(), 0u);
    Instant lost = sim.t;
    sim.keep(sim.s.socket_failed(sim.t));
    EXPECT_DOUBLE_EQ(secs(sim.s.next_attempt() - lost), 1.0);
    EXPECT_EQ(sim.s.outcome().failure_kinds.at("socket"), 1u);
}

// Busy is a conflict, not a failure: it adds to waits and leaves failures at 0, but before a hello
// it follows the same steps of 1 to 30 s.
TEST(AssistSession, ConflictWaitsGrowFromOneBeforeAHelloAndFromFiveAfter) {
    Sim before;
    before.frames(5);
    ASSERT_TRUE(before.until(Kind::Connect));
    std::vector<double> waits;
    for (int i = 0; i < 7; ++i) {
        Instant at = before.t;
        before.keep(before.s.attempted({Attempted::Kind::Busy, ""}, before.t));
        auto again = before.until(Kind::Connect);
        ASSERT_TRUE(again);
        waits.push_back(std::round(secs(*again - at) * 10) / 10);
    }
    EXPECT_EQ(waits, (std::vector<double>{1, 2, 4, 8, 16, 30, 30}));
    EXPECT_EQ(before.held(), 5u);  // never greeted: the audio stays
    EXPECT_EQ(before.s.outcome().waits, 7u);
    EXPECT_EQ(before.s.outcome().failures, 0u);

    Sim after;
    after.live();
    // Five frames are held when the socket goes; after the first conflict they are gone and the
    // gate is closed.
    after.frames(5);
    after.keep(after.s.socket_failed(after.t));
    waits.clear();
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(after.until(Kind::Connect));
        Instant at = after.t;
        after.keep(after.s.attempted({Attempted::Kind::Busy, ""}, after.t));
        EXPECT_EQ(after.held(), 0u);
        after.frames(2);  // the closed gate holds nothing
        EXPECT_EQ(after.held(), 0u);
        waits.push_back(std::round(secs(after.s.next_attempt() - at) * 10) / 10);
    }
    // After a hello the doubling starts at 5 s and is capped at 20.
    EXPECT_EQ(waits, (std::vector<double>{5, 10, 20, 20}));
    // Only the five frames dropped from the mailbox count, 0.1 s in all. The eight offered to the
    // closed gate in the loop do not.
    EXPECT_NEAR(after.s.outcome().unscripted_sec, 5 * 0.02, 1e-9);
    EXPECT_FALSE(after.s.streaming());
}

TEST(AssistSession, RefusalOfAnOldTokenRetriesAtOnceOfTheCurrentOneEnds) {
    Sim sim;
    ASSERT_TRUE(sim.until(Kind::Connect));
    EXPECT_EQ(Sim::find(sim.seen, Kind::Connect)->token, "tok-1");
    EXPECT_EQ(Sim::find(sim.seen, Kind::Connect)->text, "wss://notes.example:8443/v1/recordings/m-1/assist");
    // The new token arrives while the attempt with tok-1 is still open. The refusal is then about
    // a token no longer current, so the retry comes in the same call, without a wait.
    sim.keep(sim.s.control({Control::Kind::Token, "tok-2", nullptr}, sim.t));
    auto a = sim.keep(sim.s.attempted({Attempted::Kind::Refused, ""}, sim.t));
    const Action* retry = Sim::find(a, Kind::Connect);
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->token, "tok-2");
    EXPECT_FALSE(sim.s.ended());
    // This time the refused token is the current one, so the session ends. Neither refusal counts
    // as a failure.
    a = sim.keep(sim.s.attempted({Attempted::Kind::Refused, ""}, sim.t));
    EXPECT_TRUE(Sim::has(a, Kind::End));
    EXPECT_EQ(sim.s.outcome().ended, "refused");
    EXPECT_EQ(sim.s.token_used(), "tok-2");
    EXPECT_EQ(sim.s.outcome().failures, 0u);
}

TEST(AssistSession, NoHelloOrNoAckWithinTenSecondsIsAckTimeout) {
    Sim sim;
    ASSERT_TRUE(sim.until(Kind::Connect));
    sim.connected();
    Instant opened = sim.t;
    auto abort = sim.until(Kind::Abort, std::chrono::seconds(20));
    ASSERT_TRUE(abort);
    // Allows 9.99 to 10.11 s, because until() sees the timeout only on its 50 ms grid.
    EXPECT_NEAR(secs(*abort - opened), 10.05, 0.06);
    EXPECT_EQ(sim.s.outcome().failure_kinds.at("ack_timeout"), 1u);
    auto again = sim.until(Kind::Connect);
    ASSERT_TRUE(again);
    EXPECT_NEAR(secs(*again - *abort), 1.0, 0.06);

    // A wrong seq changes nothing; 10 s after the send it times out and the
    // batch goes out again after the next hello.
    sim.connected();
    sim.frames(3);
    sim.hello(R"(,"from_record":true)");
    ASSERT_TRUE(sim.until(Kind::Send));
    sim.keep(sim.s.sent(true, sim.t));
    sim.keep(sim.s.text(sim.ack(99), sim.t));
    EXPECT_EQ(sim.held(), 3u);
    ASSERT_TRUE(sim.until(Kind::Abort, std::chrono::seconds(20)));
    EXPECT_EQ(sim.s.outcome().failure_kinds.at("ack_timeout"), 2u);
    ASSERT_TRUE(sim.until(Kind::Connect));
    sim.connected();
    sim.hello(R"(,"from_record":true)");
    EXPECT_EQ(sim.s.outcome().resent_batches, 1u);
    // Three connections were opened, but the first got no hello and does not count, which leaves
    // one reconnect after the first greeting.
    EXPECT_EQ(sim.s.outcome().reconnects, 1u);
    EXPECT_EQ(sim.held(), 3u);
}

TEST(AssistSession, AHelloThatNamesTheReceiptSettlesTheBatchWithoutResending) {
    Sim sim;
    sim.live();
    sim.frames(3);
    ASSERT_TRUE(sim.until(Kind::Send));
    auto copy = nlohmann::json::parse(Sim::find(sim.seen, Kind::Send)->text)["copy"].get<std::string>();
    // A receipt is mailbox id, first and last chunk number, here frames 0 to 2.
    EXPECT_EQ(copy, "dtest-0:0:2");
    sim.keep(sim.s.sent(true, sim.t));
    // The batch was written, but its ack is lost with the socket. Naming the receipt in the next
    // hello settles it and empties the mailbox as an ack would.
    sim.keep(sim.s.socket_failed(sim.t));
    ASSERT_TRUE(sim.until(Kind::Connect));
    sim.connected();
    sim.hello(R"(,"accepted_copy":")" + copy + "\"");
    EXPECT_EQ(sim.s.outcome().recovered_acks, 1u);
    EXPECT_EQ(sim.held(), 0u);
}

TEST(AssistSession, AGapBetweenBatchesReopensTheConnectionAndCountsForwardGaps) {
    Sim sim;
    sim.live();
    // Fifty frames of 20 ms fill one batch, which ends at position 1.00. The next ones start at
    // 2.00, so the missing second lies between two batches.
    sim.frames(50);
    ASSERT_TRUE(sim.until(Kind::Send));
    sim.keep(sim.s.sent(true, sim.t));
    sim.keep(sim.s.text(sim.ack(0), sim.t));
    sim.next_at += 1.0;  // a second of frames never came
    sim.frames(10);
    auto d = sim.until(Kind::Disconnect);
    ASSERT_TRUE(d);
    EXPECT_FALSE(Sim::find(sim.seen, Kind::Disconnect)->say_stop);
    EXPECT_NEAR(sim.s.outcome().live_gap_sec, 1.0, 1e-6);
    sim.keep(sim.s.disconnected(false, 0, sim.t));
    ASSERT_TRUE(sim.until(Kind::Connect));
    sim.connected();
    sim.hello(R"(,"from_record":true)");
    EXPECT_EQ(sim.held(), 10u);  // the audio waited for the new connection
    ASSERT_TRUE(sim.until(Kind::Send));
    // back() is the newest action; find() on seen would give the first batch. On the new
    // connection seq starts at 0 again, while chunk numbers run on from 50.
    auto second = nlohmann::json::parse(sim.seen.back().text);
    EXPECT_EQ(second["seq"], 0);
    EXPECT_EQ(second["copy"], "dtest-0:50:59");
    EXPECT_DOUBLE_EQ(second["at"].get<double>(), 2.0);
}

TEST(AssistSession, EndsStopWhenTheServiceSaysStoppingAndStopCutWhenItNeverDoes) {
    Sim sim;
    sim.live();
    sim.frames(20);
    ASSERT_TRUE(sim.until(Kind::Send));
    sim.keep(sim.s.sent(true, sim.t));
    // The end comes while the batch waits for its ack. The ack then leaves nothing to send, and
    // the same call returns the Disconnect that says stop.
    sim.shared->set_ended(sim.t);
    sim.keep(sim.s.text(sim.ack(0), sim.t));
    const Action* bye = Sim::find(sim.seen, Kind::Disconnect);
    ASSERT_TRUE(bye);
    EXPECT_TRUE(bye->say_stop);
    EXPECT_LE(bye->within, std::chrono::seconds(2));
    // true reports that the service said stopping, which is what makes the end a stop rather than
    // a stop_cut.
    sim.keep(sim.s.disconnected(true, 15, sim.t));
    EXPECT_EQ(sim.s.outcome().ended, "stop");

    Sim cut;
    cut.live();
    Instant end = cut.t;
    cut.shared->set_ended(end);
    // Each round closes without a stopping from the service, a failure of kind stop, then tries to
    // connect and be greeted again. The round limit only bounds the loop; the session should end
    // by itself.
    for (int round = 0; round < 10 && !cut.s.ended(); ++round) {
        if (!cut.until(Kind::Disconnect, std::chrono::seconds(10))) break;
        cut.t += 1s;
        cut.keep(cut.s.disconnected(false, 0, cut.t));
        if (cut.s.ended()) break;
        if (cut.until(Kind::Connect, std::chrono::seconds(10))) {
            cut.connected();
            cut.hello();
        }
    }
    EXPECT_EQ(cut.s.outcome().ended, "stop_cut");
    EXPECT_GE(cut.s.outcome().failure_kinds.at("stop"), 1u);
    // The end was set right after the greeting, so these 5 s are the time spent trying to get the
    // stop said.
    EXPECT_NEAR(cut.s.outcome().duration_sec, 5.0, 0.06);
}

// Both halves end on a conflict, and the hello decides the name: a session once greeted ends
// stop_unsaid, one without any hello ends as a plain stop.
TEST(AssistSession, AfterAConflictTheEndIsStopUnsaidOrStopWhenNeverGreeted) {
    Sim greeted;
    greeted.live();
    greeted.keep(greeted.s.socket_failed(greeted.t));
    greeted.frames(3);
    ASSERT_TRUE(greeted.until(Kind::Connect));
    greeted.keep(greeted.s.attempted({Attempted::Kind::Busy, ""}, greeted.t));
    greeted.shared->set_ended(greeted.t);
    greeted.tick();
    EXPECT_EQ(greeted.s.outcome().ended, "stop_unsaid");

    Sim never;
    never.frames(5);
    ASSERT_TRUE(never.until(Kind::Connect));
    never.keep(never.s.attempted({Attempted::Kind::Busy, ""}, never.t));
    // The end comes after the 409: one immediate retry is pulled forward.
    never.t += 100ms;
    // 100 ms is well inside the 1 s conflict wait, so the Connect on the next tick can only come
    // from the end.
    never.shared->set_ended(never.t);
    auto a = never.tick();
    EXPECT_TRUE(Sim::has(a, Kind::Connect));
    never.keep(never.s.attempted({Attempted::Kind::Busy, ""}, never.t));
    // This 409 came after the end: the audio is dropped and the session ends.
    never.t += 50ms;
    never.tick();
    EXPECT_EQ(never.s.outcome().ended, "stop");
    EXPECT_NEAR(never.s.outcome().unscripted_sec, 0.1, 1e-9);
}

TEST(AssistSession, StopDroppedAndAStopMidSend) {
    Sim sim;
    sim.live();
    sim.frames(5);
    ASSERT_TRUE(sim.until(Kind::Send));
    // until() stops at the Send and nothing has answered it with sent(), so the write is still
    // under way.
    ASSERT_TRUE(sim.s.sending());
    auto done = std::make_shared<std::promise<void>>();
    auto signal = done->get_future();
    auto a = sim.keep(sim.s.control({Control::Kind::Stop, "cancelled", done}, sim.t));
    // A zero wait: the promise must be fulfilled before control() returns, not on a later tick.
    EXPECT_EQ(signal.wait_for(0s), std::future_status::ready);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].kind, Kind::Abort);
    EXPECT_EQ(a[1].kind, Kind::End);
    EXPECT_EQ(sim.s.outcome().ended, "cancelled");
    EXPECT_NEAR(sim.s.outcome().dropped_live_sec, 0.1, 1e-9);
    EXPECT_EQ(sim.s.outcome().batches, 0u);
    EXPECT_TRUE(sim.s.sent(true, sim.t).empty());  // a late answer changes nothing

    Sim closed;
    closed.frames(2);
    ASSERT_TRUE(closed.until(Kind::Connect));
    a = closed.keep(closed.s.channel_closed(closed.t));
    // The attempt has no open socket yet, so it is cancelled rather than aborted.
    EXPECT_TRUE(Sim::has(a, Kind::Cancel));
    EXPECT_EQ(closed.s.outcome().ended, "dropped");
    EXPECT_NEAR(closed.s.outcome().unscripted_sec, 0.04, 1e-9);
}

TEST(AssistSession, IdleConnectionClosesAfterTenSecondsAndReopensForAudio) {
    Sim sim;
    sim.live();
    Instant greeted = sim.t;
    auto d = sim.until(Kind::Disconnect, std::chrono::seconds(20));
    ASSERT_TRUE(d);
    EXPECT_NEAR(secs(*d - greeted), 10.05, 0.06);
    sim.keep(sim.s.disconnected(false, 0, sim.t));
    EXPECT_FALSE(sim.until(Kind::Connect, std::chrono::seconds(30)));
    sim.frames(1);
    EXPECT_TRUE(sim.until(Kind::Connect, std::chrono::seconds(1)));
}

TEST(AssistSession, WakeAndReconnect) {
    Sim sim;
    ASSERT_TRUE(sim.until(Kind::Connect));
    sim.keep(sim.s.attempted({Attempted::Kind::Failed, "connect"}, sim.t));
    sim.keep(sim.s.attempted({Attempted::Kind::Failed, "connect"}, sim.t));  // not attempting: ignored
    auto a = sim.keep(sim.s.control({Control::Kind::Wake, "", nullptr}, sim.t));
    EXPECT_TRUE(Sim::has(a, Kind::Connect));  // at once, not after the back-off
    sim.connected();
    sim.hello();
    a = sim.keep(sim.s.control({Control::Kind::Wake, "", nullptr}, sim.t));
    EXPECT_TRUE(a.empty());  // connected: nothing
    sim.frames(1);
    a = sim.keep(sim.s.control({Control::Kind::Reconnect, "", nullptr}, sim.t));
    EXPECT_TRUE(Sim::has(a, Kind::Abort));
    EXPECT_TRUE(Sim::has(a, Kind::Connect));
    // Only the first Failed counts. The second came with no attempt open, and a reconnect on
    // request is no failure.
    EXPECT_EQ(sim.s.outcome().failures, 1u);
}

TEST(AssistSession, ASendThatFailsOrTakesTooLongIsSendAndTheBatchGoesOutAgain) {
    Sim sim;
    sim.live();
    sim.frames(4);
    ASSERT_TRUE(sim.until(Kind::Send));
    // The driver answers false when the write failed or its 4 s ran out.
    auto a = sim.keep(sim.s.sent(false, sim.t));
    EXPECT_TRUE(Sim::has(a, Kind::Abort));
    EXPECT_EQ(sim.s.outcome().failure_kinds.at("send"), 1u);
    EXPECT_EQ(sim.s.outcome().batches, 0u);
    EXPECT_EQ(sim.s.outcome().sent_bytes, 0u);
    EXPECT_EQ(sim.held(), 4u);
    ASSERT_TRUE(sim.until(Kind::Connect));
    sim.connected();
    sim.hello(R"(,"from_record":true)");
    EXPECT_EQ(sim.s.outcome().resent_batches, 1u);
    ASSERT_TRUE(sim.until(Kind::Send));
    EXPECT_EQ(nlohmann::json::parse(sim.seen.back().text)["copy"], "dtest-0:0:3");
}

TEST(AssistSession, AnAddressThatCannotBeFormedEndsInvalid) {
    // The session gets its Config when built, so the address is spoilt before Sim is made.
    auto c = config();
    c.api = "ftp://x";
    Sim sim(c);
    sim.tick();
    EXPECT_EQ(sim.s.outcome().ended, "invalid");
}

TEST(AssistConfig, AddressAndValid) {
    struct Case {
        const char* api;
        std::optional<std::string> address;
    };
    // https becomes wss, while http becomes ws only for localhost and 127.0.0.1. The scheme may be
    // in capitals, but LOCALHOST is refused. One closing slash is allowed; a path, query, fragment
    // or user is not.
    const std::vector<Case> cases = {
        {"https://notes.example:8443", "wss://notes.example:8443/v1/recordings/m-1/assist"},
        {"https://notes.example", "wss://notes.example/v1/recordings/m-1/assist"},
        {"https://notes.example/", "wss://notes.example/v1/recordings/m-1/assist"},
        {"HTTPS://notes.example", "wss://notes.example/v1/recordings/m-1/assist"},
        {"http://localhost:8080", "ws://localhost:8080/v1/recordings/m-1/assist"},
        {"http://127.0.0.1:9", "ws://127.0.0.1:9/v1/recordings/m-1/assist"},
        {"https://[::1]:443", "wss://[::1]:443/v1/recordings/m-1/assist"},
        {"http://LOCALHOST:8080", std::nullopt},
        {"http://192.168.1.5", std::nullopt},
        {"http://notes.example", std::nullopt},
        {"https://notes.example/api", std::nullopt},
        {"https://notes.example?x=1", std::nullopt},
        {"https://notes.example/#f", std::nullopt},
        {"https://user@notes.example", std::nullopt},
        {"https://:443", std::nullopt},
        {"https://notes.example:99999", std::nullopt},
        {"ftp://notes.example", std::nullopt},
        {"notes.example", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        Config cfg = config();
        cfg.api = c.api;
        EXPECT_EQ(cfg.address(), c.address) << c.api;
        EXPECT_EQ(cfg.valid(), c.address.has_value()) << c.api;
    }
    struct Bad {
        std::string meeting, token, account;
    };
    // Each row breaks one rule. The meeting has 1 to 100 characters, no underscore and nothing
    // beyond ASCII; the token has 1 to 1024, with no space, comma or 0x7f; the account is not
    // empty.
    const std::vector<Bad> bad = {
        {std::string(101, 'm'), "t", "a"}, {"m_1", "t", "a"}, {"", "t", "a"},      {"m-1", "t k", "a"},
        {"m-1", "t,k", "a"},               {"m-1", "", "a"},  {"m-1", "t", ""},    {"m-1", std::string(1025, 't'), "a"},
        {"m\xc3\xa9", "t", "a"},           {"m-1", "t\x7f", "a"},
    };
    for (const auto& b : bad) {
        Config cfg{"https://n.example", b.account, b.meeting, b.token, "", 0};
        EXPECT_FALSE(cfg.valid()) << b.meeting << "|" << b.token << "|" << b.account;
    }
    // The longest values that pass, with ~ (0x7e) just below the refused 0x7f.
    Config ok{"https://n.example", "a", std::string(100, 'M'), std::string(1024, '~'), "", 0};
    EXPECT_TRUE(ok.valid());
}

}  // namespace
}  // namespace capture::assist_send
