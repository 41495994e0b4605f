/*
 * Answers questions about the sound server synchronously, over a client loop that the calling
 * thread turns itself. A listing starts one asynchronous request, gives its callback a slot on the
 * caller's stack, and blocks in wait() until the reply is in, the loop fails or the deadline
 * passes. The deadline covers the whole session, counted from the connect or the last renew(), not
 * each request. An absent answer means the server could not be read, while an empty list is a real
 * answer. calls_from() asks nothing of the server: it joins lists already gathered into calls.
 */
#include "capture/linux/session.hpp"

#include <algorithm>
#include <memory>

#include <unistd.h>

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>
#include <pulse/proplist.h>

#include "capture/linux/snapshot.hpp"

namespace capture::linux::pulse {
namespace {

using Clock = std::chrono::steady_clock;
// The longest one turn sleeps when nothing arrives. Deadlines are tested between turns, so a wait
// can overrun by about this much.
constexpr auto IDLE = std::chrono::milliseconds(2);


// A key that is present with an empty value stays present, so callers test for emptiness
// themselves. The text is copied because the list belongs to the library and is only good during
// the callback.
std::optional<std::string> prop(const pa_proplist* list, const char* key) {
    if (list == nullptr) return std::nullopt;
    const char* v = pa_proplist_gets(list, key);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

// The values are positional and share one type, so two swapped keys would still compile.
Props props_of(const pa_proplist* list) {
    return Props{prop(list, PA_PROP_APPLICATION_PROCESS_ID), prop(list, PA_PROP_APPLICATION_PROCESS_BINARY),
                 prop(list, PA_PROP_APPLICATION_ID), prop(list, PA_PROP_MEDIA_ROLE),
                 prop(list, PA_PROP_MEDIA_NAME)};
}

std::optional<std::string> nonempty(const char* s) {
    if (s == nullptr || *s == '\0') return std::nullopt;
    return std::string(s);
}

const char* state_text(pa_source_state_t s) {
    switch (s) {
        case PA_SOURCE_RUNNING: return "Running";
        case PA_SOURCE_IDLE: return "Idle";
        case PA_SOURCE_SUSPENDED: return "Suspended";
        default: return "Invalid";
    }
}


// The slot a list callback fills: present while no error came.
template <typename T>
struct Slot {
    // Listings start this as an empty list, so a server with nothing to list answers empty rather
    // than absent. server() starts it absent and lets the reply fill it.
    std::optional<T> value;
};

// The list callback for recording and playback streams alike; `Device` is the
// field naming the source or sink the stream runs on.
template <typename Info, uint32_t Info::*Device>
void gather_streams(pa_context*, const Info* i, int eol, void* user) {
    auto* s = static_cast<Slot<std::vector<Stream>>*>(user);
    // A negative eol reports an error, and what was gathered is dropped so that a partial list
    // cannot pass for a whole one. The operation can still end as done, so the failure has to be
    // kept in the slot.
    if (eol < 0) {
        s->value.reset();
        return;
    }
    // A positive eol marks the end of the list and carries no entry.
    if (eol > 0 || i == nullptr || !s->value) return;
    s->value->push_back(Stream{i->index, i->*Device, i->corked != 0, i->mute != 0, props_of(i->proplist)});
}

}  // namespace

Session::Session(pa_mainloop* loop, pa_context* context, Clock::time_point deadline)
    : context_(context), deadline_(deadline), loop_(loop) {}

// The source is left with null pointers, so its destructor releases nothing. open() relies on this
// when it returns its local session.
Session::Session(Session&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)), deadline_(other.deadline_),
      loop_(std::exchange(other.loop_, nullptr)) {}

Session::~Session() {
    // The context goes before the loop, because it was built on the loop's API and still uses it
    // while disconnecting.
    if (context_ != nullptr) {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_mainloop_free(loop_);
}

std::optional<Session> Session::open() {
    pa_mainloop* loop = pa_mainloop_new();
    if (loop == nullptr) return std::nullopt;
    pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop), "Nupi");
    if (ctx == nullptr) {
        pa_mainloop_free(loop);
        return std::nullopt;
    }
    // From here the session owns both; its destructor releases them.
    Session s(loop, ctx, Clock::now() + SESSION_DEADLINE);
    // Without autospawn, asking a question never starts a server: if none is running, the session
    // fails to open.
    if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return std::nullopt;
    // Counted anew here, so the time the connect call took is not charged to the handshake. The
    // handshake and the queries that follow share this one allowance.
    s.deadline_ = Clock::now() + SESSION_DEADLINE;
    for (;;) {
        switch (pa_context_get_state(ctx)) {
            case PA_CONTEXT_READY: return s;
            case PA_CONTEXT_FAILED:
            case PA_CONTEXT_TERMINATED: return std::nullopt;
            default: break;
        }
        if (Clock::now() >= s.deadline_) return std::nullopt;
        if (!turn(loop, IDLE)) return std::nullopt;
    }
}

void Session::renew() { deadline_ = Clock::now() + SESSION_DEADLINE; }

// Tells the state as of the last turn of the loop. A kept session whose server has just gone can
// still look ready until a query turns the loop and finds out.
bool Session::ready() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }

bool Session::wait(pa_operation* op) {
    // The library gives no operation when it could not start the request.
    if (op == nullptr) return false;
    std::unique_ptr<pa_operation, void (*)(pa_operation*)> hold(op, pa_operation_unref);
    for (;;) {
        // The state is looked at before the clock, so a reply dispatched in the very turn that
        // crossed the deadline still counts.
        switch (pa_operation_get_state(op)) {
            case PA_OPERATION_DONE: return true;
            case PA_OPERATION_CANCELLED: return false;
            default: break;
        }
        if (Clock::now() >= deadline_ || !turn(loop_, IDLE)) {
            // The callback writes to a slot on the caller's stack, which is gone once the caller
            // returns. Cancelling keeps a late reply from calling it.
            pa_operation_cancel(op);
            return false;
        }
    }
}

std::optional<Server> Session::server() {
    Slot<Server> slot;
    auto cb = [](pa_context*, const pa_server_info* i, void* user) {
        auto* s = static_cast<Slot<Server>*>(user);
        // A failed request arrives as a null info, which leaves the slot absent even though wait()
        // may answer true.
        if (i == nullptr) return;
        Server out;
        out.name = i->server_name ? i->server_name : "";
        out.version = i->server_version ? i->server_version : "";
        // PipeWire's server names these placeholders when it has no default
        // device; they are not devices.
        out.default_sink = nonempty(i->default_sink_name);
        if (out.default_sink == "@DEFAULT_SINK@") out.default_sink.reset();
        out.default_source = nonempty(i->default_source_name);
        if (out.default_source == "@DEFAULT_SOURCE@") out.default_source.reset();
        s->value = std::move(out);
    };
    if (!wait(pa_context_get_server_info(context_, cb, &slot))) return std::nullopt;
    return std::move(slot.value);
}

std::optional<std::vector<Dev>> Session::sinks() {
    Slot<std::vector<Dev>> slot{std::vector<Dev>{}};
    auto cb = [](pa_context*, const pa_sink_info* i, int eol, void* user) {
        auto* s = static_cast<Slot<std::vector<Dev>>*>(user);
        if (eol < 0) {
            s->value.reset();
            return;
        }
        if (eol > 0 || i == nullptr || !s->value || i->name == nullptr) return;
        s->value->push_back(dev(i->index, i->name, i->description ? std::optional<std::string>(i->description) : std::nullopt,
                                i->mute != 0, i->sample_spec.channels, i->channel_map, std::nullopt));
    };
    if (!wait(pa_context_get_sink_info_list(context_, cb, &slot))) return std::nullopt;
    return std::move(slot.value);
}

std::optional<std::pair<std::vector<Dev>, std::vector<linux_way::Monitor>>> Session::sources() {
    using Pair = std::pair<std::vector<Dev>, std::vector<linux_way::Monitor>>;
    Slot<Pair> slot{Pair{}};
    auto cb = [](pa_context*, const pa_source_info* i, int eol, void* user) {
        auto* s = static_cast<Slot<Pair>*>(user);
        if (eol < 0) {
            s->value.reset();
            return;
        }
        if (eol > 0 || i == nullptr || !s->value || i->name == nullptr) return;
        std::string name = i->name;
        // A monitor carries the index of the sink it listens to. Such sources go to the second
        // list, so the first holds only inputs.
        if (i->monitor_of_sink != PA_INVALID_INDEX) {
            s->value->second.push_back(linux_way::Monitor{name, i->index, state_text(i->state), i->mute != 0});
            return;
        }
        // A source named like a monitor but tied to no sink goes in neither list.
        if (name.ends_with(".monitor")) return;
        s->value->first.push_back(dev(i->index, name, i->description ? std::optional<std::string>(i->description) : std::nullopt,
                                      i->mute != 0, i->sample_spec.channels, i->channel_map,
                                      prop(i->proplist, "device.bus")));
    };
    if (!wait(pa_context_get_source_info_list(context_, cb, &slot))) return std::nullopt;
    return std::move(slot.value);
}

std::optional<std::vector<Stream>> Session::recording_streams() {
    Slot<std::vector<Stream>> slot{std::vector<Stream>{}};
    auto* cb = gather_streams<pa_source_output_info, &pa_source_output_info::source>;
    if (!wait(pa_context_get_source_output_info_list(context_, cb, &slot))) return std::nullopt;
    return std::move(slot.value);
}

std::optional<std::vector<Stream>> Session::playback_streams() {
    Slot<std::vector<Stream>> slot{std::vector<Stream>{}};
    auto* cb = gather_streams<pa_sink_input_info, &pa_sink_input_info::sink>;
    if (!wait(pa_context_get_sink_input_info_list(context_, cb, &slot))) return std::nullopt;
    return std::move(slot.value);
}

std::optional<std::vector<linux_way::Call>> Session::calls(const std::vector<Dev>& sinks,
                                                           const std::vector<uint32_t>& mics) {
    // Playback is not asked for when this fails, since calls_from() needs both lists.
    auto recording = recording_streams();
    if (!recording) return std::nullopt;
    auto playback = playback_streams();
    return calls_from(recording, playback, sinks, mics, static_cast<uint32_t>(::getpid()));
}

std::optional<std::vector<linux_way::Call>> calls_from(const std::optional<std::vector<Stream>>& recording,
                                                       const std::optional<std::vector<Stream>>& playback,
                                                       const std::vector<Dev>& sinks,
                                                       const std::vector<uint32_t>& mics, uint32_t own_pid) {
    if (!recording || !playback) return std::nullopt;
    std::vector<std::string> recorders;
    for (const auto& r : *recording) {
        // Only recorders on one of the given microphones count, so a program recording a monitor
        // does not make its playback a call. Corked recorders count here too.
        if (std::find(mics.begin(), mics.end(), r.device) == mics.end()) continue;
        if (auto key = app_key(r.props, own_pid)) recorders.push_back(*key);
    }
    const std::string own = std::to_string(own_pid);
    std::vector<linux_way::Call> out;
    for (const auto& p : *playback) {
        // app_key() alone would not keep our own playback out: it answers absent, but a stream
        // with a media role passes the next test without a key.
        if (p.props.process_id && *p.props.process_id == own) continue;
        auto key = app_key(p.props, own_pid);
        if (!p.props.media_role && !key) continue;
        // Either sign is enough. A stream with the role "phone" is a call with no recorder at all,
        // and a "firefox" stream without a role is one if "firefox" also records from a
        // microphone.
        bool call = (p.props.media_role && *p.props.media_role == "phone") ||
                    (key && std::find(recorders.begin(), recorders.end(), *key) != recorders.end());
        if (!call) continue;
        // The lists are read one after another, so a stream may name a sink that is not among
        // them. It is left out.
        auto sink = std::find_if(sinks.begin(), sinks.end(), [&](const Dev& d) { return d.index == p.device; });
        if (sink == sinks.end()) continue;
        // One entry per stream: two call streams on one sink give two entries. The flag is false
        // while the stream is paused or muted.
        out.push_back(linux_way::Call{sink->name, !p.corked && !p.mute});
    }
    return out;
}

// One round of the loop, sleeping at most the given time; the library takes it in microseconds, so
// 2 ms becomes 2000. The three steps must run in this order, and a failed one stops the rest.
bool turn(pa_mainloop* loop, std::chrono::milliseconds most) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(most).count();
    return pa_mainloop_prepare(loop, static_cast<int>(us)) >= 0 && pa_mainloop_poll(loop) >= 0 &&
           pa_mainloop_dispatch(loop) >= 0;
}

}  // namespace capture::linux::pulse
