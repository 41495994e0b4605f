#pragma once
// Faults on the harness's sound server (tests/harness/with-pulse), the same
// on PulseAudio and on PipeWire's PulseAudio server where both can do them.

#include <signal.h>
#include <sys/types.h>

#include <cstdlib>
#include <string>

#include <test_support/run.hpp>

namespace test_support::sound {

// "pulseaudio" or "pipewire", as the harness chose.
inline std::string server() {
    const char* s = std::getenv("NUPI_SOUND_SERVER");
    return s != nullptr && *s != '\0' ? s : "pulseaudio";
}
inline bool pipewire() { return server() == "pipewire"; }

// Ends recording stream `index` as the server does when it kills it.
// pipewire-pulse has no kill command; destroying the stream's node gives
// the client the same "Entity killed" error.
inline bool kill_source_output(uint32_t index) {
    const std::string n = std::to_string(index);
    if (!pipewire()) return run_shell("timeout 5 pacmd kill-source-output " + n + " 2>&1").code == 0;
    const auto node = run_shell("timeout 5 pactl list source-outputs | awk '/^Source Output #/ {on = ($3 == \"#" + n +
                                "\")} on && /object.id = / {gsub(/\"/, \"\", $3); print $3; exit}'");
    if (node.code != 0 || node.out.empty()) return false;
    return run_shell("timeout 5 pw-cli destroy " + node.out.substr(0, node.out.find('\n')) + " 2>&1").code == 0;
}

// While alive, the meeting output's monitor delivers nothing. PulseAudio
// suspends the sink; PipeWire resumes a suspended node that is being
// recorded at once, so there the graph daemon is frozen instead, which
// stops every device (the PulseAudio side keeps answering questions).
class Stall {
public:
    explicit Stall(std::string sink) : sink_(std::move(sink)) {
        if (pipewire()) {
            const char* p = std::getenv("NUPI_PIPEWIRE_PID");
            pid_ = p != nullptr ? static_cast<pid_t>(std::atoi(p)) : 0;
            ok_ = pid_ > 0 && ::kill(pid_, SIGSTOP) == 0;
        } else {
            ok_ = run_shell("timeout 10 pactl suspend-sink " + sink_ + " 1 2>&1").code == 0;
        }
    }
    Stall(const Stall&) = delete;
    Stall& operator=(const Stall&) = delete;
    ~Stall() {
        if (!ok_) return;
        if (pid_ > 0) ::kill(pid_, SIGCONT);
        else run_shell("timeout 10 pactl suspend-sink " + sink_ + " 0 2>&1");
    }
    bool ok() const { return ok_; }

private:
    std::string sink_;
    pid_t pid_ = 0;
    bool ok_ = false;
};

}  // namespace test_support::sound
