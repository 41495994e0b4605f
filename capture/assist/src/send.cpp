/*
 * Decides what a live-assist connection does next from controls, socket events and the clock,
 * without touching a socket itself. drain runs on its own thread and passes frames through
 * Shared::hold into the mailbox; Session sends them from there one batch at a time, and a batch
 * stays held until it is acknowledged. Event methods change the state, mostly run housekeeping,
 * and return the actions queued in out_. The driver must answer Connect, Send and Disconnect with
 * attempted, sent and disconnected, because the session holds back other steps until then. The
 * mailbox and its gate are shared with the drain thread under Shared::mutex.
 */
#include "capture/assist/send.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace capture::assist_send {

namespace {

Duration seconds(double s) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); }

bool ascii_token_byte(unsigned char c) { return c >= 0x21 && c <= 0x7e && c != ','; }

}  // namespace

// ---------------------------------------------------------------- Config

std::optional<std::string> Config::address() const {
    std::string_view u = api;
    auto colon = u.find("://");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string scheme(u.substr(0, colon));
    for (char c : scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    // Lowercased so that "HTTPS" is recognised below; the host is compared as written.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string_view rest = u.substr(colon + 3);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    // User information before an '@' is refused along with an empty host part.
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    for (unsigned char c : authority)
        if (c <= 0x20 || c >= 0x7f) return std::nullopt;
    std::string_view host = authority;
    std::string_view port;
    // A bracketed IPv6 host contains colons of its own, so it is split at the bracket before the
    // search for a port colon.
    if (authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
    }
    if (host.empty() || host == "[]") return std::nullopt;
    for (char c : port)
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    // The length test keeps stoul within range; 65535 passes and 65536 does not. An empty port is
    // accepted.
    if (!port.empty() && (port.size() > 5 || std::stoul(std::string(port)) > 65535)) return std::nullopt;
    // The endpoint's own path is appended below, so a base with any path beyond "/", a query or a
    // fragment is refused.
    if (!tail.empty() && tail != "/") return std::nullopt;
    // An https base with meeting m1 gives a wss address ending in /v1/recordings/m1/assist. Plain
    // http is accepted for the two loopback names alone.
    std::string ws;
    if (scheme == "https") ws = "wss";
    else if (scheme == "http" && (host == "127.0.0.1" || host == "localhost")) ws = "ws";
    else return std::nullopt;
    return ws + "://" + std::string(authority) + "/v1/recordings/" + meeting + "/assist";
}

bool Config::valid() const {
    // address() puts the meeting into the path without escaping, which is why it may hold nothing
    // but ASCII letters, digits and dashes.
    if (meeting.empty() || meeting.size() > 100) return false;
    for (unsigned char c : meeting)
        if (c > 0x7f || (!std::isalnum(c) && c != '-')) return false;
    if (token.empty() || token.size() > 1024) return false;
    for (unsigned char c : token)
        if (!ascii_token_byte(c)) return false;
    if (account.empty()) return false;
    return address().has_value();
}

// ---------------------------------------------------------------- Shared

std::optional<Instant> Shared::ended() const {
    // State 2 is stored after the time, so a reader that sees 2 also sees the finished time.
    if (end_state.load() != 2) return std::nullopt;
    return Instant(Duration(ended_at.load()));
}

void Shared::set_ended(Instant at) {
    int expected = 0;
    // The exchange lets the first caller through and turns later ones away; state 1 covers the
    // moment while the time is being written.
    if (!end_state.compare_exchange_strong(expected, 1)) return;
    ended_at.store(at.time_since_epoch().count());
    end_state.store(2);
}

void Shared::hold(std::vector<live_copy::Frame>& frames) {
    std::lock_guard lock(mutex);
    for (auto& f : frames) {
        // A From gate compares the moment a frame was made, so a frame from before the gate is
        // skipped even when it is drained later.
        if (kept.gate.kind == Gate::Kind::Closed ||
            (kept.gate.kind == Gate::Kind::From && f.made < kept.gate.from)) {
            skipped.fetch_add(1);
            continue;
        }
        if (!std::isfinite(f.at) || f.at < 0) continue;
        assist_wire::Held h;
        h.samples = f.samples;
        // Numbers are given to stored frames only, so skipped ones leave no hole in the sequence.
        h.number = kept.next++;
        h.at = f.at;
        kept.mailbox.held.push_back(h);
        // 960,000 bytes at 640 per chunk is 1500 chunks, or 30 s. The 1501st pushes out the oldest
        // and adds 0.02 s to the overflow.
        while (kept.mailbox.held.size() * assist_wire::HELD_BYTES_PER_CHUNK > 960'000) {
            kept.mailbox.held.pop_front();
            kept.overflow_sec += assist_wire::CHUNK_SEC;
        }
    }
}

void drain(live_copy::Reader reader, std::shared_ptr<Shared> shared) {
    std::vector<live_copy::Frame> frames;
    while (!shared->released.load()) {
        frames.clear();
        // The timeout bounds how long a released session waits for this thread to notice while no
        // frames arrive.
        auto first = reader.recv_for(std::chrono::milliseconds(100));
        if (first) {
            frames.push_back(std::move(*first));
            // Takes what is already queued, up to 251 frames, so that one lock in hold covers them
            // all.
            while (frames.size() < 251) {
                auto more = reader.try_recv();
                if (!more) break;
                frames.push_back(std::move(*more));
            }
        }
        shared->dropped.fetch_add(reader.take_dropped());
        // Leaves on a closed channel only when the wait brought nothing, so frames received before
        // the close are stored first.
        if (!first && reader.closed()) break;
        if (!frames.empty()) shared->hold(frames);
    }
    // Set after the last hold, so once the session sees the end, no more frames will be added to
    // the mailbox.
    shared->set_ended(Clock::now());
}

// ---------------------------------------------------------------- controls

void ControlChannel::Core::notify() {
    std::function<void()> fn;
    {
        std::lock_guard lock(mutex);
        // Copied under the lock and called outside it, because the callback may come back into
        // take or waiting, which lock the same mutex.
        fn = wake;
    }
    if (fn) fn();
}

// Copies of a Sender share one Alive, so this runs when the last of them goes, and the receiver
// then learns of the close.
ControlChannel::Sender::Alive::~Alive() {
    {
        std::lock_guard lock(core->mutex);
        core->closed = true;
    }
    core->notify();
}

bool ControlChannel::Sender::send(Control c) const {
    if (!core_) return false;
    {
        std::lock_guard lock(core_->mutex);
        if (core_->receiver_gone) return false;
        core_->queue.push_back(std::move(c));
    }
    // Called after the block above has unlocked, since notify takes the same mutex.
    core_->notify();
    return true;
}

bool ControlChannel::Sender::open() const {
    if (!core_) return false;
    std::lock_guard lock(core_->mutex);
    return !core_->receiver_gone;
}

ControlChannel::Receiver::~Receiver() {
    if (!core_) return;
    // Declared outside the locked block so leftover controls are destroyed after unlocking.
    // Destroying them drops their done promises, which frees a waiter in revoke.
    std::deque<Control> left;
    {
        std::lock_guard lock(core_->mutex);
        core_->receiver_gone = true;
        core_->wake = nullptr;
        left.swap(core_->queue);
    }
}

std::optional<Control> ControlChannel::Receiver::take(bool& closed) {
    closed = false;
    if (!core_) {
        // A receiver that was default-built or moved from behaves like a channel whose senders are
        // gone.
        closed = true;
        return std::nullopt;
    }
    std::lock_guard lock(core_->mutex);
    // Queued controls come before the close, so a Stop sent just before the last sender goes is
    // still delivered.
    if (!core_->queue.empty()) {
        Control c = std::move(core_->queue.front());
        core_->queue.pop_front();
        return c;
    }
    closed = core_->closed;
    return std::nullopt;
}

bool ControlChannel::Receiver::waiting() const {
    if (!core_) return false;
    std::lock_guard lock(core_->mutex);
    return !core_->queue.empty() || core_->closed;
}

void ControlChannel::Receiver::on_wake(std::function<void()> fn) {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->wake = std::move(fn);
}

std::pair<ControlChannel::Sender, ControlChannel::Receiver> ControlChannel::make() {
    auto core = std::make_shared<Core>();
    Sender s;
    s.core_ = core;
    s.alive_ = std::make_shared<Sender::Alive>();
    s.alive_->core = core;
    Receiver r;
    r.core_ = core;
    return {std::move(s), std::move(r)};
}

// ---------------------------------------------------------------- Session

Session::Session(Config config, std::shared_ptr<Shared> shared, Instant now)
    : config_(std::move(config)),
      shared_(std::move(shared)),
      started_(now),
      last_heard_(now),
      last_audio_(now),
      next_attempt_(now),
      next_send_(now),
      send_now_(now) {}

std::vector<Action> Session::take() {
    std::vector<Action> v;
    v.swap(out_);
    return v;
}

size_t Session::held_count() {
    std::lock_guard lock(shared_->mutex);
    return shared_->kept.mailbox.held.size();
}

Duration Session::remaining(Instant now) const {
    auto end = shared_->ended();
    if (!end) return 2s;
    // A goodbye gets at most 2 s and must fit in the 5 s after the end of the audio: 4 s after the
    // end leaves 1 s, 6 s after leaves none.
    Duration left = *end + 5s - now;
    if (left < Duration::zero()) left = Duration::zero();
    return std::min<Duration>(left, 2s);
}

void Session::lost() {
    if (socket_) out_.push_back({Action::Kind::Abort});
    socket_ = false;
    sending_ = false;
    forget_connection();
}

// outgoing_ is kept, so the next hello can show whether the last batch arrived before the
// connection went.
void Session::forget_connection() {
    greeted_ = false;
    in_flight_.reset();
    expected_at_.reset();
}

void Session::drop_held() {
    double gone = 0.0;
    {
        std::lock_guard lock(shared_->mutex);
        // Overflow is added and then zeroed so the same seconds are not counted twice. The sum
        // counts as lost live audio while streaming, otherwise as unscripted.
        gone = shared_->kept.mailbox.clear().seconds + shared_->kept.overflow_sec;
        shared_->kept.overflow_sec = 0.0;
    }
    (streaming_ ? outcome_.dropped_live_sec : outcome_.unscripted_sec) += gone;
}

void Session::failed(const std::string& kind, Instant now) {
    ++outcome_.failures;
    ++outcome_.failure_kinds[kind];
    lost();
    // Waits grow as 1, 2, 4, 8 and 16 s, then 30 s, since 2^5 = 32 is capped. An acknowledged
    // batch resets the row; a mere connection does not.
    uint64_t p = std::min<uint64_t>(failures_in_row_, 5);
    next_attempt_ = now + seconds(std::min<double>(std::pow(2.0, static_cast<double>(p)), 30.0));
    ++failures_in_row_;
}

void Session::end(std::string reason, Instant now) {
    // The first reason stands; later calls change nothing.
    if (ended()) return;
    if (attempt_) out_.push_back({Action::Kind::Cancel});
    attempt_ = false;
    outcome_.ended = std::move(reason);
    drop_held();
    // The atomics count chunks of 0.02 s, so 50 dropped chunks add one second.
    outcome_.dropped_live_sec += static_cast<double>(shared_->dropped.load()) * assist_wire::CHUNK_SEC;
    outcome_.unscripted_sec += static_cast<double>(shared_->skipped.load()) * assist_wire::CHUNK_SEC;
    outcome_.duration_sec = std::chrono::duration<double>(now - started_).count();
    if (socket_) out_.push_back({Action::Kind::Abort});
    socket_ = false;
    sending_ = false;
    closing_ = false;
    out_.push_back({Action::Kind::End, outcome_.ended});
}

void Session::disconnect(bool say_stop, Instant now) {
    if (!socket_) {
        forget_connection();
        return;
    }
    // While closing_ is set, socket events and ticks are ignored and controls are put aside, until
    // disconnected() clears it.
    closing_ = true;
    // A stop can be said only on a connection that has had its hello.
    stop_said_ = say_stop && greeted_;
    Action a{Action::Kind::Disconnect};
    a.say_stop = stop_said_;
    a.within = remaining(now);
    out_.push_back(a);
}

void Session::obey(Control c, Instant now) {
    switch (c.kind) {
        case Control::Kind::Stop: {
            // Done while streaming_ still tells the truth, so audio held at a stop during
            // streaming counts as dropped live. The gate then closes, and chunks that still arrive
            // count as skipped.
            drop_held();
            {
                std::lock_guard lock(shared_->mutex);
                shared_->kept.gate = Gate{Gate::Kind::Closed, {}};
            }
            streaming_ = false;
            lost();
            if (c.done) {
                // set_value throws if the promise was already fulfilled; the stop goes on
                // regardless.
                try {
                    c.done->set_value();
                } catch (...) {
                }
            }
            end(c.text, now);
            return;
        }
        case Control::Kind::Token:
            // The present connection goes on; the new token serves the next attempt.
            config_.token = c.text;
            return;
        case Control::Kind::Reconnect:
            if (attempt_) out_.push_back({Action::Kind::Cancel});
            attempt_ = false;
            lost();
            // Skips any backoff in progress, though the row of failures keeps its length.
            next_attempt_ = now;
            return;
        case Control::Kind::Wake:
            // With a socket there is nothing to wake. Without one, a slow attempt is abandoned and
            // a new one is due at once.
            if (!socket_) {
                if (attempt_) out_.push_back({Action::Kind::Cancel});
                attempt_ = false;
                next_attempt_ = now;
            }
            return;
    }
}

void Session::heard(std::string_view message, Instant now) {
    outcome_.received_bytes += message.size();
    auto h = assist_wire::heard(message);
    if (auto* ack = std::get_if<assist_wire::AudioAck>(&h)) {
        // A late or repeated acknowledgement does not match the sequence number in flight and must
        // not remove newer audio.
        if (!in_flight_ || in_flight_->seq != ack->seq) return;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->kept.mailbox.ack(in_flight_->batch);
        }
        outgoing_.reset();
        last_heard_ = now;
        failures_in_row_ = 0;
        in_flight_.reset();
        return;
    }
    auto* hello = std::get_if<assist_wire::Hello>(&h);
    if (!hello) return;
    {
        std::lock_guard lock(shared_->mutex);
        // Overflow is booked before streaming_ turns true below, so it counts under the state in
        // which it was lost.
        Kept& k = shared_->kept;
        (streaming_ ? outcome_.dropped_live_sec : outcome_.unscripted_sec) += k.overflow_sec;
        k.overflow_sec = 0.0;
        bool reset = false;
        // Decides whether held audio survives the hello. From a record it does, unless a known
        // non-empty revision changed or the gate was closed, so a first such hello keeps what was
        // gathered since the start. Otherwise it survives only when the gate is already From and
        // the revision is the same.
        if (hello->from_record) {
            bool held_revision = revision_ && !revision_->empty();
            reset = (held_revision && hello->revision != revision_) || k.gate.kind == Gate::Kind::Closed;
        } else if (k.gate.kind == Gate::Kind::From) {
            reset = hello->revision != revision_;
        } else {
            reset = true;
        }
        if (reset) {
            outcome_.unscripted_sec += k.mailbox.clear().seconds;
            // Frames made before this hello are now skipped, even those the drain thread has yet
            // to store.
            k.gate = Gate{Gate::Kind::From, now};
            outgoing_.reset();
        }
        revision_ = hello->revision;
        greeted_once_ = true;
        streaming_ = true;
        if (outgoing_) {
            // The service already has this batch although its acknowledgement was lost, so it is
            // removed here. Otherwise it counts as resent, and whatever is still held goes out
            // again.
            if (hello->accepted_copy && *hello->accepted_copy == outgoing_->receipt &&
                k.mailbox.owns(outgoing_->receipt)) {
                k.mailbox.ack(outgoing_->batch);
                ++outcome_.recovered_acks;
            } else {
                ++outcome_.resent_batches;
            }
            outgoing_.reset();
        }
    }
    // A second hello on the same connection is not counted again. Two greeted connections give
    // connections 2 and reconnects 1.
    if (!greeted_) {
        if (outcome_.connections > 0) ++outcome_.reconnects;
        ++outcome_.connections;
        greeted_ = true;
    }
    last_heard_ = now;
}

void Session::send_batch(Instant now) {
    std::optional<assist_wire::Batch> b;
    std::string receipt;
    {
        std::lock_guard lock(shared_->mutex);
        b = shared_->kept.mailbox.batch();
        if (b) receipt = shared_->kept.mailbox.receipt(*b);
    }
    if (!b) return;
    // The batch should start where the last one ended, within 0.04 s, or two chunks. Expected 12.0
    // and found 12.5 adds 0.5 s of gap; found 11.5 adds none. In both cases the connection closes
    // without a stop, and the batch stays held for the next one.
    if (expected_at_ && std::fabs(b->at - *expected_at_) > 0.04) {
        outcome_.live_gap_sec += std::max(0.0, b->at - *expected_at_);
        disconnect(false, now);
        return;
    }
    Action a{Action::Kind::Send};
    a.text = assist_wire::audio(seq_, *b, receipt);
    // The text is built first because receipt and batch are moved away here. They are kept even if
    // the send fails, for comparison with the next hello.
    outgoing_ = Outgoing{std::move(receipt), std::move(*b)};
    sending_ = true;
    send_now_ = now;
    send_len_ = a.text.size();
    out_.push_back(std::move(a));
}

void Session::housekeeping(Instant now) {
    // A pass normally ends in a return; only the acknowledgement timeout goes round again, to look
    // at the state without its socket.
    while (!ended() && !sending_ && !closing_) {
        auto end_at = shared_->ended();
        if (end_at && waiting_ && waiting_()) return;
        size_t n = held_count();
        outcome_.backlog_max_bytes = std::max<uint64_t>(outcome_.backlog_max_bytes, n * 640);
        if (n > 0) last_audio_ = now;
        if (end_at) {
            // The audio ended while the service kept the session waiting. One attempt is pulled
            // forward; if the service is busy again at or after the end, the held audio is given
            // up.
            if (!streaming_ && waits_in_row_ > 0 && n > 0) {
                if (wait_started_ && *wait_started_ >= *end_at) {
                    drop_held();
                    n = 0;
                } else if (!pulled_) {
                    pulled_ = true;
                    next_attempt_ = std::min(next_attempt_, now);
                }
            }
            if (n == 0 && !in_flight_) {
                if (!streaming_) {
                    // A session that was greeted earlier but no longer streams can't announce its
                    // stop, hence the separate reason.
                    std::string why = greeted_once_ ? "stop_unsaid" : "stop";
                    if (socket_) {
                        disconnect(false, now);
                        end_after_close_ = true;
                        end_reason_after_close_ = why;
                        return;
                    }
                    forget_connection();
                    end(why, now);
                    return;
                }
                // A streaming session with no socket falls through instead and connects again
                // below, so the stop can still be said.
                if (greeted_ && socket_) {
                    disconnect(true, now);
                    return;
                }
            }
            if (now >= *end_at + 5s) {
                drop_held();
                lost();
                end("stop_cut", now);
                return;
            }
        }
        if (!socket_) {
            // Once streaming, an idle session stays unconnected until there is audio to send or
            // the end to announce.
            if ((n > 0 || !streaming_ || end_at) && !attempt_ && now >= next_attempt_) {
                // Remembered so a refusal can be told apart from one for a token that has been
                // replaced meanwhile.
                token_used_ = config_.token;
                auto address = config_.address();
                bool buildable = true;
                for (unsigned char c : token_used_)
                    if ((c < 0x20 && c != '\t') || c == 0x7f) buildable = false;
                if (!address || !buildable) {
                    end("invalid", now);
                    return;
                }
                attempt_ = true;
                Action a{Action::Kind::Connect};
                a.text = *address;
                a.token = token_used_;
                out_.push_back(std::move(a));
            }
            return;
        }
        if (!greeted_ || in_flight_) {
            // Covers both silences: no hello after connecting and no acknowledgement after a send.
            if (now - last_heard_ > 10s) {
                failed("ack_timeout", now);
                continue;
            }
            return;
        }
        if (n == 0) {
            // Ten seconds without audio closes the socket without a stop; new audio opens another.
            if (now - last_audio_ > 10s && !end_at) disconnect(false, now);
            return;
        }
        if (now >= next_send_) send_batch(now);
        return;
    }
}

std::vector<Action> Session::control(Control c, Instant now, bool housekeep) {
    if (ended()) return {};
    if (closing_) {
        deferred_.push_back(std::move(c));
        return {};
    }
    if (sending_) {
        // During a send a new token is just stored and a wake is pointless. Stop and Reconnect
        // abort the send, and its later sent() is then ignored.
        if (c.kind == Control::Kind::Token) {
            config_.token = c.text;
            return take();
        }
        if (c.kind == Control::Kind::Wake) return {};
        lost();
    }
    obey(std::move(c), now);
    if (housekeep) housekeeping(now);
    return take();
}

std::vector<Action> Session::channel_closed(Instant now) {
    if (ended()) return {};
    if (closing_) {
        closed_deferred_ = true;
        return {};
    }
    if (sending_) lost();
    drop_held();
    lost();
    end("dropped", now);
    return take();
}

std::vector<Action> Session::tick(Instant now) {
    if (ended() || closing_) return {};
    if (sending_) {
        auto end_at = shared_->ended();
        // A send in progress holds back everything in housekeeping, so the 5 s limit is checked
        // here as well.
        if (end_at && now >= *end_at + 5s) {
            drop_held();
            lost();
            end("stop_cut", now);
        }
        return take();
    }
    housekeeping(now);
    return take();
}

std::vector<Action> Session::attempted(Attempted a, Instant now) {
    // A result that comes in after Cancel, with no new attempt begun, is ignored.
    if (ended() || !attempt_) return {};
    attempt_ = false;
    switch (a.kind) {
        case Attempted::Kind::Connected:
            socket_ = true;
            greeted_ = false;
            seq_ = 0;
            expected_at_.reset();
            last_heard_ = now;
            waits_in_row_ = 0;
            break;
        case Attempted::Kind::Refused:
            // If the token changed during the attempt, the refusal concerned the old one, so the
            // new one is tried at once. The same token would only be refused again.
            if (token_used_ == config_.token) {
                drop_held();
                end("refused", now);
                return take();
            }
            next_attempt_ = now;
            break;
        case Attempted::Kind::Busy: {
            {
                std::lock_guard lock(shared_->mutex);
                Kept& k = shared_->kept;
                (streaming_ ? outcome_.dropped_live_sec : outcome_.unscripted_sec) += k.overflow_sec;
                k.overflow_sec = 0.0;
                // Before the first hello, audio keeps gathering in the mailbox; after one, a busy
                // service means it is cleared and the gate closes until the next hello.
                if (greeted_once_) {
                    k.gate = Gate{Gate::Kind::Closed, {}};
                    outcome_.unscripted_sec += k.mailbox.clear().seconds;
                }
            }
            streaming_ = false;
            outgoing_.reset();
            ++outcome_.waits;
            outcome_.waited = true;
            // After a first hello the waits are 5, 10, then 20 s; before it they are 1, 2, 4, 8,
            // 16, then 30 s. A connection starts the row anew.
            double wait = greeted_once_
                              ? 5.0 * std::pow(2.0, static_cast<double>(std::min<uint64_t>(waits_in_row_, 2)))
                              : std::min(std::pow(2.0, static_cast<double>(std::min<uint64_t>(waits_in_row_, 5))), 30.0);
            next_attempt_ = now + seconds(wait);
            ++waits_in_row_;
            wait_started_ = now;
            break;
        }
        case Attempted::Kind::Failed:
            failed(a.failure, now);
            break;
    }
    housekeeping(now);
    return take();
}

std::vector<Action> Session::text(std::string_view message, Instant now) {
    if (ended() || closing_ || !socket_) return {};
    if (sending_) {
        // An acknowledgement can arrive before the send is reported done, when in_flight_ is not
        // set yet and it would be ignored.
        held_texts_.emplace_back(message);
        return {};
    }
    heard(message, now);
    housekeeping(now);
    return take();
}

std::vector<Action> Session::socket_failed(Instant now) {
    if (ended() || closing_ || !socket_) return {};
    if (sending_) {
        socket_failed_during_send_ = true;
        return {};
    }
    failed("socket", now);
    housekeeping(now);
    return take();
}

std::vector<Action> Session::sent(bool ok, Instant now) {
    if (ended() || !sending_) return {};
    sending_ = false;
    if (ok) {
        outcome_.sent_bytes += send_len_;
        ++outcome_.batches;
        // At 16,000 samples a second, a full batch of 50 chunks of 320 lasts 1 s.
        const double d = static_cast<double>(outgoing_->batch.samples.size()) / 16000.0;
        // The next send is due after half the batch's length, so a backlog drains at up to twice
        // real time. The 100 ms floor limits credit from idle time: a 1 s batch sent at 10.0 with
        // next_send_ at 5.0 gives 9.9 + 0.5 = 10.4.
        next_send_ = std::max(next_send_, send_now_ - 100ms) + seconds(d * 0.5);
        expected_at_ = outgoing_->batch.at + d;
        in_flight_ = InFlight{seq_, outgoing_->batch};
        ++seq_;
        // The acknowledgement timeout runs from the start of the send, not from its completion.
        last_heard_ = send_now_;
        std::deque<std::string> texts;
        texts.swap(held_texts_);
        for (auto& t : texts) {
            if (!socket_) break;
            heard(t, now);
        }
        // Handled after the held texts, so an acknowledgement that arrived before the failure
        // still counts.
        if (socket_failed_during_send_ && socket_) failed("socket", now);
    } else {
        held_texts_.clear();
        failed("send", now);
    }
    socket_failed_during_send_ = false;
    housekeeping(now);
    return take();
}

std::vector<Action> Session::disconnected(bool stopping, uint64_t received, Instant now) {
    if (ended() || !closing_) return {};
    closing_ = false;
    socket_ = false;
    outcome_.received_bytes += received;
    held_texts_.clear();
    forget_connection();
    // Checked first: nothing is left to do, so controls put aside during the goodbye are not
    // carried out.
    if (end_after_close_) {
        end_after_close_ = false;
        end(end_reason_after_close_, now);
        return take();
    }
    if (stop_said_) {
        stop_said_ = false;
        // Without the service's stopping answer this counts as a failure, and another connection
        // tries to say the stop after the backoff, until the 5 s limit.
        if (stopping) {
            end("stop", now);
            return take();
        }
        failed("stop", now);
    }
    std::deque<Control> later;
    later.swap(deferred_);
    for (auto& c : later) {
        if (ended()) break;
        obey(std::move(c), now);
    }
    // Follows the deferred controls, keeping the channel's order of controls before the close.
    if (closed_deferred_ && !ended()) {
        drop_held();
        lost();
        end("dropped", now);
    }
    housekeeping(now);
    return take();
}

}  // namespace capture::assist_send
