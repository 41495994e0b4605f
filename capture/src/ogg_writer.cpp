#include "capture/ogg_writer.hpp"

#include <algorithm>
#include <limits>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ogg/ogg.h>
#include <unistd.h>

namespace capture::container {

namespace {

void put_le(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

bool ogg_crc_ok(std::span<const uint8_t> page) {
    if (page.size() < 27) return false;
    std::vector<uint8_t> copy(page.begin(), page.end());
    ogg_crc_set(copy);
    return std::equal(copy.begin() + 22, copy.begin() + 26, page.begin() + 22);
}

void ogg_crc_set(std::span<uint8_t> page) {
    if (page.size() < 27) return;
    ogg_page og{page.data(), static_cast<long>(page.size()), page.data() + page.size(), 0};
    ogg_page_checksum_set(&og);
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

struct OggWriter::Stream {
    ogg_stream_state os{};
};

void OggWriter::StreamFree::operator()(Stream* s) const {
    ogg_stream_clear(&s->os);
    delete s;
}

std::expected<OggWriter, Error> OggWriter::with_headers(BufferedFile file, uint32_t serial,
                                                        std::span<const std::vector<uint8_t>> headers) {
    OggWriter w(std::move(file), serial);
    w.stream_.reset(new Stream);
    if (ogg_stream_init(&w.stream_->os, static_cast<int>(serial)) != 0)
        return std::unexpected(Error::io("out of memory for the page writer"));
    for (const auto& h : headers)
        if (auto r = w.write_packet(h, 0, End::Page); !r) return std::unexpected(r.error());
    return w;
}

std::expected<OggWriter, Error> OggWriter::with_serial(BufferedFile file, uint32_t serial) {
    std::vector<uint8_t> head;
    head.reserve(19);
    for (char c : std::string_view("OpusHead")) head.push_back(static_cast<uint8_t>(c));
    head.push_back(1);         // version
    head.push_back(2);         // channels
    put_le(head, 0, 2);        // pre-skip: players start at the very first sample
    put_le(head, 48000, 4);    // input rate
    put_le(head, 0, 2);        // gain
    head.push_back(0);         // mapping family

    std::vector<uint8_t> tags;
    tags.reserve(20);
    for (char c : std::string_view("OpusTags")) tags.push_back(static_cast<uint8_t>(c));
    put_le(tags, 4, 4);
    for (char c : std::string_view("nupi")) tags.push_back(static_cast<uint8_t>(c));
    put_le(tags, 0, 4);
    const std::vector<uint8_t> headers[] = {std::move(head), std::move(tags)};
    return with_headers(std::move(file), serial, headers);
}

std::expected<void, Error> OggWriter::put(std::span<const uint8_t> bytes, uint64_t granule, Close close) {
    End mode = close == Close::Stream ? End::Stream : close == Close::Page ? End::Page : End::Normal;
    if (mode == End::Normal) {
        // Only the caller closes these pages (and the lacing limit).
        ogg_packet op{};
        op.packet = const_cast<unsigned char*>(bytes.data());
        op.bytes = static_cast<long>(bytes.size());
        op.granulepos = static_cast<ogg_int64_t>(granule);
        op.packetno = packet_number_++;
        if (ogg_stream_packetin(&stream_->os, &op) != 0)
            return std::unexpected(Error::io("out of memory for the page writer"));
        return write_pages(false);
    }
    return write_packet(bytes, granule, mode);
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
    ogg_packet op{};
    // libogg copies the bytes; it never writes through this pointer.
    op.packet = const_cast<unsigned char*>(bytes.data());
    op.bytes = static_cast<long>(bytes.size());
    op.e_o_s = mode == End::Stream ? 1 : 0;
    op.granulepos = static_cast<ogg_int64_t>(granule);
    op.packetno = packet_number_++;
    if (ogg_stream_packetin(&stream_->os, &op) != 0) return std::unexpected(Error::io("out of memory for the page writer"));
    ++page_packets_;
    return write_pages(mode != End::Normal || page_packets_ >= PAGE_PACKETS);
}

std::expected<void, Error> OggWriter::write_pages(bool all) {
    // No byte limit on a page (libogg's own default closes one at 4 KiB):
    // pages close only by lacing values, packets or the caller.
    constexpr int NO_FILL_LIMIT = std::numeric_limits<int>::max();
    std::expected<void, Error> result{};
    ogg_page og;
    for (;;) {
        int got = all ? ogg_stream_flush_fill(&stream_->os, &og, NO_FILL_LIMIT)
                      : ogg_stream_pageout_fill(&stream_->os, &og, NO_FILL_LIMIT);
        if (got == 0) break;
        page_packets_ -= std::min<size_t>(page_packets_, static_cast<size_t>(ogg_page_packets(&og)));
        // One write per page, so the file takes it whole or not at all.
        std::vector<uint8_t> page(og.header, og.header + og.header_len);
        page.insert(page.end(), og.body, og.body + og.body_len);
        if (auto r = file_.write(page); !r) {
            // The page is dropped with its packets; its number goes to the
            // next one, so the file's numbering stays consecutive.
            --stream_->os.pageno;
            if (result) result = r;
            continue;
        }
        // A closed page goes to the file at once, so a killed process loses
        // at most the page being filled; one the file refused now stays
        // buffered and goes first next time.
        (void)file_.flush();
    }
    return result;
}

}  // namespace capture::container
