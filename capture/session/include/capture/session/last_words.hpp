#pragma once
// Crash evidence: while a single-file recording runs, a small note beside it
// says when the process was last alive and the last few things it heard (a
// program fault, the session ending, the stop, the length limit). A note
// that outlives its recording tells a later start how the recording ended.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/error.hpp"

namespace capture::last_words {

inline constexpr size_t MOST_HEARD = 8;

struct Heard {
    std::string what;
    double at = 0;
    std::optional<std::string> detail;
    bool operator==(const Heard&) const = default;
};

struct Note {
    uint32_t pid = 0;
    double started_at = 0;
    double alive_at = 0;
    std::optional<double> uptime_sec;
    std::optional<double> awake_sec;  // no such clock here: always none
    std::vector<Heard> heard;
    bool operator==(const Note&) const = default;
};

struct Open {
    Note note;
    std::filesystem::path path;
};

struct Machine {
    std::optional<double> uptime;
    std::optional<double> awake;
    double now = 0;
};

// How a recording ended, judged from its note.
struct Ended {
    std::string cause;  // "crash", "windows_shut_down", "machine_restarted", "unknown"
    double alive_at = 0;
    std::optional<std::string> detail;
    bool during_stop = false;
    bool operator==(const Ended&) const = default;
};

// Called by the logout watcher after "session_ending" is on disk: it stops
// the running recording and asks for an orderly exit. The process ends by
// the signal's default action 5 s after the signal in any case.
using SessionEnding = std::function<void(int signal)>;

// Once per process: the fault, terminate and fatal-signal hooks, the
// heartbeat and the SIGTERM/SIGHUP watcher.
void install(SessionEnding on_ending = {});

void begin(const std::filesystem::path& folder, std::string_view stem);
void beat();
void hear(std::string_view what, std::optional<std::string> detail = std::nullopt);
void hear_about(std::optional<std::string> stem, std::string_view what, std::optional<std::string> detail);
Machine machine_now();
std::expected<void, Error> write_note(const Open& open, bool flush);

// Compact JSON of a note, and the lenient reading of one.
std::string serialise(const Note& note);
std::optional<Note> read_note(std::string_view text);

// "src/..." from a fault's source path, then ":" and the line.
std::string fault_place(std::string_view file, int line);

// The verdict rules on a note at one moment.
Ended judge(const Note& note, const Machine& now);
// The verdict on the recording's note, once per note and process.
std::optional<Ended> why_ended(const std::filesystem::path& folder, std::string_view stem);

// Deletes the notes (and left temporary files) of recordings not in keep,
// except the open one.
void sweep(const std::filesystem::path& folder, const std::vector<std::string>& keep);

// Held over a recording's stop: records "stop"; sealed() removes the note
// once the file is closed properly; dropping it forgets the note.
class Stopping {
public:
    explicit Stopping(const std::filesystem::path& recording);
    ~Stopping();
    Stopping(const Stopping&) = delete;
    Stopping& operator=(const Stopping&) = delete;
    void sealed();

private:
    std::string stem_;
};

// The note currently open, for tests.
std::optional<Open> open_note();

}  // namespace capture::last_words
