// HTTPS transport of the notes service client (libcurl, system certificate
// store) and the one-line wording of its failures.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace net {

// A request that got no usable answer.
struct Failure {
  bool building = false;    // the request could not be formed
  bool connecting = false;  // no connection (refused, resolve, TLS)
  bool timed_out = false;
  std::vector<std::string> causes;  // the error first, then its causes
  // Set when the body could not be read from its file while sending; the
  // text is the file error ("no audio at …" / "cannot read …").
  std::string body_error;
};

// "could not connect: …" and friends; never empty, at most 903 bytes, and
// no "HTTP " directly before a digit.
std::string why(const Failure& failure);

// Bytes of a file sent as a body straight from disk, a buffer at a time.
struct FileRange {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

using Body = std::variant<std::monostate, std::string, FileRange>;

struct Request {
  std::string method;  // "GET", "PUT", "POST", "DELETE"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  Body body;
};

struct Response {
  std::uint16_t status = 0;
  std::string body;
};

struct Limits {
  std::chrono::milliseconds connect{15'000};
  std::chrono::milliseconds whole{180'000};
};

// One HTTP/1.1 client; keeps its connection between requests. Not shared
// between threads.
class Client {
 public:
  static std::expected<Client, Failure> make(Limits limits = {});
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  std::expected<Response, Failure> send(const Request& request);

 private:
  explicit Client(void* handle, Limits limits);
  void* handle_ = nullptr;
  Limits limits_;
};

// Refuses a server address that would carry a token in the clear: only
// "https:" is allowed, "http:" only to a loopback host. Answers the error text.
std::expected<void, std::string> check_server(std::string_view base);

// Whether a header value is free of CR, LF and NUL.
bool clean_header_value(std::string_view value);

}  // namespace net
