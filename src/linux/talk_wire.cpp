/*
 * Turns a byte stream into line-sized JSON frames and back. read_frame cuts one line out of the
 * Reader's buffer and parse picks out its two keys; in the other direction write sends what
 * frame_text builds.
 */
#include "talk_wire.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.hpp"
#include "base/records.hpp"

namespace linux_talk::wire {

std::expected<std::optional<std::string>, std::string> read_frame(Reader& r) {
  std::string frame;
  for (;;) {
    // Bytes left after the previous frame's line feed are used up before the descriptor is read
    // again.
    if (r.pos_ == r.len_) {
      ssize_t n;
      do {
        n = ::read(r.fd_, r.buf_, sizeof r.buf_);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return std::unexpected(base::errno_text(errno));
      if (n == 0) break;
      r.pos_ = 0;
      r.len_ = static_cast<std::size_t>(n);
    }
    // Never more than the limit plus one: a longer frame is refused
    // without holding it.
    const std::size_t room = FRAME_LIMIT + 1 - frame.size();
    // room is at least 1, because the loop stops once the frame passes the limit. With 1,048,000
    // bytes held it is 577, enough to reach 1,048,577 and be refused.
    const std::size_t avail = std::min(r.len_ - r.pos_, room);
    const char* start = r.buf_ + r.pos_;
    const void* nl = std::memchr(start, '\n', avail);
    const std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
    frame.append(start, take);
    r.pos_ += take;
    if (nl || frame.size() > FRAME_LIMIT) break;
  }
  if (frame.empty()) return std::nullopt;
  if (frame.size() > FRAME_LIMIT) return std::unexpected("voice frame exceeds its limit");
  // The stream ended in the middle of a line, so the partial frame is not handed on.
  if (frame.back() != '\n') return std::unexpected("voice frame is incomplete");
  return frame;
}

std::expected<Parsed, std::string> parse(std::string_view frame) {
  auto value = base::records::parse(frame);
  if (!value) return std::unexpected(value.error());
  Parsed p{std::nullopt, Json(nullptr)};
  if (!value->is_object()) return p;
  if (auto k = value->find("kind"); k != value->end() && k->is_string()) p.kind = k->get<std::string>();
  if (auto d = value->find("data"); d != value->end()) p.data = std::move(*d);
  return p;
}

std::expected<std::string, std::string> frame_text(std::string_view kind, const Json& data) {
  try {
    Json f;
    f["data"] = data;
    f["kind"] = kind;
    // An indent of -1 keeps the object on one line, and JSON escapes line feeds inside strings, so
    // the one added below is the frame's only raw line feed.
    std::string text = f.dump(-1, ' ', false, Json::error_handler_t::strict);
    text += '\n';
    return text;
  } catch (const Json::exception& e) {
    return std::unexpected(e.what());
  }
}

std::expected<void, std::string> write(int fd, std::string_view kind, const Json& data) {
  auto text = frame_text(kind, data);
  // Nothing has been written at this point, so unencodable data leaves no partial frame in the
  // stream.
  if (!text) return std::unexpected(text.error());
  if (int err = base::write_all(fd, *text); err != 0) return std::unexpected(base::errno_text(err));
  return {};
}

}  // namespace linux_talk::wire
