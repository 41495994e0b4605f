// Live assist against the fake notes service over TLS on 127.0.0.1: the
// real socket task, the real copy thread, frames made as a recording would.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "capture/assist/doors.hpp"
#include "capture/assist/socket.hpp"
#include "test_support/eventually.hpp"
#include "test_support/fake_server.hpp"
#include "test_support/run.hpp"
#include "test_support/temp_dir.hpp"

namespace capture::assist_send {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const fs::path SOURCE = NUPI_SOURCE_DIR;
constexpr const char* TOKEN = "fake-assist-token";

// A sine wave that runs on across frames, plus an offset that changes with the frame, so lost or
// shifted audio shows up in a comparison. The peak is about 9000 + 96, well inside int16_t.
int16_t sample(size_t frame, size_t k) {
    return static_cast<int16_t>(std::lround(9000 * std::sin(0.013 * static_cast<double>(frame * 320 + k))) +
                                static_cast<int>(frame % 97));
}

// Gives each test a fresh TLS fake and two threads running the io_context. session() plays the
// recording's part, while control(), state() and wav() reach the fake through curl, apart from the
// code under test.
class AssistNet : public ::testing::Test {
protected:
    // Made once for the suite and shared by its tests. It is a pointer so that TearDownTestSuite
    // decides when the folder goes.
    static inline test_support::TempDir* certs = nullptr;
    static void SetUpTestSuite() {
        certs = new test_support::TempDir(fs::temp_directory_path(), "assist-certs-");
        auto r = test_support::run_shell((SOURCE / "tests/fakes/make_test_ca.sh").string() + " '" +
                                         certs->path.string() + "' 2>&1");
        ASSERT_EQ(r.code, 0) << r.out;
    }
    static void TearDownTestSuite() {
        delete certs;
        certs = nullptr;
    }

    test_support::TempDir dir{fs::temp_directory_path(), "assist-net-"};
    std::unique_ptr<test_support::FakeServer> fake;
    int port = 0;
    // Goes into the URL of both the session and curl, so changing it changes the name the
    // certificate is checked against.
    std::string host = "127.0.0.1";
    // How the test itself reaches the fake's controls.
    std::string curl_trust;
    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::vector<std::thread> runners;

    void SetUp() override {
        ::setenv("NUPI_TEST_CA_FILE", (certs->path / "ca.pem").c_str(), 1);
        serve("server");
        // Without the guard io.run() would return at once, as no work is queued yet, and the
        // runner threads would end before a session starts.
        work.emplace(io.get_executor());
        for (int i = 0; i < 2; ++i) runners.emplace_back([this] { io.run(); });
    }
    void TearDown() override {
        // The threads are joined before the fake goes and before the members they use are
        // destroyed.
        work.reset();
        io.stop();
        for (auto& t : runners) t.join();
        fake.reset();
        ::unsetenv("NUPI_TEST_CA_FILE");
    }

    // (Re)starts the fake with the certificate CERT.pem of make_test_ca.sh.
    void serve(const std::string& cert) {
        // The old fake is stopped before its successor starts. The new one has its own port and
        // counts, so port is read again below.
        fake.reset();
        fake = std::make_unique<test_support::FakeServer>(
            SOURCE / "tests/fakes/fake_server.py",
            std::vector<std::string>{"--routes", "assist", "--tls-cert", (certs->path / (cert + ".pem")).string(),
                                     "--tls-key", (certs->path / (cert + ".key")).string()});
        ASSERT_EQ(fake->problem(), "");
        // The fake reports the port it listens on as JSON in a line of its output.
        port = json::parse(fake->line())["port"].get<int>();
        // Set on each call, so a test that wants other curl options must change them after
        // serve().
        curl_trust = "--cacert '" + (certs->path / "ca.pem").string() + "'";
    }

    std::string base() { return "https://" + host + ":" + std::to_string(port); }
    json control(const std::string& path, const json& body) {
        // The body sits in single quotes on the shell command line, so it must not contain one
        // itself.
        auto r = test_support::run_shell("timeout 30 curl -s " + curl_trust + " -X POST --data-binary '" +
                                         body.dump() + "' " + base() + path);
        // With exceptions off, a reply that isn't JSON gives a discarded value instead of ending
        // the test here.
        return json::parse(r.out, nullptr, false);
    }
    json state() {
        auto r = test_support::run_shell("timeout 30 curl -s " + curl_trust + " " + base() + "/__fake/state");
        return json::parse(r.out, nullptr, false)["assist"];
    }
    // Has the fake write the audio it received to a file and reads the samples back. The result is
    // empty when the file or its data chunk is missing.
    std::vector<int16_t> wav() {
        auto file = dir.path / "fake.wav";
        control("/__fake/assist/wav", {{"path", file.string()}});
        std::ifstream in(file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        std::vector<int16_t> out;
        auto data = bytes.find("data");
        if (data == std::string::npos) return out;
        // Skips the four letters of "data" and the four-byte chunk size. Samples are
        // little-endian, so 02 01 reads as 258; an odd last byte is left out.
        for (size_t i = data + 8; i + 1 < bytes.size(); i += 2)
            out.push_back(static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
        return out;
    }

    // One session: frames made every `every`, then the copy ends.
    struct Ran {
        Outcome outcome;
        std::vector<int16_t> made;
        double end_to_finish_sec = 0;
    };
    // Runs a whole session and blocks until it reports its outcome. Without stop_after it ends
    // because the sender goes away; with it, a Stop control is sent that long after the last
    // frame, while the sender still exists.
    Ran session(size_t frames, std::chrono::milliseconds every, std::string token = TOKEN,
                std::optional<std::chrono::seconds> stop_after = std::nullopt) {
        Config c{base(), "acc", "m-1", std::move(token), "", 1};
        auto [sender, reader] = live_copy::channel();
        auto [ctl, rx] = ControlChannel::make();
        auto done = std::make_shared<std::promise<Outcome>>();
        auto finished = done->get_future();
        std::atomic<Clock::rep> finished_at{0};
        run(io, c, std::move(reader), std::move(rx), [done, &finished_at](const Outcome& o, const std::string&) {
            // Stored before set_value, so the time is there once the future is ready. The callback
            // refers to a local, which holds because finished.get() below blocks until the
            // callback has run, even if the 60 s wait fails first.
            finished_at.store(Clock::now().time_since_epoch().count());
            done->set_value(o);
        });
        Ran ran;
        auto next = Clock::now();
        for (size_t i = 0; i < frames; ++i) {
            live_copy::Frame f;
            for (size_t k = 0; k < 320; ++k) f.samples[k] = sample(i, k);
            // Frame time is counted in steps of 0.02 s whatever the pace: frame 50 is at 1.0 s
            // even when frames are made every 10 ms.
            f.at = static_cast<double>(i) * 0.02;
            f.made = Clock::now();
            ran.made.insert(ran.made.end(), f.samples.begin(), f.samples.end());
            // Anything but Ok means the channel did not take the frame, and the later comparison
            // of samples would no longer hold.
            EXPECT_EQ(sender.try_send(f), live_copy::Sender::Sent::Ok);
            // Sleeping until a running deadline keeps the pace even; the time spent making a frame
            // doesn't add up over the session.
            next += every;
            std::this_thread::sleep_until(next);
        }
        if (stop_after) {
            std::this_thread::sleep_for(*stop_after);
            auto signal = std::make_shared<std::promise<void>>();
            ctl.send({Control::Kind::Stop, "revoked", signal});
        }
        // Taken just before the sender is destroyed, so end_to_finish_sec covers the whole
        // wind-down. After a Stop control the session may already be over by now.
        auto ended = Clock::now();
        { auto gone = std::move(sender); }  // the recording stops feeding
        EXPECT_EQ(finished.wait_for(60s), std::future_status::ready);
        ran.outcome = finished.get();
        ran.end_to_finish_sec =
            std::chrono::duration<double>(Clock::time_point(Clock::duration(finished_at.load())) - ended).count();
        return ran;
    }
};

TEST_F(AssistNet, StreamsEveryFrameAfterTheHelloAndEndsStop) {
    // 30 s of frames made at twice real time, which the pacing keeps up with.
    auto ran = session(1500, 10ms);
    const auto& o = ran.outcome;
    EXPECT_EQ(o.ended, "stop");
    auto s = state();
    EXPECT_EQ(s["violations"], json::array()) << s.dump();
    EXPECT_EQ(s["copies"].size(), 1u);
    // The session's own counts must agree with what the fake counted on the other side.
    EXPECT_EQ(o.sent_bytes, s["bytes"].get<uint64_t>());
    EXPECT_EQ(o.batches, s["messages"].get<uint64_t>());
    EXPECT_EQ(o.connections, s["connections"].get<uint64_t>());
    EXPECT_EQ(s["stops"], 1);
    EXPECT_EQ(o.failures, 0u) << o.failure_kinds.size();
    std::fprintf(stderr, "copy end to session end: %.3f s\n", ran.end_to_finish_sec);

    // The fake holds a tail of the frames, sample for sample: what came
    // before the hello was set aside, nothing after it is missing.
    auto got = wav();
    ASSERT_FALSE(got.empty());
    ASSERT_LE(got.size(), ran.made.size());
    // Only the start may be missing. If the fake had 473600 of the 480000 samples, skipped would
    // be 6400, which is 20 whole frames, and unscripted_sec would have to be 0.4.
    const size_t skipped = ran.made.size() - got.size();
    EXPECT_EQ(skipped % 320, 0u);
    EXPECT_LT(skipped, 320u * 500) << "more than 10 s before the hello";
    EXPECT_TRUE(std::equal(got.begin(), got.end(), ran.made.begin() + static_cast<long>(skipped)));
    EXPECT_NEAR(o.unscripted_sec, static_cast<double>(skipped / 320) * 0.02, 1e-6);
}

TEST_F(AssistNet, AnUntrustedCertificateIsAConnectFailureAndNothingIsSent) {
    ::setenv("NUPI_TEST_CA_FILE", (certs->path / "other-ca.pem").c_str(), 1);
    // The session never gets a connection, so the test ends it with a Stop: 2 s of frames, then 2
    // s more for retries.
    auto ran = session(100, 20ms, TOKEN, 2s);
    EXPECT_EQ(ran.outcome.ended, "revoked");
    EXPECT_GE(ran.outcome.failure_kinds["connect"], 1u);
    // Equal counts show that no other kind of failure was mixed in.
    EXPECT_EQ(ran.outcome.failures, ran.outcome.failure_kinds["connect"]);
    EXPECT_EQ(ran.outcome.sent_bytes, 0u);
    // curl still trusts the fake's real authority, so its state can be read although the session
    // refused it.
    EXPECT_EQ(state()["handshakes"], 0);
}

// A certificate from the trusted authority that names another host or
// address is refused before the upgrade request (and its token) goes out.
TEST_F(AssistNet, ACertificateForAnotherHostIsAConnectFailureAndNothingIsSent) {
    struct Case {
        const char* cert;
        const char* host;
        bool ok;
    } cases[] = {
        {"elsewhere", "127.0.0.1", false},  // the address is checked
        {"elsewhere", "localhost", false},  // the name is checked
        {"localhost", "localhost", true},   // and a name that matches passes
    };
    for (const auto& c : cases) {
        host = c.host;
        // A new fake for each case starts the handshake count at zero, so the checks below see
        // this case alone.
        serve(c.cert);
        // The test's own look at the fake trusts it whatever it is named.
        if (!c.ok) curl_trust = "-k";
        // Where the certificate matches, the session ends by itself; where it doesn't, it would go
        // on retrying and needs the Stop.
        auto ran = c.ok ? session(100, 10ms) : session(100, 20ms, TOKEN, 2s);
        const auto s = state();
        if (c.ok) {
            EXPECT_EQ(ran.outcome.ended, "stop") << c.cert << " at " << c.host;
            EXPECT_GT(ran.outcome.sent_bytes, 0u) << c.cert << " at " << c.host;
            EXPECT_EQ(s["handshakes"], 1) << c.cert << " at " << c.host;
        } else {
            EXPECT_EQ(ran.outcome.ended, "revoked") << c.cert << " at " << c.host;
            EXPECT_GE(ran.outcome.failure_kinds["connect"], 1u) << c.cert << " at " << c.host;
            EXPECT_EQ(ran.outcome.failures, ran.outcome.failure_kinds["connect"]) << c.cert << " at " << c.host;
            EXPECT_EQ(ran.outcome.sent_bytes, 0u) << c.cert << " at " << c.host;
            EXPECT_EQ(s["handshakes"], 0) << c.cert << " at " << c.host << ": " << s.dump();
        }
    }
}

TEST_F(AssistNet, AResetAfterAnUnacknowledgedBatchIsRecoveredByTheEchoOrResentOnce) {
    for (bool echo : {true, false}) {
        control("/__fake/assist/config", {{"reset_after", 3}, {"accepted_copy", echo}});
        // Both rounds use the same fake, so duplicates are compared with the count before the
        // round.
        auto before = state();
        auto ran = session(300, 20ms);
        const auto& o = ran.outcome;
        auto s = state();
        EXPECT_EQ(o.ended, "stop") << echo;
        EXPECT_EQ(o.failure_kinds.at("socket"), 1u) << echo;
        // The reset costs exactly one connection: the first, then one reconnect that lasts to the
        // end.
        EXPECT_EQ(o.connections, 2u) << echo;
        EXPECT_EQ(o.reconnects, 1u) << echo;
        EXPECT_EQ(s["violations"], json::array()) << s.dump();
        const uint64_t dups = s["duplicates"].get<uint64_t>() - before["duplicates"].get<uint64_t>();
        if (echo) {
            // The hello after the reconnect names the batch as accepted, which counts as its
            // acknowledgement, so it isn't sent a second time.
            EXPECT_EQ(o.recovered_acks, 1u);
            EXPECT_EQ(o.resent_batches, 0u);
            EXPECT_EQ(dups, 0u);
        } else {
            // Without the echo the session can't tell whether the batch arrived, so it sends it
            // once more and the fake sees a duplicate.
            EXPECT_EQ(o.recovered_acks, 0u);
            EXPECT_EQ(o.resent_batches, 1u);
            EXPECT_GE(dups, 1u);  // sent again, stored once
        }
    }
}

TEST_F(AssistNet, ACloseFrameIsASocketFailureAndNoStoppingCutsTheEnd) {
    control("/__fake/assist/config", {{"close_after", 2}});
    auto closed = session(200, 20ms);
    EXPECT_EQ(closed.outcome.ended, "stop");
    // at() throws when the kind is missing, so a session without a socket failure fails the test
    // here.
    EXPECT_EQ(closed.outcome.failure_kinds.at("socket"), 1u);

    control("/__fake/assist/config", {{"no_stopping", true}});
    auto cut = session(100, 20ms);
    // When the service never says it is stopping, the session still ends by itself, but as
    // "stop_cut" and with a "stop" failure.
    EXPECT_EQ(cut.outcome.ended, "stop_cut");
    EXPECT_GE(cut.outcome.failure_kinds.at("stop"), 1u);
    std::fprintf(stderr, "copy end to stop_cut: %.3f s\n", cut.end_to_finish_sec);
}

TEST_F(AssistNet, NoHelloAndWithheldAcksAreAckTimeouts) {
    control("/__fake/assist/config", {{"hello", "never"}});
    // One second of frames and 15 s of waiting leave room for at least one timeout before the
    // Stop.
    auto silent = session(50, 20ms, TOKEN, 15s);
    EXPECT_EQ(silent.outcome.ended, "revoked");
    EXPECT_GE(silent.outcome.failure_kinds["ack_timeout"], 1u);
    // Audio is held back until the hello, so no batch may go out.
    EXPECT_EQ(silent.outcome.batches, 0u);

    // The hello is set back to "now" so that this session gets past the greeting and waits only on
    // acknowledgements.
    control("/__fake/assist/config", {{"hello", "now"}, {"ack_withhold", true}});
    auto withheld = session(50, 20ms, TOKEN, 15s);
    EXPECT_EQ(withheld.outcome.ended, "revoked");
    EXPECT_GE(withheld.outcome.failure_kinds["ack_timeout"], 1u);
    EXPECT_GE(withheld.outcome.resent_batches, 1u);
    EXPECT_EQ(state()["violations"], json::array());  // never a second message in flight
}

// Through the command: the service refuses the token, the session ends
// "refused", and the same meeting and token start nothing more.
TEST_F(AssistNet, ARefusedTokenIsRememberedANewOneStartsAgain) {
    using namespace capture::assist_doors;
    assist_doors::setup(io, dir.path);
    auto m = Mixer::create(dir.path / "m-1.ogg");
    ASSERT_TRUE(m.has_value());
    auto mixer = std::make_shared<mixer::Shared>(std::move(*m));
    {
        // The command looks at the current recording, so one for the same meeting is put in place
        // first, under its lock.
        std::lock_guard lock(capture_state().mutex);
        Live l;
        l.mixer = mixer;
        l.meeting_id = "m-1";
        capture_state().live = std::move(l);
    }
    auto running = [] {
        std::lock_guard lock(assist().current_mutex);
        return assist().current.running.has_value();
    };
    auto cfg = [&](const std::string& token, double at) {
        // Later commands need larger stamps. At 1e15 a double still tells +1 from +2, and the
        // values lie above those of other tests in the process.
        return json{{"config", {{"api", base()}, {"account", "acc-r"}, {"meeting", "m-1"}, {"token", token}, {"at", at}}}};
    };
    ASSERT_TRUE(live_assist(cfg("not-known", 1e15)));
    // take() leaves the summaries where they are, so it can be polled here and read again on the
    // next line.
    ASSERT_TRUE(test_support::eventually([&] { return !assist().take("acc-r").empty(); }, 30s));
    EXPECT_EQ(assist().take("acc-r").back()["ended"], "refused");
    EXPECT_FALSE(running());
    // The command itself succeeds; the remembered refusal only keeps a session from starting.
    ASSERT_TRUE(live_assist(cfg("not-known", 1e15 + 1)));
    EXPECT_FALSE(running());
    ASSERT_TRUE(live_assist(cfg(TOKEN, 1e15 + 2)));
    EXPECT_TRUE(running());
    // A payload with a stamp and no config is a stop, and without a reason the session ends as
    // "revoked".
    ASSERT_TRUE(live_assist(json{{"at", 1e15 + 3}}));
    EXPECT_FALSE(running());
    // Exactly two summaries: the refused session and the one just stopped. The repeated token left
    // none.
    ASSERT_TRUE(test_support::eventually([&] { return assist().take("acc-r").size() == 2; }, 30s));
    EXPECT_EQ(assist().take("acc-r").back()["ended"], "revoked");
    {
        std::lock_guard lock(capture_state().mutex);
        capture_state().live.reset();
    }
    assist_doors::teardown();
}

}  // namespace
}  // namespace capture::assist_send
