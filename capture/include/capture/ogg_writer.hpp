#pragma once
// The recording file: one Ogg logical bitstream carrying stereo Opus.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "capture/error.hpp"

namespace capture::container {

constexpr uint32_t BASE_SERIAL = 0x6E757069;  // "nupi"
constexpr size_t FILE_BUFFER = 8192;

// A write-only file behind an 8 KiB buffer. Each write is whole or not at
// all: a partial write is taken back, and buffered bytes that could not be
// written stay and go first next time, so the file only ever holds whole
// pages. Dropping flushes, ignoring errors.
class BufferedFile {
public:
    enum class Open { Truncate, CreateNew };

    static std::expected<BufferedFile, Error> open(const std::filesystem::path& path, Open how);
    explicit BufferedFile(int fd);
    BufferedFile(BufferedFile&& o) noexcept;
    BufferedFile& operator=(BufferedFile&& o) noexcept;
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;
    ~BufferedFile();

    // On failure nothing of data is kept.
    std::expected<void, Error> write(std::span<const uint8_t> data);
    std::expected<void, Error> flush();
    int fd() const { return fd_; }

private:
    std::expected<void, Error> drain();
    std::expected<void, Error> write_through(std::span<const uint8_t> data);
    int fd_ = -1;
    uint64_t offset_ = 0;
    std::vector<uint8_t> buf_;
};

// Ogg page layer and the Opus header/packet framing on top of it.
class OggWriter {
public:
    static std::expected<OggWriter, Error> with_serial(BufferedFile file, uint32_t serial);

    // granule: samples per channel at the end of this packet.
    std::expected<void, Error> packet(std::span<const uint8_t> bytes, uint64_t granule);
    // granule: samples per channel at the end of the held packet.
    std::expected<void, Error> finish(uint64_t granule);

    uint32_t serial() const { return serial_; }
    uint32_t next_sequence() const { return sequence_; }

private:
    enum class End { Normal, Page, Stream };
    explicit OggWriter(BufferedFile f, uint32_t serial) : file_(std::move(f)), serial_(serial) {}
    std::expected<void, Error> write_packet(std::span<const uint8_t> bytes, uint64_t granule, End mode);
    std::expected<void, Error> write_page(bool ends_stream);

    BufferedFile file_;
    uint32_t serial_;
    bool first_page_ = true;
    uint32_t sequence_ = 0;
    bool continued_ = false;             // the page begins inside a packet
    std::vector<uint8_t> lacing_;        // at most 255
    std::vector<uint8_t> data_;          // bytes of the page being filled
    std::optional<int64_t> page_granule_;  // last packet ending on this page
    std::optional<std::vector<uint8_t>> held_;
};

// The Ogg CRC-32 (polynomial 0x04C11DB7, no reflection, init 0, no final xor).
uint32_t ogg_crc(std::span<const uint8_t> bytes);

}  // namespace capture::container
