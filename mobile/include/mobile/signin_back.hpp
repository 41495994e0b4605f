// The browser's way back: a one-shot HTTP listener on 127.0.0.1 that takes
// the return to "/callback", and the parsing of the returned query.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace signin::back {

inline constexpr std::uint16_t FIRST_PORT = 53170;
inline constexpr std::uint16_t LAST_PORT = 53174;

struct Callback {
  std::string query;  // as received, not decoded
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> description;
  std::optional<std::string> error;
};

// Complete HTTP answers shown in the browser.
struct Pages {
  std::string callback_path;
  std::string ok;
  std::string fail;
};
// "HTTP/1.1 200 OK" with a small dark page holding one paragraph.
std::string page(std::string_view text);
inline constexpr std::string_view NOT_FOUND = "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n";

Callback parse_query(std::string_view query);

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

// A listening socket on 127.0.0.1, one of the ports 53170 to 53174.
class Back {
 public:
  Back(Back&& other) noexcept : fd_(other.fd_), port_(other.port_) { other.fd_ = -1; }
  Back& operator=(Back&&) = delete;
  ~Back() { close(); }
  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }
  void close();

 private:
  friend std::expected<Back, std::string> open_back();
  Back(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_;
  std::uint16_t port_;
};

std::expected<Back, std::string> open_back();

// How the wait ended when no callback came.
enum class Ended { Deadline, Replaced };

// Serves the browser until the callback arrives (answered with the ok or
// fail page, then the listener is closed), the deadline passes, or
// `wake_fd` turns readable and `replaced()` says so. Connections are read
// side by side, each until its request line ends, 8192 bytes or
// `read_limit`. A callback that `ours` (when given) does not take is
// answered with the fail page and the wait goes on. An error text for a
// failing accept.
struct WaitResult {
  std::optional<Callback> callback;
  std::optional<Ended> ended;
};
std::expected<WaitResult, std::string> wait_for_callback(Back& back, const Pages& pages,
                                                         std::chrono::steady_clock::time_point deadline,
                                                         std::chrono::milliseconds read_limit, int wake_fd,
                                                         const std::function<bool()>& replaced,
                                                         const std::function<bool(const Callback&)>& ours = {});

}  // namespace signin::back
