/*
 * Turns JSON requests into the start, update or stop of a live-assist session and keeps summaries
 * of ended sessions for later collection. A request goes through read_payload to live_assist,
 * which picks one action; attach then either feeds the changes to the running session or puts a
 * new one in its place. When a session ends, its at_end callback frees the current slot if it
 * still holds that session, remembers a refused token and files a summary. The running session,
 * the last refusal and the summaries each have their own mutex. Until setup has supplied the
 * io_context, attach starts nothing.
 */
#include "capture/assist/doors.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/records.hpp"
#include "base/set_aside.hpp"
#include "capture/assist/socket.hpp"

namespace capture::assist_doors {

namespace {

using base::records::Err;
using base::records::shown;

constexpr std::string_view FILE_NAME = "live-assist-summaries.json";

// The array form read as an object of the keys it reaches.
std::expected<nlohmann::json, std::string> as_object(const nlohmann::json& v, std::string_view name,
                                                     const std::vector<std::string_view>& keys, size_t least) {
    if (v.is_object()) return v;
    if (!v.is_array()) return Err(fmt::format("invalid type: {}, expected struct {}", shown(Json(v)), name));
    if (v.size() < least || v.size() > keys.size())
        return Err(fmt::format("invalid length {}, expected struct {} with {} to {} elements", v.size(), name, least,
                               keys.size()));
    // Position decides the key: a four-element Wanted array fills api, account, meeting and token,
    // while revision and at stay absent and take their defaults.
    nlohmann::json o = nlohmann::json::object();
    for (size_t i = 0; i < v.size(); ++i) o[std::string(keys[i])] = v[i];
    return o;
}

std::string mistyped(const nlohmann::json& v, std::string_view expected, std::string_view key) {
    return fmt::format("invalid type: {}, expected {} for key `{}`", shown(Json(v)), expected, key);
}

const nlohmann::json* find(const nlohmann::json& o, std::string_view key) {
    auto it = o.find(std::string(key));
    return it == o.end() ? nullptr : &*it;
}

std::expected<std::string, std::string> need_text(const nlohmann::json& o, std::string_view key) {
    const auto* v = find(o, key);
    if (!v) return Err(fmt::format("missing field `{}`", key));
    if (!v->is_string()) return Err(mistyped(*v, "a string", key));
    return v->get<std::string>();
}

// Absent or null: none.
std::expected<std::optional<std::string>, std::string> maybe_text(const nlohmann::json& o, std::string_view key) {
    const auto* v = find(o, key);
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return Err(mistyped(*v, "a string", key));
    return std::optional<std::string>(v->get<std::string>());
}

std::expected<double, std::string> number_or(const nlohmann::json& o, std::string_view key, double otherwise) {
    const auto* v = find(o, key);
    if (!v) return otherwise;
    // A null that is present counts as a wrong type here, unlike in maybe_text, where null means
    // none.
    if (!v->is_number()) return Err(mistyped(*v, "f64", key));
    return v->get<double>();
}

std::string why_prefixed(std::string_view where, const std::string& message) {
    return fmt::format("{}: {}", where, message);
}

uint64_t epoch_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a
    // huge number.
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// Writes the sibling ".json.tmp" (0600), flushes it to disk and renames it over the target.
bool replace_file(const std::filesystem::path& target, const std::string& text) {
    auto tmp = target;
    tmp.replace_extension(".json.tmp");
    return base::replace_file(target, text, tmp).has_value();
}

// The runtime is borrowed: setup stores its address, teardown clears it, and attach copies the
// pointer under the mutex and gives up when it is null.
struct Context {
    std::mutex mutex;
    boost::asio::io_context* io = nullptr;
};
Context& context() {
    static Context c;
    return c;
}

}  // namespace

// ---------------------------------------------------------------- records

std::expected<Wanted, std::string> read_wanted(const nlohmann::json& v) {
    // This order is the layout of the array form and the first four are required, so inserting or
    // moving a key changes the meaning of positional input.
    static const std::vector<std::string_view> keys{"api", "account", "meeting", "token", "revision", "at"};
    TAKE(o, as_object(v, "Wanted", keys, 4));
    Wanted w;
    TAKE(api, need_text(o, "api"));
    TAKE(account, need_text(o, "account"));
    TAKE(meeting, need_text(o, "meeting"));
    TAKE(token, need_text(o, "token"));
    w.api = std::move(api);
    w.account = std::move(account);
    w.meeting = std::move(meeting);
    w.token = std::move(token);
    if (const auto* r = find(o, "revision")) {
        if (!r->is_string()) return Err(mistyped(*r, "a string", "revision"));
        w.revision = r->get<std::string>();
    }
    TAKE(at, number_or(o, "at", 0.0));
    w.at = at;
    return w;
}

std::expected<Payload, std::string> read_payload(const nlohmann::json& v) {
    static const std::vector<std::string_view> keys{"wake", "config", "take", "account", "ack", "at", "why"};
    TAKE(o, as_object(v, "Payload", keys, 0));
    Payload p;
    TAKE(wake, maybe_text(o, "wake"));
    p.wake = std::move(wake);
    if (const auto* c = find(o, "config"); c && !c->is_null()) {
        auto w = read_wanted(*c);
        // The prefix shows where a nested error lies, as in "config: missing field `token`".
        if (!w) return Err(why_prefixed("config", w.error()));
        p.config = std::move(*w);
    }
    if (const auto* t = find(o, "take")) {
        if (!t->is_boolean()) return Err(mistyped(*t, "a boolean", "take"));
        p.take = t->get<bool>();
    }
    TAKE(account, maybe_text(o, "account"));
    p.account = std::move(account);
    if (const auto* a = find(o, "ack"); a && !a->is_null()) {
        if (!a->is_array()) return Err(mistyped(*a, "a sequence", "ack"));
        std::vector<std::string> ids;
        for (const auto& id : *a) {
            // One id that is not a string rejects the whole payload, so an acknowledgement is not
            // applied in part.
            if (!id.is_string()) return Err(mistyped(id, "a string", "ack"));
            ids.push_back(id.get<std::string>());
        }
        p.ack = std::move(ids);
    }
    TAKE(at, number_or(o, "at", 0.0));
    p.at = at;
    TAKE(why, maybe_text(o, "why"));
    p.why = std::move(why);
    return p;
}

// ---------------------------------------------------------------- state

std::optional<std::vector<assist_send::Control>> follow(Running& running, const Wanted& w) {
    // None tells attach that the request needs a session of its own; an empty list tells it to
    // keep this session and send nothing.
    if (running.meeting != w.meeting || running.account != w.account) return std::nullopt;
    std::vector<assist_send::Control> ups;
    // Requests can arrive out of order: with 20 recorded, one at 19 changes nothing, while another
    // at 20 is still compared.
    if (w.at < running.at) return ups;
    running.at = w.at;
    // The token goes ahead of a possible Reconnect in the list, so the new connection already uses
    // it.
    if (w.token != running.token) {
        running.token = w.token;
        ups.push_back({assist_send::Control::Kind::Token, w.token, nullptr});
    }
    if (!w.revision.empty() && w.revision != running.revision) {
        // The first revision to be learned is just recorded; a change from one known revision to
        // another needs a new connection.
        if (!running.revision.empty()) ups.push_back({assist_send::Control::Kind::Reconnect, {}, nullptr});
        running.revision = w.revision;
    }
    return ups;
}

Assist& assist() {
    static Assist a;
    return a;
}

void Assist::set_folder(std::filesystem::path folder) {
    std::lock_guard lock(summaries_mutex_);
    folder_ = std::move(folder);
    // Dropping the cached list makes the next load read from the new folder.
    summaries_.reset();
}

// With no folder set the path is empty, which load and write take to mean that summaries live in
// memory only.
std::filesystem::path Assist::file() const { return folder_.empty() ? folder_ : folder_ / FILE_NAME; }

void Assist::revoke(const std::string& reason, double at) {
    std::optional<Running> taken;
    {
        std::lock_guard lock(current_mutex);
        // The mark is raised even when nothing runs, so an attach request with the same or an
        // earlier time is turned away afterwards.
        if (at > current.revoked_at) current.revoked_at = at;
        taken.swap(current.running);
    }
    // From here on current_mutex is free. The wait below can last 300 ms, and the end callback and
    // other requests need that mutex meanwhile.
    if (!taken) return;
    auto done = std::make_shared<std::promise<void>>();
    auto signal = done->get_future();
    // When send answers false the session has already let go of its receiver, so there is nothing
    // to wait for.
    if (taken->control.send({assist_send::Control::Kind::Stop, reason, std::move(done)}))
        (void)signal.wait_for(std::chrono::milliseconds(300));
}

// Reads the file once per folder; the caller holds summaries_mutex_.
void Assist::load() {
    if (summaries_) return;
    // The list is made before any reading, so each early return below leaves an empty list the
    // callers can dereference.
    summaries_.emplace();
    bad_aside_ = false;
    auto path = file();
    if (path.empty()) return;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // There but unreadable: kept aside at the next write, never overwritten.
        bad_aside_ = true;
        return;
    }
    std::stringstream text;
    text << in.rdbuf();
    auto j = base::records::parse(text.str());
    if (!j || !j->is_array()) {
        // Kept aside at the next write, never overwritten.
        bad_aside_ = true;
        return;
    }
    for (auto& v : *j) summaries_->push_back(Json(v));
}

// Needs summaries_mutex_ held and load called before, since it dereferences summaries_ and relies
// on the bad_aside_ that load sets.
void Assist::write() {
    auto path = file();
    if (path.empty()) return;
    if (bad_aside_) {
        // The unreadable file is never written over: until it is kept aside,
        // the summaries live in memory only.
        auto kept = base::set_aside(path, epoch_ms());
        if (!kept) {
            std::fprintf(stderr, "[nupi] live-assist summaries not saved: %s could not be set aside (%s)\n",
                         path.filename().c_str(), kept.error().c_str());
            // bad_aside_ stays true here, so the next write tries again to set the file aside.
            return;
        }
        bad_aside_ = false;
    }
    Json list = Json::array();
    for (const auto& s : *summaries_) list.push_back(s);
    (void)replace_file(path, list.dump());
}

// Hands out copies and removes nothing. Entries leave through acknowledge, so a caller that loses
// the answer can ask again.
std::vector<Json> Assist::take(const std::string& account) {
    std::lock_guard lock(summaries_mutex_);
    load();
    std::vector<Json> out;
    for (const auto& s : *summaries_) {
        if (!s.is_object()) continue;
        auto a = s.find("account");
        if (a != s.end() && a->is_string() && a->get_ref<const std::string&>() == account) out.push_back(s);
    }
    return out;
}

void Assist::acknowledge(const std::string& account, const std::vector<std::string>& ids) {
    std::lock_guard lock(summaries_mutex_);
    load();
    auto before = summaries_->size();
    std::erase_if(*summaries_, [&](const Json& s) {
        // An entry goes when both its account and its id match; malformed entries stay, and one
        // account can't remove another's summaries.
        if (!s.is_object()) return false;
        auto a = s.find("account");
        auto id = s.find("id");
        if (a == s.end() || !a->is_string() || a->get_ref<const std::string&>() != account) return false;
        if (id == s.end() || !id->is_string()) return false;
        return std::find(ids.begin(), ids.end(), id->get_ref<const std::string&>()) != ids.end();
    });
    // Ids that match nothing leave the size unchanged and cost no disk write.
    if (summaries_->size() != before) write();
}

void Assist::with_summaries(Json summary) {
    std::lock_guard lock(summaries_mutex_);
    load();
    // The newest goes to the back and the trim takes from the front, so a 51st summary pushes out
    // the oldest, whichever account it belongs to.
    summaries_->push_back(std::move(summary));
    while (summaries_->size() > 50) summaries_->erase(summaries_->begin());
    write();
}

Json summary(const std::string& account, const std::string& recording_id, const assist_send::Outcome& o, bool fresh) {
    // Collecting in a std::map means the keys enter the final object in alphabetical order,
    // whatever the order of the lines here.
    std::map<std::string, Json> keys;
    keys["id"] = assist_wire::mailbox_id();
    keys["account"] = account;
    keys["recording_id"] = recording_id;
    keys["duration_sec"] = o.duration_sec;
    keys["sent_bytes"] = o.sent_bytes;
    keys["received_bytes"] = o.received_bytes;
    // Traffic is scaled to an hour: 500,000 bytes over 1800 s gives 1,000,000. A session of no
    // length gives 0 instead of dividing by zero.
    keys["bytes_per_hour"] =
        o.duration_sec > 0 ? static_cast<double>(o.sent_bytes + o.received_bytes) * 3600.0 / o.duration_sec : 0.0;
    keys["connections"] = o.connections;
    keys["reconnects"] = o.reconnects;
    keys["batches"] = o.batches;
    keys["resent_batches"] = o.resent_batches;
    keys["recovered_acks"] = o.recovered_acks;
    keys["backlog_max_bytes"] = o.backlog_max_bytes;
    keys["dropped_live_sec"] = o.dropped_live_sec;
    keys["live_gap_sec"] = o.live_gap_sec;
    keys["failures"] = o.failures;
    std::string kinds;
    // Yields text such as "connect=2,socket=1", sorted by kind because the source is a std::map.
    for (const auto& [kind, count] : o.failure_kinds) {
        if (!kinds.empty()) kinds += ",";
        kinds += fmt::format("{}={}", kind, count);
    }
    keys["failure_kinds"] = kinds;
    uint64_t connects = 0;
    if (auto it = o.failure_kinds.find("connect"); it != o.failure_kinds.end()) connects = it->second;
    // Failures count as probe failures when the session stopped normally without a revision, was
    // never greeted, had to wait at least once, and failed at nothing but "connect". Three
    // failures with connect=3 report 3; connect=2 and handshake=1 report 0.
    bool probe = o.ended == "stop" && fresh && o.connections == 0 && o.failures > 0 && o.waited &&
                 connects == o.failures;
    keys["script_probe_failures"] = probe ? o.failures : 0;
    keys["waits"] = o.waits;
    keys["unscripted_sec"] = o.unscripted_sec;
    keys["ended"] = o.ended;
    Json out = Json::object();
    for (auto& [k, v] : keys) out[k] = std::move(v);
    return out;
}

// ---------------------------------------------------------------- doors

void setup(boost::asio::io_context& io, std::filesystem::path summaries_folder) {
    assist().set_folder(std::move(summaries_folder));
    std::lock_guard lock(context().mutex);
    context().io = &io;
}

void teardown() {
    std::lock_guard lock(context().mutex);
    // Stops later attaches from starting a session; those already started are not ended here.
    context().io = nullptr;
}

void attach(const Wanted& w, const mixer::Handle& mixer) {
    if (!w.config().valid() || !mixer) return;
    boost::asio::io_context* io = nullptr;
    {
        std::lock_guard lock(context().mutex);
        io = context().io;
    }
    if (!io) return;
    Assist& a = assist();
    // Held from the revocation check until the new Running is stored, so two requests at once
    // can't both install a session.
    std::unique_lock current(a.current_mutex);
    // Strictly later: after a revocation at 50, a request at 50 is refused and one at 51 passes.
    if (!(w.at > a.current.revoked_at)) return;
    // A channel that is no longer open belongs to a session that has let go but whose slot is not
    // cleared yet; such a session is replaced, not updated.
    if (a.current.running && a.current.running->control.open()) {
        if (auto ups = follow(*a.current.running, w)) {
            for (auto& c : *ups) (void)a.current.running->control.send(std::move(c));
            return;
        }
    }
    if (a.current.running) {
        (void)a.current.running->control.send({assist_send::Control::Kind::Stop, "replaced", nullptr});
        // The old session is not waited for. Its callback later finds an empty slot or another
        // generation and leaves the newcomer alone.
        a.current.running.reset();
    }
    {
        std::lock_guard refusal(a.refusal_mutex);
        // The service has already refused this token for this meeting, so nothing starts until a
        // different token comes.
        if (a.last_refusal && a.last_refusal->first == w.meeting && a.last_refusal->second == w.token) return;
    }
    auto [sender, reader] = live_copy::channel();
    {
        std::lock_guard m(mixer->mutex);
        mixer->mixer.set_live_copy(std::move(sender));
    }
    auto [control, receiver] = assist_send::ControlChannel::make();
    // Meeting and account can repeat across sessions, so this number is what lets at_end recognise
    // its own slot.
    uint64_t generation = capture::next_generation();
    a.current.running = Running{w.meeting, w.account, w.token, w.revision, w.at, control, generation};
    // The slot is filled before run, so even a session that ends at once finds it, and the lock is
    // released because at_end takes the same mutex.
    current.unlock();

    auto at_end = [meeting = w.meeting, account = w.account, generation](const assist_send::Outcome& o,
                                                                        const std::string& token_used) {
        Assist& a = assist();
        // Stays false when the session was revoked or replaced first, because its revision is then
        // no longer at hand.
        bool fresh = false;
        {
            std::lock_guard lock(a.current_mutex);
            if (a.current.running && a.current.running->generation == generation) {
                fresh = a.current.running->revision.empty();
                a.current.running.reset();
            }
        }
        if (o.ended == "refused") {
            std::lock_guard lock(a.refusal_mutex);
            // Stores the token of the refused attempt, which can differ from the one in the
            // original request after a Token control.
            a.last_refusal = std::make_pair(meeting, token_used);
        }
        a.with_summaries(summary(account, meeting, o, fresh));
    };
    assist_send::run(*io, w.config(), std::move(reader), std::move(receiver), std::move(at_end));
}

// Returns nothing to the caller: a request that does not parse, or that names a meeting other than
// the live one, just starts no session.
void assist_begin(const nlohmann::json& request, const Live& live) {
    auto w = read_wanted(request);
    if (!w) return;
    if (live.meeting_id && *live.meeting_id == w->meeting) attach(*w, live.mixer);
}

// The first matching branch wins, in the order wake, acknowledge, take, config, revoke, so a
// payload with both take and config only takes. The summaries array stays empty in the answers of
// the other branches.
std::expected<Json, std::string> live_assist(const nlohmann::json& payload) {
    auto p = read_payload(payload);
    if (!p) return std::unexpected(base::records::arg_error("payload", "live_assist", p.error()));
    Json answer = Json::object();
    answer["summaries"] = Json::array();
    Assist& a = assist();
    if (p->wake) {
        std::lock_guard lock(a.current_mutex);
        if (a.current.running && a.current.running->meeting == *p->wake)
            (void)a.current.running->control.send({assist_send::Control::Kind::Wake, {}, nullptr});
        return answer;
    }
    if (p->account && p->ack) {
        a.acknowledge(*p->account, *p->ack);
        return answer;
    }
    if (p->take) {
        for (auto& s : a.take(p->account.value_or(""))) answer["summaries"].push_back(std::move(s));
        return answer;
    }
    if (p->config) {
        auto& state = capture_state();
        // Held through attach so the live recording can't change between the check and the
        // hand-over. This sets the lock order: capture state first, then current_mutex, then the
        // refusal or mixer mutex.
        std::lock_guard lock(state.mutex);
        if (state.live && state.live->meeting_id && *state.live->meeting_id == p->config->meeting &&
            !state.live->stopping)
            attach(*p->config, state.live->mixer);
        return answer;
    }
    // Any reason other than "cancelled" is recorded as "revoked".
    a.revoke(p->why && *p->why == "cancelled" ? "cancelled" : "revoked", p->at);
    return answer;
}

std::expected<Json, std::string> command(const nlohmann::json& args) {
    const nlohmann::json* payload = nullptr;
    if (args.is_object()) {
        if (auto it = args.find("payload"); it != args.end()) payload = &*it;
    }
    if (!payload || payload->is_null())
        return std::unexpected(base::records::arg_error("payload", "live_assist", "missing"));
    return live_assist(*payload);
}

}  // namespace capture::assist_doors
