/*
 * Runs a privileged process that reads input devices and pastes through a virtual keyboard for one
 * desktop user, while that user's session allows it. Startup first checks the caller, its session
 * and this executable; then a detached thread reads request lines and hands them over through a
 * one-line slot. The main loop polls the session, the devices and that slot, and opens or releases
 * devices whenever permission changes. Replies go out as lines on standard output, and losing that
 * output ends the run.
 */
#include "broker.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "devices.hpp"
#include "keyboard.hpp"
#include "os.hpp"
#include "protocol.hpp"
#include "session/session.hpp"

namespace nupi_input {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto loop_pause = 8ms;
// The age an answer about the session may reach before the loop asks again; a locked desktop is
// noticed after about this long plus one pass.
constexpr auto check_interval = 75ms;
constexpr auto scan_interval = 1s;

// Held for a whole line, so lines from different threads cannot mix even when a write is split.
std::mutex stdout_mu;

// Request lines from the reader thread, at most one waiting.
class Requests {
public:
  enum class Took { line, nothing, ended };
  // The reader's side: waits while a line is waiting; false once the main
  // loop is gone.
  bool put(std::string line) {
    std::unique_lock lock(mu_);
    // Waiting here stops the reader from taking in more input than the main loop has handled. The
    // second condition lets leave() wake it although the slot is still full.
    cv_.wait(lock, [&] { return !line_ || gone_; });
    if (gone_) return false;
    line_ = std::move(line);
    return true;
  }
  void end() {
    // Nobody needs waking, because take() polls and does not wait.
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  void leave() {
    {
      std::lock_guard lock(mu_);
      gone_ = true;
    }
    cv_.notify_all();
  }
  Took take(std::string& out) {
    std::lock_guard lock(mu_);
    // The waiting line is looked at before the end mark, so a request sent just before the input
    // closed is still carried out.
    if (line_) {
      out = std::move(*line_);
      line_.reset();
      cv_.notify_all();
      return Took::line;
    }
    return ended_ ? Took::ended : Took::nothing;
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> line_;
  bool ended_ = false;
  bool gone_ = false;
};

// Reads request lines of at most 32 bytes; anything longer, an unterminated
// last line or the end of input stops it.
void read_stdin(std::shared_ptr<Requests> requests) {
  std::string buf;
  for (;;) {
    std::string line;
    bool ended = false;
    while (true) {
      const auto lf = buf.find('\n');
      if (lf != std::string::npos) {
        line = buf.substr(0, lf);
        buf.erase(0, lf + 1);
        break;
      }
      // A buffer of exactly the limit may still get its line feed as the next byte; beyond that
      // the line is too long whatever follows.
      if (buf.size() > request_limit) {
        ended = true;
        break;
      }
      char chunk[64];
      const ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended = true;
        break;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    // The length is checked again because a chunk holds 64 bytes: a line of 40 with its line feed
    // can arrive at once and never meet the buffer test above.
    if (ended || line.size() > request_limit || !requests->put(std::move(line))) break;
  }
  requests->end();
}

struct Ids {
  std::uint32_t uid;
  pid_t parent;
};

// Makes raw bytes printable in an error message: a quote becomes \x22 and the byte 0xff becomes
// \xff.
std::string quoted(std::string_view raw) {
  std::string out = "\"";
  for (const char c : raw) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7f && c != '"' && c != '\\') {
      out += c;
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", b);
      out += esc;
    }
  }
  return out + "\"";
}

std::filesystem::path installed_path() {
#ifdef NUPI_TESTING
  // A test build may be checked against its own build-tree path.
  if (const char* p = std::getenv("NUPI_TEST_INPUT_BROKER"); p && *p) return p;
#endif
  return INSTALLED;
}

std::unique_ptr<Os> pick_os() {
#ifdef NUPI_TESTING
  // The stand-in devices, only where a test provides their folder.
  const char* folder = std::getenv("NUPI_TEST_INPUT_DEVICES");
  const std::filesystem::path path = folder && *folder ? folder : "/run/nupi-test-input";
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return fake_os(path);
#endif
  return linux_os();
}

// Accepts a start only as root on behalf of a non-root user whose uid also owns the parent
// process, and only from the installed, root-owned executable. The parent's owner is read from its
// /proc entry.
std::expected<Ids, std::string> startup_ids() {
  if (::geteuid() != 0) return std::unexpected("input broker must be opened by Polkit");
  const char* raw = std::getenv("PKEXEC_UID");
  if (!raw) return std::unexpected("environment variable not found");
  const std::string_view value(raw);
  if (!valid_utf8(value)) return std::unexpected("environment variable was not valid unicode: " + quoted(value));
  const auto uid = parse_uid(value);
  if (!uid) return std::unexpected(uid.error());
  if (*uid == 0) return std::unexpected("a desktop user must request input access");
  const pid_t parent = ::getppid();
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(parent)).c_str(), &st) < 0) return std::unexpected(os_text(errno));
  if (st.st_uid != *uid) return std::unexpected("input client has another owner");
  std::error_code ec;
  const auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return std::unexpected(os_text(ec.value()));
  const auto want = installed_path();
  // The running path has its links resolved but the expected one does not, so the installed path
  // must be free of symbolic links to match.
  if (exe.compare(want) != 0) return std::unexpected("input broker is not the installed executable");
  struct stat exe_st {};
  if (::stat(want.c_str(), &exe_st) < 0) return std::unexpected(os_text(errno));
  if (exe_st.st_uid != 0) return std::unexpected("input broker is not the installed executable");
  return Ids{*uid, parent};
}

struct Broker {
  std::unique_ptr<Os> os = pick_os();
  Devices devices;
  std::optional<Keyboard> keyboard;

  // The keyboard is released while the Os object still exists, also from the destructor, whose
  // body runs before the members are destroyed. Calling it twice does no harm, since the first
  // call leaves nothing to release.
  void release() {
    if (keyboard) release_keyboard(*os, *keyboard);
    keyboard.reset();
    devices.clear();
  }
  ~Broker() { release(); }
};

}  // namespace

// Short writes are continued. Once run() has made the output non-blocking, a full pipe comes back
// as an error instead of stalling the loop.
std::expected<void, std::string> send(const std::string& line) {
  std::lock_guard lock(stdout_mu);
  std::string text = line + '\n';
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(1, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_text(errno));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> run() {
  const auto ids = startup_ids();
  if (!ids) return std::unexpected(ids.error());
  auto resolved = session::Session::for_user(ids->uid, static_cast<std::uint32_t>(ids->parent));
  if (!resolved) return std::unexpected(resolved.error());
  const session::Session& s = *resolved;
  if (!s.allowed() || !s.primary_seat()) return std::unexpected("unlock the active local desktop before allowing dictation");
  const int flags = ::fcntl(1, F_GETFL);
  if (flags < 0 || ::fcntl(1, F_SETFL, flags | O_NONBLOCK) < 0)
    return std::unexpected("input reply pipe could not be bounded");

  // Shared ownership is needed because the detached reader may still be blocked in read() after
  // run() has returned.
  auto requests = std::make_shared<Requests>();
  // A reader that cannot start stops the program without a line.
  try {
    std::thread(read_stdin, requests).detach();
  } catch (const std::system_error&) {
    std::_Exit(70);
  }
  // Wakes a reader stuck in put() on each way out of the function. Being declared before the
  // Broker, it is destroyed after it, so the keyboard is released first.
  struct Leave {
    std::shared_ptr<Requests> r;
    ~Leave() { r->leave(); }
  } leave{requests};

  Broker b;
  const Send report = [](const std::string& line) { return send(line); };
  const auto pauses = real_pauses();
  // Gives paste a way to ask the session again instead of relying on the loop's last answer.
  const FreshCheck fresh = [&s]() { return s.check(); };
  bool allowed = false, was_allowed = false, check_failed = false;
  std::uint32_t last_mods = 0;
  // Starts further back than the check interval, so the first pass asks the session before it
  // opens a device.
  auto last_check = Clock::now() - 1s;
  auto last_scan = Clock::now() - 2s;

  for (;;) {
    if (Clock::now() - last_check >= check_interval) {
      if (const auto answer = s.check()) {
        allowed = *answer;
        check_failed = false;
      } else {
        // Reported once per run of failures; the flag is cleared by the next successful answer.
        if (!check_failed)
          if (auto sent = send("unavailable " + clean_text(answer.error())); !sent) return sent;
        allowed = false;
        check_failed = true;
      }
      last_check = Clock::now();
    }
    // Acts on changes only, and releases in both directions so that nothing from the earlier state
    // is carried over. A session that is refused from the start therefore sends no "suspended".
    if (allowed != was_allowed) {
      b.release();
      last_mods = 0;
      if (allowed) {
        scan(*b.os, b.devices, report);
        auto made = create_keyboard(*b.os, pauses);
        if (!made) return std::unexpected(made.error());
        b.keyboard = std::move(*made);
        if (auto sent = send("ready"); !sent) return sent;
      } else {
        if (auto sent = send("suspended"); !sent) return sent;
        if (auto sent = send("lost"); !sent) return sent;
      }
    }
    if (allowed && Clock::now() - last_scan >= scan_interval) {
      scan(*b.os, b.devices, report);
      last_scan = Clock::now();
    }
    was_allowed = allowed;

    std::string line;
    switch (requests->take(line)) {
      case Requests::Took::nothing:
        break;
      // The client closing its end is the normal way to stop and gives exit status 0, whereas an
      // unknown request ends the run as a failure.
      case Requests::Took::ended:
        return {};
      case Requests::Took::line: {
        const auto number = paste_number(line);
        if (!number) return std::unexpected("unknown input operation");
        if (auto done = paste(*b.os, *number, allowed, b.devices, b.keyboard, fresh, report, pauses); !done)
          return done;
        break;
      }
    }
    if (allowed)
      if (auto done = read_step(*b.os, b.devices, last_mods, report); !done) return done;
    std::this_thread::sleep_for(loop_pause);
  }
}

// With SIGPIPE ignored, a vanished client shows up as a write error, so run() returns and its
// destructors release the keyboard. The "failed" line may be lost with the output, hence its
// ignored result and the copy on standard error.
int main() {
  ::signal(SIGPIPE, SIG_IGN);
  const auto done = run();
  if (done) return 0;
  (void)send("failed " + clean_text(done.error()));
  std::fprintf(stderr, "Nupi input: %s\n", done.error().c_str());
  return 1;
}

}  // namespace nupi_input
