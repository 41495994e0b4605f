#pragma once
// Helpers for tests that run against the harness's PulseAudio server.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <test_support/run.hpp>

extern char** environ;

namespace nupi_test {

// Runs a shell line (bounded by `timeout`); answers its standard output.
inline std::string sh(const std::string& line, int timeout_s = 10) {
    return test_support::run_shell("timeout " + std::to_string(timeout_s) + " sh -c '" + line + "' 2>&1").out;
}

// A child process owned by the test; stopped by its PID when dropped.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
        std::vector<std::string> envs;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string s = *e;
            if (env.count(s.substr(0, s.find('='))) == 0) envs.push_back(s);
        }
        for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
        std::vector<char*> a, e;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        for (auto& s : envs) e.push_back(s.data());
        e.push_back(nullptr);
        if (::posix_spawnp(&pid_, a[0], nullptr, nullptr, a.data(), e.data()) != 0) pid_ = -1;
    }
    Child(const Child&) = delete;
    ~Child() { stop(); }
    pid_t pid() const { return pid_; }
    // Waits for the child to end by itself, at most `limit`.
    bool wait_for(std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
            int st;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return pid_ <= 0;
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        if (!wait_for(std::chrono::seconds(3))) {
            ::kill(pid_, SIGKILL);
            int st;
            ::waitpid(pid_, &st, 0);
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// The harness's server process, to freeze it.
inline std::optional<pid_t> server_pid() {
    const char* p = std::getenv("NUPI_PULSE_PID");
    if (p == nullptr) return std::nullopt;
    return static_cast<pid_t>(std::atoi(p));
}

// Keeps the server frozen (SIGSTOP) while alive; thawed when dropped.
class Frozen {
public:
    explicit Frozen(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
    Frozen(const Frozen&) = delete;
    ~Frozen() { ::kill(pid_, SIGCONT); }

private:
    pid_t pid_;
};

// Polls `cond` every 20 ms until true or `limit` passes.
template <typename F>
bool eventually(F cond, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace nupi_test
