/*
 * Writes files through OggWriter, reads them back with libogg's parser and compares flags,
 * granules, lacing and packets with expected values. ReferenceFile builds the same files byte by
 * byte without libogg, so a mistake that writer and reader share through that library still shows.
 * The normal order of calls is open, packet with the running sample total, then finish with the
 * final total; where the closed file is examined, the writer sits in an inner scope that ends
 * before the read. The later tests cover a writer dropped early, a full device, a file size limit
 * and a file read while it is still being written.
 */
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>
#include <fstream>
#include <ogg/ogg.h>

#include "capture/ogg_writer.hpp"
#include "ogg_reader.hpp"

namespace {

using namespace capture;
using namespace capture::container;
using capture::fixture::read_ogg;

// gtest's ASSERT macros return void and cannot be used in a function with a result, hence EXPECT
// here. CreateNew needs a name that is still free, which a fresh TempDir gives.
OggWriter open_writer(const std::filesystem::path& p, uint32_t serial = BASE_SERIAL) {
    auto f = BufferedFile::open(p, BufferedFile::Open::CreateNew);
    EXPECT_TRUE(f) << f.error().text();
    auto w = OggWriter::with_serial(std::move(*f), serial);
    EXPECT_TRUE(w);
    return std::move(*w);
}

// The fill value lets a test tell one packet's content from another's after reading back.
std::vector<uint8_t> bytes_of(size_t n, uint8_t fill) { return std::vector<uint8_t>(n, fill); }

// With no audio, finish(0) adds no page, so neither header page carries the end-of-stream flag.
// The sizes are 27 header bytes, one lacing value and the body: 27 + 1 + 19 = 47 and 27 + 1 + 20 =
// 48.
TEST(OggWriter, HeaderOnlyFileIsTwoPagesOf95Bytes) {
    fixture::TempDir tmp;
    auto p = tmp.path / "a.ogg";
    {
        auto w = open_writer(p);
        ASSERT_TRUE(w.finish(0));
    }
    auto raw = fixture::file_bytes(p);
    ASSERT_EQ(raw.size(), 95u);
    auto r = read_ogg(p);
    EXPECT_TRUE(r.crc_ok);
    EXPECT_EQ(r.trailing, 0u);
    ASSERT_EQ(r.pages.size(), 2u);
    EXPECT_EQ(r.pages[0].bytes, 47u);
    EXPECT_EQ(r.pages[1].bytes, 48u);
    EXPECT_TRUE(r.pages[0].bos);
    EXPECT_FALSE(r.pages[0].eos);
    EXPECT_FALSE(r.pages[1].bos || r.pages[1].eos || r.pages[1].continued);
    // Byte 5 of a page holds its flags: 1 continued, 2 first page, 4 last page. The second page
    // starts at offset 47.
    EXPECT_EQ(raw[5], 0x02);
    EXPECT_EQ(raw[47 + 5], 0x00);
    for (const auto& pg : r.pages) {
        EXPECT_EQ(pg.granule, 0);
        EXPECT_EQ(pg.serial, 0x6E757069u);
    }
    EXPECT_EQ(r.pages[0].sequence, 0u);
    EXPECT_EQ(r.pages[1].sequence, 1u);
    // After the magic come version 1, two channels, a pre-skip of 0 and the rate 0x0000BB80 =
    // 48000, low byte first. In the tags, 4 is the length of the vendor name and the last four
    // bytes are a comment count of 0.
    const uint8_t head[19] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0, 0, 0x80, 0xBB, 0, 0, 0, 0, 0};
    const uint8_t tags[20] = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 4, 0, 0, 0, 'n', 'u', 'p', 'i', 0, 0, 0, 0};
    ASSERT_EQ(r.packets.size(), 2u);
    EXPECT_EQ(r.packets[0].data, std::vector<uint8_t>(head, head + 19));
    EXPECT_EQ(r.packets[1].data, std::vector<uint8_t>(tags, tags + 20));
}

// One row of the table: the packets to send and the audio pages that must follow the two header
// pages.
struct Layout {
    const char* name;
    std::vector<size_t> packet_sizes;
    // expected audio pages: (packets ending on it, granule, continued, eos)
    struct PageWant {
        // Counts lacing values, which can exceed the packets: a 255-byte packet takes two, and a
        // packet split across pages has some on both.
        size_t lacing;
        // The position after the last packet that ends on the page, or -1 when none ends there.
        int64_t granule;
        bool continued;
        bool eos;
    };
    std::vector<PageWant> pages;
};

TEST(OggWriter, PageLayoutTable) {
    std::vector<size_t> small256(256, 120);
    std::vector<size_t> small50(50, 120);
    std::vector<size_t> small51(51, 120);
    // 2000 bytes take 8 lacing values: 31 packets fill 248, the 32nd ends on
    // the next page.
    std::vector<size_t> large40(40, 2000);
    // A page closes after 50 ended packets or 255 lacing values, whichever comes first. For the
    // 70000-byte packet: 274 full values cover 69870 bytes and one more holds the remaining 130,
    // so 275 values split into 255 and 20. The first of those pages has no packet end and so
    // carries granule -1.
    std::vector<Layout> table = {
        {"one packet", {120}, {{1, 960, false, true}}},
        {"255 bytes", {255}, {{2, 960, false, true}}},
        {"zero bytes", {0}, {{1, 960, false, true}}},
        {"50 packets", small50, {{50, 50 * 960, false, true}}},
        {"51 packets", small51, {{50, 50 * 960, false, false}, {1, 51 * 960, false, true}}},
        {"256 packets",
         small256,
         {{50, 50 * 960, false, false},
          {50, 100 * 960, false, false},
          {50, 150 * 960, false, false},
          {50, 200 * 960, false, false},
          {50, 250 * 960, false, false},
          {6, 256 * 960, false, true}}},
        {"split packet", large40, {{255, 31 * 960, false, false}, {65, 40 * 960, true, true}}},
        {"no packet ends", {70000}, {{255, -1, false, false}, {20, 960, true, true}}},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        fixture::TempDir tmp;
        auto p = tmp.path / "a.ogg";
        std::vector<std::vector<uint8_t>> sent;
        {
            auto w = open_writer(p);
            uint64_t g = 0;
            for (size_t i = 0; i < c.packet_sizes.size(); ++i) {
                // The fill steps by 7 modulo 256 and repeats only after 256 packets, the longest
                // row, so a swapped, lost or doubled packet of equal size still shows.
                sent.push_back(bytes_of(c.packet_sizes[i], static_cast<uint8_t>(i * 7 + 1)));
                // The granule counts samples up to the end of this packet: 960 are 20 ms at 48
                // kHz. It is raised before the call for that reason.
                g += 960;
                ASSERT_TRUE(w.packet(sent.back(), g));
            }
            ASSERT_TRUE(w.finish(g));
        }
        auto r = read_ogg(p);
        EXPECT_TRUE(r.crc_ok);
        EXPECT_EQ(r.trailing, 0u);
        ASSERT_EQ(r.pages.size(), 2 + c.pages.size());
        for (size_t i = 0; i < c.pages.size(); ++i) {
            // The first two pages, and below the first two packets, are the Opus headers.
            const auto& got = r.pages[2 + i];
            SCOPED_TRACE(i);
            EXPECT_EQ(got.sequence, 2 + i);
            EXPECT_EQ(got.lacing.size(), c.pages[i].lacing);
            EXPECT_EQ(got.granule, c.pages[i].granule);
            EXPECT_EQ(got.continued, c.pages[i].continued);
            EXPECT_EQ(got.eos, c.pages[i].eos);
            EXPECT_FALSE(got.bos);
        }
        ASSERT_EQ(r.packets.size(), 2 + sent.size());
        for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(r.packets[2 + i].data, sent[i]) << i;
        EXPECT_TRUE(r.packets.back().eos);
    }
}

// The file's bytes built straight from the format's rules, with a bitwise
// CRC of its own, to hold the writer (libogg's page layer) against.
struct ReferenceFile {
    uint32_t serial;
    std::vector<uint8_t> out;
    uint32_t sequence = 0;
    std::vector<uint8_t> lacing, body;
    // Stays -1 until a packet ends on the page being filled.
    int64_t granule = -1;
    // True when the page being filled starts in the middle of a packet.
    bool continued = false;
    // Packets ended on the page being filled; 50 of them make one second and close it.
    size_t ended = 0;

    // Ogg's CRC-32 takes the high bit first, starts from 0 and has no final inversion, so the
    // common zlib CRC-32 gives other values.
    static uint32_t crc(std::span<const uint8_t> bytes) {
        uint32_t c = 0;
        for (uint8_t b : bytes) {
            c ^= static_cast<uint32_t>(b) << 24;
            for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        }
        return c;
    }
    // Puts out the page gathered so far and clears the state for the next one. Only serial,
    // sequence and the finished output carry over.
    void page(bool eos) {
        std::vector<uint8_t> p = {'O', 'g', 'g', 'S', 0};
        p.push_back(static_cast<uint8_t>((continued ? 1 : 0) | (sequence == 0 ? 2 : 0) | (eos ? 4 : 0)));
        // The cast to unsigned makes -1 come out as eight 0xFF bytes, low byte first like the
        // other numbers.
        for (int i = 0; i < 8; ++i) p.push_back(static_cast<uint8_t>(static_cast<uint64_t>(granule) >> (8 * i)));
        for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(serial >> (8 * i)));
        for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(sequence >> (8 * i)));
        // The checksum is computed with its own field at zero and written in afterwards. The field
        // starts at 4 + 1 + 1 + 8 + 4 + 4 = 22.
        for (int i = 0; i < 4; ++i) p.push_back(0);
        p.push_back(static_cast<uint8_t>(lacing.size()));
        p.insert(p.end(), lacing.begin(), lacing.end());
        p.insert(p.end(), body.begin(), body.end());
        uint32_t c = crc(p);
        for (int i = 0; i < 4; ++i) p[22 + i] = static_cast<uint8_t>(c >> (8 * i));
        out.insert(out.end(), p.begin(), p.end());
        ++sequence;
        lacing.clear();
        body.clear();
        granule = -1;
        ended = 0;
        continued = false;
    }
    // close: 0 normal, 1 end the page, 2 end the stream.
    void packet(const std::vector<uint8_t>& bytes, int64_t g, int close) {
        // A packet ends with a value below 255, so a multiple of 255 needs a closing 0: 510 bytes
        // give 255, 255, 0 and an empty packet gives a single 0.
        size_t segments = bytes.size() / 255 + 1;
        for (size_t s = 0; s < segments; ++s) {
            bool last = s + 1 == segments;
            size_t take = last ? bytes.size() % 255 : 255;
            lacing.push_back(static_cast<uint8_t>(take));
            body.insert(body.end(), bytes.begin() + static_cast<std::ptrdiff_t>(255 * s),
                        bytes.begin() + static_cast<std::ptrdiff_t>(255 * s + take));
            if (last) {
                granule = g;
                ++ended;
            }
            // The segment count is one byte, so a table of 255 must close even in mid-packet. End
            // of stream is set here only if the packet ends exactly on this value; otherwise its
            // remaining segments go to a later page.
            if (lacing.size() == 255) {
                page(last && close == 2);
                // Must come after page(), which reads the flag for the page just closed and then
                // clears it.
                continued = !last;
            }
        }
        // If the packet's last value filled the table, the page is already out and lacing is
        // empty; without that check an empty page would follow.
        if (!lacing.empty() && (close > 0 || ended >= 50)) page(close == 2);
    }
};

// Both headers end their own page, and the last audio packet ends the stream. With no audio the
// result is the two header pages without an end-of-stream flag, as OggWriter is expected to write.
std::vector<uint8_t> reference_file(uint32_t serial, const std::vector<std::vector<uint8_t>>& audio) {
    ReferenceFile f{serial};
    f.packet({'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0, 0, 0x80, 0xBB, 0, 0, 0, 0, 0}, 0, 1);
    f.packet({'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 4, 0, 0, 0, 'n', 'u', 'p', 'i', 0, 0, 0, 0}, 0, 1);
    for (size_t i = 0; i < audio.size(); ++i)
        f.packet(audio[i], static_cast<int64_t>(960 * (i + 1)), i + 1 == audio.size() ? 2 : 0);
    return f.out;
}

TEST(OggWriter, BytesAreExactlyTheFormatsForEveryLayout) {
    auto sized = [](std::vector<size_t> sizes) {
        std::vector<std::vector<uint8_t>> v;
        for (size_t i = 0; i < sizes.size(); ++i) {
            std::vector<uint8_t> b(sizes[i]);
            // The content changes along the packet and from packet to packet. Bytes one full
            // segment apart differ too, so a repeated or misplaced segment shows.
            for (size_t k = 0; k < b.size(); ++k) b[k] = static_cast<uint8_t>(i * 31 + k * 7);
            v.push_back(std::move(b));
        }
        return v;
    };
    std::vector<size_t> varied;
    // Mixes sizes that end in a 0 lacing value, 1020 = 4 * 255 and 255 itself, with sizes from 60
    // to 359 that need one or two values.
    for (size_t i = 0; i < 700; ++i) varied.push_back(i % 97 == 0 ? 1020 : i % 13 == 0 ? 255 : 60 + (i * 37) % 300);
    struct Case {
        const char* name;
        uint32_t serial;
        std::vector<std::vector<uint8_t>> audio;
    };
    const std::vector<Case> cases = {
        {"no audio", BASE_SERIAL, {}},
        {"one packet", BASE_SERIAL, sized({120})},
        {"a piece's serial", 7u ^ BASE_SERIAL, sized(std::vector<size_t>(101, 120))},
        {"a second of 255-byte packets", BASE_SERIAL, sized(std::vector<size_t>(150, 255))},
        {"large packets split across pages", BASE_SERIAL, sized(std::vector<size_t>(90, 2000))},
        {"a packet over a whole page", BASE_SERIAL, sized({120, 70000, 0, 120})},
        {"mixed sizes", BASE_SERIAL, sized(varied)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fixture::TempDir tmp;
        auto p = tmp.path / "a.ogg";
        {
            auto w = open_writer(p, c.serial);
            for (size_t i = 0; i < c.audio.size(); ++i) ASSERT_TRUE(w.packet(c.audio[i], 960 * (i + 1)));
            ASSERT_TRUE(w.finish(960 * c.audio.size()));
        }
        const auto got = fixture::file_bytes(p);
        const auto want = reference_file(c.serial, c.audio);
        // With four iterators, mismatch stops at the end of the shorter range. Both ends must be
        // reached, or a file that is only a prefix of the other would pass.
        auto at = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
        EXPECT_TRUE(at.first == got.end() && at.second == want.end())
            << "first differing byte at " << (at.first - got.begin()) << " of " << got.size() << " (want "
            << want.size() << ")";
    }
}

// libogg's plain flush closes a page once it holds 4 KiB and four packets
// ended, which is not the file's rule: 50 packets of 120 bytes would make a
// page of 35 and one of 15. The writer therefore flushes without that limit.
TEST(OggWriter, LibOggsPlainFlushWouldSplitASecondAt4KiB) {
    ogg_stream_state os;
    ASSERT_EQ(ogg_stream_init(&os, static_cast<int>(BASE_SERIAL)), 0);
    std::vector<uint8_t> bytes(120, 1);
    for (int i = 0; i < 2; ++i) {  // the header pages, stand-ins of their size
        ogg_packet h{bytes.data(), 19, i == 0, 0, 0, i};
        ASSERT_EQ(ogg_stream_packetin(&os, &h), 0);
        ogg_page og;
        // Empties the stream before the next packet, so the flush after the loop sees audio
        // packets only and not libogg's special first page.
        while (ogg_stream_flush(&os, &og)) {
        }
    }
    for (int i = 0; i < 50; ++i) {
        ogg_packet op{bytes.data(), 120, 0, 0, 960 * (i + 1), 2 + i};
        ASSERT_EQ(ogg_stream_packetin(&os, &op), 0);
    }
    ogg_page og;
    ASSERT_EQ(ogg_stream_flush(&os, &og), 1);
    // libogg stops once the body has passed 4096 bytes: 34 packets make 4080, 35 make 4200.
    EXPECT_EQ(og.header[26], 35) << "byte 26, the segment count, where the file wants 50";
    EXPECT_EQ(ogg_page_granulepos(&og), 35 * 960);
    ogg_stream_clear(&os);
}

TEST(OggWriter, LacingOfA255BytePacketIs255Then0) {
    fixture::TempDir tmp;
    auto p = tmp.path / "a.ogg";
    {
        auto w = open_writer(p);
        ASSERT_TRUE(w.packet(bytes_of(255, 9), 960));
        ASSERT_TRUE(w.packet(bytes_of(510, 9), 1920));
        ASSERT_TRUE(w.finish(1920));
    }
    auto r = read_ogg(p);
    ASSERT_EQ(r.pages.size(), 3u);
    // 255 bytes give 255, 0 and 510 bytes give 255, 255, 0. Without the zeros a reader would join
    // the packet to the one after it.
    EXPECT_EQ(r.pages[2].lacing, (std::vector<uint8_t>{255, 0, 255, 255, 0}));
}

// Dropping the writer neither releases the packet it holds nor closes the page being filled, so
// packets 251 to 300 are not in the file.
TEST(OggWriter, DroppedWithoutFinishEndsAtTheLastCompletePage) {
    fixture::TempDir tmp;
    auto p = tmp.path / "a.ogg";
    {
        auto w = open_writer(p);
        for (int i = 1; i <= 300; ++i) ASSERT_TRUE(w.packet(bytes_of(100, 1), 960u * i));
    }
    // 299 packets reached the page layer: five pages of 50 closed.
    auto r = read_ogg(p);
    ASSERT_EQ(r.pages.size(), 7u);
    EXPECT_FALSE(r.pages.back().eos);
    EXPECT_EQ(r.pages.back().granule, 250 * 960);
}

TEST(OggWriter, SerialIsWrittenOnEveryPage) {
    fixture::TempDir tmp;
    auto p = tmp.path / "1.ogg";
    {
        auto w = open_writer(p, 1u ^ BASE_SERIAL);
        ASSERT_TRUE(w.packet(bytes_of(10, 1), 960));
        ASSERT_TRUE(w.finish(960));
    }
    // Flipping the lowest bit of 0x6E757069 gives ...68; the header pages must carry it as well as
    // the audio page.
    for (const auto& pg : read_ogg(p).pages) EXPECT_EQ(pg.serial, 0x6E757068u);
}

TEST(OggWriter, CreateNewRefusesAnExistingName) {
    fixture::TempDir tmp;
    auto p = tmp.path / "a.ogg";
    { std::ofstream(p) << "keep"; }
    auto f = BufferedFile::open(p, BufferedFile::Open::CreateNew);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind, Error::Kind::Io);
    // The four bytes are "keep": the refused open must not have emptied the file.
    EXPECT_EQ(fixture::file_bytes(p).size(), 4u);
}

TEST(OggWriter, FullDiskIsAnIoErrorAndTheWriterGoesOn) {
    // Linux's /dev/full opens normally, but writing to it fails with ENOSPC, so the error shows up
    // in a later call and not at the open.
    int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto w = OggWriter::with_serial(BufferedFile(fd), BASE_SERIAL);
    ASSERT_TRUE(w) << "the headers are still in the buffer";
    std::optional<Error> first;
    for (int i = 1; i <= 2000 && !first; ++i) {
        auto r = w->packet(bytes_of(120, 1), 960u * i);
        if (!r) first = r.error();
    }
    ASSERT_TRUE(first) << "8 KiB of pages must reach the file";
    EXPECT_EQ(first->kind, Error::Kind::Io);
    EXPECT_NE(first->text().find("No space"), std::string::npos) << first->text();
    // Still usable: later calls answer errors, never crash or hang.
    for (int i = 0; i < 600; ++i) (void)w->packet(bytes_of(120, 1), 960u * (3000 + i));
    // The device still refuses bytes, so finish must report that and not success. The positions
    // after the first error start again at 3000 packets and keep rising.
    auto fin = w->finish(960u * 3600);
    EXPECT_FALSE(fin);
}

// The file system refuses bytes part-way through a page: the file still holds
// only whole, valid pages with consecutive numbers.
TEST(OggWriter, PartialWritesNeverLeaveATornPage) {
    // Fifty packets of 100 to 149 bytes make a page of 27 + 50 + 6225 = 6302 bytes. Three such
    // pages and the headers take 19001 bytes, so the limit of 20000 falls inside the fourth; the
    // other two limits also fall inside a page.
    for (rlim_t limit : {20000, 50001, 77777}) {
        SCOPED_TRACE(limit);
        fixture::TempDir tmp;
        auto p = tmp.path / "a.ogg";
        // The size limit and the ignored signal belong to a process, so a child takes them and the
        // test process can go on writing files.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            // SIGXFSZ is ignored first: by default, writing past the limit would kill the child,
            // while now the write fails with an error the writer can report.
            rlimit rl{limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &rl);
            auto f = BufferedFile::open(p, BufferedFile::Open::CreateNew);
            if (!f) _exit(3);
            auto w = OggWriter::with_serial(std::move(*f), BASE_SERIAL);
            if (!w) _exit(4);
            int failed = 0;
            for (int i = 1; i <= 2000; ++i)
                if (!w->packet(bytes_of(100 + i % 50, static_cast<uint8_t>(i)), 960u * i)) ++failed;
            bool finished = static_cast<bool>(w->finish(960u * 2000));
            // Exit code 0 needs both a failed packet and a failed finish; 3, 4 and 5 tell which
            // step went otherwise. _exit runs no destructors, so the file must already be whole
            // without the writer being destroyed.
            _exit(failed > 0 && !finished ? 0 : 5);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0) << "the writer reported the refused writes";
        auto r = fixture::read_ogg(p);
        EXPECT_TRUE(r.crc_ok);
        EXPECT_EQ(r.trailing, 0u) << "no torn page";
        ASSERT_GE(r.pages.size(), 2u);
        // Pages that were refused may not leave a gap in the numbers of those that are in the
        // file.
        for (size_t i = 0; i < r.pages.size(); ++i) EXPECT_EQ(r.pages[i].sequence, i);
        EXPECT_LE(std::filesystem::file_size(p), limit);
    }
}

}  // namespace

namespace {

// A process killed mid-recording leaves every closed page in the file: the
// writer does not keep them in its buffer.
TEST(OggWriter, ClosedPagesReachTheFileWhileTheWriterLives) {
    fixture::TempDir tmp;
    auto p = tmp.path / "live.ogg";
    auto w = open_writer(p);
    // The writer is still open at both reads, so nothing counted here can come from a flush in its
    // destructor.
    EXPECT_EQ(fixture::file_bytes(p).size(), 95u) << "the two header pages";
    std::vector<uint8_t> pkt(20, 0x33);
    for (uint64_t i = 1; i <= 600; ++i) ASSERT_TRUE(w.packet(pkt, i * 960));
    // 599 packets were handed on (one is held): eleven pages of 50 closed.
    auto r = read_ogg(p);
    // A page is only 27 + 50 + 1000 = 1077 bytes here, so a writer that gathered 8 KiB before
    // writing would show fewer than 2 + 11 pages. Packets 551 to 600 are not in the file yet.
    ASSERT_EQ(r.pages.size(), 13u);
    EXPECT_EQ(r.trailing, 0u);
    EXPECT_EQ(r.pages.back().granule, 550 * 960);
    EXPECT_FALSE(r.pages.back().eos);
}

}  // namespace
