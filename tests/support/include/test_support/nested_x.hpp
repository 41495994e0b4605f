#pragma once
// A nested Xephyr on the current display. Keys and clicks typed with xdotool
// into Xephyr's window on the outer display reach the inner server from
// Xephyr's own keyboard and mouse, not from an XTest device; so a listener
// that drops XTest events can still be driven from a test.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "test_support/run.hpp"

extern char** environ;

namespace test_support {

class NestedX {
public:
    NestedX() = default;
    ~NestedX() { stop(); }
    NestedX(const NestedX&) = delete;
    NestedX& operator=(const NestedX&) = delete;

    // Starts Xephyr with a screen of `size` ("640x480") on $DISPLAY, then
    // gives its window the outer keyboard focus and puts the pointer in it.
    // Returns "" or what went wrong; Xephyr is ended either way by stop().
    std::string start(const std::string& size) {
        const char* d = std::getenv("DISPLAY");
        if (!d || !*d) return "no DISPLAY: run under with-desktop";
        outer_ = d;
        int fds[2];
        if (::pipe(fds) != 0) return std::string("pipe: ") + std::strerror(errno);
        // Only the write end may reach Xephyr, or its end would not end the read.
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        const std::string fd = std::to_string(fds[1]);
        const char* argv[] = {"Xephyr", "-displayfd", fd.c_str(), "-ac", "-nolisten", "tcp", "-noreset",
                              "-screen", size.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int spawned = posix_spawnp(&pid_, "Xephyr", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (spawned != 0) {
            pid_ = 0;
            ::close(fds[0]);
            return std::string("cannot start Xephyr: ") + std::strerror(spawned);
        }
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (number.empty()) return "Xephyr did not start";
        inner_ = ":" + number;
        const auto win = run_shell(outer_xdotool("search --sync --class Xephyr")).out;
        window_ = win.substr(0, win.find('\n'));
        if (window_.empty() || window_.find_first_not_of("0123456789") != std::string::npos)
            return "no window for " + inner_ + ": " + win;
        run_shell(outer_xdotool("windowactivate --sync " + window_));
        run_shell(outer_xdotool("mousemove --window " + window_ + " 200 200"));
        return "";
    }

    // Ends Xephyr and waits for it; once is enough, later calls do nothing.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = 0;
    }

    const std::string& outer() const { return outer_; }  // the display Xephyr's window is on
    const std::string& inner() const { return inner_; }  // Xephyr's own display, ":N"
    const std::string& window() const { return window_; }  // its window on the outer display
    pid_t pid() const { return pid_; }

private:
    std::string outer_xdotool(const std::string& args) const {
        return "DISPLAY=" + outer_ + " timeout 10 xdotool " + args + " 2>&1";
    }

    std::string outer_, inner_, window_;
    pid_t pid_ = 0;
};

}  // namespace test_support
