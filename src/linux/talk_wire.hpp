// The voice helper's frames: one compact JSON object per line, both ways.
// The main program and `nupi-talk` read them with the same reader.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace linux_talk::wire {

using Json = nlohmann::ordered_json;

// The longest frame, its line feed included.
inline constexpr std::size_t FRAME_LIMIT = 1'048'576;

// A buffered reader over a descriptor it does not own.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

 private:
  friend std::expected<std::optional<std::string>, std::string> read_frame(Reader&);
  int fd_;
  std::size_t pos_ = 0, len_ = 0;
  char buf_[65536];
};

// One frame with its line feed, nothing at a clean end of stream, or
// "voice frame exceeds its limit", "voice frame is incomplete" or the
// system's read-error text. After an error the caller stops reading: the
// reader does not look for the next line feed.
std::expected<std::optional<std::string>, std::string> read_frame(Reader& r);

// A frame's meaning: `kind` when it is a string, `data` (null when absent).
// Other keys, their order and white space do not matter.
struct Parsed {
  std::optional<std::string> kind;
  Json data;
};
// Fails with the JSON reader's text; a frame that is no object has no kind.
std::expected<Parsed, std::string> parse(std::string_view frame);

// The written form: {"data":…,"kind":…}, compact, then the line feed.
// Fails with the JSON writer's text (a string that is not UTF-8).
std::expected<std::string, std::string> frame_text(std::string_view kind, const Json& data);

// Writes one frame to `fd`; the write's or the JSON writer's error text.
// SIGPIPE must not be delivered to the calling thread (the caller holds it).
std::expected<void, std::string> write(int fd, std::string_view kind, const Json& data);

}  // namespace linux_talk::wire
