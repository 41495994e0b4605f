// The orphan scan over a real folder: exact answers, what is never opened,
// the fresh files' retry and the notes it judges and sweeps.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>

#include <fmt/format.h>

#include "capture/ogg_writer.hpp"
#include "capture/session/orphans.hpp"
#include "ogg_reader.hpp"

namespace capture::orphans {
namespace {

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;

// The scan is handed its time, so ages are exact and do not depend on when the tests run.
constexpr double NOW = 1'800'000'000.0;

// Splits the time into whole seconds and nanoseconds: 1799999939.5 becomes 1799999939 s and
// 500000000 ns. Links are not followed, so a link gets the time itself and its target keeps its
// own.
void set_mtime(const fs::path& p, double t) {
    struct timespec times[2];
    for (auto& ts : times) {
        ts.tv_sec = static_cast<time_t>(std::floor(t));
        ts.tv_nsec = static_cast<long>(std::llround((t - std::floor(t)) * 1e9));
    }
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// A recording of `packets` 20 ms packets, sealed or cut off as a kill leaves it.
void recording(const fs::path& p, size_t packets, bool seal) {
    auto f = container::BufferedFile::open(p, container::BufferedFile::Open::Truncate);
    ASSERT_TRUE(f);
    auto w = container::OggWriter::with_serial(std::move(*f), container::BASE_SERIAL);
    ASSERT_TRUE(w);
    std::vector<uint8_t> pkt(30, 0x11);
    // The position counts samples at 48 kHz, 960 for each 20 ms packet, so 100 packets end at
    // 96000, or 2.0 s. The payload is mere filler, since nothing here decodes it.
    for (size_t i = 1; i <= packets; ++i) ASSERT_TRUE(w->packet(pkt, i * 960));
    // Without `finish` the end is never marked, and the file may hold less than was fed. Tests
    // that need its length read it back from the pages.
    if (seal) {
        ASSERT_TRUE(w->finish(packets * 960));
    }
}

struct ScanTest : ::testing::Test {
    fixture::TempDir tmp;
    fs::path dir = tmp.path / "recordings";
    void SetUp() override { fs::create_directories(dir / "last-words"); }
    // On failure it records the error and returns a null value, so the caller's comparisons fail
    // without touching a missing result.
    J run(std::vector<std::string> skip = {}, double now = NOW) {
        auto s = scan(dir, skip, now);
        EXPECT_TRUE(s) << s.error().text();
        return s ? to_json(*s) : J();
    }
    std::string path(const char* name) { return (dir / name).string(); }
    void note(const std::string& stem, const std::string& text) {
        std::ofstream(dir / "last-words" / (stem + ".json")) << text;
    }
};

TEST_F(ScanTest, EmptyFolderAndAMissingOne) {
    EXPECT_EQ(run().dump(), R"({"files":[],"inventory":[],"retryInMs":null})");
    // A folder that does not exist is an error, not an empty answer.
    auto missing = scan(tmp.path / "nowhere", {}, NOW);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Error::Kind::Io);
}

TEST_F(ScanTest, ExactAnswerForSealedCutAndTinyFiles) {
    recording(dir / "b.ogg", 100, true);
    recording(dir / "a.ogg", 1000, false);
    std::ofstream(dir / "c.ogg") << "OggS";
    // The stop was heard at .6, just after the last sign of life at .5, which gives `duringStop`
    // true in the expected answer. The cause comes out as "unknown".
    note("a", R"({"pid":9,"startedAt":1,"aliveAt":1799999000.5,"uptimeSec":null,"awakeSec":null,"heard":[{"what":"stop","at":1799999000.6}]})");
    note("b", R"({"pid":9,"startedAt":1,"aliveAt":2,"heard":[]})");
    // NOW minus 60.5 gives the 1799999939.5 expected below and is old enough for the files to be
    // listed at once.
    for (const char* n : {"a.ogg", "b.ogg", "c.ogg"}) set_mtime(dir / n, NOW - 60.5);
    // Taken from the last page that reached the file, because a cut recording may be shorter than
    // the 20 s fed to it.
    auto a_pages = fixture::read_ogg(dir / "a.ogg").pages;
    double a_len = static_cast<double>(a_pages.back().granule) / 48000.0;

    // Doubled braces are format escapes for single ones. Paths and the length go through
    // `J(...).dump()` so that quoting and number form match the scan's own output. The four bytes
    // of `c` give no duration, and having no note it gets no `ended`.
    J want = J::parse(fmt::format(
        R"({{"files":[)"
        R"({{"path":{},"name":"a","bytes":{},"modifiedAt":1799999939.5,"durationSec":{},"sealed":false,)"
        R"("ended":{{"cause":"unknown","aliveAt":1799999000.5,"duringStop":true}}}},)"
        R"({{"path":{},"name":"b","bytes":{},"modifiedAt":1799999939.5,"durationSec":2.0,"sealed":true}},)"
        R"({{"path":{},"name":"c","bytes":4,"modifiedAt":1799999939.5,"durationSec":null,"sealed":false}}],)"
        R"("inventory":[{},{},{}],"retryInMs":null}})",
        J(path("a.ogg")).dump(), fs::file_size(dir / "a.ogg"), J(a_len).dump(), J(path("b.ogg")).dump(),
        fs::file_size(dir / "b.ogg"), J(path("c.ogg")).dump(), J(path("a.ogg")).dump(), J(path("b.ogg")).dump(),
        J(path("c.ogg")).dump()));
    EXPECT_EQ(run().dump(), want.dump());
    // The sealed recording's note goes, the unsealed one's stays.
    EXPECT_TRUE(fs::exists(dir / "last-words" / "a.json"));
    EXPECT_FALSE(fs::exists(dir / "last-words" / "b.json"));
}

TEST_F(ScanTest, FreshFilesWaitAndTellWhenToAskAgain) {
    struct Case {
        std::vector<double> ages;
        uint64_t retry;
    };
    // The wait is what the youngest file lacks to 10 s, plus 1 ms: 3.25 s old gives 6750 + 1, and
    // of 2, 8 and 30 the 2 decides with 8000 + 1. A time in the future counts as age 0, so it
    // waits 10001 and no longer.
    for (const auto& c : {Case{{3.25}, 6751}, Case{{2, 8, 30}, 8001}, Case{{-100}, 10001}}) {
        fs::remove_all(dir);
        // The notes folder is not made again, so this also shows that the scan manages without
        // one.
        fs::create_directories(dir);
        for (size_t i = 0; i < c.ages.size(); ++i) {
            auto p = dir / fmt::format("r{}.ogg", i);
            recording(p, 10, true);
            set_mtime(p, NOW - c.ages[i]);
        }
        J got = run();
        EXPECT_EQ(got["retryInMs"], c.retry) << got.dump();
        EXPECT_EQ(got["inventory"].size(), c.ages.size());
        size_t old = std::count_if(c.ages.begin(), c.ages.end(), [](double a) { return a >= 10; });
        EXPECT_EQ(got["files"].size(), old) << got.dump();
    }
}

TEST_F(ScanTest, OnlyPlainLowerCaseOggFilesAndNothingThatCouldBlock) {
    recording(dir / "a.OGG", 10, true);
    fs::create_directories(dir / "x.ogg");
    // Opening a pipe for reading with no writer blocks, so the scan must judge by file type before
    // it opens anything; otherwise this test would hang.
    ASSERT_EQ(::mkfifo((dir / "y.ogg").c_str(), 0600), 0);
    recording(tmp.path / "elsewhere.ogg", 10, true);
    fs::create_symlink(tmp.path / "elsewhere.ogg", dir / "z.ogg");
    recording(dir / "real.ogg", 10, true);
    // The wrong-case name and the link are aged too, so that being fresh cannot be the reason they
    // are left out.
    for (const char* n : {"a.OGG", "z.ogg", "real.ogg"}) set_mtime(dir / n, NOW - 60);
    J got = run();
    EXPECT_EQ(got["inventory"], J({path("real.ogg")}));
    ASSERT_EQ(got["files"].size(), 1u);
    EXPECT_EQ(got["files"][0]["name"], "real");
}

TEST_F(ScanTest, SkippedRecordingsAreInTheInventoryOnlyAndKeepTheirNotes) {
    for (const char* n : {"run", "done"}) {
        recording(dir / (std::string(n) + ".ogg"), 10, false);
        set_mtime(dir / (std::string(n) + ".ogg"), NOW - 60);
        note(n, R"({"pid":1,"startedAt":1,"aliveAt":2})");
    }
    // This note has no recording beside it, so the scan removes it. `done` keeps its note because
    // its recording is unsealed.
    note("gone", R"({"pid":1,"startedAt":1,"aliveAt":2})");
    // The path names another folder, yet `run.ogg` here is skipped: recordings are matched by file
    // name, not by full path.
    J got = run({"/somewhere/else/run.ogg"});
    EXPECT_EQ(got["inventory"], J({path("done.ogg"), path("run.ogg")}));
    ASSERT_EQ(got["files"].size(), 1u);
    EXPECT_EQ(got["files"][0]["name"], "done");
    EXPECT_TRUE(fs::exists(dir / "last-words" / "run.json"));
    EXPECT_TRUE(fs::exists(dir / "last-words" / "done.json"));
    EXPECT_FALSE(fs::exists(dir / "last-words" / "gone.json"));
}

// Needs a file system that takes arbitrary bytes in names. The inventory shows the bad byte as
// U+FFFD, which no longer names the real file, and the file is kept out of the list.
TEST_F(ScanTest, ANameThatIsNotUtf8IsShownWithReplacementsAndNotListed) {
    std::string bad = "r\xff.ogg";
    recording(dir / bad, 10, true);
    set_mtime(dir / bad, NOW - 60);
    J got = run();
    ASSERT_EQ(got["inventory"].size(), 1u);
    EXPECT_EQ(got["inventory"][0], (dir / "r\xEF\xBF\xBD.ogg").string());
    EXPECT_TRUE(got["files"].empty());
}

TEST(ClosingGuard, OneEntryPerLiveGuard) {
    {
        Closing a("/r/x.ogg");
        {
            Closing b("/r/x.ogg");
            // Two guards on one path make two entries, and the end of the inner one takes away
            // just one. The path therefore counts as closing until the last guard is gone.
            EXPECT_EQ(closing_paths(), (std::vector<std::string>{"/r/x.ogg", "/r/x.ogg"}));
        }
        EXPECT_EQ(closing_paths(), (std::vector<std::string>{"/r/x.ogg"}));
    }
    EXPECT_TRUE(closing_paths().empty());
}

// The sweep at start removes only what never got its first sound.
TEST_F(ScanTest, TheSweepRemovesOnlyFilesWithoutSound) {
    const fs::path outside = tmp.path / "outside.ogg";
    // No packets and no seal leave just the header pages, the exact content the sweep looks for.
    // The file lies outside the swept folder and also serves as the link's target.
    recording(outside, 0, false);
    const auto header = [&] {
        std::ifstream in(outside, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // An Ogg page header alone takes 27 bytes, so anything not longer would make the cases cut
    // from it meaningless.
    ASSERT_GT(header.size(), 27u);
    auto bytes = [&](const char* name, const std::string& b) { std::ofstream(dir / name, std::ios::binary) << b; };
    struct Case {
        const char* name;
        std::function<void()> make;
        bool removed;
    };
    // One file goes, the one holding exactly the header pages. A byte more, a byte less or the
    // first page alone is enough to keep a file, as is another extension. Searching for "OggS"
    // from offset 4 skips the first page's own mark and finds where the second page begins.
    const std::vector<Case> cases{
        {"unheard.ogg", [&] { recording(dir / "unheard.ogg", 0, false); }, true},
        // Cut off as a kill leaves it: the pages written so far hold sound.
        {"killed.ogg", [&] { recording(dir / "killed.ogg", 300, false); }, false},
        {"one-packet.ogg", [&] { recording(dir / "one-packet.ogg", 1, true); }, false},
        {"sealed.ogg", [&] { recording(dir / "sealed.ogg", 50, true); }, false},
        {"trailing.ogg", [&] { bytes("trailing.ogg", header + "x"); }, false},
        {"cut.ogg", [&] { bytes("cut.ogg", header.substr(0, header.size() - 1)); }, false},
        {"first-page-only.ogg", [&] { bytes("first-page-only.ogg", header.substr(0, header.find("OggS", 4))); }, false},
        {"empty.ogg", [&] { bytes("empty.ogg", ""); }, false},
        {"not-ours.ogg", [&] { bytes("not-ours.ogg", "just some text, not Ogg at all"); }, false},
        {"unheard.opus", [&] { bytes("unheard.opus", header); }, false},
        {"link.ogg", [&] { fs::create_symlink(outside, dir / "link.ogg"); }, false},
        {"folder.ogg", [&] { fs::create_directory(dir / "folder.ogg"); }, false},
    };
    for (const auto& c : cases) c.make();
    auto removed = sweep_unrecorded(dir);
    EXPECT_EQ(removed, std::vector<std::string>{"unheard.ogg"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // `symlink_status` looks at the link itself; plain `exists` would follow it and report on
        // the target.
        EXPECT_EQ(fs::exists(fs::symlink_status(dir / c.name)), !c.removed);
    }
    EXPECT_TRUE(fs::exists(outside)) << "never through a link";
    // A second sweep finds nothing more, and a missing folder gives an empty list where `scan`
    // reports an error.
    EXPECT_TRUE(sweep_unrecorded(dir).empty());
    EXPECT_TRUE(sweep_unrecorded(tmp.path / "no-such-folder").empty());
}

}  // namespace
}  // namespace capture::orphans
