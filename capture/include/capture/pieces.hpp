#pragma once
// All-day mode: the timeline cut into numbered five-minute files.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "capture/error.hpp"
#include "capture/ogg_writer.hpp"

namespace capture::pieces {

constexpr uint64_t PIECE_FRAMES = 14'400'000;  // 300 s
constexpr uint64_t RETRY_FRAMES = 48'000;
constexpr size_t FAULT_CAP = 50;
// The length of a piece in frames: PIECE_FRAMES; test builds may shorten it
// with NUPI_TEST_PIECE_SEC so a day runs in real time.
uint64_t piece_frames();

struct Rolled {
    uint32_t index = 0;
    std::filesystem::path path;
    double durationSec = 0.0;
    double endedAt = 0.0;
};

// Wall-clock seconds since the epoch, 0 before it.
double now_sec();
double seconds_since_epoch(std::chrono::system_clock::time_point t);

std::filesystem::path piece_path(const std::filesystem::path& folder, uint32_t index);
std::expected<container::OggWriter, Error> open_new(const std::filesystem::path& folder, uint32_t index);

struct Opened;

struct Pieces {
    std::filesystem::path folder;
    std::vector<Rolled> rolled;
    std::vector<std::string> faults;
    uint64_t start = 0;
    uint64_t next_roll = PIECE_FRAMES;
    uint32_t index = 0;

    static std::expected<Opened, Error> open(const std::filesystem::path& folder, uint32_t first);

    // After every packet; may swap the writer for the next piece's.
    void after_packet(container::OggWriter& writer, uint64_t written);
    std::expected<void, Error> last(container::OggWriter& writer, uint64_t written);

private:
    void fault(std::string line);
};

struct Opened {
    Pieces pieces;
    container::OggWriter writer;
    std::filesystem::path path;
};

}  // namespace capture::pieces
