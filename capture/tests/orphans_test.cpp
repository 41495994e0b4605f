/*
 * Checks last_page, which measures a recording by its last usable Ogg page: the granule divided by
 * 48000 as seconds, and whether that page ends the stream. The tests write a recording with
 * OggWriter, cut or change its bytes at offsets taken from libogg's page list, and compare the
 * answer with the page that should count. Three outcomes are kept apart: an error when the path
 * cannot be read as a file, an empty optional when it holds no usable page, and a LastPage
 * otherwise.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "capture/ogg_writer.hpp"
#include "capture/orphans.hpp"
#include "ogg_reader.hpp"
#include "test_support/unprivileged.hpp"

namespace {

using namespace capture;
using capture::orphans::last_page;
using capture::orphans::LastPage;

// A file of `packets` 20 ms packets of `size` bytes each; sealed unless told.
std::vector<uint8_t> recording(const std::filesystem::path& p, size_t packets, size_t size, bool seal = true) {
    {
        // Truncate lets a test write over a name it has used. The inner scope destroys the writer
        // before the bytes are read back.
        auto f = container::BufferedFile::open(p, container::BufferedFile::Open::Truncate);
        EXPECT_TRUE(f);
        auto w = container::OggWriter::with_serial(std::move(*f), container::BASE_SERIAL);
        EXPECT_TRUE(w);
        std::vector<uint8_t> pkt(size, 0x5A);
        for (size_t i = 1; i <= packets; ++i) EXPECT_TRUE(w->packet(pkt, i * 960));
        if (seal) {
            EXPECT_TRUE(w->finish(packets * 960));
        }
    }
    return fixture::file_bytes(p);
}

void write_bytes(const std::filesystem::path& p, std::span<const uint8_t> b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Offsets of every page start, from libogg's own reading.
std::vector<size_t> page_starts(const std::filesystem::path& p) {
    std::vector<size_t> at;
    // The offset is the sum of the earlier page sizes, which holds because these files start with
    // a page and have no gaps between pages.
    size_t pos = 0;
    for (const auto& pg : fixture::read_ogg(p).pages) {
        at.push_back(pos);
        pos += pg.bytes;
    }
    return at;
}

TEST(LastPage, SealedFilesGiveTheirLengthAndEndOfStream) {
    fixture::TempDir tmp;
    struct Case {
        const char* name;
        size_t packets, size;
    };
    // The large one is past the 128 KiB window.
    for (Case c : {Case{"short", 7, 40}, Case{"one page", 255, 3}, Case{"past the window", 3000, 120}}) {
        auto p = tmp.path / (std::string(c.name) + ".ogg");
        recording(p, c.packets, c.size);
        auto got = last_page(p);
        ASSERT_TRUE(got) << c.name << ": " << got.error().text();
        // The outer result says whether the file could be read, the optional inside whether a page
        // was found.
        ASSERT_TRUE(got->has_value()) << c.name;
        // For 7 packets this is 6720 / 48000 = 0.14 s. Exact equality works if both sides divide
        // the same whole number.
        EXPECT_EQ(**got, (LastPage{c.packets * 960 / 48000.0, true})) << c.name;
    }
}

TEST(LastPage, DamagedEndsAreMeasuredByThePageBefore) {
    fixture::TempDir tmp;
    auto whole = tmp.path / "whole.ogg";
    auto bytes = recording(whole, 600, 60);
    auto starts = page_starts(whole);
    ASSERT_GE(starts.size(), 4u);
    size_t last = starts.back();
    auto before = fixture::read_ogg(whole).pages[starts.size() - 2];
    // 600 packets fill twelve pages, so the last begins after packet 550 and the one before it
    // gives 550 * 960 / 48000 = 11 s. The end-of-stream flag sat on the damaged page, so it is
    // false here.
    LastPage prior{static_cast<double>(before.granule) / 48000.0, false};

    auto cut = tmp.path / "cut.ogg";
    write_bytes(cut, std::span(bytes).first(bytes.size() - 10));
    EXPECT_EQ(last_page(cut).value(), prior) << "cut in the body";
    // Keeps the 27 fixed header bytes and 2 of the 50 lacing values, so the page's length cannot
    // be worked out.
    write_bytes(cut, std::span(bytes).first(last + 27 + 2));
    EXPECT_EQ(last_page(cut).value(), prior) << "cut in the segment table";
    write_bytes(cut, std::span(bytes).first(last + 20));
    EXPECT_EQ(last_page(cut).value(), prior) << "cut in the header";

    // A flipped body byte breaks the checksum.
    auto bad = bytes;
    bad[bad.size() - 1] ^= 0xFF;
    write_bytes(cut, bad);
    EXPECT_EQ(last_page(cut).value(), prior) << "bad checksum";

    // A page without a packet end (granule -1), checksum right, is passed over.
    std::vector<uint8_t> tail(bytes.begin() + static_cast<std::ptrdiff_t>(last), bytes.end());
    // Bytes 6 to 13 are the granule, and the flags that precede it become "continued" alone.
    for (int i = 0; i < 8; ++i) tail[6 + i] = 0xFF;
    tail[5] = 0x01;
    // The checksum comes after the edits; with the old one the page would be rejected as damaged
    // and the granule rule would go untested.
    container::ogg_crc_set(tail);
    auto extra = bytes;
    extra.insert(extra.end(), tail.begin(), tail.end());
    write_bytes(cut, extra);
    EXPECT_EQ(last_page(cut).value(), (LastPage{600 * 960 / 48000.0, true})) << "granule -1 after the end";

    // Version byte other than 0.
    bad = bytes;
    bad[last + 4] = 1;
    write_bytes(cut, bad);
    EXPECT_EQ(last_page(cut).value(), prior) << "version 1";
}

TEST(LastPage, UnsealedFileGivesItsLastWholePage) {
    fixture::TempDir tmp;
    auto p = tmp.path / "open.ogg";
    // Written without finish: the held packet and the page being filled are
    // not in the file, what is there ends without the end-of-stream flag.
    recording(p, 1000, 50, false);
    auto pages = fixture::read_ogg(p).pages;
    ASSERT_FALSE(pages.empty());
    // 999 packets were handed on and 19 pages of 50 closed, so the answer is 950 * 960 / 48000 =
    // 19 s.
    EXPECT_EQ(last_page(p).value(), (LastPage{pages.back().granule / 48000.0, false}));
}

// A file from before pages closed by time: 5.1 s pages, read as before,
// sealed and cut after its first audio page.
TEST(LastPage, FilesWithFiveSecondPagesReadAsBefore) {
    fixture::TempDir tmp;
    const auto old = fixture::five_second_pages_file();
    EXPECT_EQ(last_page(old).value(), (LastPage{6.0, true}));
    auto bytes = fixture::file_bytes(old);
    auto starts = page_starts(old);
    ASSERT_EQ(starts.size(), 4u);
    auto cut = tmp.path / "cut.ogg";
    // Two header pages and the first audio page remain: 255 packets of 20 ms are 5.1 s, and the
    // end-of-stream flag went with the page cut off.
    write_bytes(cut, std::span(bytes).first(starts[3]));
    EXPECT_EQ(last_page(cut).value(), (LastPage{5.1, false}));
}

TEST(LastPage, NothingToMeasureAndUnreadableFiles) {
    fixture::TempDir tmp;
    auto p = tmp.path / "tiny.ogg";
    auto bytes = recording(p, 1, 10);
    // One byte less than the fixed part of a page header.
    write_bytes(p, std::span(bytes).first(26));
    EXPECT_EQ(last_page(p).value(), std::nullopt) << "26 bytes";
    write_bytes(p, {});
    EXPECT_EQ(last_page(p).value(), std::nullopt) << "empty";
    // 0x4F is 'O', the first letter of the page mark "OggS", so a search meets a possible start at
    // every byte and must still come to an end.
    std::vector<uint8_t> noise(70000, 0x4F);
    write_bytes(p, noise);
    EXPECT_EQ(last_page(p).value(), std::nullopt) << "no page at all";

    EXPECT_FALSE(last_page(tmp.path / "missing.ogg")) << "missing";
    EXPECT_FALSE(last_page(tmp.path)) << "a folder";
    auto fifo = tmp.path / "fifo.ogg";
    // A plain open for reading would block on a FIFO until someone opens it for writing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(last_page(fifo)) << "a FIFO fails without waiting for a writer";
    auto locked = tmp.path / "locked.ogg";
    recording(locked, 3, 10);
    // Root may read a file whatever its mode, so the check runs without those rights.
    test_support::as_unprivileged({tmp.path}, [&] {
        ::chmod(locked.c_str(), 0);
        EXPECT_FALSE(last_page(locked)) << "unreadable";
    });
}

}  // namespace
