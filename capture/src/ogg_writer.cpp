#include "capture/ogg_writer.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace capture::container {

namespace {

constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i << 24;
        for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : (r << 1);
        t[i] = r;
    }
    return t;
}
constexpr auto CRC_TABLE = make_crc_table();

void put_le(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

uint32_t ogg_crc(std::span<const uint8_t> bytes) {
    uint32_t crc = 0;
    for (uint8_t b : bytes) crc = (crc << 8) ^ CRC_TABLE[((crc >> 24) ^ b) & 0xFF];
    return crc;
}

// ---- BufferedFile ----

std::expected<BufferedFile, Error> BufferedFile::open(const std::filesystem::path& path, Open how) {
    // Recordings are the user's own: readable by the user only.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (how == Open::Truncate ? O_TRUNC : O_EXCL);
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) return std::unexpected(Error::io(errno_text(errno)));
    return BufferedFile(fd);
}

BufferedFile::BufferedFile(int fd) : fd_(fd) {
    off_t at = fd >= 0 ? ::lseek(fd, 0, SEEK_CUR) : -1;
    offset_ = at > 0 ? static_cast<uint64_t>(at) : 0;
}

BufferedFile::BufferedFile(BufferedFile&& o) noexcept : fd_(o.fd_), offset_(o.offset_), buf_(std::move(o.buf_)) {
    o.fd_ = -1;
}

BufferedFile& BufferedFile::operator=(BufferedFile&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) {
            (void)drain();
            ::close(fd_);
        }
        fd_ = o.fd_;
        offset_ = o.offset_;
        buf_ = std::move(o.buf_);
        o.fd_ = -1;
    }
    return *this;
}

BufferedFile::~BufferedFile() {
    if (fd_ >= 0) {
        (void)drain();
        ::close(fd_);
    }
}

std::expected<void, Error> BufferedFile::write_through(std::span<const uint8_t> data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset_ + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int e = n < 0 ? errno : ENOSPC;
            // Take back a partial write: the file only ever holds whole pages.
            if (done > 0) (void)::ftruncate(fd_, static_cast<off_t>(offset_));
            return std::unexpected(Error::io(errno_text(e)));
        }
        done += static_cast<size_t>(n);
    }
    offset_ += data.size();
    return {};
}

std::expected<void, Error> BufferedFile::drain() {
    if (buf_.empty()) return {};
    auto r = write_through(buf_);
    if (r) buf_.clear();  // on failure the bytes stay and go first next time
    return r;
}

std::expected<void, Error> BufferedFile::write(std::span<const uint8_t> data) {
    if (fd_ < 0) return std::unexpected(Error::io("the file is closed"));
    if (buf_.size() + data.size() > FILE_BUFFER) {
        if (auto r = drain(); !r) return r;
    }
    if (data.size() >= FILE_BUFFER) return write_through(data);
    if (buf_.capacity() < FILE_BUFFER) buf_.reserve(FILE_BUFFER);
    buf_.insert(buf_.end(), data.begin(), data.end());
    return {};
}

std::expected<void, Error> BufferedFile::flush() {
    if (fd_ < 0) return std::unexpected(Error::io("the file is closed"));
    return drain();
}

// ---- OggWriter ----

std::expected<OggWriter, Error> OggWriter::with_serial(BufferedFile file, uint32_t serial) {
    OggWriter w(std::move(file), serial);
    std::vector<uint8_t> head;
    head.reserve(19);
    for (char c : std::string_view("OpusHead")) head.push_back(static_cast<uint8_t>(c));
    head.push_back(1);         // version
    head.push_back(2);         // channels
    put_le(head, 0, 2);        // pre-skip: players start at the very first sample
    put_le(head, 48000, 4);    // input rate
    put_le(head, 0, 2);        // gain
    head.push_back(0);         // mapping family
    if (auto r = w.write_packet(head, 0, End::Page); !r) return std::unexpected(r.error());

    std::vector<uint8_t> tags;
    tags.reserve(20);
    for (char c : std::string_view("OpusTags")) tags.push_back(static_cast<uint8_t>(c));
    put_le(tags, 4, 4);
    for (char c : std::string_view("nupi")) tags.push_back(static_cast<uint8_t>(c));
    put_le(tags, 0, 4);
    if (auto r = w.write_packet(tags, 0, End::Page); !r) return std::unexpected(r.error());
    return w;
}

std::expected<void, Error> OggWriter::packet(std::span<const uint8_t> bytes, uint64_t granule) {
    auto held = std::move(held_);
    held_.reset();
    if (held) {
        uint64_t g = granule >= 960 ? granule - 960 : 0;
        if (auto r = write_packet(*held, g, End::Normal); !r) return r;
    }
    held_.emplace(bytes.begin(), bytes.end());
    return {};
}

std::expected<void, Error> OggWriter::finish(uint64_t granule) {
    auto held = std::move(held_);
    held_.reset();
    if (held) {
        if (auto r = write_packet(*held, granule, End::Stream); !r) return r;
    }
    return file_.flush();
}

std::expected<void, Error> OggWriter::write_packet(std::span<const uint8_t> bytes, uint64_t granule, End mode) {
    // The packet's bytes go on the page with its lacing values; a page that
    // reaches 255 lacing values is written at once, possibly inside the packet.
    size_t len = bytes.size();
    size_t segments = len / 255 + 1;
    size_t offset = 0;
    std::expected<void, Error> result{};
    bool page_ended_with_packet = false;
    for (size_t s = 0; s < segments; ++s) {
        bool last = s + 1 == segments;
        size_t take = last ? len % 255 : 255;
        lacing_.push_back(static_cast<uint8_t>(take));
        data_.insert(data_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                     bytes.begin() + static_cast<std::ptrdiff_t>(offset + take));
        offset += take;
        if (last) page_granule_ = static_cast<int64_t>(granule);
        page_ended_with_packet = false;
        if (lacing_.size() == 255) {
            bool ends_stream = last && mode == End::Stream;
            auto r = write_page(ends_stream);
            if (!r && result) result = r;
            continued_ = !last;
            page_ended_with_packet = last;
        }
    }
    if (mode != End::Normal && !page_ended_with_packet) {
        auto r = write_page(mode == End::Stream);
        if (!r && result) result = r;
        continued_ = false;
    }
    return result;
}

std::expected<void, Error> OggWriter::write_page(bool ends_stream) {
    std::vector<uint8_t> page;
    page.reserve(27 + lacing_.size() + data_.size());
    for (char c : std::string_view("OggS")) page.push_back(static_cast<uint8_t>(c));
    page.push_back(0);
    uint8_t flags = 0;
    if (continued_) flags |= 0x01;
    if (first_page_) flags |= 0x02;
    if (ends_stream) flags |= 0x04;
    page.push_back(flags);
    put_le(page, static_cast<uint64_t>(page_granule_.value_or(-1)), 8);
    put_le(page, serial_, 4);
    put_le(page, sequence_, 4);
    put_le(page, 0, 4);  // CRC, filled below
    page.push_back(static_cast<uint8_t>(lacing_.size()));
    page.insert(page.end(), lacing_.begin(), lacing_.end());
    page.insert(page.end(), data_.begin(), data_.end());
    uint32_t crc = ogg_crc(page);
    for (int i = 0; i < 4; ++i) page[22 + i] = static_cast<uint8_t>(crc >> (8 * i));

    lacing_.clear();
    data_.clear();
    page_granule_.reset();
    auto r = file_.write(page);
    // A page that could not be written is dropped with its packets; the
    // numbering stays consecutive in what the file holds.
    if (!r) return r;
    first_page_ = false;
    ++sequence_;
    // A closed page goes to the file at once, so a killed process loses at
    // most the page being filled; one the file refused now stays buffered
    // and goes first next time.
    (void)file_.flush();
    return {};
}

}  // namespace capture::container
