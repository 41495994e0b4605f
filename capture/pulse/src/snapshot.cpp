/*
 * Turns the server's lists into answers about devices, calls and the meeting applications in use.
 * look(), watched() and routed() open a session for each request, while applications() keeps one
 * behind a lock and list_sources() builds on it. For the application list, each stream's process
 * is checked against our own process family through the parent ids under a proc root, then matched
 * by application id or program name against a fixed table. Failure to read the server is answered
 * as absent, apart from an empty list.
 */
#include "capture/linux/snapshot.hpp"
#include "capture/linux/watch.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <map>
#include <mutex>
#include <utility>
#include <sstream>

#include <unistd.h>

#include "base/text.hpp"

namespace capture::models {

// The JSON library finds this by argument lookup, so it has to stay in the namespace of Source.
// The ordered type keeps the keys in the order written here.
void to_json(nlohmann::ordered_json& j, const Source& s) {
    j = nlohmann::ordered_json{{"id", s.id},         {"name", s.name},      {"meetingApp", s.meeting_app},
                               {"active", s.active}, {"inCall", s.in_call}, {"micOpen", s.mic_open}};
}

}  // namespace capture::models

namespace capture::linux::pulse {

namespace {
// An empty string counts as blank too. The range from tab to carriage return takes in the newline,
// vertical tab and form feed.
bool blank(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

uint32_t own_pid() { return static_cast<uint32_t>(::getpid()); }
}  // namespace

Dev dev(uint32_t index, std::string name, std::optional<std::string> description, bool mute, uint8_t channels,
        const pa_channel_map& map, std::optional<std::string> bus) {
    Dev d;
    // Must come before the name is moved away on the next line, since the label falls back to it
    // when the description is absent or blank.
    d.label = description && !blank(*description) ? *description : name;
    d.name = std::move(name);
    d.bus = std::move(bus);
    // A map is kept only if it is valid and agrees with the channel count: a stereo map on a
    // one-channel device is left absent.
    if (pa_channel_map_valid(&map) != 0 && map.channels == channels) d.map = map;
    d.index = index;
    d.mute = mute;
    d.channels = channels;
    return d;
}

namespace {
// Three requests in turn, not one snapshot, so a device can come or go between them. If one fails,
// the whole look is absent.
std::optional<Look> look_on(Session& s) {
    auto server = s.server();
    if (!server) return std::nullopt;
    auto outputs = s.sinks();
    if (!outputs) return std::nullopt;
    auto sources = s.sources();
    if (!sources) return std::nullopt;
    return Look{std::move(*server), std::move(*outputs), std::move(sources->first), std::move(sources->second)};
}
}  // namespace

std::optional<Look> look() {
    auto s = Session::open();
    if (!s) return std::nullopt;
    return look_on(*s);
}

std::optional<Watched> watched() {
    auto s = Session::open();
    if (!s) return std::nullopt;
    auto l = look_on(*s);
    if (!l) return std::nullopt;
    std::vector<uint32_t> mics;
    for (const auto& d : l->inputs) mics.push_back(d.index);
    // A failed recording list does not fail the answer: the devices are still returned, with both
    // the recording list and the calls absent. The microphone indexes were gathered by now,
    // because the look is moved from here.
    Watched w{std::move(*l), std::nullopt, s->recording_streams()};
    std::optional<std::vector<Stream>> playback;
    if (w.recording) playback = s->playback_streams();
    w.calls = calls_from(w.recording, playback, w.look.outputs, mics, own_pid());
    return w;
}

std::optional<std::pair<Look, std::optional<std::vector<linux_way::Call>>>> routed() {
    auto w = watched();
    if (!w) return std::nullopt;
    return std::make_pair(std::move(w->look), std::move(w->calls));
}

// The key is the program name exactly as the stream gives it. An empty name gives no key, or
// unrelated nameless streams would match each other in calls_from().
std::optional<std::string> app_key(const Props& props, uint32_t own) {
    if (props.process_id && *props.process_id == std::to_string(own)) return std::nullopt;
    if (props.process_binary && !props.process_binary->empty()) return props.process_binary;
    return std::nullopt;
}

std::optional<std::string> app_key(const Props& props) { return app_key(props, own_pid()); }

std::optional<linux_way::call::Activity> activity(const Props& props, bool mic, bool plays,
                                                  linux_way::call::Lineage& lineage) {
    std::optional<uint32_t> pid;
    // A missing or unreadable process id is not taken for one of ours, so the stream stays in the
    // answer.
    if (props.process_id) pid = linux_way::call::parse_pid(*props.process_id);
    if (linux_way::call::own_family(pid, own_pid(), lineage)) return std::nullopt;
    return linux_way::call::Activity{props.process_binary.value_or(""), props.app_id.value_or(""), mic, plays};
}

// Starts with an empty lineage, so parent ids are read afresh for this one stream. A caller with
// many streams passes its own lineage to share the reads.
std::optional<linux_way::call::Activity> activity(const Props& props, bool mic, bool plays) {
    linux_way::call::Lineage lineage;
    return activity(props, mic, plays, lineage);
}

namespace {
std::optional<std::vector<models::Source>> applications_on(Session& s) {
    auto sources = s.sources();
    if (!sources) return std::nullopt;
    std::vector<uint32_t> mics;
    for (const auto& d : sources->first) mics.push_back(d.index);
    std::vector<linux_way::call::Activity> found;
    // Shared by both passes, so each process's parent is read once. It lasts for this answer only,
    // as process ids are reused over time.
    linux_way::call::Lineage lineage;
    auto recording = s.recording_streams();
    if (!recording) return std::nullopt;
    for (const auto& r : *recording) {
        // A paused recorder, or one listening to a monitor, is not using a microphone.
        if (r.corked || std::find(mics.begin(), mics.end(), r.device) == mics.end()) continue;
        if (auto a = activity(r.props, true, false, lineage)) found.push_back(std::move(*a));
    }
    auto playback = s.playback_streams();
    if (!playback) return std::nullopt;
    for (const auto& p : *playback) {
        if (p.corked || p.mute) continue;
        if (auto a = activity(p.props, false, true, lineage)) found.push_back(std::move(*a));
    }
    return linux_way::call::sources(found);
}

// The main window asks for the meeting applications every few seconds while
// it is open; a fresh connection each time (client setup, authentication,
// shared memory) costs far more than the listings, so one is kept for it.
// Every answer is still read from the server.
struct Kept {
    // Held for the whole of an answer: the client loop has no locking of its own, so two threads
    // must not turn it at once.
    std::mutex lock;
    std::optional<Session> session;
};

Kept& kept() {
    // Never destroyed: a check may still run on another thread at exit.
    static auto* k = new Kept;
    return *k;
}
}  // namespace

std::optional<std::vector<models::Source>> applications() {
    auto& k = kept();
    std::lock_guard hold(k.lock);
    // Runs at most twice. With a kept connection whose server restarted, the first round still
    // finds it ready, the listing fails and it is no longer ready; the second round opens a fresh
    // one and returns whatever comes of it.
    for (;;) {
        const bool fresh = !k.session || !k.session->ready();
        if (fresh) {
            k.session.reset();
            auto s = Session::open();
            if (!s) return std::nullopt;
            k.session.emplace(std::move(*s));
        } else {
            // The old deadline may be long past, and then the first wait() would give up before
            // its reply came.
            k.session->renew();
        }
        if (auto apps = applications_on(*k.session)) return apps;
        // A server that went away or restarted has dropped the kept
        // connection: one fresh try answers from the server there is now.
        // A fresh connection that failed, or a server past the deadline
        // (whose late replies the connection may still receive), answers
        // absent; the next check connects anew.
        const bool dropped = !k.session->ready();
        k.session.reset();
        if (fresh || !dropped) return std::nullopt;
    }
}

}  // namespace capture::linux::pulse

namespace capture::linux_way::call {

// The whole text must be a number that fits 32 bits. "+42" gives 42, since from_chars takes no
// plus sign and one is removed first; "", "+", "-1", "12x" and "4294967296" are all absent.
std::optional<uint32_t> parse_pid(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

namespace {
using base::trim;

std::optional<uint32_t> parent_of(uint32_t pid, const std::string& proc_root) {
    std::ifstream in(proc_root + "/" + std::to_string(pid) + "/status");
    // The process may have ended since the stream was listed, and its directory goes with it.
    if (!in) return std::nullopt;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("PPid:")) continue;
        // The line reads like "PPid:" followed by a tab and the number: five characters are cut
        // off and the tab is trimmed away.
        if (auto v = parse_pid(trim(std::string_view(line).substr(5)))) return v;
    }
    return std::nullopt;
}
}  // namespace

Lineage::Lineage(std::string proc_root) : root_(std::move(proc_root)) {}

std::optional<uint32_t> Lineage::parent(uint32_t pid) {
    if (auto it = parents_.find(pid); it != parents_.end()) return it->second;
    auto p = parent_of(pid, root_);
    // An absent parent is remembered as well, so a process that could not be read is not tried
    // again.
    parents_.emplace(pid, p);
    return p;
}

// Walks upwards from the stream's process, so our descendants are family but our own parents are
// not. With own 500, a stream of 730 whose parent is 612, itself a child of 500, is found after
// two reads.
bool own_family(std::optional<uint32_t> pid, uint32_t own, Lineage& lineage) {
    if (!pid) return false;
    uint32_t current = *pid;
    for (int reads = 0;; ++reads) {
        if (current == own) return true;
        // Ids can be reused between reads and so could form a ring; the limit of 32 steps ends the
        // walk in that case.
        if (reads == 32) return false;
        auto parent = lineage.parent(current);
        // A parent of 0 or 1 is the top of the tree, so there is nothing further to follow.
        if (!parent || *parent < 2 || *parent == current) return false;
        current = *parent;
    }
}

bool own_family(std::optional<uint32_t> pid, uint32_t own, const std::string& proc_root) {
    Lineage lineage(proc_root);
    return own_family(pid, own, lineage);
}

bool own_family(std::optional<uint32_t> pid) { return own_family(pid, static_cast<uint32_t>(::getpid())); }

namespace {
struct App {
    const char* key;
    const char* name;
    // When set, an open microphone without playback is not taken for a call.
    bool mic_alone_no_call;
    // Compared with lowered text, so these must be written in lower case. Unused places are null.
    std::array<const char*, 4> names;
};

// Sorted by key: the answer keeps this order.
constexpr std::array<App, 11> TABLE{{
    {"brave", "Brave", false, {"brave", "brave-browser", "com.brave.browser", nullptr}},
    {"chrome", "Chrome", false, {"chrome", "google-chrome", "com.google.chrome", nullptr}},
    {"chrome-beta", "Chrome Beta", false, {"google-chrome-beta", "com.google.chrome.beta", nullptr, nullptr}},
    {"chromium", "Chromium", false, {"chromium", "chromium-browser", "org.chromium.chromium", nullptr}},
    {"edge", "Edge", false, {"msedge", "microsoft-edge", "com.microsoft.edge", nullptr}},
    {"firefox", "Firefox", false, {"firefox", "firefox-bin", "org.mozilla.firefox", nullptr}},
    {"jitsi", "Jitsi", false, {"jitsi", "jitsi-meet", "org.jitsi.jitsi-meet", nullptr}},
    {"slack", "Slack", true, {"slack", "com.slack.slack", nullptr, nullptr}},
    {"teams", "Teams", false, {"teams", "ms-teams", "teams-for-linux", "com.microsoft.teams"}},
    {"vivaldi", "Vivaldi", false, {"vivaldi", "vivaldi-bin", "com.vivaldi.vivaldi", nullptr}},
    {"zoom", "Zoom", false, {"zoom", "zoom.real", "us.zoom.zoom", nullptr}},
}};

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Names must match in full, so "google-chrome-beta" does not fall to the entry for
// "google-chrome". The pointer leads into the constant table and stays good.
const App* find(const std::string& candidate) {
    if (candidate.empty()) return nullptr;
    for (const auto& app : TABLE)
        for (const char* n : app.names)
            if (n != nullptr && candidate == n) return &app;
    return nullptr;
}
}  // namespace

std::vector<models::Source> sources(const std::vector<Activity>& activities) {
    struct Seen {
        const App* app;
        bool mic = false;
        bool plays = false;
    };
    // The map merges the streams of one application and sorts by key, whatever order they were
    // found in.
    std::map<std::string, Seen> by_key;
    for (const auto& a : activities) {
        // The application id is tried first, then the last part of the program path:
        // "/usr/lib/firefox/firefox-bin" is looked up as "firefox-bin".
        const App* app = find(lower(a.app_id));
        if (app == nullptr) {
            auto slash = a.executable.rfind('/');
            app = find(lower(slash == std::string::npos ? a.executable : a.executable.substr(slash + 1)));
        }
        if (app == nullptr) continue;
        // An entry already there is left as it is and the flags only add up, so a recording stream
        // and a separate playback stream give one application with both set.
        auto& seen = by_key.try_emplace(app->key, Seen{app}).first->second;
        seen.mic = seen.mic || a.mic;
        seen.plays = seen.plays || a.plays;
    }
    std::vector<models::Source> out;
    for (const auto& [key, seen] : by_key) {
        // Slack with only the microphone open gives false, and true once it also plays. For the
        // other applications in the table the microphone is enough.
        bool in_call = seen.mic && (!seen.app->mic_alone_no_call || seen.plays);
        out.push_back(models::Source{"linux:" + key, seen.app->name, true, seen.plays, in_call, in_call});
    }
    return out;
}

}  // namespace capture::linux_way::call

namespace capture::linux {

std::expected<std::vector<models::Source>, Error> list_sources(bool watch) {
    auto watcher = pulse::installed_sources_watch();
    // Called before the server is read, and so also when the reading fails. offer() comes only
    // after a successful answer, and only if the caller asked to watch.
    if (watcher) watcher->reading();
    auto apps = pulse::applications();
    if (!apps) return std::unexpected(Error::capture("could not read Linux application activity"));
    if (watch && watcher) watcher->offer();
    return std::move(*apps);
}

}  // namespace capture::linux
