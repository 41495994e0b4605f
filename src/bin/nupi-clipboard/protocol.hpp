// The clipboard helper's line protocol: one JSON request per line on
// standard input, one compact JSON message per line on standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace clipboard {

// A line may hold this many bytes including its line feed.
inline constexpr std::size_t MAX_LINE = 8'388'608;
// The most text a copy or a borrow places.
inline constexpr std::size_t MAX_TEXT = 1'048'576;
// The lease target, holding the borrow's token.
inline constexpr std::string_view LEASE_TARGET = "application/x-nupi-clipboard-lease";

enum class Op { copy, borrow, commit, finish, confirmed, unknown };

struct Request {
  Op op = Op::unknown;
  // Absent when the key is missing or not a string.
  std::optional<std::string> text;
  // Absent when missing, negative, fractional or not a number: such a
  // request counts as expired.
  std::optional<std::uint64_t> expires;
};

// Reads one line (without its line feed). The error is the JSON reader's
// own description; a line that is JSON but no object reads as an unknown
// operation, so the helper answers it instead of stopping.
std::expected<Request, std::string> parse_request(std::string_view line);

// The monotonic clock in whole milliseconds, absent when it cannot be read.
std::optional<std::uint64_t> monotonic_ms();

// A request is alive while `now` is strictly below its deadline.
bool alive(const Request& request, std::optional<std::uint64_t> now);

// The lease token: "<pid>:<seconds>.<nanoseconds, 9 digits>".
std::string lease_token(pid_t pid, std::int64_t seconds, long nanoseconds);

// The messages, each ending in its line feed.
std::string ready_line();
std::string failed_line(std::string_view why);
std::string expired_line();
std::string served_line();

// Cuts the byte stream of standard input into lines. A line longer than
// MAX_LINE, a last line without a line feed, or the end of the stream
// ends the input; nothing after is taken.
class LineFramer {
 public:
  // Adds bytes read from the stream.
  void push(std::string_view bytes);
  // The stream ended (or could not be read).
  void close() { closed_ = true; }
  // The next whole line, without its line feed.
  std::optional<std::string> take();
  // No more lines will come: the helper treats this as end of input.
  bool ended() const;

 private:
  std::string buffer_;
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;
  bool closed_ = false;
  bool overlong_ = false;
};

}  // namespace clipboard

#include <condition_variable>
#include <mutex>

namespace clipboard {

// KDE Plasma under Wayland takes the data-control back end: the session
// type is exactly "wayland" and one ":"-separated desktop name is "kde" in
// any ASCII case. Absent variables never match.
bool wants_wayland(const char* session_type, const char* current_desktop);

// Writes one message line whole and at once; failures are ignored (a
// requester that went away must not stop the helper restoring).
void say(std::string_view line);

// The lines from the reader thread to the main thread, one at a time.
class RequestQueue {
 public:
  // Waits while a line is waiting; false once the receiver is gone.
  bool put(std::string line);
  // The waiting line, if any, without waiting. `closed` tells end of input.
  std::optional<std::string> try_take(bool& closed);
  void close_sender();
  void close_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> line_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

// The reader thread's body: cuts standard input (`fd`) into lines and
// queues them; any end of input closes the queue's sending side.
void read_stdin(int fd, RequestQueue& queue);

}  // namespace clipboard
