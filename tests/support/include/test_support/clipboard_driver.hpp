#pragma once
// Drives the clipboard helper over its line protocol: requests with a
// deadline on the monotonic clock, replies told apart from notices (which
// may come at any time, also between a request and its reply).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_support {

inline std::int64_t monotonic_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

class ClipboardDriver {
public:
    // Starts `argv` (with `env` as its whole environment) on two pipes;
    // standard error goes where the test's goes.
    ClipboardDriver(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            std::vector<char*> a, e;
            for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
            for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
            a.push_back(nullptr);
            e.push_back(nullptr);
            ::execve(a[0], a.data(), e.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        // A helper that died must show as a failed write, not kill the test.
        ::signal(SIGPIPE, SIG_IGN);
    }
    ClipboardDriver(const ClipboardDriver&) = delete;
    ClipboardDriver& operator=(const ClipboardDriver&) = delete;
    ~ClipboardDriver() {
        close_input();
        if (from_ >= 0) ::close(from_);
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }

    // Writes one request as the main program does (sorted keys); `text`
    // absent sends null. `expires_in` is added to the monotonic clock now.
    bool send(const std::string& op, std::optional<std::string> text, std::int64_t expires_in = 1800) {
        nlohmann::json r = {{"expires", monotonic_ms() + expires_in}, {"op", op}};
        r["text"] = text ? nlohmann::json(*text) : nlohmann::json(nullptr);
        return write_raw(r.dump() + "\n");
    }
    bool write_raw(const std::string& bytes) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            ssize_t n = ::write(to_, bytes.data() + at, bytes.size() - at);
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }
    void close_input() {
        if (to_ >= 0) ::close(to_);
        to_ = -1;
    }

    // Stops reading: the helper's writes then fail.
    void close_output() {
        if (from_ >= 0) ::close(from_);
        from_ = -1;
    }

    // The next reply ("ready" or "failed"); notices before it are kept for
    // notice(). Absent when none came in time or the output ended.
    std::optional<nlohmann::json> reply(std::chrono::milliseconds within = std::chrono::seconds(5)) {
        const auto until = monotonic_ms() + within.count();
        for (;;) {
            for (auto it = lines_.begin(); it != lines_.end(); ++it) {
                auto ev = it->value("event", "");
                if (ev == "ready" || ev == "failed") {
                    auto r = *it;
                    lines_.erase(it);
                    return r;
                }
            }
            if (!read_more(until)) return std::nullopt;
        }
    }
    // Waits for a notice by name and takes it.
    bool notice(const std::string& event, std::chrono::milliseconds within) {
        const auto until = monotonic_ms() + within.count();
        for (;;) {
            for (auto it = lines_.begin(); it != lines_.end(); ++it)
                if (it->value("event", "") == event) {
                    lines_.erase(it);
                    return true;
                }
            if (!read_more(until)) return false;
        }
    }
    // Every notice so far (read without waiting), in order, left in place.
    std::vector<std::string> notices() {
        while (read_more(monotonic_ms())) {
        }
        std::vector<std::string> names;
        for (auto& l : lines_) {
            auto ev = l.value("event", "");
            if (ev != "ready" && ev != "failed") names.push_back(ev);
        }
        return names;
    }
    // Lines that were not one JSON object each.
    const std::vector<std::string>& garbled() const { return garbled_; }

    // The exit status once the helper ends within `within`; -1 for a signal.
    std::optional<int> exit_status(std::chrono::milliseconds within) {
        const auto until = monotonic_ms() + within.count();
        while (!status_) {
            int st = 0;
            pid_t got = ::waitpid(pid_, &st, WNOHANG);
            if (got == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                break;
            }
            if (got < 0 || monotonic_ms() >= until) break;
            ::usleep(2000);
        }
        return status_;
    }

private:
    // Reads what is there until `until`; false on time out or end of output.
    bool read_more(std::int64_t until) {
        if (from_ < 0) return false;
        pollfd p{from_, POLLIN, 0};
        const auto left = until - monotonic_ms();
        if (::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0) <= 0) return false;
        char chunk[65536];
        ssize_t n = ::read(from_, chunk, sizeof chunk);
        if (n <= 0) return false;
        pending_.append(chunk, static_cast<std::size_t>(n));
        for (auto at = pending_.find('\n'); at != std::string::npos; at = pending_.find('\n')) {
            auto line = pending_.substr(0, at);
            pending_.erase(0, at + 1);
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_object()) lines_.push_back(std::move(j));
            else garbled_.push_back(line);
        }
        return true;
    }

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::optional<int> status_;
    std::string pending_;
    std::deque<nlohmann::json> lines_;
    std::vector<std::string> garbled_;
};

}  // namespace test_support
