/*
 * Tests the scan child both inside the test process and as a real program started from a shell.
 * The in-process part calls the argument check, the window and score functions and the file scan
 * directly. Damaged inputs are made from one good piece by cutting or changing bytes at known page
 * ends, so each expected failure has a known place. The process tests that decode a file ask for
 * an empty model when decoding alone matters; builds with the speech model also score a
 * five-minute piece from end to end.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "capture/day/child.hpp"

namespace {

// The flag counts only as the first argument after the program name and only when spelled exactly.
// Without a path the process is still the child but prints nothing; an argument after the path
// changes neither result.
TEST(DayScanChild, RecognisesTheFlagExactly) {
  const struct {
    std::vector<std::string> args;
    bool child;
    bool prints;
  } cases[] = {
      {{"nupi"}, false, false},
      {{"nupi", "--nupi-scan"}, true, false},
      {{"nupi", "--nupi-scan", "/tmp/piece.ogg"}, true, true},
      {{"nupi", "--nupi-scan", "/tmp/piece.ogg", "extra"}, true, true},
      {{"nupi", "--nupi-scan "}, false, false},
      {{"nupi", "--nupi-scanner"}, false, false},
      {{"nupi", "--NUPI-SCAN"}, false, false},
      {{"nupi", "--nupi-sca"}, false, false},
      {{"nupi", "nupi:open", "--nupi-scan"}, false, false},
      {{"nupi", ""}, false, false},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "(none)");
    EXPECT_EQ(capture::day_scan::child_with(c.args, out), c.child);
    EXPECT_EQ(!out.str().empty(), c.prints);
  }
}

TEST(DayScanChild, AnswerLineHasTheFourKeysInOrder) {
  std::ostringstream out;
  const std::vector<std::string> args = {"nupi", "--nupi-scan", "/nowhere.ogg"};
  ASSERT_TRUE(capture::day_scan::child_with(args, out));
  const std::string line = out.str();
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  // The first newline found is also the last character, so there is exactly one line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  // Fields without a value are printed as null rather than left out. The path does not exist, so
  // just the reason is filled in.
  EXPECT_TRUE(line.starts_with(R"({"durationSec":null,"left":null,"right":null,"why":")"));
  EXPECT_TRUE(nlohmann::json::parse(line)["why"].is_string());
}

}  // namespace

// --- decoding, windows and scores --------------------------------------------

#include <cerrno>
#include <cstring>

#include "capture/day/model.hpp"
#include "piece_fixture.hpp"

namespace {

using capture::day_scan::Scanned;
using capture::day_scan::scan_file;
namespace fx = capture::day_fixture;

TEST(DayScanWindows, ThreeToOneMeansAndWindowStarts) {
    using capture::day_yamnet::to_16k;
    using capture::day_yamnet::window_starts;
    // Groups of three are averaged: 3, 3, 3 gives 3 and 1, 2, 3 gives 2. The lone 4 is averaged
    // over itself and stays 4, not 4/3 as padding with zeros would make it.
    const std::vector<float> seven = {3, 3, 3, 1, 2, 3, 4};
    EXPECT_EQ(to_16k(seven), (std::vector<float>{3, 2, 4}));
    EXPECT_EQ(to_16k(std::vector<float>(46'800)).size(), 15'600u);
    // One sample beyond 3 * 15,600 makes a short last group, which still gives an output sample.
    EXPECT_EQ(to_16k(std::vector<float>(46'801)).size(), 15'601u);
    // A window is 15,600 samples long and starts come 7,800 apart. Input shorter than a window
    // still gets one start, at 0.
    EXPECT_EQ(window_starts(0), (std::vector<size_t>{0}));
    EXPECT_EQ(window_starts(15'600), (std::vector<size_t>{0}));
    EXPECT_EQ(window_starts(15'601), (std::vector<size_t>{0, 1}));
    EXPECT_EQ(window_starts(23'400), (std::vector<size_t>{0, 7'800}));
    // When the regular steps leave a rest, one more window is set flush with the end: 23,401 -
    // 15,600 = 7,801.
    EXPECT_EQ(window_starts(23'401), (std::vector<size_t>{0, 7'800, 7'801}));
    // Regular starts run from 0 to 613 * 7,800 = 4,781,400, which makes 614. The window flush with
    // the end, at 4,784,400, is the 615th.
    const auto full = window_starts(4'800'000);
    EXPECT_EQ(full.size(), 615u);
    EXPECT_EQ(full.back(), 4'800'000u - 15'600u);
}

TEST(DayScanWindows, SpeechScoreFromTheFirstFourClasses) {
    using capture::day_yamnet::speech_score;
    // NaN classes are passed over instead of spoiling the score: one 0.5 among them gives 50, and
    // NaN alone gives 0.
    const float nan = std::nanf("");
    const struct {
        // The highest of the four classes counts, not their sum: 0.25 and 0.1 give 25. Results are
        // held within 0 to 100. The cases 0.194 and 0.196 round to 19 and 20, the two sides of the
        // limit in verdict_of.
        std::vector<float> classes;
        int score;
    } cases[] = {
        {{0.25f, 0.1f, 0.0f, 0.0f, 0.99f}, 25},  // the fifth class plays no part
        {{0.0f, 0.0f, 0.0f, 0.125f}, 13},       // 12.5 rounds away from zero
        {{-0.5f, -1.0f, -0.1f, -2.0f}, 0},
        {{nan, nan, nan, nan}, 0},
        {{nan, 0.5f, nan, nan}, 50},
        {{1.7f, 0.0f, 0.0f, 0.0f}, 100},
        {{0.194f, 0.0f, 0.0f, 0.0f}, 19},
        {{0.196f, 0.0f, 0.0f, 0.0f}, 20},
    };
    for (const auto& c : cases) EXPECT_EQ(speech_score(c.classes), c.score) << c.classes[0];
}

TEST(DayScanDecode, FailuresInTheAnswer) {
    fx::TempDir tmp_holder;
    const auto& tmp = tmp_holder.path;
    const auto good = fx::write_piece(tmp / "p", 48'000 * 30, fx::tone(300.0), fx::tone(440.0));  // pages of about 5 s
    const auto bytes = capture::fixture::file_bytes(good);
    const auto ends = fx::page_ends(bytes);
    // The cases below reach as far as ends[4], so five pages are the least they can work with.
    ASSERT_GE(ends.size(), 5u);

    {
        SCOPED_TRACE("missing file");
        auto s = scan_file(tmp / "nowhere.ogg");
        // The system's own error text is passed on unchanged.
        EXPECT_EQ(s.why, std::string(std::strerror(ENOENT)));
        EXPECT_FALSE(s.durationSec || s.left || s.right);
    }
    {
        SCOPED_TRACE("empty file");
        fx::write_bytes(tmp / "empty.ogg", {});
        auto s = scan_file(tmp / "empty.ogg");
        EXPECT_EQ(s.why, "not an Ogg/Opus file");
        EXPECT_FALSE(s.durationSec || s.left || s.right);
    }
    {
        SCOPED_TRACE("not Ogg at all");
        fx::write_bytes(tmp / "text.ogg", std::vector<uint8_t>(100, 'a'));
        auto s = scan_file(tmp / "text.ogg");
        ASSERT_TRUE(s.why);
        EXPECT_TRUE(s.why->starts_with("stray bytes at byte 0")) << *s.why;
        EXPECT_FALSE(s.durationSec);
    }
    {
        SCOPED_TRACE("cut in the middle of a page after audio");
        // Halfway into the fifth page. The first two pages are headers, so two whole audio pages
        // come before the cut, and the length read lies above 0 and below 30 s.
        const size_t cut = ends[3] + (ends[4] - ends[3]) / 2;
        fx::write_bytes(tmp / "cut.ogg", {bytes.begin(), bytes.begin() + static_cast<long>(cut)});
        auto s = scan_file(tmp / "cut.ogg");
        ASSERT_TRUE(s.why);
        EXPECT_TRUE(s.why->starts_with("the file stopped reading after ")) << *s.why;
        EXPECT_NE(s.why->find("ends in the middle of the Ogg page"), std::string::npos) << *s.why;
        ASSERT_TRUE(s.durationSec);
        EXPECT_GT(*s.durationSec, 0.0);
        EXPECT_LT(*s.durationSec, 30.0);
        // The length survives an early stop but the scores do not; verdict_of turns such an answer
        // into Speech.
        EXPECT_FALSE(s.left || s.right);
    }
    {
        SCOPED_TRACE("a flipped byte in a middle page");
        auto flipped = bytes;
        const size_t mid = ends.size() / 2;
        // Changing one bit inside a page leaves the page length alone, so the fault shows in the
        // checksum.
        flipped[ends[mid - 1] + (ends[mid] - ends[mid - 1]) / 2] ^= 0x40;
        fx::write_bytes(tmp / "flip.ogg", flipped);
        auto s = scan_file(tmp / "flip.ogg");
        ASSERT_TRUE(s.why);
        EXPECT_TRUE(s.why->starts_with("the file stopped reading after ")) << *s.why;
        EXPECT_NE(s.why->find("checksum does not match"), std::string::npos) << *s.why;
        EXPECT_TRUE(s.durationSec);
        EXPECT_FALSE(s.left || s.right);
    }
    {
        SCOPED_TRACE("damaged header page");
        auto flipped = bytes;
        // The last byte of the first page belongs to a header, so reading fails before any audio
        // and there is no length at all.
        flipped[ends[0] - 1] ^= 0x01;
        fx::write_bytes(tmp / "head.ogg", flipped);
        auto s = scan_file(tmp / "head.ogg");
        ASSERT_TRUE(s.why);
        EXPECT_TRUE(s.why->starts_with("the Ogg page at byte 0 is damaged")) << *s.why;
        EXPECT_FALSE(s.durationSec);
    }
    {
        SCOPED_TRACE("a page missing");
        // The fourth page is left out whole. The pages that remain are undamaged, so the gap shows
        // only from one page to the next.
        std::vector<uint8_t> holed(bytes.begin(), bytes.begin() + static_cast<long>(ends[2]));
        holed.insert(holed.end(), bytes.begin() + static_cast<long>(ends[3]), bytes.end());
        fx::write_bytes(tmp / "hole.ogg", holed);
        auto s = scan_file(tmp / "hole.ogg");
        ASSERT_TRUE(s.why);
        EXPECT_NE(s.why->find("a packet is missing"), std::string::npos) << *s.why;
        EXPECT_TRUE(s.durationSec);
    }
    {
        SCOPED_TRACE("headers only");
        fx::write_bytes(tmp / "heads.ogg", {bytes.begin(), bytes.begin() + static_cast<long>(ends[1])});
        auto s = scan_file(tmp / "heads.ogg");
        // Headers without audio give a length of 0, not an absent one.
        EXPECT_EQ(s.durationSec, 0.0);
#if NUPI_HAVE_YAMNET
        EXPECT_FALSE(s.why) << *s.why;
        ASSERT_TRUE(s.left && s.right);
        // No samples still make one window, as window_starts(0) shows, hence one score per
        // channel.
        EXPECT_EQ(s.left->size(), 1u);
        EXPECT_EQ(s.right->size(), 1u);
#else
        EXPECT_EQ(s.why, "the speech model would not load: this build carries no speech model");
        EXPECT_FALSE(s.left || s.right);
#endif
    }
}

// The child as a process: its one line and its exit status.
std::pair<int, std::string> child(const std::string& args, const std::string& env = "") {
    // Standard error is discarded so that just the answer line is compared. The timeout stops a
    // hung child after 120 s, and kills it 5 s later if it is still there.
    auto r = test_support::run_shell(fmt::format("{} timeout -k 5 120 '{}' {} 2>/dev/null", env, NUPI_SCAN_CHILD, args));
    return {r.code, r.out};
}

TEST(DayScanChildProcess, NoPathNoOutputAndEmptyModel) {
    auto [code, out] = child("--nupi-scan");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "");

    fx::TempDir tmp;
    const auto piece = fx::write_piece(tmp.path / "p", 48'000, fx::tone(300.0), fx::tone(440.0));
    std::tie(code, out) = child("--nupi-scan '" + piece.string() + "'", "NUPI_TEST_SCAN_MODEL=empty");
    // A model that does not load is reported in the answer, not through the exit status, and the
    // decoded length is still given.
    EXPECT_EQ(code, 0);
    ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    auto s = capture::day_scan::from_line(out.substr(0, out.size() - 1));
    ASSERT_TRUE(s) << out;
    // 48,000 samples at 48 kHz are one second.
    EXPECT_EQ(s->durationSec, 1.0);
    EXPECT_FALSE(s->left || s->right);
    ASSERT_TRUE(s->why);
    EXPECT_TRUE(s->why->starts_with("the speech model would not load: ")) << *s->why;
}

// A recording written before pages closed by time (5.1 s pages) decodes
// whole, as do the pieces of today.
TEST(DayScanChildProcess, AFileWithFiveSecondPagesDecodesWhole) {
    auto [code, out] = child("--nupi-scan '" + capture::fixture::five_second_pages_file().string() + "'",
                             "NUPI_TEST_SCAN_MODEL=empty");
    EXPECT_EQ(code, 0);
    auto s = capture::day_scan::from_line(out.substr(0, out.find('\n')));
    ASSERT_TRUE(s) << out;
    EXPECT_EQ(s->durationSec, 6.0) << out;
}

#if NUPI_HAVE_YAMNET
// Five minutes: speech on the microphone, a tone on the meeting sound.
TEST(DayScanChildProcess, FullPieceOfSpeechAndTone) {
    fx::TempDir tmp;
    auto words = fx::speech(tmp.path, "the quarterly meeting starts now, please share your screen so we can begin");
    ASSERT_FALSE(words.empty()) << "espeak-ng and sox make the speech";
    // 14,400,000 samples at 48 kHz are 300 s, and a third of them, 4,800,000, reach the windows.
    // That gives the 615 scores expected below.
    const auto piece = fx::write_piece(tmp.path / "p", 14'400'000, fx::looped(words), fx::tone(440.0));
    auto [code, out] = child("--nupi-scan '" + piece.string() + "'");
    EXPECT_EQ(code, 0);
    ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    auto s = capture::day_scan::from_line(out.substr(0, out.size() - 1));
    ASSERT_TRUE(s) << out;
    EXPECT_FALSE(s->why) << *s->why;
    ASSERT_TRUE(s->left && s->right && s->durationSec);
    EXPECT_EQ(s->left->size(), 615u);
    EXPECT_EQ(s->right->size(), 615u);
    // A separate tool reads the length, so the scan's figure is not checked against itself.
    auto info = capture::fixture::run(fmt::format("opusinfo '{}' | grep -i 'playback length'", piece.string()));
    // "Playback length: 5m:00.000s"
    double minutes = 0, seconds = 0;
    ASSERT_EQ(std::sscanf(info.out.c_str(), " Playback length: %lfm:%lfs", &minutes, &seconds), 2) << info.out;
    EXPECT_NEAR(*s->durationSec, minutes * 60 + seconds, 0.001);
    const auto loud = std::count_if(s->left->begin(), s->left->end(), [](int x) { return x >= 50; });
    // Speech need not fill the whole piece: 80 percent of 615 is 492 windows that must score 50 or
    // more.
    EXPECT_GE(loud * 100, 80 * static_cast<long>(s->left->size())) << loud << " of 615";
    // At 48 kb/s the encoder's joint stereo lets a trace of a loud microphone
    // into the meeting channel: a window or two of 615 may score a little
    // above 5 (the tone alone scores at most 5 everywhere). Far below 20.
    const auto above = std::count_if(s->right->begin(), s->right->end(), [](int x) { return x > 5; });
    EXPECT_LE(above, 6) << "of 615 windows";
    // Beyond the count above, no single window may pass 12, which stays clear of the 20 that
    // verdict_of takes for speech.
    for (size_t i = 0; i < s->right->size(); ++i) EXPECT_LE((*s->right)[i], 12) << "window " << i;
}
#endif

}  // namespace
