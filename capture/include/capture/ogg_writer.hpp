#pragma once
// The recording file: one Ogg logical bitstream carrying stereo Opus.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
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

// The Opus header/packet framing on top of libogg's page layer. An audio page
// closes when it reaches 255 lacing values (a large packet then continues on
// the next page) or once 50 packets (one second of audio) end on it, so a
// killed process loses at most about a second.
class OggWriter {
public:
    static constexpr size_t PAGE_PACKETS = 50;

    static std::expected<OggWriter, Error> with_serial(BufferedFile file, uint32_t serial);
    // Another Opus stream's own header packets, each alone on a page with
    // granule 0. Its audio then goes through put(), not packet()/finish().
    static std::expected<OggWriter, Error> with_headers(BufferedFile file, uint32_t serial,
                                                        std::span<const std::vector<uint8_t>> headers);

    // What a put() packet does to its page.
    enum class Close { No, Page, Stream };
    // Writes one packet as given, with no holding back; a page still closes
    // on its own at 255 lacing values.
    std::expected<void, Error> put(std::span<const uint8_t> bytes, uint64_t granule, Close close);
    // Writes the file's buffer out, and syncs its data to disk.
    std::expected<void, Error> flush() { return file_.flush(); }
    int fd() const { return file_.fd(); }

    // granule: samples per channel at the end of this packet.
    std::expected<void, Error> packet(std::span<const uint8_t> bytes, uint64_t granule);
    // granule: samples per channel at the end of the held packet.
    std::expected<void, Error> finish(uint64_t granule);

    uint32_t serial() const { return serial_; }

private:
    enum class End { Normal, Page, Stream };
    struct Stream;
    struct StreamFree {
        void operator()(Stream* s) const;
    };
    OggWriter(BufferedFile f, uint32_t serial) : file_(std::move(f)), serial_(serial) {}
    std::expected<void, Error> write_packet(std::span<const uint8_t> bytes, uint64_t granule, End mode);
    std::expected<void, Error> write_pages(bool all);

    BufferedFile file_;
    uint32_t serial_;
    std::unique_ptr<Stream, StreamFree> stream_;
    int64_t packet_number_ = 0;
    size_t page_packets_ = 0;  // packets that end on the page being filled
    std::optional<std::vector<uint8_t>> held_;
};

// The Ogg page checksum (libogg's): whether the page's stored one is right,
// and storing it. `page` is a whole page, header and body.
bool ogg_crc_ok(std::span<const uint8_t> page);
void ogg_crc_set(std::span<uint8_t> page);

}  // namespace capture::container
