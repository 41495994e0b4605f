/*
 * Pulls packets out of a single Ogg stream fed by a read callback, and treats damage as failure
 * instead of skipping over it. next() first drains packets from pages already accepted, then takes
 * another page, then asks more() for bytes. offset_ advances by whole pages, so error messages can
 * give the byte where the trouble begins. The first page fixes the serial number; a page from
 * another stream, or one after the end-of-stream page, fails.
 */
#include "capture/day/packets.hpp"

#include <cstring>
#include <utility>
#include <optional>

#include <fmt/format.h>
#include <ogg/ogg.h>

namespace capture::day_scan {

struct Packets::State {
    ogg_sync_state sync{};
    ogg_stream_state stream{};
    std::optional<int> serial;
    bool stream_ended = false;
    State() { ogg_sync_init(&sync); }
    ~State() {
        ogg_sync_clear(&sync);
        // The stream state is initialised together with serial, so without a serial there is
        // nothing to clear.
        if (serial) ogg_stream_clear(&stream);
    }
};

Packets::Packets(Source source) : source_(std::move(source)), s_(std::make_unique<State>()) {}
Packets::~Packets() = default;

Packets::Status Packets::fail(std::string text) {
    error_ = std::move(text);
    return Status::Failed;
}

bool Packets::more() {
    constexpr long BLOCK = 8192;
    char* buf = ogg_sync_buffer(&s_->sync, BLOCK);
    if (!buf) {
        error_ = "out of memory while reading the Ogg stream";
        return false;
    }
    std::string why;
    const std::ptrdiff_t got = source_(buf, BLOCK, why);
    if (got < 0) {
        error_ = fmt::format("reading failed at byte {}: {}", offset_, why);
        return false;
    }
    ogg_sync_wrote(&s_->sync, static_cast<long>(got));
    // A zero read marks the end; next() still looks at what is buffered before it decides how the
    // stream ended.
    if (got == 0) eof_ = true;
    return true;
}

Packets::Status Packets::next(std::span<const uint8_t>& packet) {
    for (;;) {
        if (s_->serial) {
            ogg_packet p{};
            const int r = ogg_stream_packetout(&s_->stream, &p);
            if (r < 0) return fail("a packet is missing from the Ogg stream");
            if (r > 0) {
                // The span points into libogg's own buffer and is valid until the next call to
                // next().
                packet = {p.packet, static_cast<size_t>(p.bytes)};
                return Status::Packet;
            }
        }
        ogg_page page{};
        const long seek = ogg_sync_pageseek(&s_->sync, &page);
        if (seek < 0) {
            const unsigned char* at = s_->sync.data + s_->sync.returned + seek;
            // pageseek has already stepped past the bad bytes; look at where they began.
            const bool page_start = -seek >= 4 && std::memcmp(at, "OggS", 4) == 0;
            return fail(page_start ? fmt::format("the Ogg page at byte {} is damaged (its checksum does not match)", offset_)
                                   : fmt::format("stray bytes at byte {} where an Ogg page should begin", offset_));
        }
        if (seek == 0) {
            if (eof_) {
                if (s_->sync.fill > s_->sync.returned) {
                    const unsigned char* rest = s_->sync.data + s_->sync.returned;
                    const long left = s_->sync.fill - s_->sync.returned;
                    // libogg asks for more data until it has a 27-byte page header, so a short
                    // junk tail ends up here. With fewer than four bytes left the pattern cannot
                    // be compared, and the tail counts as a cut-off page.
                    if (left >= 4 && std::memcmp(rest, "OggS", 4) != 0)
                        return fail(fmt::format("stray bytes at byte {} where an Ogg page should begin", offset_));
                    return fail(fmt::format("the file ends in the middle of the Ogg page at byte {}", offset_));
                }
                return Status::End;
            }
            if (!more()) return Status::Failed;
            continue;
        }
        // Counted before the checks below, which is why they subtract seek to name the page's
        // start: a 58-byte page at byte 100 moves offset_ to 158, and 158 - 58 is 100.
        offset_ += static_cast<uint64_t>(seek);
        const int serial = ogg_page_serialno(&page);
        if (!s_->serial) {
            if (!ogg_page_bos(&page)) return fail("the Ogg stream does not begin with its first page");
            ogg_stream_init(&s_->stream, serial);
            s_->serial = serial;
        } else if (serial != *s_->serial) {
            return fail(fmt::format("a page of another Ogg stream at byte {}", offset_ - seek));
        } else if (s_->stream_ended) {
            return fail(fmt::format("a page after the end of the Ogg stream at byte {}", offset_ - seek));
        }
        if (ogg_stream_pagein(&s_->stream, &page) != 0)
            return fail(fmt::format("the Ogg page at byte {} does not fit its stream", offset_ - seek));
        if (ogg_page_eos(&page)) s_->stream_ended = true;
    }
}

}  // namespace capture::day_scan
