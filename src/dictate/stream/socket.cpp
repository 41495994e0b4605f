/*
 * Runs one WebSocket from name lookup to close and puts a time bound on opening, sending and
 * closing. open_socket builds a plain or TLS stream, hides it behind Socket and races its
 * handshake against a timer; Connection then holds the socket beside the three-way wait and races
 * sends and closes in the same way. In these races a shared `over` flag lets the first side to
 * finish report, while the later one returns without a word, so the waiting coroutine resumes
 * once. The flags and the read buffer have no lock, which is why the callbacks must not run in
 * parallel.
 */
#include <utility>

#include "dictate/stream/socket.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/tls.hpp"
#include "base/records.hpp"
#include "base/websocket.hpp"

namespace dictate::stream {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using Error = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Replies larger than this are not speech results.
constexpr std::size_t READ_MAX = 1 << 20;

// One implementation serves both stream types. The callbacks of read, write and close hold a
// shared pointer to the object, so it outlives an operation still in flight after its owner has
// let go; it must therefore be owned by a shared_ptr from the start.
template <class Stream>
class SocketOf final : public Socket,
                       public base::websocket::Over<Stream>,
                       public std::enable_shared_from_this<SocketOf<Stream>> {
 public:
  using base::websocket::Over<Stream>::Over;
  using base::websocket::Over<Stream>::ws;

  // Sorts the outcome of one read into a Received, so that callers need not know the library's
  // error codes. A failed read still calls `done`, with the kind telling what happened.
  void read(std::function<void(Received)> done) override {
    auto self = this->shared_from_this();
    ws.async_read(buf_, [self, done = std::move(done)](Error ec, std::size_t) {
      Received r;
      // A close frame that came in while a send was failing leaves its
      // reason though the read ends with the send's error.
      const bool closed = ec == websocket::error::closed || (ec && self->ws.reason().code != websocket::close_code::none);
      if (!ec) {
        r.kind = self->ws.got_text() ? Received::Text : Received::Binary;
        r.data = beast::buffers_to_string(self->buf_.data());
      } else if (closed) {
        r.kind = Received::Closed;
        const auto& why = self->ws.reason();
        // Without a code in the close frame r.code stays empty, which closed_text words
        // differently from a numbered close.
        if (why.code != websocket::close_code::none) r.code = static_cast<std::uint16_t>(why.code);
        r.reason = std::string(why.reason.c_str());
      } else if (ec == net::error::eof || ec == ssl::error::stream_truncated) {
        // The peer dropped the connection without a close frame; over TLS this shows as a
        // truncated stream.
        r.kind = Received::Ended;
      } else {
        r.kind = Received::Error;
        r.error = ec.message();
      }
      // The text has been copied out by now. A read appends to the buffer, so leftovers would
      // stand in front of the next message; emptying comes before `done`, which may start that
      // next read.
      self->buf_.consume(self->buf_.size());
      done(std::move(r));
    });
  }
  // The buffer handed to the library merely points at the bytes, so the callback holds `data`
  // until the write has ended.
  void write(bool text, std::shared_ptr<const std::string> data, std::function<void(std::string)> done) override {
    // The mode belongs to the stream, not to the message, and so is set again before each write;
    // false sends binary.
    ws.text(text);
    auto self = this->shared_from_this();
    ws.async_write(net::buffer(*data), [self, data, done = std::move(done)](Error ec, std::size_t) {
      done(ec ? ec.message() : std::string());
    });
  }
  void close(std::function<void()> done) override {
    auto self = this->shared_from_this();
    ws.async_close(websocket::close_code::normal, [self, done = std::move(done)](Error) { done(); });
  }
  void abort() override { this->reset(); }
  net::any_io_executor executor() override { return ws.get_executor(); }

 private:
  // Shared by successive reads, hence one read at a time.
  beast::flat_buffer buf_;
};

using Plain = SocketOf<beast::tcp_stream>;
using Tls = SocketOf<beast::ssl_stream<beast::tcp_stream>>;

// The steps of one opening, each reporting its error text or nothing.
template <class S>
void handshake(std::shared_ptr<S> s, std::shared_ptr<tcp::resolver> resolver, Target target, Headers headers,
               std::function<bool()> wanted, std::function<void(std::string)> done) {
  // Captured by value, because the parameters of handshake go when it returns and this step may
  // run later.
  base::websocket::reach(s, resolver, target.host, target.port, wanted, [=](Error ec) {
    if (ec) return done(ec.message());
    // The decorator runs while the upgrade request is built, so it must be in place before
    // async_handshake. `set` replaces a field, so of two headers with the same name the last one
    // stands.
    s->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    // Our own bounds govern every wait; the library's would cut in beside them.
    websocket::stream_base::timeout t{websocket::stream_base::none(), websocket::stream_base::none(), false};
    s->ws.set_option(t);
    // A message over 1,048,576 bytes fails its read instead of growing the buffer further.
    s->ws.read_message_max(READ_MAX);
    // The handler holds the stream: an upgrade cut off by the connect
    // bound completes after open_socket has let the stream go.
    s->ws.async_handshake(target.authority, target.path, [s, done](Error ec) { done(ec ? ec.message() : ""); });
  });
}

}  // namespace

// Starts the timer and the handshake side by side and waits for whichever ends first. On failure
// the caller gets no socket, and one already connected is reset.
net::awaitable<std::expected<std::shared_ptr<Socket>, Failed>> open_socket(const Target& target, Headers headers,
                                                                           std::chrono::milliseconds bound) {
  auto ex = co_await net::this_coro::executor;
  std::shared_ptr<Socket> socket;
  // Hides which stream type was built, so the race below is written once for both.
  std::function<void(std::function<bool()>, std::function<void(std::string)>)> start;
  auto resolver = std::make_shared<tcp::resolver>(ex);
  if (target.tls) {
    auto ctx = base::tls::client_context();
    auto s = std::make_shared<Tls>(ctx, ex, *ctx);
    // A peer whose name cannot be checked is not spoken to.
    if (!base::tls::expect_peer(s->ws.next_layer().native_handle(), target.host))
      co_return std::unexpected(Failed{"connect", fmt::format("cannot check the server's name {}", target.host)});
    socket = s;
    start = [=](std::function<bool()> wanted, std::function<void(std::string)> done) {
      handshake(s, resolver, target, headers, std::move(wanted), std::move(done));
    };
  } else {
    auto s = std::make_shared<Plain>(nullptr, ex);
    socket = s;
    start = [=](std::function<bool()> wanted, std::function<void(std::string)> done) {
      handshake(s, resolver, target, headers, std::move(wanted), std::move(done));
    };
  }
  // Lives on the heap, as the losing callback may still run after the coroutine has gone on and
  // its locals are gone.
  struct Race {
    bool over = false;
    bool timed_out = false;
    std::function<void(std::string)> done;
  };
  auto race = std::make_shared<Race>();
  auto timer = std::make_shared<net::steady_timer>(ex, bound);
  std::string error = co_await awaited<std::string>([&](std::function<void(std::string)> done) {
    race->done = std::move(done);
    timer->async_wait([race, resolver, socket](Error ec) {
      // A cancelled timer comes with an error. If it had already expired when it was cancelled, it
      // may still come without one, and then `over` stops it.
      if (ec || race->over) return;
      // Set before the abort, so that the handshake's own failure, brought on by that abort, is
      // not reported in place of the timeout.
      race->over = true;
      race->timed_out = true;
      // The opening may be stuck in the name lookup or on the socket, so both are stopped.
      resolver->cancel();
      socket->abort();
      // Success reports the empty text too; `timed_out` is what tells them apart, and so it is
      // checked first below.
      race->done("");
    });
    // Past the bound, a step that ends anyway goes no further.
    start([race] { return !race->over; }, [race, timer](std::string e) {
      if (race->over) return;
      race->over = true;
      timer->cancel();
      race->done(std::move(e));
    });
  });
  // A bound of 5000 ms reads "no socket within 5 s".
  if (race->timed_out) co_return std::unexpected(Failed{"connect", fmt::format("no socket within {} s", seconds(bound))});
  if (!error.empty()) {
    socket->abort();
    co_return std::unexpected(Failed{"connect", std::move(error)});
  }
  co_return socket;
}

// The wait starts its reads through a function that owns a copy of the socket pointer. The socket
// must not be null, since its executor is asked for here.
Connection::Connection(std::shared_ptr<Socket> socket, FeedReceiver feed, const Limits& limits)
    : socket_(socket), limits_(limits), wait_(socket->executor(), std::move(feed), [socket](auto done) {
        socket->read(std::move(done));
      }, true) {}

// Moves the feed out of `lent`, so the lender must not use it while this connection lives.
Connection::Connection(Lent, std::shared_ptr<Socket> socket, FeedReceiver& lent, const Limits& limits)
    : Connection(std::move(socket), std::move(lent), limits) {
  // Kept as a bare pointer: the lent feed must outlive the connection.
  lent_ = &lent;
}

// Hands a borrowed feed back, then stops the wait and resets the socket without waiting for
// anything.
Connection::~Connection() {
  if (lent_) *lent_ = wait_.take_feed();
  wait_.stop();
  socket_->abort();
}

// The callback start holds `this`, so the connection must stay alive until the awaited value has
// come.
net::awaitable<Connection::Next> Connection::next() {
  co_return co_await awaited<Next>([this](std::function<void(Next)> done) { wait_.next(std::move(done)); });
}

// Races one write against a timer and gives nothing on success, otherwise the failure text.
net::awaitable<std::optional<std::string>> Connection::send(bool text, std::string data,
                                                            std::chrono::milliseconds within) {
  auto ex = co_await net::this_coro::executor;
  struct Race {
    bool over = false;
    std::function<void(std::optional<std::string>)> done;
  };
  auto race = std::make_shared<Race>();
  auto timer = std::make_shared<net::steady_timer>(ex, within);
  auto socket = socket_;
  auto bound = within;
  co_return co_await awaited<std::optional<std::string>>(
      [&](std::function<void(std::optional<std::string>)> done) {
        race->done = std::move(done);
        timer->async_wait([race, socket, bound](Error ec) {
          if (ec || race->over) return;
          // The abort makes the pending write fail as well; with `over` already set, its text
          // cannot displace the timeout's.
          race->over = true;
          // A write cannot be cancelled alone: the connection is spent.
          socket->abort();
          race->done(fmt::format("nothing sent for {} s", seconds(bound)));
        });
        socket->write(text, std::make_shared<const std::string>(std::move(data)), [race, timer](std::string e) {
          if (race->over) return;
          race->over = true;
          timer->cancel();
          // write reports success as an empty text, which becomes an empty optional here.
          race->done(e.empty() ? std::nullopt : std::optional<std::string>(std::move(e)));
        });
      });
}

// Returns when the handshake ends or the bound passes, whichever is first. The bool merely gives
// the wait a value to carry and is dropped.
net::awaitable<void> Connection::close(std::chrono::milliseconds within) {
  auto ex = co_await net::this_coro::executor;
  struct Race {
    bool over = false;
    std::function<void(bool)> done;
  };
  auto race = std::make_shared<Race>();
  auto timer = std::make_shared<net::steady_timer>(ex, within);
  auto socket = socket_;
  co_await awaited<bool>([&](std::function<void(bool)> done) {
    race->done = std::move(done);
    timer->async_wait([race, socket](Error ec) {
      if (ec || race->over) return;
      race->over = true;
      socket->abort();
      race->done(false);
    });
    socket->close([race, timer] {
      if (race->over) return;
      race->over = true;
      timer->cancel();
      race->done(true);
    });
  });
}

net::awaitable<std::optional<std::string>> Connection::last_words(Said said) {
  // One deadline covers both the close and the listening: with 500 ms, a close that takes 200
  // leaves about 300 for the last words.
  auto deadline = Clock::now() + limits_.close;
  co_await close(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  // The read already in flight, if any, holds what the service said last.
  wait_.finishing(deadline);
  for (;;) {
    Next n = co_await next();
    // Anything but a Received ends the listening, as do a dropped connection and a read error.
    auto* r = std::get_if<Received>(&n);
    if (!r || r->kind == Received::Ended || r->kind == Received::Error) co_return std::nullopt;
    // A message that `said` makes nothing of, such as an ordinary reply, sends the loop round for
    // the next one.
    if (auto words = said(*r)) co_return words;
  }
}

// Waits for the last words, then resets the socket and builds the failure. `stage` stays a view
// across these waits, so its text must outlive the coroutine.
net::awaitable<Failed> Connection::cut_off(std::string send_text, std::string_view stage, std::string_view engine,
                                           Refusal refusal) {
  std::string name(engine);
  auto last = co_await last_words([&](const Received& r) -> std::optional<std::string> {
    // A close frame yields a text with or without a code, so it ends the listening.
    if (r.kind == Received::Closed) return closed_text(name, r.code, r.reason);
    if (r.kind != Received::Text) return std::nullopt;
    auto reply = base::records::parse(r.data);
    // A reply that does not parse counts as no answer, and the listening goes on.
    return reply ? refusal(*reply) : std::nullopt;
  });
  socket_->abort();
  co_return cut_off_failed(stage, name, last, send_text);
}

// The early return keeps a negative difference from wrapping into a huge unsigned number. Parts of
// a millisecond are cut off: 1.9 ms gives 1.
std::uint64_t ms_between(Clock::time_point from, Clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

}  // namespace dictate::stream
