/*
 * Reads an Ogg Opus file back for the tests, as pages, packets and decoded samples. The whole file
 * goes through libogg in one piece; each page is recorded and then fed to a stream that gives up
 * its finished packets. The decoder works on that result. The rest supplies temporary directories
 * and runs shell commands with a time limit.
 */
#include "ogg_reader.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ogg/ogg.h>
#include <opus/opus.h>
#include <stdexcept>

#include <fmt/format.h>

namespace capture::fixture {

std::vector<uint8_t> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Read read_ogg(const std::filesystem::path& path) {
    auto bytes = file_bytes(path);
    Read r;
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    char* buf = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), buf);
    ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
    ogg_stream_state stream;
    bool stream_open = false;
    ogg_page page;
    size_t consumed = 0;
    for (;;) {
        int got = ogg_sync_pageout(&sync, &page);
        if (got == 0) break;
        // Negative means libogg skipped bytes to find the next page, as it does after a bad
        // checksum.
        if (got < 0) {
            r.crc_ok = false;
            continue;
        }
        Page p;
        p.continued = ogg_page_continued(&page);
        p.bos = ogg_page_bos(&page);
        p.eos = ogg_page_eos(&page);
        p.granule = ogg_page_granulepos(&page);
        p.serial = static_cast<uint32_t>(ogg_page_serialno(&page));
        p.sequence = static_cast<uint32_t>(ogg_page_pageno(&page));
        // Byte 26 of a page header holds the number of segments, and their length table follows
        // from byte 27.
        int segs = page.header[26];
        p.lacing.assign(page.header + 27, page.header + 27 + segs);
        p.bytes = static_cast<size_t>(page.header_len + page.body_len);
        consumed += p.bytes;
        r.pages.push_back(p);
        if (!stream_open) {
            ogg_stream_init(&stream, ogg_page_serialno(&page));
            stream_open = true;
        }
        // The stream carries the first page's serial number, so a page with another one is refused
        // and also clears the flag.
        if (ogg_stream_pagein(&stream, &page) != 0) r.crc_ok = false;
        ogg_packet pk;
        for (;;) {
            int pr = ogg_stream_packetout(&stream, &pk);
            if (pr == 0) break;
            if (pr < 0) continue;
            Packet q;
            // Copied because the packet points into memory that libogg reuses on later calls.
            q.data.assign(pk.packet, pk.packet + pk.bytes);
            q.granule = pk.granulepos;
            q.eos = pk.e_o_s;
            r.packets.push_back(std::move(q));
        }
    }
    // Counts the bytes outside accepted pages, which includes any skipped between pages.
    r.trailing = bytes.size() - consumed;
    if (stream_open) ogg_stream_clear(&stream);
    ogg_sync_clear(&sync);
    return r;
}

namespace {
std::filesystem::path temp_root() {
    const char* b = std::getenv("NUPI_BUILD_DIR");
    return b ? std::filesystem::path(b) / "tmp" : std::filesystem::temp_directory_path();
}
}  // namespace

TempDir::TempDir() : test_support::TempDir(temp_root(), "capture-") {}

Ran run(const std::string& command, int timeout_s) {
    // timeout ends the command after timeout_s and kills it 5 s later if it is still running.
    return test_support::run_shell(fmt::format("timeout -k 5 {} {} 2>&1", timeout_s, command));
}

std::vector<float> decode_opus(const Read& r) {
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
    if (!dec) return {};
    std::vector<float> pcm;
    // 5760 frames are 120 ms at 48 kHz, the longest Opus packet.
    std::vector<float> frame(5760 * 2);
    // The first two packets are the Opus headers and hold no audio.
    for (size_t i = 2; i < r.packets.size(); ++i) {
        const auto& pk = r.packets[i];
        int n = opus_decode_float(dec, pk.data.data(), static_cast<opus_int32>(pk.data.size()), frame.data(), 5760, 0);
        if (n < 0) break;
        // n counts frames per channel, hence 2 * n samples.
        pcm.insert(pcm.end(), frame.begin(), frame.begin() + 2 * n);
    }
    opus_decoder_destroy(dec);
    return pcm;
}

}  // namespace capture::fixture
