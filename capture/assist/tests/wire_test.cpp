/*
 * Checks the pieces that carry audio to the service and read its answers. Mailbox::batch() copies
 * a run off the front of the held chunks, audio() turns such a run into a JSON message, and ack()
 * with the same batch then removes it. heard() goes the other way and sorts a server text into one
 * of four kinds. The last test goes through Shared::hold(), which numbers frames and puts them
 * into the mailbox unless the gate skips them. chunk() and box() build mailboxes with chosen
 * positions.
 */
#include "capture/assist/wire.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "capture/assist/send.hpp"
#include "test_support/run.hpp"
#include "test_support/temp_dir.hpp"

namespace capture::assist_wire {
namespace {

Held chunk(uint64_t number, double at, int16_t fill = 0) {
    Held h;
    h.number = number;
    h.at = at;
    h.samples.fill(fill);
    return h;
}

// Numbers the chunks from 0 and fills chunk n with the value n + 1, so a sample in a batch tells
// which chunk it came from.
Mailbox box(const std::vector<double>& ats) {
    Mailbox m;
    m.id = "dabc-1";
    uint64_t n = 0;
    for (double at : ats) {
        m.held.push_back(chunk(n, at, static_cast<int16_t>(n + 1)));
        ++n;
    }
    return m;
}

TEST(AssistWire, AudioMessageIsCompactInKeyOrderAndInflatesToTheSamples) {
    Batch b;
    b.first = 7;
    b.last = 8;
    b.at = 10.5;
    // 640 samples are two chunks of 320, matching numbers 7 and 8. The two extremes set below
    // check that the full signed 16-bit range survives.
    for (int i = 0; i < 640; ++i) b.samples.push_back(static_cast<int16_t>(std::lround(12000 * std::sin(i * 0.05))));
    b.samples[3] = -32768;
    b.samples[4] = 32767;
    const std::string text = audio(3, b, "dabc-1:7:8");
    // Comparing the exact text fixes the key order and the number format.
    const std::string head = R"({"at":10.5,"copy":"dabc-1:7:8","seq":3,"zpcm":")";
    ASSERT_TRUE(text.starts_with(head)) << text.substr(0, 80);
    ASSERT_TRUE(text.ends_with("\"}"));
    EXPECT_EQ(text.find(' '), std::string::npos);

    // Python's own zlib, raw DEFLATE (wbits -15), reads the samples back.
    test_support::TempDir dir(std::filesystem::temp_directory_path(), "assist-wire-");
    // The unnamed stream is destroyed at the end of the statement, so the file is written out
    // before the shell starts.
    std::ofstream(dir.path / "msg.json") << text;
    std::string expected;
    for (auto s : b.samples) expected += std::to_string(s) + ",";
    std::ofstream(dir.path / "want.txt") << expected;
    // The script reads the samples as little-endian 16-bit values and compares them as text. 2>&1
    // puts a Python traceback into r.out, where a failed check shows it.
    auto r = test_support::run_shell(
        "cd '" + dir.path.string() +
        "' && timeout 60 /usr/bin/python3 -c \"import json,zlib,base64,struct;"
        "m=json.load(open('msg.json'));raw=zlib.decompress(base64.b64decode(m['zpcm'],validate=True),-15);"
        "print(list(m.keys()));"
        "s=struct.unpack('<%dh'%(len(raw)//2),raw);"
        "print(''.join(str(x)+',' for x in s)==open('want.txt').read())\" 2>&1");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, "['at', 'copy', 'seq', 'zpcm']\nTrue\n");
}

TEST(AssistWire, ServerMessages) {
    struct Case {
        const char* text;
        int kind;  // 0 hello, 1 ack, 2 stopping, 3 other
    };
    const std::vector<Case> cases = {
        {R"({"t":"hello","epoch":"e1"})", 0},
        {R"({"t":"hello"})", 3},
        {R"({"t":"hello","epoch":""})", 3},
        {R"({"t":"hello","epoch":5})", 3},
        {R"({"t":"audio_ack","seq":4})", 1},
        {R"({"t":"audio_ack","seq":-1})", 3},
        {R"({"t":"audio_ack","seq":2.5})", 3},
        {R"({"t":"audio_ack","seq":"4"})", 3},
        {R"({"t":"audio_ack"})", 3},
        {R"({"t":"stopping"})", 2},
        {R"({"t":"bye"})", 3},
        {R"({"t":1})", 3},
        {R"({"type":"hello","epoch":"e"})", 3},
        {R"(not json)", 3},
        {R"("hello")", 3},
        {"stopping", 3},
        // Which of two kinds a message names is not guessed.
        {R"({"t":"stopping","t":"hello","epoch":"e"})", 3},
    };
    // The numbers are the positions of the alternatives in the variant heard() returns, so
    // reordering them breaks the table.
    for (const auto& c : cases) EXPECT_EQ(static_cast<int>(heard(c.text).index()), c.kind) << c.text;
    // Nesting past what the reader takes is no message either.
    const std::string deep = R"({"t":"stopping","x":)" + std::string(300, '[') + std::string(300, ']') + "}";
    EXPECT_EQ(heard(deep).index(), 3u);

    auto h = std::get<Hello>(heard(R"({"t":"hello","epoch":"e","accepted_copy":"d1-0:0:49","revision":"r2","from_record":true})"));
    EXPECT_EQ(h.accepted_copy, "d1-0:0:49");
    EXPECT_EQ(h.revision, "r2");
    EXPECT_TRUE(h.from_record);
    // Optional fields of a wrong type are treated as absent and the hello still counts, unlike a
    // bad epoch, which makes it no hello at all.
    auto loose = std::get<Hello>(heard(R"({"t":"hello","epoch":"e","accepted_copy":3,"revision":null,"from_record":"yes"})"));
    EXPECT_FALSE(loose.accepted_copy);
    EXPECT_FALSE(loose.revision);
    EXPECT_FALSE(loose.from_record);
    // The largest uint64 must come through exactly; a detour through double or a signed type would
    // lose it.
    EXPECT_EQ(std::get<AudioAck>(heard(R"({"t":"audio_ack","seq":18446744073709551615})")).seq,
              18446744073709551615ull);
}

TEST(AssistWire, BatchesAreContiguousRunsOfAtMostOneSecond) {
    EXPECT_FALSE(Mailbox{}.batch());

    // The third chunk ends at 10.06 and the next begins at 10.30, so the first batch stops at
    // number 2.
    auto gap = box({10.00, 10.02, 10.04, 10.30});
    auto b = gap.batch();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->first, 0u);
    EXPECT_EQ(b->last, 2u);
    EXPECT_DOUBLE_EQ(b->at, 10.00);
    EXPECT_EQ(b->samples.size(), 3u * 320);
    EXPECT_EQ(b->samples[320], 2);  // the second chunk's samples follow the first's
    EXPECT_EQ(gap.held.size(), 4u);  // nothing is taken out
    gap.ack(*b);
    auto next = gap.batch();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->first, 3u);
    EXPECT_DOUBLE_EQ(next->at, 10.30);

    std::vector<double> sixty;
    for (int i = 0; i < 60; ++i) sixty.push_back(i * 0.02);
    auto full = box(sixty).batch();
    ASSERT_TRUE(full);
    EXPECT_EQ(full->samples.size(), 16000u);
    EXPECT_EQ(full->last, 49u);

    // Within 0.04 s of where the chunk before ended counts as contiguous.
    auto loose = box({1.00, 1.05, 1.13});
    // The first chunk ends at 1.02 and 1.05 is 0.03 late, which passes. The second ends at 1.07
    // and 1.13 is 0.06 late, which splits.
    EXPECT_EQ(loose.batch()->last, 1u);
}

TEST(AssistWire, AckRemovesOnlyTheFrontRunAndOwnsNeedsTheIdAndAColon) {
    auto m = box({0, 0.02, 0.04, 0.06});
    Batch later{{}, 2, 3, 0.04};
    m.ack(later);  // the front is not the run that was sent
    EXPECT_EQ(m.held.size(), 4u);
    Batch front{{}, 0, 1, 0};
    m.ack(front);
    EXPECT_EQ(m.held.size(), 2u);
    m.ack(front);  // a second time: the front is now past it
    EXPECT_EQ(m.held.size(), 2u);
    // Its range starts before the front, yet covers it: chunk 2 goes, and 3, past the end of the
    // range, stays.
    Batch older{{}, 0, 2, 0};
    m.ack(older);
    EXPECT_EQ(m.held.size(), 1u);
    EXPECT_EQ(m.held.front().number, 3u);

    EXPECT_EQ(m.receipt(Batch{{}, 3, 3, 0}), "dabc-1:3:3");
    EXPECT_TRUE(m.owns("dabc-1:0:49"));
    EXPECT_FALSE(m.owns("dabc-1"));
    // Comparing the id alone as a prefix would accept this one; the colon after it rules it out.
    EXPECT_FALSE(m.owns("dabc-1f:0:49"));
    EXPECT_FALSE(m.owns("dabc-2:0:49"));

    auto cleared = m.clear();
    EXPECT_EQ(cleared.count, 1u);
    EXPECT_DOUBLE_EQ(cleared.seconds, 0.02);
    EXPECT_TRUE(m.held.empty());
}

TEST(AssistWire, MailboxIdsAreHexTimeAndACounter) {
    std::regex form("d[0-9a-f]+-([0-9a-f]+)");
    std::smatch a, b;
    const std::string first = mailbox_id(), second = mailbox_id();
    ASSERT_TRUE(std::regex_match(first, a, form)) << first;
    ASSERT_TRUE(std::regex_match(second, b, form)) << second;
    // The counter is hexadecimal and rises by one a call, so two ids made at the same time still
    // differ.
    EXPECT_EQ(std::stoull(b[1], nullptr, 16), std::stoull(a[1], nullptr, 16) + 1);
}

TEST(AssistWire, ThirtyOneSecondsUnacknowledgedKeepThirtyAndCountTheSecondOverflown) {
    using namespace assist_send;
    Shared shared;
    std::vector<live_copy::Frame> frames;
    // 1550 * 0.02 = 31 s against a limit of 1500 chunks. The 50 oldest go, so the front is number
    // 50, while numbering runs on to 1550.
    for (int i = 0; i < 1550; ++i) {
        live_copy::Frame f;
        f.at = i * 0.02;
        f.made = Clock::now();
        frames.push_back(f);
    }
    shared.hold(frames);
    EXPECT_EQ(shared.kept.mailbox.held.size(), 1500u);
    EXPECT_NEAR(shared.kept.overflow_sec, 1.0, 1e-9);
    EXPECT_EQ(shared.kept.mailbox.held.front().number, 50u);
    EXPECT_EQ(shared.kept.next, 1550u);

    // Positions that are not finite or below 0 are never stored, nor skipped.
    std::vector<live_copy::Frame> odd(3);
    odd[0].at = -0.02;
    odd[1].at = std::nan("");
    odd[2].at = INFINITY;
    shared.hold(odd);
    EXPECT_EQ(shared.kept.next, 1550u);
    EXPECT_EQ(shared.skipped.load(), 0u);

    // The gate: closed skips everything, a moment skips what came before it.
    std::vector<live_copy::Frame> late(2);
    const auto now = Clock::now();
    late[0].made = now - std::chrono::seconds(1);
    late[1].made = now;
    late[0].at = 40;
    late[1].at = 40.02;
    // The moment itself is let in: the frame made at now is kept, the one made a second before is
    // skipped.
    shared.kept.gate = Gate{Gate::Kind::From, now};
    shared.hold(late);
    EXPECT_EQ(shared.skipped.load(), 1u);
    EXPECT_DOUBLE_EQ(shared.kept.mailbox.held.back().at, 40.02);
    shared.kept.gate = Gate{Gate::Kind::Closed, {}};
    shared.hold(late);
    EXPECT_EQ(shared.skipped.load(), 3u);

    // The end moment is set once.
    EXPECT_FALSE(shared.ended());
    shared.set_ended(now);
    shared.set_ended(now + std::chrono::seconds(3));
    EXPECT_EQ(shared.ended(), now);
}

}  // namespace
}  // namespace capture::assist_wire
