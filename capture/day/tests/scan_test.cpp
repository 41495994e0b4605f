/*
 * Checks how a piece of audio gets its verdict from a child process that scans it for speech. The
 * scan runs a program, takes one JSON line from its output and turns it into left and right
 * scores, a length and a reason; the verdict rules then give silent, speech or unreadable. A fake
 * child, steered through environment variables, stands in for the real one in the fixture tests,
 * while the last two tests call the rules and the line reader directly. Whenever the answer is
 * missing or incomplete, the piece counts as speech, and its length comes from its last Ogg page
 * if the answer has none.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <fstream>

#include "capture/day/scan.hpp"
#include "piece_fixture.hpp"

namespace {

using capture::day::judge_file;
using capture::day::verdict_of;
using capture::day_plan::Verdict;
using capture::day_scan::Options;
using capture::day_scan::Scanned;
namespace fx = capture::day_fixture;
using namespace std::chrono_literals;

Options fake(std::chrono::milliseconds limit = 60s) {
    return {.program = NUPI_FAKE_SCAN_CHILD, .limit = limit};
}

// One fake behaviour for this test; the fake reads it from the environment.
struct Mode {
    // The variables belong to the whole process and are inherited by the child, so a Mode must be
    // alive while the scan starts. Two must not overlap, because the first to end clears the
    // settings of both.
    Mode(const char* mode, const char* answer = nullptr) {
        ::setenv("FAKE_SCAN_MODE", mode, 1);
        if (answer) ::setenv("FAKE_SCAN_ANSWER", answer, 1);
        else ::unsetenv("FAKE_SCAN_ANSWER");
    }
    ~Mode() {
        ::unsetenv("FAKE_SCAN_MODE");
        ::unsetenv("FAKE_SCAN_ANSWER");
    }
};

// Gives each test a private TMPDIR and one readable piece. The folder is a member, so it outlives
// TearDown, and TMPDIR is restored before the folder is deleted.
class DayScan : public ::testing::Test {
protected:
    void SetUp() override {
        // Scratch folders land in this test's own folder.
        old_tmp_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
        ::setenv("TMPDIR", tmp_.path.c_str(), 1);
        // 96,000 + 4,800 = 100,800 frames at 48 kHz make 2.1 s, the length expected wherever it is
        // read from the file.
        piece_ = fx::write_piece(tmp_.path / "p", 48'000 * 2 + 4'800, fx::tone(300.0), fx::tone(440.0));
    }
    void TearDown() override {
        if (old_tmp_.empty()) ::unsetenv("TMPDIR");
        else ::setenv("TMPDIR", old_tmp_.c_str(), 1);
    }
    fx::TempDir tmp_;
    std::string old_tmp_;
    std::filesystem::path piece_;
};

TEST_F(DayScan, TheLastLineBeginningWithABraceIsTheAnswer) {
    {
        // The answer's 4.5 s differs from the file's real 2.1 s, which shows that a given length
        // is used as it stands.
        Mode m("log-after", R"({"durationSec":4.5,"left":[1,2],"right":[3],"why":null})");
        auto s = capture::day_scan::scan(piece_, fake());
        ASSERT_TRUE(s);
        EXPECT_EQ(s->durationSec, 4.5);
        EXPECT_EQ(s->left, (std::vector<int>{1, 2}));
    }
    {
        Mode m("two-broken");
        EXPECT_FALSE(capture::day_scan::scan(piece_, fake()));
        // The same failed scan still gives a usable judgement: speech, with the length taken from
        // the file.
        auto j = judge_file(piece_, fake());
        EXPECT_EQ(j.verdict, Verdict::Speech);
        ASSERT_TRUE(j.durationSec);
        EXPECT_NEAR(*j.durationSec, 2.1, 0.0001);  // from the last Ogg page
    }
    {
        Mode m("none");
        EXPECT_FALSE(capture::day_scan::scan(piece_, fake()));
    }
}

TEST_F(DayScan, AHangingChildIsKilledAfterTheLimit) {
    Mode m("hang");
    const auto started = std::chrono::steady_clock::now();
    auto j = judge_file(piece_, fake(1500ms));
    // Only the lower bound is checked: the child gets its full limit. After that a timeout is
    // treated like any other missing answer.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
    EXPECT_EQ(j.verdict, Verdict::Speech);
    ASSERT_TRUE(j.durationSec);
    EXPECT_NEAR(*j.durationSec, 2.1, 0.0001);
}

TEST_F(DayScan, TheChildsScratchFolderIsRemovedWithItsFiles) {
    Mode m("scratch");
    auto s = capture::day_scan::scan(piece_, fake());
    ASSERT_TRUE(s);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path))
        if (e.path().filename().string().starts_with("nupi-scan-")) left.push_back(e.path().string());
    // The text after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(DayScan, AScratchLinkIsNotFollowed) {
    // A link in the scratch folder's place must not take the folder it points at.
    const auto kept = tmp_.path / "kept";
    std::filesystem::create_directories(kept);
    std::ofstream(kept / "file") << "x";
    // No child is started here. The scratch path follows from the process id alone, so the test
    // can put a link there beforehand.
    const pid_t pid = 999'999;
    std::filesystem::create_directory_symlink(kept, capture::day_scan::scratch(pid));
    capture::day_scan::remove_scratch(pid);
    EXPECT_TRUE(std::filesystem::exists(kept / "file"));
    // The link itself is left in place too, so it has to be removed before a real folder can take
    // its name.
    EXPECT_TRUE(std::filesystem::is_symlink(capture::day_scan::scratch(pid)));
    // A real folder goes with what it holds.
    std::filesystem::remove(capture::day_scan::scratch(pid));
    std::filesystem::create_directories(capture::day_scan::scratch(pid) / "inner");
    std::ofstream(capture::day_scan::scratch(pid) / "inner" / "file") << "x";
    capture::day_scan::remove_scratch(pid);
    EXPECT_FALSE(std::filesystem::exists(capture::day_scan::scratch(pid)));
}

// A program that cannot be started gives no answer rather than an error, and the piece is kept as
// speech.
TEST_F(DayScan, AMissingProgramIsNoAnswer) {
    EXPECT_FALSE(capture::day_scan::scan(piece_, {.program = tmp_.path / "no-such-program", .limit = 10s}));
    EXPECT_EQ(judge_file(piece_, {.program = tmp_.path / "no-such-program", .limit = 10s}).verdict,
              Verdict::Speech);
}

TEST_F(DayScan, VerdictsFromAChildsAnswer) {
    // The highest score on either side decides: 19 is still silent, 20 is speech. Silence needs
    // scores from both sides, so a null right side gives speech even when the left is all zero.
    // Two empty lists are accepted as too short to score at 1.5 s, but mean unreadable at 2.0 s.
    // With no length in the answer, the file's 2.1 s is used.
    const struct {
        const char* answer;
        Verdict verdict;
        double duration;
    } cases[] = {
        {R"({"durationSec":9.5,"left":[0,19,3],"right":[19],"why":null})", Verdict::Silent, 9.5},
        {R"({"durationSec":9.5,"left":[0,19,3],"right":[20],"why":null})", Verdict::Speech, 9.5},
        {R"({"durationSec":1.5,"left":[],"right":[],"why":null})", Verdict::Speech, 1.5},
        {R"({"durationSec":2.0,"left":[],"right":[],"why":null})", Verdict::Unreadable, 2.0},
        {R"({"durationSec":4.0,"left":[0,0],"right":null,"why":"the speech model failed: x"})", Verdict::Speech, 4.0},
        {R"({"durationSec":null,"left":null,"right":null,"why":"not an Ogg/Opus file"})", Verdict::Unreadable, 2.1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        Mode m("answer", c.answer);
        auto j = judge_file(piece_, fake());
        EXPECT_EQ(j.verdict, c.verdict);
        ASSERT_TRUE(j.durationSec);
        EXPECT_NEAR(*j.durationSec, c.duration, 0.0001);
    }
}

TEST(DayVerdict, Rules) {
    fx::TempDir tmp;
    // 48,000 frames are exactly 1 s, the length expected in the rows marked NaN.
    const auto piece = fx::write_piece(tmp.path / "p", 48'000, fx::tone(300.0), fx::tone(440.0));
    using V = std::vector<int>;
    const struct {
        const char* name;
        std::optional<Scanned> answer;
        Verdict verdict;
        std::optional<double> duration;  // NaN: the last page's time
    } cases[] = {
        {"no answer", std::nullopt, Verdict::Speech, NAN},
        {"not decoded", Scanned{.why = "not an Ogg/Opus file"}, Verdict::Unreadable, NAN},
        {"scores 19", Scanned{.durationSec = 10.0, .left = V{0, 19}, .right = V{19}}, Verdict::Silent, 10.0},
        {"one 20", Scanned{.durationSec = 10.0, .left = V{0, 19}, .right = V{20, 0}}, Verdict::Speech, 10.0},
        {"empty lists at 1.5 s", Scanned{.durationSec = 1.5, .left = V{}, .right = V{}}, Verdict::Speech, 1.5},
        {"empty lists at 2.0 s", Scanned{.durationSec = 2.0, .left = V{}, .right = V{}}, Verdict::Unreadable, 2.0},
        {"one empty list, a loud score", Scanned{.durationSec = 3.0, .left = V{}, .right = V{90}}, Verdict::Speech,
         3.0},
        {"left scored, right null", Scanned{.durationSec = 3.0, .left = V{0}, .right = std::nullopt},
         Verdict::Speech, 3.0},
        {"reading stopped after audio", Scanned{.durationSec = 7.0, .why = "the file stopped reading after 9"},
         Verdict::Speech, 7.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto j = verdict_of(c.answer, piece);
        EXPECT_EQ(j.verdict, c.verdict);
        ASSERT_TRUE(j.durationSec);
        // NaN is not equal to itself, so the marker has to be found with isnan. Each row sets a
        // duration, so reading it here is valid.
        if (std::isnan(*c.duration)) EXPECT_NEAR(*j.durationSec, 1.0, 0.0001);
        else EXPECT_EQ(j.durationSec, c.duration);
    }
    // With neither an answer nor a file there is no page to read, and the length stays empty
    // instead of becoming 0.
    EXPECT_FALSE(verdict_of(std::nullopt, tmp.path / "gone.ogg").durationSec);
}

TEST(DayScanAnswer, Reading) {
    using capture::day_scan::from_line;
    using capture::day_scan::last_answer;
    EXPECT_TRUE(from_line(R"({"durationSec":1,"left":[],"right":[],"why":null,"extra":[1]})"));
    // Every field may be absent, so an empty object is a valid answer; a field that is present
    // must have the right type and range.
    EXPECT_TRUE(from_line(R"({})"));
    EXPECT_FALSE(from_line(R"({"durationSec":"1"})"));
    EXPECT_FALSE(from_line(R"({"left":[1.5]})"));
    EXPECT_FALSE(from_line(R"({"left":[101]})"));
    EXPECT_FALSE(from_line(R"([1])"));
    EXPECT_FALSE(from_line(R"({"why":3})"));
    // A child that names a length twice, or nests past the reader's limit,
    // gave no answer to trust.
    EXPECT_FALSE(from_line(R"({"durationSec":1,"durationSec":2})"));
    // The 300 nested arrays sit under a key that would otherwise be ignored, so depth alone makes
    // the line fail.
    EXPECT_FALSE(from_line(R"({"durationSec":1,"extra":)" + std::string(300, '[') + std::string(300, ']') + "}"));
    EXPECT_EQ(last_answer("{\"durationSec\":2}\nlog\n")->durationSec, 2.0);
    // The later of two answers wins, and the last line needs no newline at its end.
    EXPECT_EQ(last_answer("{\"durationSec\":1}\n{\"durationSec\":2}")->durationSec, 2.0);
    // The last line that begins with a brace is the only candidate; when it is broken, the good
    // line before it is not used instead.
    EXPECT_FALSE(last_answer("{\"durationSec\":1}\n{broken\n"));
    // The brace must be the very first character, so an indented line counts as log text.
    EXPECT_FALSE(last_answer(" {\"durationSec\":1}\n"));
    EXPECT_FALSE(last_answer(""));
}

}  // namespace
