// What every WebSocket client here does before its upgrade: one stream,
// plain (loopback tests) or TLS, reached by name with Nagle off and, over
// TLS, a handshake with the peer checked as base/tls.hpp sets it up.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace base::websocket {

template <class Stream>
struct Over {
  template <class... A>
  explicit Over(std::shared_ptr<boost::asio::ssl::context> c, A&&... a) : ctx(std::move(c)), ws(std::forward<A>(a)...) {}

  // Zero linger, so closing resets the connection at once.
  void reset() {
    auto& sock = boost::beast::get_lowest_layer(ws).socket();
    boost::system::error_code ec;
    if (sock.is_open()) {
      sock.set_option(boost::asio::socket_base::linger(true, 0), ec);
      sock.close(ec);
    }
  }

  std::shared_ptr<boost::asio::ssl::context> ctx;  // null for a plain stream; outlives the stream
  boost::beast::websocket::stream<Stream> ws;
};

using Plain = Over<boost::beast::tcp_stream>;
using Tls = Over<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

// Resolves `host`, connects and, for a TLS stream, shakes hands; then calls
// `done` once: with no error when the upgrade may follow, else with the
// first step's error. A step that ends once `wanted` says no goes no
// further (`done` gets operation_aborted). `conn` (an `Over` or derived from
// one) is kept until then.
template <class Conn>
void reach(std::shared_ptr<Conn> conn, std::shared_ptr<boost::asio::ip::tcp::resolver> resolver,
           const std::string& host, const std::string& port, std::function<bool()> wanted,
           std::function<void(boost::system::error_code)> done) {
  using tcp = boost::asio::ip::tcp;
  using Error = boost::system::error_code;
  auto over = [wanted](Error ec) { return ec ? ec : wanted() ? Error() : Error(boost::asio::error::operation_aborted); };
  resolver->async_resolve(host, port, [conn, over, done](Error ec, tcp::resolver::results_type found) {
    if ((ec = over(ec))) return done(ec);
    boost::beast::get_lowest_layer(conn->ws).async_connect(found, [conn, over, done](Error ec, const tcp::endpoint&) {
      if ((ec = over(ec))) return done(ec);
      Error ignored;
      (void)boost::beast::get_lowest_layer(conn->ws).socket().set_option(tcp::no_delay(true), ignored);
      if constexpr (std::is_base_of_v<Tls, Conn>) {
        conn->ws.next_layer().async_handshake(boost::asio::ssl::stream_base::client,
                                              [over, done](Error ec) { done(over(ec)); });
      } else {
        done(Error());
      }
    });
  });
}

}  // namespace base::websocket
