#pragma once
// A strict reader of the packets of one Ogg logical stream: a page whose
// checksum fails, bytes between pages, a missing packet or a file that ends
// inside a page stop the reading with a text of their own. libogg would
// skip over them silently.

#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace capture::day_scan {

class Packets {
public:
    // Fills a buffer and answers the bytes given, 0 at the end of the file,
    // or a negative count after setting the error's text.
    using Source = std::function<std::ptrdiff_t(char* buf, size_t size, std::string& error)>;
    // Reads through blocks of 8,192 bytes.
    explicit Packets(Source source);
    ~Packets();
    Packets(const Packets&) = delete;
    Packets& operator=(const Packets&) = delete;

    enum class Status { Packet, End, Failed };
    // The next packet (valid until the next call), the clean end of the file,
    // or a failure whose text error() holds.
    Status next(std::span<const uint8_t>& packet);
    const std::string& error() const { return error_; }

private:
    struct State;
    bool more();
    Status fail(std::string text);
    Source source_;
    std::unique_ptr<State> s_;
    std::string error_;
    uint64_t offset_ = 0;  // file offset of the next unsynced byte
    bool eof_ = false;
};

}  // namespace capture::day_scan
