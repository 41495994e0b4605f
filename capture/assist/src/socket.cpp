#include "capture/assist/socket.hpp"

#include "base/tls.hpp"
#include "base/websocket.hpp"

#include <pthread.h>

#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace capture::assist_send {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using Strand = net::strand<net::io_context::executor_type>;
using Error = boost::system::error_code;

struct Target {
    bool tls = false;
    std::string host;       // without brackets
    std::string authority;  // as written, for the Host header
    std::string port;
    std::string path;
};

std::optional<Target> split(const std::string& address) {
    Target t;
    std::string_view rest;
    if (address.starts_with("wss://")) {
        t.tls = true;
        rest = std::string_view(address).substr(6);
    } else if (address.starts_with("ws://")) {
        rest = std::string_view(address).substr(5);
    } else {
        return std::nullopt;
    }
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    t.authority = std::string(rest.substr(0, slash));
    t.path = std::string(rest.substr(slash));
    std::string_view a = t.authority;
    if (a.starts_with("[")) {
        auto close = a.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        t.host = std::string(a.substr(1, close - 1));
        if (close + 1 < a.size()) t.port = std::string(a.substr(close + 2));
    } else if (auto c = a.rfind(':'); c != std::string_view::npos) {
        t.host = std::string(a.substr(0, c));
        t.port = std::string(a.substr(c + 1));
    } else {
        t.host = std::string(a);
    }
    if (t.port.empty()) t.port = t.tls ? "443" : "80";
    return t;
}

void set_option_decorator(auto& ws, const std::string& token) {
    ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
        req.set(http::field::sec_websocket_protocol, "nupi-assist, " + token);
        req.set("x-nupi-copy-buffer", "desktop-30");
        req.set("x-nupi-live-transcript", "1");
    }));
}

// One open socket, plain or TLS.
class Conn {
public:
    virtual ~Conn() = default;
    using Read = std::function<void(Error, std::string, bool text)>;
    virtual void read(Read done) = 0;
    virtual void write(std::shared_ptr<std::string> text, std::function<void(Error)> done) = 0;
    virtual void close(std::function<void(Error)> done) = 0;
    // Zero linger, so closing resets the connection.
    virtual void abort() = 0;
};

template <class Stream>
class ConnOf final : public Conn, public base::websocket::Over<Stream> {
public:
    using base::websocket::Over<Stream>::Over;
    using base::websocket::Over<Stream>::ws;
    void read(Read done) override {
        ws.async_read(buf_, [this, done = std::move(done)](Error ec, size_t) {
            std::string text = beast::buffers_to_string(buf_.data());
            buf_.consume(buf_.size());
            done(ec, std::move(text), ws.got_text());
        });
    }
    void write(std::shared_ptr<std::string> text, std::function<void(Error)> done) override {
        ws.text(true);
        ws.async_write(net::buffer(*text), [text, done = std::move(done)](Error ec, size_t) { done(ec); });
    }
    void close(std::function<void(Error)> done) override {
        ws.async_close(websocket::close_code::normal, [done = std::move(done)](Error ec) { done(ec); });
    }
    void abort() override { this->reset(); }

private:
    beast::flat_buffer buf_;
};

using PlainConn = ConnOf<beast::tcp_stream>;
using TlsConn = ConnOf<beast::ssl_stream<beast::tcp_stream>>;

class Task : public std::enable_shared_from_this<Task> {
public:
    Task(net::io_context& io, Config config, ControlChannel::Receiver control, AtEnd at_end)
        : strand_(net::make_strand(io)),
          tick_(strand_),
          send_timer_(strand_),
          close_timer_(strand_),
          control_(std::move(control)),
          at_end_(std::move(at_end)),
          shared_(std::make_shared<Shared>()),
          release_{shared_},
          session_(std::move(config), shared_, Clock::now()) {
        shared_->kept.mailbox.id = assist_wire::mailbox_id();
        // A control sent before the live copy ended is obeyed before that end.
        session_.set_waiting([this] { return control_.waiting(); });
    }

    void start(live_copy::Reader reader) {
        try {
            std::thread t([reader = std::move(reader), shared = shared_]() mutable {
                pthread_setname_np(pthread_self(), "nupi-live-copy");
                drain(std::move(reader), std::move(shared));
            });
            t.detach();
        } catch (...) {
            shared_->set_ended(Clock::now());
        }
        auto self = shared_from_this();
        control_.on_wake([weak = std::weak_ptr<Task>(self), strand = strand_] {
            net::post(strand, [weak] {
                if (auto t = weak.lock()) t->controls();
            });
        });
        // Controls come first whenever several things are ready.
        net::post(strand_, [self] {
            self->controls();
            if (!self->done_ && !self->session_.closing()) self->apply(self->session_.tick(Clock::now()));
            self->arm_tick();
        });
    }

private:
    void arm_tick() {
        if (done_) return;
        tick_.expires_after(std::chrono::milliseconds(50));
        tick_.async_wait([self = shared_from_this()](Error ec) {
            if (ec || self->done_) return;
            self->controls();
            if (!self->session_.closing()) self->apply(self->session_.tick(Clock::now()));
            self->arm_tick();
        });
    }

    // Every waiting control first, then one round of housekeeping.
    void controls() {
        bool any = false;
        while (!done_ && !session_.closing()) {
            bool closed = false;
            auto c = control_.take(closed);
            if (c) {
                apply(session_.control(std::move(*c), Clock::now(), false));
                any = true;
                continue;
            }
            if (closed) apply(session_.channel_closed(Clock::now()));
            break;
        }
        if (any && !done_ && !session_.closing()) apply(session_.tick(Clock::now()));
    }

    void apply(std::vector<Action> actions) {
        for (auto& a : actions) {
            if (done_) return;
            switch (a.kind) {
                case Action::Kind::Connect: connect(a.text, a.token); break;
                case Action::Kind::Cancel: cancel_attempt(); break;
                case Action::Kind::Send: send(std::move(a.text)); break;
                case Action::Kind::Abort: drop_conn(); break;
                case Action::Kind::Disconnect: goodbye(a.say_stop, a.within); break;
                case Action::Kind::End: finish(); break;
            }
        }
    }

    // ---- connection attempt

    struct Attempt {
        uint64_t id = 0;
        bool over = false;
        bool timed_out = false;
        std::shared_ptr<tcp::resolver> resolver;
        std::shared_ptr<Conn> conn;
        std::function<void()> abort;
        std::shared_ptr<net::steady_timer> timer;
        std::shared_ptr<websocket::response_type> response;
    };

    void connect(const std::string& address, const std::string& token) {
        auto target = split(address);
        auto at = std::make_shared<Attempt>();
        at->id = ++attempts_;
        attempt_ = at;
        if (!target) return attempted(at, Attempted{Attempted::Kind::Failed, "handshake"});
        at->resolver = std::make_shared<tcp::resolver>(strand_);
        at->timer = std::make_shared<net::steady_timer>(strand_);
        at->response = std::make_shared<websocket::response_type>();
        at->timer->expires_after(std::chrono::seconds(10));
        at->timer->async_wait([self = shared_from_this(), at](Error ec) {
            if (ec || at->over) return;
            at->timed_out = true;
            if (at->resolver) at->resolver->cancel();
            if (at->abort) at->abort();
        });
        if (target->tls) {
            auto ctx = base::tls::client_context();
            auto conn = std::make_shared<TlsConn>(ctx, strand_, *ctx);
            // A peer whose name cannot be checked is not spoken to.
            if (!base::tls::expect_peer(conn->ws.next_layer().native_handle(), target->host))
                return attempted(at, {Attempted::Kind::Failed, "connect"});
            at->conn = conn;
            at->abort = [conn] { conn->abort(); };
            set_option_decorator(conn->ws, token);
            handshake(conn, at, *target);
        } else {
            auto conn = std::make_shared<PlainConn>(nullptr, strand_);
            at->conn = conn;
            at->abort = [conn] { conn->abort(); };
            set_option_decorator(conn->ws, token);
            handshake(conn, at, *target);
        }
    }

    template <class C>
    void handshake(std::shared_ptr<C> conn, std::shared_ptr<Attempt> at, Target target) {
        auto self = shared_from_this();
        base::websocket::reach(conn, at->resolver, target.host, target.port, [at] { return !at->over; },
                               [self, conn, at, target](Error ec) {
            if (at->over) return;
            if (ec) return self->attempted(at, {Attempted::Kind::Failed, "connect"});
            conn->ws.async_handshake(*at->response, target.authority, target.path, [self, conn, at](Error ec) {
                if (at->over) return;
                self->upgraded(conn, at, ec);
            });
        });
    }

    template <class C>
    void upgraded(std::shared_ptr<C> conn, std::shared_ptr<Attempt> at, Error ec) {
        if (at->timed_out) return attempted(at, {Attempted::Kind::Failed, "connect"});
        if (ec) {
            unsigned status = at->response->result_int();
            if (ec == websocket::error::upgrade_declined || status != 0) {
                if (status == 401 || status == 403) return attempted(at, {Attempted::Kind::Refused, ""});
                if (status == 409) return attempted(at, {Attempted::Kind::Busy, ""});
            }
            return attempted(at, {Attempted::Kind::Failed, "handshake"});
        }
        websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(beast::role_type::client);
        t.idle_timeout = websocket::stream_base::none();
        conn->ws.set_option(t);
        conn->ws.read_message_max(1 << 20);
        at->conn = conn;
        attempted(at, {Attempted::Kind::Connected, ""});
    }

    void attempted(std::shared_ptr<Attempt> at, Attempted result) {
        if (at->over || attempt_ != at || done_) return;
        // Controls come first; one of them may abandon this attempt.
        controls();
        if (done_ || attempt_ != at || at->over) {
            if (at->conn) at->conn->abort();
            return;
        }
        at->over = true;
        if (at->timer) at->timer->cancel();
        attempt_.reset();
        if (result.kind == Attempted::Kind::Connected) {
            conn_ = at->conn;
            ++conn_id_;
            read_next();
        } else if (at->conn) {
            at->conn->abort();
        }
        apply(session_.attempted(result, Clock::now()));
        controls();
    }

    void cancel_attempt() {
        if (!attempt_) return;
        auto at = attempt_;
        attempt_.reset();
        at->over = true;
        if (at->timer) at->timer->cancel();
        if (at->resolver) at->resolver->cancel();
        if (at->abort) at->abort();
    }

    // ---- an open socket

    void read_next() {
        if (!conn_) return;
        uint64_t id = conn_id_;
        auto conn = conn_;
        conn->read([self = shared_from_this(), id, conn](Error ec, std::string text, bool is_text) {
            if (self->done_ || id != self->conn_id_ || !self->conn_) return;
            if (self->closing_) return self->goodbye_read(ec, std::move(text), is_text);
            self->controls();
            if (self->done_ || id != self->conn_id_ || !self->conn_) return;
            if (self->closing_) return self->goodbye_read(ec, std::move(text), is_text);
            if (ec) {
                self->apply(self->session_.socket_failed(Clock::now()));
                self->controls();
                return;
            }
            self->read_next();
            if (is_text) {
                self->apply(self->session_.text(text, Clock::now()));
                self->controls();
            }
        });
    }

    void send(std::string text) {
        if (!conn_) {
            apply(session_.sent(false, Clock::now()));
            return;
        }
        uint64_t id = ++send_id_;
        auto msg = std::make_shared<std::string>(std::move(text));
        send_timer_.expires_after(std::chrono::seconds(4));
        send_timer_.async_wait([self = shared_from_this(), id](Error ec) {
            if (ec || id != self->send_id_ || self->done_) return;
            self->controls();
            if (id != self->send_id_ || self->done_) return;
            ++self->send_id_;
            self->apply(self->session_.sent(false, Clock::now()));
            self->controls();
        });
        conn_->write(msg, [self = shared_from_this(), id](Error ec) {
            if (id != self->send_id_ || self->done_) return;
            self->controls();
            if (id != self->send_id_ || self->done_) return;
            ++self->send_id_;
            self->send_timer_.cancel();
            self->apply(self->session_.sent(!ec, Clock::now()));
            self->controls();
        });
    }

    void drop_conn() {
        ++send_id_;
        send_timer_.cancel();
        if (conn_) conn_->abort();
        conn_.reset();
        ++conn_id_;
        closing_ = false;
    }

    // ---- the goodbye

    void goodbye(bool say_stop, Duration within) {
        if (!conn_) {
            apply(session_.disconnected(false, 0, Clock::now()));
            return;
        }
        closing_ = true;
        stopping_ = false;
        goodbye_received_ = 0;
        uint64_t id = ++goodbye_id_;
        close_timer_.expires_after(within);
        close_timer_.async_wait([self = shared_from_this(), id](Error ec) {
            if (ec || id != self->goodbye_id_) return;
            self->goodbye_over(false);
        });
        if (!say_stop) return goodbye_close();
        conn_->write(std::make_shared<std::string>("stop"), [self = shared_from_this(), id](Error ec) {
            if (id != self->goodbye_id_ || !self->closing_) return;
            if (ec) return self->goodbye_close();
            self->waiting_stopping_ = true;
        });
    }

    void goodbye_read(Error ec, std::string text, bool is_text) {
        uint64_t id = goodbye_id_;
        if (ec) {
            // The stream ended or the close answer came.
            if (closing_started_) return goodbye_over(true);
            return goodbye_close();
        }
        if (is_text) {
            goodbye_received_ += text.size();
            if (std::holds_alternative<assist_wire::Stopping>(assist_wire::heard(text))) {
                stopping_ = true;
                read_next();
                if (id == goodbye_id_ && closing_ && !closing_started_) goodbye_close();
                return;
            }
        }
        read_next();
    }

    void goodbye_close() {
        if (!closing_ || closing_started_ || !conn_) return;
        closing_started_ = true;
        uint64_t id = goodbye_id_;
        conn_->close([self = shared_from_this(), id](Error) {
            if (id != self->goodbye_id_ || !self->closing_) return;
            self->goodbye_over(true);
        });
    }

    void goodbye_over(bool) {
        if (!closing_) return;
        ++goodbye_id_;
        close_timer_.cancel();
        closing_ = false;
        closing_started_ = false;
        waiting_stopping_ = false;
        if (conn_) conn_->abort();
        conn_.reset();
        ++conn_id_;
        apply(session_.disconnected(stopping_, goodbye_received_, Clock::now()));
        controls();
    }

    // ---- the end

    void finish() {
        if (done_) return;
        done_ = true;
        tick_.cancel();
        send_timer_.cancel();
        close_timer_.cancel();
        cancel_attempt();
        if (conn_) conn_->abort();
        conn_.reset();
        shared_->released.store(true);
        control_.on_wake(nullptr);
        control_ = ControlChannel::Receiver();
        if (at_end_) at_end_(session_.outcome(), session_.token_used());
    }

    Strand strand_;
    net::steady_timer tick_;
    net::steady_timer send_timer_;
    net::steady_timer close_timer_;
    ControlChannel::Receiver control_;
    AtEnd at_end_;
    std::shared_ptr<Shared> shared_;
    Release release_;
    Session session_;

    bool done_ = false;
    std::shared_ptr<Attempt> attempt_;
    uint64_t attempts_ = 0;
    std::shared_ptr<Conn> conn_;
    uint64_t conn_id_ = 0;
    uint64_t send_id_ = 0;
    bool closing_ = false;
    bool closing_started_ = false;
    bool waiting_stopping_ = false;
    bool stopping_ = false;
    uint64_t goodbye_received_ = 0;
    uint64_t goodbye_id_ = 0;
};

}  // namespace

void run(net::io_context& io, Config config, live_copy::Reader reader, ControlChannel::Receiver control, AtEnd at_end) {
    auto task = std::make_shared<Task>(io, std::move(config), std::move(control), std::move(at_end));
    task->start(std::move(reader));
}

}  // namespace capture::assist_send
