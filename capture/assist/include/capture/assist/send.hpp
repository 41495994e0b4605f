#pragma once
// One live-assist session as rules over (state, event, now): the driver
// that owns the socket feeds it events and carries out the actions it
// answers, so the same rules run on a real socket or in virtual time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "capture/assist/wire.hpp"
#include "capture/live_copy.hpp"

namespace capture::assist_send {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;
using namespace std::chrono_literals;

struct Config {
    std::string api;
    std::string account;
    std::string meeting;
    std::string token;
    std::string revision;
    double at = 0.0;

    // The socket address of the meeting's live-assist endpoint.
    std::optional<std::string> address() const;
    bool valid() const;
};

// Which incoming frames are stored.
struct Gate {
    enum class Kind { Open, Closed, From } kind = Kind::Open;
    Instant from{};
};

struct Kept {
    assist_wire::Mailbox mailbox;
    uint64_t next = 0;
    double overflow_sec = 0.0;
    Gate gate;
};

struct Shared {
    std::mutex mutex;  // guards kept
    Kept kept;
    std::atomic<uint64_t> skipped{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<bool> released{false};
    std::atomic<int> end_state{0};  // 0 running, 1 being set, 2 set
    std::atomic<Instant::rep> ended_at{0};

    std::optional<Instant> ended() const;
    void set_ended(Instant at);  // the first call counts
    // Numbers and holds the frames the gate lets through (the thread's step).
    void hold(std::vector<live_copy::Frame>& frames);
};

// Sets the released flag when the session lets go.
struct Release {
    std::shared_ptr<Shared> shared;
    ~Release() {
        if (shared) shared->released.store(true);
    }
};

// The body of "nupi-live-copy".
void drain(live_copy::Reader reader, std::shared_ptr<Shared> shared);

// A one-shot done signal: fulfilled or dropped, either way the waiter goes on.
using Done = std::shared_ptr<std::promise<void>>;

struct Control {
    enum class Kind { Stop, Token, Reconnect, Wake } kind = Kind::Wake;
    std::string text;  // the stop reason or the new token
    Done done;
};

// An unbounded channel of controls; copies of the sender share it, and
// the receiver hears when the last one goes.
class ControlChannel {
public:
    struct Core {
        std::mutex mutex;
        std::deque<Control> queue;
        bool closed = false;
        bool receiver_gone = false;
        std::function<void()> wake;  // set by the receiver
        void notify();
    };
    class Sender {
    public:
        Sender() = default;
        bool send(Control c) const;  // false when nobody listens
        bool open() const;

    private:
        friend class ControlChannel;
        struct Alive {
            std::shared_ptr<Core> core;
            ~Alive();
        };
        std::shared_ptr<Core> core_;
        std::shared_ptr<Alive> alive_;
    };
    class Receiver {
    public:
        Receiver() = default;
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        ~Receiver();
        // A control, or closed (true) when no sender is left, or nothing yet.
        std::optional<Control> take(bool& closed);
        // A control or the channel's close waits to be taken.
        bool waiting() const;
        void on_wake(std::function<void()> fn);

    private:
        friend class ControlChannel;
        std::shared_ptr<Core> core_;
    };
    static std::pair<Sender, Receiver> make();
};

struct Outcome {
    std::string ended;
    uint64_t sent_bytes = 0;
    uint64_t received_bytes = 0;
    uint64_t connections = 0;
    uint64_t reconnects = 0;
    uint64_t batches = 0;
    uint64_t resent_batches = 0;
    uint64_t recovered_acks = 0;
    uint64_t failures = 0;
    std::map<std::string, uint64_t> failure_kinds;
    uint64_t waits = 0;
    bool waited = false;
    double unscripted_sec = 0.0;
    uint64_t backlog_max_bytes = 0;
    double dropped_live_sec = 0.0;
    double live_gap_sec = 0.0;
    double duration_sec = 0.0;
};

// How a connection attempt ended.
struct Attempted {
    enum class Kind { Connected, Refused, Busy, Failed } kind = Kind::Connected;
    std::string failure;  // "connect" or "handshake" for Failed
};

// What the driver must do, in order.
struct Action {
    enum class Kind {
        Connect,     // text: address, token: the token
        Cancel,      // abandon the attempt in progress
        Send,        // text: the message, within 4 s; answer with sent()
        Abort,       // drop the socket abruptly (zero linger)
        Disconnect,  // say_stop, within `within`; answer with disconnected()
        End,         // text: the reason; the outcome is final
    } kind;
    std::string text;
    std::string token;
    bool say_stop = false;
    Duration within{};
};

class Session {
public:
    Session(Config config, std::shared_ptr<Shared> shared, Instant now);

    // Events; each answers the actions to carry out.
    // housekeep false: the caller has more controls waiting and ticks after them.
    std::vector<Action> control(Control c, Instant now, bool housekeep = true);
    std::vector<Action> channel_closed(Instant now);
    std::vector<Action> tick(Instant now);
    std::vector<Action> attempted(Attempted a, Instant now);
    std::vector<Action> text(std::string_view message, Instant now);
    std::vector<Action> socket_failed(Instant now);
    std::vector<Action> sent(bool ok, Instant now);
    // The goodbye is over; received: bytes of text read meanwhile.
    std::vector<Action> disconnected(bool stopping, uint64_t received, Instant now);

    // Tells whether controls wait to be handed in; while they do, the end of
    // the live copy is left for the next round, since controls come first.
    void set_waiting(std::function<bool()> fn) { waiting_ = std::move(fn); }

    bool ended() const { return !outcome_.ended.empty(); }
    const Outcome& outcome() const { return outcome_; }
    const Config& config() const { return config_; }
    const std::string& token_used() const { return token_used_; }
    bool connected() const { return socket_; }
    bool sending() const { return sending_; }
    bool closing() const { return closing_; }
    bool attempting() const { return attempt_; }
    bool greeted() const { return greeted_; }
    bool streaming() const { return streaming_; }
    Instant next_attempt() const { return next_attempt_; }
    uint64_t failures_in_row() const { return failures_in_row_; }

private:
    void housekeeping(Instant now);
    void obey(Control c, Instant now);
    void heard(std::string_view message, Instant now);
    void failed(const std::string& kind, Instant now);
    void lost();
    void forget_connection();
    void drop_held();
    void disconnect(bool say_stop, Instant now);
    void end(std::string reason, Instant now);
    void send_batch(Instant now);
    size_t held_count();
    std::vector<Action> take();
    Duration remaining(Instant now) const;

    Config config_;
    std::shared_ptr<Shared> shared_;
    Instant started_;
    Outcome outcome_;
    std::vector<Action> out_;

    bool socket_ = false;
    bool attempt_ = false;
    bool sending_ = false;
    bool closing_ = false;
    bool end_after_close_ = false;
    bool stop_said_ = false;
    std::string end_reason_after_close_;
    std::deque<std::string> held_texts_;  // socket texts that came during a send
    bool socket_failed_during_send_ = false;
    size_t send_len_ = 0;
    std::deque<Control> deferred_;  // controls that came during a goodbye
    std::function<bool()> waiting_;
    bool closed_deferred_ = false;

    std::string token_used_;
    bool greeted_ = false;
    bool greeted_once_ = false;
    bool streaming_ = false;
    uint64_t seq_ = 0;
    struct InFlight {
        uint64_t seq;
        assist_wire::Batch batch;
    };
    std::optional<InFlight> in_flight_;
    struct Outgoing {
        std::string receipt;
        assist_wire::Batch batch;
    };
    std::optional<Outgoing> outgoing_;
    std::optional<std::string> revision_;  // the last hello's
    std::optional<double> expected_at_;
    Instant last_heard_;
    Instant last_audio_;
    Instant next_attempt_;
    Instant next_send_;
    Instant send_now_;
    uint64_t failures_in_row_ = 0;
    uint64_t waits_in_row_ = 0;
    std::optional<Instant> wait_started_;
    bool pulled_ = false;
};

}  // namespace capture::assist_send
