// One WebSocket to a recognition service, plain (loopback only) or TLS, and
// the bounded steps every client takes on it: open, send, close and the
// cut-off that tells why a send failed. Everything runs on the executor of
// the coroutine that opened it; spawn the client on a strand.
#pragma once

#include <utility>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "dictate/stream/stream.hpp"
#include "dictate/stream/wait.hpp"

namespace dictate::stream {

// Awaits a callback-style start: `start(done)` calls `done` once with the value.
template <class T, class Start>
boost::asio::awaitable<T> awaited(Start start) {
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(T)>(
      [start = std::move(start)](auto handler) mutable {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        start(std::function<void(T)>([h](T v) { (*h)(std::move(v)); }));
      },
      boost::asio::use_awaitable);
}

// Where a WebSocket URL leads.
struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string authority;  // for the Host header, as written
  std::string path;       // with the query
};
// The URL split; the error is the text the user sees.
std::expected<Target, std::string> split_url(std::string_view url);

// What one read of the service gives.
struct Received {
  enum Kind { Text, Binary, Closed, Ended, Error } kind = Error;
  std::string data;                   // Text, Binary
  std::optional<std::uint16_t> code;  // Closed: the close frame's code, if it had one
  std::string reason;                 // Closed
  std::string error;                  // Error: the library's text
};

class Socket {
 public:
  virtual ~Socket() = default;
  // One read; at most one in flight.
  virtual void read(std::function<void(Received)> done) = 0;
  // One message; at most one in flight. The empty text on success.
  virtual void write(bool text, std::shared_ptr<const std::string> data, std::function<void(std::string)> done) = 0;
  // The close handshake; its outcome does not matter to any caller.
  virtual void close(std::function<void()> done) = 0;
  // Resets the connection at once; reads and writes in flight end.
  virtual void abort() = 0;
  virtual boost::asio::any_io_executor executor() = 0;
};

using Headers = std::vector<std::pair<std::string, std::string>>;
// TCP, TLS and the upgrade within `bound`: "no socket within {} s" when it
// passes, else the library's text, both at stage "connect".
boost::asio::awaitable<std::expected<std::shared_ptr<Socket>, Failed>> open_socket(const Target& target,
                                                                                   Headers headers,
                                                                                   std::chrono::milliseconds bound);

// A connection in use by one client loop: the socket, the three-way wait
// over the feed and its reads, and the bounded steps. Dropping it resets
// the connection unless it was closed.
class Connection {
 public:
  Connection(std::shared_ptr<Socket> socket, FeedReceiver feed, const Limits& limits);
  // Borrows the feed and puts it back when the connection goes.
  struct Lent {};
  Connection(Lent, std::shared_ptr<Socket> socket, FeedReceiver& lent, const Limits& limits);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  using Next = ThreeWay<Received>::Next;
  boost::asio::awaitable<Next> next();
  void finishing(std::chrono::steady_clock::time_point deadline) { wait_.finishing(deadline); }

  // One message within the send bound: nothing, or the failure text
  // ("nothing sent for {} s" when the bound passed; the stream is then spent).
  boost::asio::awaitable<std::optional<std::string>> send(bool text, std::string data) {
    return send(text, std::move(data), limits_.send);
  }
  boost::asio::awaitable<std::optional<std::string>> send(bool text, std::string data, std::chrono::milliseconds within);
  // The close handshake, waited for at most `within`.
  boost::asio::awaitable<void> close(std::chrono::milliseconds within);
  boost::asio::awaitable<void> close() { return close(limits_.close); }

  // Closes, then listens until the close bound, through the read already in
  // flight, for the first message `said` makes a text of.
  using Said = std::function<std::optional<std::string>(const Received&)>;
  boost::asio::awaitable<std::optional<std::string>> last_words(Said said);

  using Refusal = std::function<std::optional<std::string>(const Json&)>;
  // After a failed send: close, listen for the service's last words until
  // the close bound, and fail with them ahead of the send's text.
  boost::asio::awaitable<Failed> cut_off(std::string send_text, std::string_view stage, std::string_view engine,
                                         Refusal refusal);

 private:
  std::shared_ptr<Socket> socket_;
  FeedReceiver* lent_ = nullptr;
  Limits limits_;
  ThreeWay<Received> wait_;
};

// Whole milliseconds from `from` to `to`, 0 when `to` is earlier.
std::uint64_t ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to);

}  // namespace dictate::stream
