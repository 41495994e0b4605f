#include "ogg_reader.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ogg/ogg.h>
#include <opus/opus.h>
#include <stdexcept>
#include <sys/wait.h>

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
        int segs = page.header[26];
        p.lacing.assign(page.header + 27, page.header + 27 + segs);
        p.bytes = static_cast<size_t>(page.header_len + page.body_len);
        consumed += p.bytes;
        r.pages.push_back(p);
        if (!stream_open) {
            ogg_stream_init(&stream, ogg_page_serialno(&page));
            stream_open = true;
        }
        if (ogg_stream_pagein(&stream, &page) != 0) r.crc_ok = false;
        ogg_packet pk;
        for (;;) {
            int pr = ogg_stream_packetout(&stream, &pk);
            if (pr == 0) break;
            if (pr < 0) continue;
            Packet q;
            q.data.assign(pk.packet, pk.packet + pk.bytes);
            q.granule = pk.granulepos;
            q.eos = pk.e_o_s;
            r.packets.push_back(std::move(q));
        }
    }
    r.trailing = bytes.size() - consumed;
    if (stream_open) ogg_stream_clear(&stream);
    ogg_sync_clear(&sync);
    return r;
}

TempDir::TempDir() {
    const char* b = std::getenv("NUPI_BUILD_DIR");
    std::filesystem::path root = b ? std::filesystem::path(b) / "tmp" : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(root);
    std::string tmpl = (root / "capture-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path, ec);
}

Ran run(const std::string& command, int timeout_s) {
    std::string full = fmt::format("timeout -k 5 {} {} 2>&1", timeout_s, command);
    Ran r;
    FILE* p = popen(full.c_str(), "r");
    if (!p) return r;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) r.out.append(chunk, n);
    int st = pclose(p);
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::vector<float> decode_opus(const Read& r) {
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
    if (!dec) return {};
    std::vector<float> pcm;
    std::vector<float> frame(5760 * 2);
    for (size_t i = 2; i < r.packets.size(); ++i) {
        const auto& pk = r.packets[i];
        int n = opus_decode_float(dec, pk.data.data(), static_cast<opus_int32>(pk.data.size()), frame.data(), 5760, 0);
        if (n < 0) break;
        pcm.insert(pcm.end(), frame.begin(), frame.begin() + 2 * n);
    }
    opus_decoder_destroy(dec);
    return pcm;
}

}  // namespace capture::fixture
