#pragma once
// tests/fakes/fake_server.py as a child on 127.0.0.1 port 0. Its standard
// input stays open here, so it ends when this side closes, even if the test
// dies. Its first line is JSON naming the port; callers parse it with their
// own JSON type.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace test_support {

// How long a fake is waited for, and how it is ended.
struct FakeServerTimes {
    // For the first line.
    std::chrono::milliseconds start{20000};
    // After its input closes, before SIGTERM.
    std::chrono::milliseconds grace{0};
    // After SIGTERM, before SIGKILL; none waits as long as it takes.
    std::optional<std::chrono::milliseconds> term;
};

class FakeServer {
public:
    // `args` come after `--port 0 --exit-on-eof`.
    FakeServer(const std::filesystem::path& script, const std::vector<std::string>& args, FakeServerTimes times = {})
        : times_(times) {
        int out[2], in[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            problem_ = "pipe";
            return;
        }
        if (::pipe2(in, O_CLOEXEC) != 0) {
            ::close(out[0]);
            ::close(out[1]);
            problem_ = "pipe";
            return;
        }
        keep_ = in[1];
        std::vector<std::string> all{"/usr/bin/python3", script.string(), "--port", "0", "--exit-on-eof"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        const int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        ::close(in[0]);
        if (rc != 0) {
            pid_ = -1;
            ::close(out[0]);
            problem_ = "cannot start the fake";
            return;
        }
        std::string got;
        const auto until = std::chrono::steady_clock::now() + times_.start;
        while (got.find('\n') == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 500))) <= 0) continue;
            char buf[256];
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        ::close(out[0]);
        if (got.find('\n') == std::string::npos) problem_ = "the fake did not report its port";
        else line_ = got.substr(0, got.find('\n'));
    }
    ~FakeServer() { stop(); }
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    // Empty when it started and wrote its first line.
    const std::string& problem() const { return problem_; }
    // The first line, without its end; empty if none came.
    const std::string& line() const { return line_; }

    void stop() {
        if (keep_ >= 0) ::close(keep_);
        keep_ = -1;
        if (pid_ <= 0) return;
        if (times_.grace.count() > 0 && reaped_within(times_.grace)) return;
        ::kill(pid_, SIGTERM);
        if (times_.term) {
            if (reaped_within(*times_.term)) return;
            ::kill(pid_, SIGKILL);
        }
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    // Looks every 20 ms.
    bool reaped_within(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    FakeServerTimes times_;
    pid_t pid_ = -1;
    int keep_ = -1;
    std::string line_;
    std::string problem_;
};

}  // namespace test_support
