#pragma once
// An independent reader for our files, built on libogg's own parsing, plus
// small helpers the tests share.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <test_support/run.hpp>
#include <test_support/temp_dir.hpp>

namespace capture::fixture {

struct Page {
    bool continued = false, bos = false, eos = false;
    int64_t granule = 0;
    uint32_t serial = 0;
    uint32_t sequence = 0;
    std::vector<uint8_t> lacing;
    size_t bytes = 0;  // header + body
};

struct Packet {
    std::vector<uint8_t> data;
    int64_t granule = 0;  // -1 unless the packet ends its page as the last one
    bool eos = false;
};

struct Read {
    std::vector<Page> pages;
    std::vector<Packet> packets;
    size_t trailing = 0;   // bytes libogg could not sync onto
    bool crc_ok = true;    // libogg skipped no page for a bad checksum
};

Read read_ogg(const std::filesystem::path& path);
std::vector<uint8_t> file_bytes(const std::filesystem::path& path);

// A fresh folder under the build tree, removed when the object goes.
struct TempDir : test_support::TempDir {
    TempDir();
};

// Runs a command, answers (exit code, stdout + stderr). Gives up after timeout_s.
using test_support::Ran;
Ran run(const std::string& command, int timeout_s = 60);

// A 6 s recording (click left each second, 440 Hz right) written before
// audio pages closed by time: pages 2 and 3 hold 255 and 45 packets.
inline std::filesystem::path five_second_pages_file() {
    return std::filesystem::path(NUPI_CAPTURE_FIXTURES) / "five-second-pages.ogg";
}

// Decodes all audio packets of a file with libopus: interleaved stereo.
std::vector<float> decode_opus(const Read& r);

}  // namespace capture::fixture
