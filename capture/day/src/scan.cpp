/*
 * Runs a separate process over one recorded piece and turns its printed answer into a verdict. The
 * caller forks the program and polls for its exit, the time limit or a cancel, while a detached
 * thread collects the child's standard output from a pipe. The last line that looks like a JSON
 * object is parsed, and the scores of both channels decide the verdict. A scan that gives no
 * answer, whatever the cause, leads to Speech, so a failed scan does not mark a piece silent.
 */
#include "capture/day/scan.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/orphans.hpp"

namespace capture::day_scan {
namespace {

constexpr auto POLL = std::chrono::milliseconds(100);
// A scan runs below the capture threads' priority.
constexpr int NICENESS = 10;

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        // The lead byte gives its low bits and each following byte adds six: C3 A9 starts with 3
        // and becomes 3 * 64 + 0x29 = 0xE9.
        uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; k < n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d >> 6) != 0x2) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // A code point must use its shortest form, so C0 80, which decodes to 0, is refused.
        // Surrogates and values above 0x10FFFF are refused too.
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

struct Output {
    std::string text;
    bool ok = true;
};

}  // namespace

// Deletes the child's scratch folder with what it holds; only a real folder
// of ours, never what a link points at.
void remove_scratch(pid_t pid) {
    const auto folder = scratch(pid);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

Options options() {
    Options o;
#if NUPI_TESTING
    // A variable that is set but empty leaves the default in place.
    if (const char* p = std::getenv("NUPI_TEST_SCAN_PROGRAM"); p && *p) o.program = p;
    if (const char* l = std::getenv("NUPI_TEST_SCAN_LIMIT_MS"); l && *l) o.limit = std::chrono::milliseconds(std::atol(l));
#endif
    return o;
}

std::optional<Scanned> last_answer(std::string_view output) {
    std::vector<std::string_view> lines;
    for (size_t pos = 0; pos < output.size();) {
        const size_t nl = output.find('\n', pos);
        std::string_view line = output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    // The child may print other lines around its answer, so the search runs from the end. It stops
    // at the first line that starts with a brace, and earlier ones are not tried if that line does
    // not parse.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (it->starts_with('{')) return from_line(*it);
    return std::nullopt;
}

std::optional<Scanned> scan(const std::filesystem::path& piece, const Options& opts) {
    std::string program = opts.program.string();
    if (program.empty()) {
        // Running /proc/self/exe still works after an upgrade replaced our file.
        std::error_code ec;
        // The link is read just to learn that it can be; what gets executed is the link itself.
        if (std::filesystem::read_symlink("/proc/self/exe", ec).empty()) return std::nullopt;
        program = "/proc/self/exe";
    }
    std::string flag(FLAG), path = piece.string();
    // Built before the fork, since allocating memory is not allowed between fork and exec. The
    // three strings must outlive the exec call, as argv points into them.
    std::vector<char*> argv = {program.data(), flag.data(), path.data(), nullptr};
    int out[2];
    // Close-on-exec keeps both ends out of programs that other threads start meanwhile. The copies
    // dup2 makes in the child lack the flag and survive its exec.
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) {
        ::close(out[0]);
        ::close(out[1]);
        return std::nullopt;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal is not sent for a parent that died before prctl ran; a changed parent
        // id reveals that case.
        if (::getppid() != parent) ::_exit(127);
        ::setpriority(PRIO_PROCESS, 0, NICENESS);
        ::dup2(null_fd, 0);
        ::dup2(out[1], 1);
        ::dup2(null_fd, 2);
        ::close_range(3, ~0u, 0);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(null_fd);
    ::close(out[1]);
    // The parent has closed its own write end by now; were it still open, the reader would never
    // see the end of the output.
    if (pid < 0) {
        ::close(out[0]);
        return std::nullopt;
    }

    // The reader owns the read end; after a kill nobody waits for it.
    auto promise = std::make_shared<std::promise<Output>>();
    // Shared ownership lets the detached thread set its result even after this function has
    // returned.
    auto answer = promise->get_future();
    try {
        std::thread([fd = out[0], promise] {
            Output o;
            char buf[4096];
            for (;;) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n > 0) {
                    o.text.append(buf, static_cast<size_t>(n));
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                break;
            }
            ::close(fd);
            // Text that is not valid UTF-8 is dropped whole, so last_answer finds no line and the
            // scan gives nothing.
            if (!valid_utf8(o.text)) o.text.clear();
            promise->set_value(std::move(o));
        }).detach();
    } catch (...) {
        ::close(out[0]);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        remove_scratch(pid);
        return std::nullopt;
    }

    const auto started = std::chrono::steady_clock::now();
    bool ended = false;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            // The exit status is not looked at; whether there is a result depends on the output
            // alone.
            ended = true;
            break;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || std::chrono::steady_clock::now() - started > opts.limit || (opts.cancel && *opts.cancel)) {
            ::kill(pid, SIGKILL);
            // Reaping the child leaves no zombie and makes sure it has stopped before its scratch
            // folder is removed.
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
            break;
        }
        std::this_thread::sleep_for(POLL);
    }

    std::optional<Scanned> result;
    // A grandchild could keep the pipe open after the child ended; the wait
    // for the reader is bounded by the same limit.
    if (ended && answer.wait_for(opts.limit) == std::future_status::ready) result = last_answer(answer.get().text);
    remove_scratch(pid);
    return result;
}

}  // namespace capture::day_scan

namespace capture::day {

using day_plan::Verdict;

std::optional<double> ogg_sec(const std::filesystem::path& piece) {
    auto last = orphans::last_page(piece);
    if (!last || !*last) return std::nullopt;
    return (*last)->seconds;
}

Judged verdict_of(const std::optional<day_scan::Scanned>& answer, const std::filesystem::path& piece) {
    if (!answer) return {Verdict::Speech, ogg_sec(piece)};
    if (!answer->durationSec) return {Verdict::Unreadable, ogg_sec(piece)};
    const double d = *answer->durationSec;
    const auto& l = answer->left;
    const auto& r = answer->right;
    if (!l || !r) return {Verdict::Speech, d};
    const bool empty = l->empty() || r->empty();
    // With an empty score list, a piece of 1.5 s is Speech, while one of 300 s is Unreadable
    // unless the other list holds a score above 19.
    if (empty && d < 2.0) return {Verdict::Speech, d};
    // One window of 20 or more in either channel is enough. Lists 3, 20 and 0 give Speech; 3, 19
    // and 0 give Silent.
    for (const auto* list : {&*l, &*r})
        for (int s : *list)
            if (s > 19) return {Verdict::Speech, d};
    if (empty) return {Verdict::Unreadable, d};
    return {Verdict::Silent, d};
}

Judged judge_file(const std::filesystem::path& piece, const day_scan::Options& opts) {
    return verdict_of(day_scan::scan(piece, opts), piece);
}

Judged judge_file(const std::filesystem::path& piece) { return judge_file(piece, day_scan::options()); }

}  // namespace capture::day
