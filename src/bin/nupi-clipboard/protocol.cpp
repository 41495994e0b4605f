/*
 * Parses request lines, formats the replies and carries input from a blocking reader to the thread
 * that serves the clipboard. read_stdin pushes raw bytes into a LineFramer and puts each complete
 * line into a RequestQueue. The queue holds one line, so the reader waits until try_take has
 * emptied it. Either side can announce that it is gone, which ends the other's work.
 */
#include "protocol.hpp"

#include <time.h>

#include <base/records.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace clipboard {

// Fails only when the line does not parse. A field of the wrong type is left unset: an "expires"
// of -5 leaves no expiry, and alive then refuses the request.
std::expected<Request, std::string> parse_request(std::string_view line) {
  auto doc = base::records::parse(line);
  if (!doc) return std::unexpected(doc.error());
  Request r;
  if (!doc->is_object()) return r;
  if (auto op = doc->find("op"); op != doc->end() && op->is_string()) {
    const auto& name = op->get_ref<const std::string&>();
    if (name == "copy") r.op = Op::copy;
    else if (name == "borrow") r.op = Op::borrow;
    else if (name == "commit") r.op = Op::commit;
    else if (name == "finish") r.op = Op::finish;
    else if (name == "confirmed") r.op = Op::confirmed;
  }
  if (auto text = doc->find("text"); text != doc->end() && text->is_string())
    r.text = text->get<std::string>();
  if (auto e = doc->find("expires"); e != doc->end()) {
    if (e->is_number_unsigned()) r.expires = e->get<std::uint64_t>();
    else if (e->is_number_integer() && e->get<std::int64_t>() >= 0)
      r.expires = static_cast<std::uint64_t>(e->get<std::int64_t>());
  }
  return r;
}

// Whole milliseconds, rounded down: 12 s and 345,678,901 ns give 12,345.
std::optional<std::uint64_t> monotonic_ms() {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0 || ts.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000u;
}

// A missing expiry or a failed clock counts as expired, and so does the exact moment of expiry.
bool alive(const Request& request, std::optional<std::uint64_t> now) {
  return request.expires && now && *now < *request.expires;
}

// Nanoseconds are padded to nine digits: pid 4711 at 12 s and 5 ns gives "4711:12.000000005".
std::string lease_token(pid_t pid, std::int64_t seconds, long nanoseconds) {
  return fmt::format("{}:{}.{:09}", pid, seconds, nanoseconds);
}

namespace {
// nlohmann's object keeps its keys sorted and dumps compactly; a reader's
// error may quote bytes that are not UTF-8, which are replaced, not thrown.
std::string line_of(const nlohmann::json& message) {
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}
}  // namespace

std::string ready_line() { return "{\"event\":\"ready\"}\n"; }
std::string expired_line() { return "{\"event\":\"expired\"}\n"; }
std::string served_line() { return "{\"event\":\"served\"}\n"; }
std::string failed_line(std::string_view why) {
  return line_of(nlohmann::json{{"event", "failed"}, {"why", std::string(why)}});
}

void LineFramer::push(std::string_view bytes) {
  if (closed_ || overlong_) return;
  // Everything buffered has been taken, so the buffer can restart without moving bytes.
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = scanned_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<std::string> LineFramer::take() {
  if (overlong_) return std::nullopt;
  // The search resumes at scanned_, so a long line arriving in pieces is not searched again from
  // its start.
  auto at = buffer_.find('\n', scanned_);
  if (at == std::string::npos) {
    scanned_ = buffer_.size();
    // MAX_LINE bytes without a line feed can only grow into an over-long line.
    if (buffer_.size() - start_ >= MAX_LINE) overlong_ = true;
    return std::nullopt;
  }
  // The line feed counts towards MAX_LINE, so the text itself may have at most MAX_LINE - 1 bytes.
  if (at + 1 - start_ > MAX_LINE) {
    overlong_ = true;
    return std::nullopt;
  }
  std::string line = buffer_.substr(start_, at - start_);
  start_ = scanned_ = at + 1;
  // Drops taken lines once they pass 1 MiB and fill over half the buffer, so fewer bytes are moved
  // than are freed.
  if (start_ > (1u << 20) && start_ * 2 > buffer_.size()) {
    buffer_.erase(0, start_);
    start_ = scanned_ = 0;
  }
  return line;
}

// After closing, complete lines can still be taken; a last line without a line feed is discarded.
// An over-long line ends the input at once.
bool LineFramer::ended() const {
  if (overlong_) return true;
  if (!closed_) return false;
  return buffer_.find('\n', start_) == std::string::npos;
}

}  // namespace clipboard

#include <unistd.h>

#include <cerrno>

namespace clipboard {

// Looks for "kde" in any letter case as a whole entry of the colon-separated list: "ubuntu:KDE"
// matches, "KDE5" does not.
bool wants_wayland(const char* session_type, const char* current_desktop) {
  if (!session_type || std::string_view(session_type) != "wayland" || !current_desktop) return false;
  std::string_view rest(current_desktop);
  for (;;) {
    auto cut = rest.find(':');
    auto item = rest.substr(0, cut);
    if (item.size() == 3) {
      bool kde = true;
      for (std::size_t i = 0; i < 3; ++i) {
        char c = item[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        kde = kde && c == "kde"[i];
      }
      if (kde) return true;
    }
    if (cut == std::string_view::npos) return false;
    rest.remove_prefix(cut + 1);
  }
}

// The lock keeps lines from mixing, and the loop finishes partial writes. On a write error the
// rest of the line is dropped silently.
void say(std::string_view line) {
  static std::mutex out;
  std::lock_guard hold(out);
  std::size_t at = 0;
  while (at < line.size()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data() + at, line.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

// Blocks while the previous line is still waiting. False means the receiver has gone and the line
// was not queued.
bool RequestQueue::put(std::string line) {
  std::unique_lock hold(mutex_);
  changed_.wait(hold, [&] { return !line_ || receiver_gone_; });
  if (receiver_gone_) return false;
  line_ = std::move(line);
  return true;
}

std::optional<std::string> RequestQueue::try_take(bool& closed) {
  std::lock_guard hold(mutex_);
  closed = false;
  if (line_) {
    auto line = std::move(line_);
    line_.reset();
    changed_.notify_all();
    return line;
  }
  // Reported only when no line is waiting, so the last request is still handled after input ends.
  closed = sender_gone_;
  return std::nullopt;
}

// Wakes nobody, because the receiving side polls and does not wait.
void RequestQueue::close_sender() {
  std::lock_guard hold(mutex_);
  sender_gone_ = true;
}

void RequestQueue::close_receiver() {
  std::lock_guard hold(mutex_);
  receiver_gone_ = true;
  changed_.notify_all();
}

// Takes out the buffered lines before each read. End of input and a read error both close the
// framer, which lets ended stop the loop.
void read_stdin(int fd, RequestQueue& queue) {
  LineFramer framer;
  std::string chunk(65536, '\0');
  for (;;) {
    if (auto line = framer.take()) {
      if (!queue.put(std::move(*line))) break;
      continue;
    }
    if (framer.ended()) break;
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) framer.close();
    else framer.push(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
  queue.close_sender();
}

}  // namespace clipboard
