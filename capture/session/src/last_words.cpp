/*
 * Keeps a small JSON note on disk for the open recording, so that one that was never sealed can
 * later be explained. begin opens the note, a detached thread calls beat to refresh it and
 * hear_about adds events; each of them runs write_note and then keep_ready under OPEN_MUTEX. The
 * fatal-signal handler takes no lock and finishes the text that keep_ready left in READY. Stopping
 * deletes the note once the recording is sealed and otherwise leaves the file. why_ended reads
 * such a file and judge turns it into a cause. install starts the heartbeat and sets the hooks.
 */
#include "capture/session/last_words.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/records.hpp"
#include "base/fault.hpp"
#include "capture/linux/machine.hpp"
#include "capture/session/models.hpp"

namespace capture::last_words {

namespace {

constexpr auto HEARTBEAT = std::chrono::seconds(5);
constexpr int GIVE_WAY_SEC = 5;

// Never destroyed: the heartbeat and the watcher are detached threads that
// may still look while the process exits.
std::mutex& OPEN_MUTEX = *new std::mutex;
// Read and changed only under OPEN_MUTEX. Empty means that no recording has an open note, and then
// beat and hear_about do nothing.
std::optional<Open>& OPEN = *new std::optional<Open>;

std::mutex& SAID_MUTEX = *new std::mutex;
// Verdicts already given, by note path, guarded by SAID_MUTEX. An entry outlives its file, so
// why_ended repeats the same answer after a sweep.
std::map<std::string, Ended>& SAID = *new std::map<std::string, Ended>;

// One fatal event per process: a fault's abort is not recorded again as
// SIGABRT.
std::atomic_flag FATAL_SEEN = ATOMIC_FLAG_INIT;

std::filesystem::path notes_folder(const std::filesystem::path& folder) { return folder / "last-words"; }

// Stems are compared in this lossy form, so both sides of a comparison must come through here or
// already be valid UTF-8.
std::string stem_of(const std::filesystem::path& p) { return session::lossy_utf8(p.stem().string()); }

bool valid_utf8(const std::string& s) { return session::lossy_utf8(s) == s; }

double wall_now() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ns < 0 ? 0.0 : static_cast<double>(ns) / 1e9;
}

// ---- the note kept ready for a fatal signal ----
//
// A signal handler may not lock or allocate, so every note write leaves the
// text of the note with one more event ready to finish: the handler only
// adds the event's name and time and renames it into place.
struct Ready {
    // The serialised note without its closing "]}". A note that does not fit leaves no slot
    // published, and a fatal signal then records nothing.
    char head[16384];
    size_t head_len = 0;
    bool comma = false;  // the heard list already has an entry
    char tmp[4096];
    char path[4096];
};
// Two slots, so that the one the handler may be reading is not the one being filled. READY_AT
// holds the index of the finished slot, or -1 for none.
Ready READY[2];
std::atomic<int> READY_AT{-1};

// Refuses a text that does not fit with its terminating zero instead of cutting it: a shortened
// path would name another file.
bool copy_c(char* dst, size_t cap, std::string_view s) {
    if (s.size() + 1 > cap) return false;
    std::memcpy(dst, s.data(), s.size());
    dst[s.size()] = '\0';
    return true;
}

void keep_ready(const Open& open) {
    Note n = open.note;
    // Leaves room for the event the handler may add: a full list keeps its newest MOST_HEARD - 1
    // entries. This trims the copy only, not the open note.
    if (n.heard.size() >= MOST_HEARD) n.heard.erase(n.heard.begin(), n.heard.end() - (MOST_HEARD - 1));
    std::string text = serialise(n);
    // Open the heard list again: drop the closing "]}".
    if (text.size() < 2) return;
    text.resize(text.size() - 2);
    // Fills the slot that is not published: 1 while 0 is in use, otherwise 0. The index is stored
    // last, after the text, paths and length are complete.
    int slot = READY_AT.load() == 0 ? 1 : 0;
    Ready& r = READY[slot];
    auto tmp = open.path;
    tmp.replace_extension("json.tmp");
    if (!copy_c(r.head, sizeof r.head, text) || !copy_c(r.tmp, sizeof r.tmp, tmp.string()) ||
        !copy_c(r.path, sizeof r.path, open.path.string())) {
        READY_AT.store(-1);
        return;
    }
    r.head_len = text.size();
    r.comma = !n.heard.empty();
    READY_AT.store(slot);
}

// Must go with closing the note, or a later fatal signal would rename a file into place for a
// recording that is already done.
void forget_ready() { READY_AT.store(-1); }

// Async-signal-safe formatting and writing.
size_t put_text(char* out, size_t at, size_t cap, const char* s) {
    while (*s && at < cap) out[at++] = *s++;
    return at;
}

// Digits come out lowest first and are then copied in reverse. With v = 42 and min_digits = 3 the
// buffer holds 2, 4, 0 and the output is 042. A 64-bit value has at most 20 digits, so 24 places
// are enough.
size_t put_uint(char* out, size_t at, size_t cap, uint64_t v, int min_digits = 1) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && n < 24);
    while (n < min_digits) digits[n++] = '0';
    while (n > 0 && at < cap) out[at++] = digits[--n];
    return at;
}

// A write may take only part of the bytes or be interrupted by another signal, so it goes on from
// where it stopped. Any other failure ends it silently, since a handler has nobody to tell.
void write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// Runs inside the signal handler, so it reads the published slot without a lock and builds the
// rest on the stack. For SIGSEGV the added event looks like
// {"what":"panic","at":1700.042,"detail":"SIGSEGV"}, followed by the "]}" that keep_ready dropped.
void record_fatal_signal(const char* name) {
    int slot = READY_AT.load();
    if (slot < 0) return;
    const Ready& r = READY[slot];
    char tail[160];
    size_t t = 0;
    // The comma is needed only after an earlier entry; in an empty list it would make the JSON
    // invalid.
    if (r.comma) t = put_text(tail, t, sizeof tail, ",");
    t = put_text(tail, t, sizeof tail, "{\"what\":\"panic\",\"at\":");
    struct timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t sec = ts.tv_sec < 0 ? 0 : static_cast<uint64_t>(ts.tv_sec);
    t = put_uint(tail, t, sizeof tail, sec);
    t = put_text(tail, t, sizeof tail, ".");
    // The fraction needs its leading zeros: 42 ms must give .042, because .42 would read as 420
    // ms.
    t = put_uint(tail, t, sizeof tail, ts.tv_sec < 0 ? 0 : static_cast<uint64_t>(ts.tv_nsec) / 1000000, 3);
    t = put_text(tail, t, sizeof tail, ",\"detail\":\"");
    t = put_text(tail, t, sizeof tail, name);
    t = put_text(tail, t, sizeof tail, "\"}]}");
    int fd = ::open(r.tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    write_all(fd, r.head, r.head_len);
    write_all(fd, tail, t);
    ::fsync(fd);
    ::close(fd);
    ::rename(r.tmp, r.path);
}

// ---- fatal hooks ----

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Indexed by signal number and filled by install when it sets each handler; on_fatal_signal puts
// the entry back.
struct sigaction PREVIOUS[NSIG];

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        case SIGABRT: return "SIGABRT";
    }
    return "signal";
}

// install does not set SA_NODEFER, so the signal stays blocked while this runs and raise only
// leaves it pending. Without the raise, a signal sent from outside would not come a second time,
// unlike one from a faulting instruction.
void on_fatal_signal(int sig, siginfo_t*, void*) {
    int saved = errno;
    if (!FATAL_SEEN.test_and_set()) record_fatal_signal(signal_name(sig));
    // Hand on: the earlier disposition (the default one at the least) takes
    // the signal once this handler returns, so exit status and core stay.
    ::sigaction(sig, &PREVIOUS[sig], nullptr);
    ::raise(sig);
    errno = saved;
}

// Claims FATAL_SEEN first, so the abort that follows a fault does not add a second event.
// Exceptions end here because the hook is noexcept and one that escaped would call terminate.
void on_fault(const char* file, int line, std::string_view) noexcept {
    if (FATAL_SEEN.test_and_set()) return;
    try {
        hear_about(std::nullopt, "panic", fault_place(file, line));
    } catch (...) {
    }
}

std::terminate_handler PREVIOUS_TERMINATE = nullptr;

// The earlier handler is expected not to return; std::abort covers the case where it does or where
// there was none.
[[noreturn]] void on_terminate() {
    if (!FATAL_SEEN.test_and_set()) {
        try {
            hear_about(std::nullopt, "panic", std::string("terminate"));
        } catch (...) {
        }
    }
    if (PREVIOUS_TERMINATE) PREVIOUS_TERMINATE();
    std::abort();
}

// ---- the logout watcher ----

int SIGNAL_PIPE[2] = {-1, -1};

// Does only what a handler may: passes the signal number as one byte to watch_logout, which runs
// as a normal thread and can lock and allocate. errno is restored for the code that was
// interrupted.
void on_session_signal(int sig) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    (void)!::write(SIGNAL_PIPE[1], &b, 1);
    errno = saved;
}

// Restores the default disposition before sending the signal again, so that the process ends with
// the status of that signal. It is unblocked in this thread in case the mask was inherited with it
// blocked, and the pause loop keeps the promise not to return.
[[noreturn]] void default_action(int sig) {
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::kill(::getpid(), sig);
    ::raise(sig);
    for (;;) ::pause();
}

// Acts on the first signal only: after one byte the loop ends and later ones stay unread. The
// event is written before on_ending runs, so the note has it even if the orderly end does not
// finish.
void watch_logout(SessionEnding on_ending) {
    pthread_setname_np(pthread_self(), "nupi-logout");
    unsigned char b = 0;
    for (;;) {
        ssize_t n = ::read(SIGNAL_PIPE[0], &b, 1);
        if (n == 1) break;
        if (n < 0 && errno == EINTR) continue;
        return;
    }
    int sig = b;
    hear("session_ending", sig == SIGHUP ? "sighup" : "sigterm");
    if (!on_ending) default_action(sig);
    // Whatever the orderly end does, the process is gone 5 s after the signal.
    try {
        std::thread([sig] {
            std::this_thread::sleep_for(std::chrono::seconds(GIVE_WAY_SEC));
            default_action(sig);
        }).detach();
    } catch (...) {
        // Without the timer thread nothing would bound the orderly end, so the signal takes effect
        // at once and on_ending is skipped.
        default_action(sig);
    }
    try {
        on_ending(sig);
    } catch (...) {
    }
}

// Makes 51 tries with 20 ms after each failed one, so it gives up after about one second. The
// event is then lost, which is preferred to a hang while the process is going down.
bool take_open(std::unique_lock<std::mutex>& lock) {
    for (int tries = 0; tries <= 50; ++tries) {
        if (lock.try_lock()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

// ---- notes ----

std::string serialise(const Note& note) {
    // The key order matters: "heard" must stay last, because keep_ready cuts the final "]}" to
    // reopen that list. An ordered JSON object keeps the keys as inserted.
    nlohmann::ordered_json j;
    j["pid"] = note.pid;
    j["startedAt"] = note.started_at;
    j["aliveAt"] = note.alive_at;
    j["uptimeSec"] = note.uptime_sec ? nlohmann::ordered_json(*note.uptime_sec) : nlohmann::ordered_json(nullptr);
    j["awakeSec"] = note.awake_sec ? nlohmann::ordered_json(*note.awake_sec) : nlohmann::ordered_json(nullptr);
    auto heard = nlohmann::ordered_json::array();
    for (const auto& h : note.heard) {
        nlohmann::ordered_json e;
        e["what"] = h.what;
        e["at"] = h.at;
        if (h.detail) e["detail"] = *h.detail;
        heard.push_back(std::move(e));
    }
    j["heard"] = std::move(heard);
    // Bytes that are not valid UTF-8 are replaced; the default handling would throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A note counts as a whole or not at all: a missing pid or time, or a key of the wrong type, gives
// nothing. Absent or null uptimes are accepted, and an absent "heard" reads as an empty list.
std::optional<Note> read_note(std::string_view text) {
    auto parsed = base::records::parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto& j = *parsed;
    auto number = [](const base::records::Json& o, const char* key) -> std::optional<double> {
        auto it = o.find(key);
        if (it == o.end() || !it->is_number()) return std::nullopt;
        return it->get<double>();
    };
    auto maybe = [&](const char* key, std::optional<double>& out) {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) return true;
        if (!it->is_number()) return false;
        out = it->get<double>();
        return true;
    };
    Note n;
    auto pid = j.find("pid");
    if (pid == j.end() || !pid->is_number_unsigned() || pid->get<uint64_t>() > UINT32_MAX) return std::nullopt;
    n.pid = static_cast<uint32_t>(pid->get<uint64_t>());
    auto started = number(j, "startedAt"), alive = number(j, "aliveAt");
    if (!started || !alive) return std::nullopt;
    n.started_at = *started;
    n.alive_at = *alive;
    if (!maybe("uptimeSec", n.uptime_sec) || !maybe("awakeSec", n.awake_sec)) return std::nullopt;
    if (auto h = j.find("heard"); h != j.end()) {
        if (!h->is_array()) return std::nullopt;
        for (const auto& e : *h) {
            if (!e.is_object()) return std::nullopt;
            auto what = e.find("what");
            auto at = number(e, "at");
            if (what == e.end() || !what->is_string() || !at) return std::nullopt;
            Heard heard{what->get<std::string>(), *at, std::nullopt};
            if (auto d = e.find("detail"); d != e.end() && !d->is_null()) {
                if (!d->is_string()) return std::nullopt;
                heard.detail = d->get<std::string>();
            }
            n.heard.push_back(std::move(heard));
        }
    }
    return n;
}

// An unreadable /proc/uptime leaves the uptime absent, and judge then cannot name a restart.
Machine machine_now() {
    Machine m;
    m.now = wall_now();
    std::ifstream in("/proc/uptime");
    if (in) {
        std::stringstream text;
        text << in.rdbuf();
        m.uptime = linux_way::uptime(text.str());
    }
    return m;
}

// Writes beside the note and renames over it, so a reader finds the old text or the new one, not a
// half-written file. flush adds an fsync: events ask for it, while the regular heartbeat does
// without.
std::expected<void, Error> write_note(const Open& open, bool flush) {
    std::string text = serialise(open.note);
    auto tmp = open.path;
    tmp.replace_extension("json.tmp");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(Error::io(std::strerror(errno)));
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int e = n < 0 ? errno : ENOSPC;
            ::close(fd);
            return std::unexpected(Error::io(std::strerror(e)));
        }
        done += static_cast<size_t>(n);
    }
    if (flush) (void)::fsync(fd);
    ::close(fd);
    if (::rename(tmp.c_str(), open.path.c_str()) != 0) return std::unexpected(Error::io(std::strerror(errno)));
    return {};
}

std::string fault_place(std::string_view file, int line) {
    std::string path(file);
    for (auto& c : path)
        if (c == '\\') c = '/';
    if (auto at = path.rfind("/src/"); at != std::string::npos) path = "src/" + path.substr(at + 5);
    return path + ":" + std::to_string(line);
}

// ---- the open note ----

void begin(const std::filesystem::path& folder, std::string_view stem) {
    auto dir = notes_folder(folder);
    std::error_code ec;
    // The notes say when the user recorded: theirs only.
    std::filesystem::create_directories(dir, ec);
    // A folder that cannot be made means no note, and the caller is not told. A failed first write
    // is ignored too, but the note is still opened, so the next beat tries again.
    if (ec || !std::filesystem::is_directory(dir, ec)) return;
    ::chmod(dir.c_str(), 0700);
    Machine m = machine_now();
    Open open;
    open.path = dir / (std::string(stem) + ".json");
    open.note.pid = static_cast<uint32_t>(::getpid());
    open.note.started_at = m.now;
    open.note.alive_at = m.now;
    open.note.uptime_sec = m.uptime;
    std::lock_guard lock(OPEN_MUTEX);
    (void)write_note(open, false);
    keep_ready(open);
    OPEN = std::move(open);
}

void beat() {
    std::lock_guard lock(OPEN_MUTEX);
    if (!OPEN) return;
    Machine m = machine_now();
    OPEN->note.uptime_sec = m.uptime;
    OPEN->note.awake_sec = m.awake;
    OPEN->note.alive_at = m.now;
    (void)write_note(*OPEN, false);
    keep_ready(*OPEN);
}

void hear(std::string_view what, std::optional<std::string> detail) {
    hear_about(std::nullopt, what, std::move(detail));
}

// With a stem the event reaches only the note of that recording; without one it goes to whichever
// note is open. A full list drops its oldest entries. alive_at is left as it was, which judge
// allows for when it compares times.
void hear_about(std::optional<std::string> stem, std::string_view what, std::optional<std::string> detail) {
    // Never waits without bound: a fault may come while the lock is held.
    std::unique_lock lock(OPEN_MUTEX, std::defer_lock);
    if (!take_open(lock)) return;
    if (!OPEN) return;
    if (stem && *stem != stem_of(OPEN->path)) return;
    auto& heard = OPEN->note.heard;
    while (heard.size() >= MOST_HEARD) heard.erase(heard.begin());
    heard.push_back(Heard{std::string(what), wall_now(), std::move(detail)});
    (void)write_note(*OPEN, true);
    keep_ready(*OPEN);
}

std::optional<Open> open_note() {
    std::lock_guard lock(OPEN_MUTEX);
    return OPEN;
}

// Records "stop" before the closing work starts, so a note left behind shows that the end came
// during the stop.
Stopping::Stopping(const std::filesystem::path& recording) : stem_(stem_of(recording)) {
    hear_about(stem_, "stop", std::nullopt);
}

// Call it once the recording is complete on disk. The stem is compared first because another
// recording may have opened its own note since. After this OPEN is empty, so the destructor finds
// nothing to do.
void Stopping::sealed() {
    std::lock_guard lock(OPEN_MUTEX);
    if (!OPEN || stem_of(OPEN->path) != stem_) return;
    std::error_code ec;
    std::filesystem::remove(OPEN->path, ec);
    OPEN.reset();
    forget_ready();
}

// Reached without sealed, this closes the note in memory but leaves the file, so that why_ended
// can still explain the recording.
Stopping::~Stopping() {
    std::lock_guard lock(OPEN_MUTEX);
    if (!OPEN || stem_of(OPEN->path) != stem_) return;
    OPEN.reset();
    forget_ready();
}

// ---- sweep and verdicts ----

void sweep(const std::filesystem::path& folder, const std::vector<std::string>& keep) {
    std::error_code ec;
    std::filesystem::directory_iterator it(notes_folder(folder), ec), end;
    if (ec) return;
    std::lock_guard lock(OPEN_MUTEX);
    // The open recording's note is spared even when it is not in keep. OPEN_MUTEX is held
    // throughout, so begin cannot open a new note halfway through the pass.
    std::optional<std::string> current;
    if (OPEN) current = stem_of(OPEN->path);
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        // Such a name cannot be matched reliably against the stems in keep, so the file stays.
        if (!valid_utf8(name)) continue;
        std::string stem;
        // Temporary files left by an interrupted write count under the same stem: both a.json and
        // a.json.tmp give a.
        if (name.size() > 8 && name.ends_with(".json.tmp")) stem = name.substr(0, name.size() - 9);
        else if (name.ends_with(".json")) stem = name.substr(0, name.size() - 5);
        else continue;
        if (current && stem == *current) continue;
        if (std::find(keep.begin(), keep.end(), stem) != keep.end()) continue;
        std::error_code rm;
        std::filesystem::remove(it->path(), rm);
    }
}

// Checks causes in a fixed order: a crash outranks a session ending, and both outrank a restart.
// An event counts only if the note was not refreshed more than 20 s after it. With alive_at 1000,
// a panic at 985 is the cause, but one at 970 is not, because the process went on living.
Ended judge(const Note& note, const Machine& now) {
    auto newest = [&](std::string_view what) -> const Heard* {
        for (auto it = note.heard.rbegin(); it != note.heard.rend(); ++it)
            if (it->what == what) return &*it;
        return nullptr;
    };
    Ended e;
    e.alive_at = note.alive_at;
    for (const auto& h : note.heard) e.during_stop = e.during_stop || h.what == "stop";
    if (const Heard* p = newest("panic"); p && p->at + 20 >= note.alive_at) {
        e.cause = "crash";
        e.detail = p->detail;
    } else if (const Heard* s = newest("session_ending"); s && s->at + 20 >= note.alive_at) {
        e.cause = "windows_shut_down";
        e.detail = s->detail;
    } else if (note.uptime_sec && now.uptime &&
               (*note.uptime_sec > *now.uptime ||
                std::abs((now.now - *now.uptime) - (note.alive_at - *note.uptime_sec)) > 120)) {
        e.cause = "machine_restarted";
    } else {
        // skip
        e.cause = "unknown";
    }
    return e;
}

// The lock is held over the whole look, so two callers get the same verdict. Only a verdict is
// remembered; a missing or unreadable note is looked at again next time.
std::optional<Ended> why_ended(const std::filesystem::path& folder, std::string_view stem) {
    auto path = notes_folder(folder) / (std::string(stem) + ".json");
    std::string key = session::lossy_utf8(path.string());
    std::lock_guard lock(SAID_MUTEX);
    if (auto it = SAID.find(key); it != SAID.end()) return it->second;
    // Not followed through a link, never a FIFO: the note is a plain file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st{};
    std::string text;
    // O_NONBLOCK keeps the open from hanging on a FIFO, and this check then refuses anything but a
    // regular file below 1 MiB. The text stays empty in that case.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (1 << 20)) {
        text.resize(static_cast<size_t>(st.st_size));
        ssize_t n = ::pread(fd, text.data(), text.size(), 0);
        text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    ::close(fd);
    auto note = read_note(text);
    if (!note) return std::nullopt;
    Ended e = judge(*note, machine_now());
    SAID.emplace(key, e);
    return e;
}

// ---- installation ----

void install(SessionEnding on_ending) {
    // Hooks and threads are set up once per process; later calls return without effect and their
    // on_ending is not used.
    static std::once_flag once;
    std::call_once(once, [&] {
        base::set_fault_hook(on_fault);
        PREVIOUS_TERMINATE = std::set_terminate(on_terminate);
        for (int sig : FATAL_SIGNALS) {
            struct sigaction sa{};
            sa.sa_sigaction = on_fatal_signal;
            // SA_ONSTACK uses the thread's alternate stack where it has one, so a stack overflow
            // can still be recorded.
            sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
            sigemptyset(&sa.sa_mask);
            ::sigaction(sig, &sa, &PREVIOUS[sig]);
        }
        try {
            std::thread([] {
                pthread_setname_np(pthread_self(), "nupi-last-words");
                for (;;) {
                    std::this_thread::sleep_for(HEARTBEAT);
                    beat();
                }
            }).detach();
        } catch (...) {
        }
        // The pair must exist before the handlers are set, because on_session_signal writes to it.
        // If it cannot be made, SIGTERM and SIGHUP keep their earlier disposition. The write end
        // is non-blocking so the handler cannot get stuck on a full buffer.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, SIGNAL_PIPE) != 0) return;
        ::fcntl(SIGNAL_PIPE[1], F_SETFL, O_NONBLOCK);
        struct sigaction sa{};
        sa.sa_handler = on_session_signal;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        if (::sigaction(SIGTERM, &sa, nullptr) != 0 || ::sigaction(SIGHUP, &sa, nullptr) != 0) return;
        try {
            std::thread(watch_logout, std::move(on_ending)).detach();
        } catch (...) {
        }
    });
}

}  // namespace capture::last_words
