// Meeting sound lost per fault, from the decoded file: one recording per
// fault on the harness's server (run by bench/watchdog_faults_run.sh), a
// 440 Hz tone playing into the meeting output all along.
//   watchdog_faults_bench sink|choose|unplug|restart|ticks OUTDIR
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "capture/linux/capture.hpp"
#include "capture/session/watchdog.hpp"

// Records a steady tone through the real PulseAudio capturer, breaks something 6 s in, and
// compares how long the tone played with how long it can be heard in the decoded file. run_fault
// starts the watchdog and players, then a parecord and opusenc pair beside the session, applies
// the fault, and stops everything before tone_seconds reads both files. The pair gives the loss of
// a plain recorder under the same fault. The "ticks" mode injects no fault and only times looks at
// a live recording, with and without the tone.
extern char** environ;

namespace {

using namespace capture;
using namespace capture::session;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Returns what the command wrote to standard output, or an empty string if it could not be
// started. The exit status is dropped, so callers do not learn of a failing command.
std::string sh(const std::string& line) {
    std::string out;
    if (FILE* p = ::popen(line.c_str(), "r")) {
        char buf[256];
        while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// A player owned here, stopped by its PID.
struct Player {
    pid_t pid = -1;
    Player(const fs::path& file, const std::string& sink) {
        // argv needs writable strings, so the option and path get local buffers. They only have to
        // last until posix_spawnp returns, as the child has its own copy by then.
        std::string dev = "--device=" + sink, f = file.string();
        char* argv[] = {const_cast<char*>("paplay"), dev.data(), f.data(), nullptr};
        if (::posix_spawnp(&pid, "paplay", nullptr, nullptr, argv, environ) != 0) pid = -1;
    }
    ~Player() {
        // Without this test a failed start would call kill with -1, which signals every process
        // the user is allowed to signal.
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        int st;
        ::waitpid(pid, &st, 0);
    }
};

// parecord of the meeting output's monitor piped into opusenc, over the
// same span as our recording.
struct SideRecording {
    pid_t rec = -1, enc = -1;
    explicit SideRecording(const fs::path& file) {
        int fds[2];
        // Both PIDs are still -1 here, so stop() has nothing to do.
        if (::pipe(fds) != 0) return;
        std::string f = file.string();
        char* rec_argv[] = {const_cast<char*>("parecord"), const_cast<char*>("--device=meeting.monitor"),
                            const_cast<char*>("--raw"), const_cast<char*>("--format=s16le"),
                            const_cast<char*>("--rate=48000"), const_cast<char*>("--channels=2"), nullptr};
        char* enc_argv[] = {const_cast<char*>("opusenc"), const_cast<char*>("--quiet"), const_cast<char*>("--raw"),
                            const_cast<char*>("--raw-rate"), const_cast<char*>("48000"),
                            const_cast<char*>("--raw-chan"), const_cast<char*>("2"), const_cast<char*>("-"),
                            f.data(), nullptr};
        posix_spawn_file_actions_t a, b;
        posix_spawn_file_actions_init(&a);
        // parecord's standard output becomes the write end of the pipe. The original descriptors
        // are then closed in the child, leaving one copy.
        posix_spawn_file_actions_adddup2(&a, fds[1], 1);
        posix_spawn_file_actions_addclose(&a, fds[0]);
        posix_spawn_file_actions_addclose(&a, fds[1]);
        posix_spawn_file_actions_init(&b);
        posix_spawn_file_actions_adddup2(&b, fds[0], 0);
        posix_spawn_file_actions_addclose(&b, fds[0]);
        // opusenc must not keep the write end: holding it open itself, it would never see the end
        // of its input. The parent closes its own copies below for the same reason.
        posix_spawn_file_actions_addclose(&b, fds[1]);
        if (::posix_spawnp(&rec, "parecord", &a, nullptr, rec_argv, environ) != 0) rec = -1;
        if (::posix_spawnp(&enc, "opusenc", &b, nullptr, enc_argv, environ) != 0) enc = -1;
        posix_spawn_file_actions_destroy(&a);
        posix_spawn_file_actions_destroy(&b);
        ::close(fds[0]);
        ::close(fds[1]);
    }
    // parecord ends (if the server has not ended it); opusenc finishes on its end of input.
    void stop() {
        int st;
        if (rec > 0) {
            ::kill(rec, SIGINT);
            ::waitpid(rec, &st, 0);
            // Marks the process as reaped. The destructor calls stop() again, and without the mark
            // it would signal and wait for a PID that may belong to another process by then.
            rec = -1;
        }
        if (enc > 0) {
            ::waitpid(enc, &st, 0);
            enc = -1;
        }
    }
    ~SideRecording() { stop(); }
};

// Seconds of a file's channel that carry the 440 Hz tone, by 100 ms windows.
std::pair<double, double> tone_seconds(const fs::path& file, int channels, int channel) {
    const auto raw = file.string() + ".f32";
    // Decodes to raw interleaved 32-bit floats in a file beside the recording, removed again once
    // it has been measured.
    sh(fmt::format("opusdec --quiet --rate 48000 --float '{}' '{}' 2>&1", file.string(), raw));
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> x(bytes.size() / 4);
    std::memcpy(x.data(), bytes.data(), x.size() * 4);
    // A frame is one sample of every channel. 4800 frames at 48000 a second are 100 ms, in which
    // 440 Hz completes exactly 44 cycles, so the tone falls squarely on the measured frequency.
    const size_t frames = x.size() / static_cast<size_t>(channels), win = 4800;
    const double c = 2.0 * std::cos(2.0 * std::numbers::pi * 440.0 / 48000.0);
    size_t present = 0;
    // A last piece shorter than a window is not tested for the tone, though it still counts in the
    // file's length.
    for (size_t a = 0; a + win <= frames; a += win) {
        double s1 = 0, s2 = 0;
        for (size_t i = a; i < a + win; ++i) {
            // The Goertzel recurrence: it measures one frequency without a full Fourier transform,
            // keeping just the last two states.
            const double s0 = x[i * channels + channel] + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        // Dividing by half the window turns the filter's result into the sine's amplitude, so a
        // tone of 0.25 reads about 0.25. max keeps a tiny negative rounding result out of the
        // square root.
        const double amp = 2.0 * std::sqrt(std::max(s1 * s1 + s2 * s2 - c * s1 * s2, 0.0)) / win;
        // The tone is made at -12 dB, an amplitude of about 0.25. At that level a window holding
        // only 10 ms of it reads about 0.025 and counts as a full 0.1 s, so losses are exact only
        // to about a window at each gap.
        if (amp > 0.02) ++present;
    }
    fs::remove(raw);
    return {static_cast<double>(present) * 0.1, static_cast<double>(frames) / 48000.0};
}

// Waits for a moment measured from t0, not for a span, so the time commands take does not push
// later steps back. A moment already past returns at once.
void sleep_until(Clock::time_point t0, double sec) {
    std::this_thread::sleep_until(t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(sec)));
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Looks at a real recording, timed one by one (the thread is not started:
// this loop makes the looks, ten a second).
int time_ticks(const fs::path& out, bool meeting_plays) {
    const fs::path tone = out / "tone-440.wav";
    // 60 s of tone outlast the 300 looks, which at ten a second take about 30 s.
    sh(fmt::format("sox -q -n -r 48000 -c 1 '{}' synth 60 sine 440 gain -12", tone.string()));
    std::optional<Player> player;
    if (meeting_plays) player.emplace(tone, "meeting");
    CaptureState state;
    auto session = std::make_shared<Session>(state, out, std::make_shared<linux::PulseCapturer>());
    Watchdog wd(session, {});
    StartRequest req;
    req.meeting_id = "ticks";
    if (auto s = session->start_with(req); !s) {
        fmt::print(stderr, "start: {}\n", s.error().text());
        return 1;
    }
    std::vector<double> us;
    for (int i = 0; i < 300; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto t0 = Clock::now();
        wd.tick();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    auto r = session->stop_now();
    std::sort(us.begin(), us.end());
    // With 300 looks, p50 is index 150 and p99 is index 297 of the sorted times.
    fmt::print("ticks on a real recording, {}: {} looks, p50 {:.1f}us, p99 {:.1f}us, max {:.1f}us; restarts {}\n",
               meeting_plays ? "the meeting playing" : "the meeting silent", us.size(), us[us.size() / 2], us[us.size() * 99 / 100], us.back(), r ? r->restarts : 0);
    return 0;
}

int run_fault(const std::string& fault, const fs::path& out) {
    // The silent run follows only if the first one returned 0; a failure in either gives 1.
    if (fault == "ticks") return time_ticks(out, true) || time_ticks(out, false);
    const std::string ctl = std::string(NUPI_HARNESS_DIR) + "/pulse-ctl";
    const fs::path tone = out / "tone-440.wav";
    sh(fmt::format("sox -q -n -r 48000 -c 1 '{}' synth 120 sine 440 gain -12", tone.string()));
    CaptureState state;
    auto capturer = std::make_shared<linux::PulseCapturer>();
    auto session = std::make_shared<Session>(state, out, capturer);
    Watchdog wd(session, {});
    // Passes the capturer side's nudges on to nudge(). It is set before the watchdog thread starts
    // and cleared after that thread has stopped.
    linux::set_nudge([] { nudge(); });
    wd.start();

    std::vector<std::unique_ptr<Player>> players;
    players.push_back(std::make_unique<Player>(tone, "meeting"));
    // This fault moves the recording to the output "second", so the tone must play there too;
    // otherwise the silence after the switch would count as lost sound.
    if (fault == "choose") players.push_back(std::make_unique<Player>(tone, "second"));
    // Lets the players get going, so their start-up is not taken for a loss at the head of the
    // recording.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    SideRecording side(out / "side.opus");
    StartRequest req;
    req.meeting_id = fault;
    if (auto s = session->start_with(req); !s) {
        fmt::print(stderr, "start: {}\n", s.error().text());
        return 1;
    }
    const auto t0 = Clock::now();
    // A server restart gets twice the time, leaving room for repeated attempts with growing pauses
    // after the server returns.
    const double length = fault == "restart" ? 40.0 : 20.0;
    // A negative back_after means the fault was not a restart, and the recovery line is not
    // printed.
    double down_sec = 0.0, back_after = -1.0;
    sleep_until(t0, 6.0);
    if (fault == "sink") {
        // The player names its output, so the tone stays on "meeting" while the default moves to
        // "second". The default is put back after the recording.
        sh("pactl set-default-sink second");
    } else if (fault == "choose") {
        (void)session->choose_device("output", std::string("second"));
    } else if (fault == "unplug") {
        sh(ctl + " unplug fake_mic");
        sleep_until(t0, 10.0);
        sh(ctl + " replug fake_mic");
    } else if (fault == "restart") {
        const double killed = since(t0);
        // Uses the PID file if it can be read, otherwise the PID from the environment.
        sh("kill -KILL $(cat \"$NUPI_PULSE_RUNTIME/server.pid\" 2>/dev/null || echo $NUPI_PULSE_PID)");
        // Clearing also reaps them. An ended child keeps its PID until it is waited for, so the
        // destructor's kill cannot hit another process.
        players.clear();  // they ended with the server
        sleep_until(t0, 10.0);
        // sh reads until the pipe's last writer closes it, so a server started here with that pipe
        // as its output would hold up the call; hence /dev/null.
        sh(ctl + " restart >/dev/null");
        const double answered = since(t0);
        players.push_back(std::make_unique<Player>(tone, "meeting"));
        // No tone could play in this span, so it is taken off the expected time. Killed at 6 s and
        // answering at 11 s gives 5 s, and a wall time of 40 s then expects 35 s of tone.
        down_sec = answered - killed;
        const double written = session->capture_status().written_sec;
        // Sound counts as back once more than 0.05 s has been added to what was written at the
        // server's return. The limit at length keeps a recording that never recovers from hanging
        // the run.
        while (since(t0) < length && session->capture_status().written_sec <= written + 0.05)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        back_after = since(t0) - answered;
    }
    sleep_until(t0, length);
    auto r = session->stop_now();
    // opusenc completes side.opus only when its input ends, so this must come before the file is
    // decoded below.
    side.stop();
    wd.stop();
    linux::set_nudge({});
    if (fault == "sink") sh("pactl set-default-sink meeting");
    if (!r) {
        fmt::print(stderr, "stop: {}\n", r.error().text());
        return 1;
    }
    const double played = r->wall_clock_sec - down_sec;
    // Channels count from 0, so the tone is looked for in the second of two.
    auto [tone_sec, file_sec] = tone_seconds(r->path, 2, 1);
    fmt::print("{}: wall {:.2f}s, file {:.2f}s, tone played {:.2f}s, in the file {:.2f}s: lost {:.2f}s; restarts {}, "
               "switches {}, device changes {}\n",
               fault, r->wall_clock_sec, file_sec, played, tone_sec, played - tone_sec, r->restarts, r->switches,
               r->device_changes);
    if (back_after >= 0) {
        const uint32_t n = r->restarts;
        // The pause doubles from the second attempt and stops growing at the sixth: attempts 2, 3,
        // 4, 5 and 6 give 1, 2, 4, 8 and 16 s. A first attempt has none.
        const double step = n >= 2 ? static_cast<double>(1U << std::min<uint32_t>(n - 2, 4)) : 0.0;
        fmt::print("{}: sound back {:.2f}s after the server answered again (attempt {}, back-off step then {:.0f}s)\n",
                   fault, back_after, n, step);
    }
    auto [side_tone, side_file] = tone_seconds(out / "side.opus", 2, 1);
    // Set against the same played time as the session's file, so the two losses can be compared
    // directly.
    fmt::print("{}: parecord | opusenc: file {:.2f}s, tone in the file {:.2f}s: lost {:.2f}s\n", fault, side_file,
               side_tone, played - side_tone);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fmt::print(stderr, "usage: watchdog_faults_bench sink|choose|unplug|restart|ticks OUTDIR\n");
        return 2;
    }
    return run_fault(argv[1], argv[2]);
}
