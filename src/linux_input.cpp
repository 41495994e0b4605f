/*
 * Runs a helper program as a child and carries text lines both ways. Process::start makes the
 * pipes, spawns the child and detaches a thread running read_lines, which pushes each complete
 * line into a Lines queue that the owner empties with try_recv or recv_timeout. Thread and owner
 * share the queue through a shared_ptr, so either side may finish first. Dropping a Process closes
 * the child's input, tells the reader that nobody receives, and passes the pid to a reaping
 * thread, or to the leftovers list if no thread can start.
 */
#include "linux_input.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace linux_input {

// The caller must hold mu_. The queue is checked before closed_, so lines pushed just before the
// close are still delivered.
Lines::Got Lines::take_locked() {
  if (!lines_.empty()) {
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }
  if (closed_) return Disconnected{};
  return Empty{};
}

Lines::Got Lines::try_recv() {
  std::lock_guard lock(mu_);
  return take_locked();
}

Lines::Got Lines::recv_timeout(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  // The condition is tested before sleeping too, so a line pushed earlier isn't missed. After a
  // timeout, take_locked gives Empty.
  cv_.wait_for(lock, wait, [&] { return !lines_.empty() || closed_; });
  return take_locked();
}

void Lines::push(std::string line) {
  {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  cv_.notify_all();
}

void Lines::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool Lines::receiver_gone() {
  std::lock_guard lock(mu_);
  return receiver_gone_;
}

// The reader looks at this flag only when it has a line to deliver, so a silent child keeps its
// reader blocked in read until the output ends.
void Lines::drop_receiver() {
  std::lock_guard lock(mu_);
  receiver_gone_ = true;
  lines_.clear();
}

namespace {

// Children whose reaper could not start, reaped at the next start or drop.
std::mutex leftovers_mu;
std::vector<pid_t> leftovers;

// Decodes each sequence to its code point, since checking the bit patterns alone would let
// overlong forms and surrogates through.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len;
    char32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // The smallest code point that needs this many bytes. The bytes C0 AF decode to 0x2F, which is
    // below 0x80, so this overlong form is refused.
    const char32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Reads the child's lines until its output ends, a line is too long or
// not UTF-8, or nobody receives any more.
void read_lines(base::UniqueFd out, std::shared_ptr<Lines> lines) {
  char buf[8192];
  std::string line;
  bool done = false;
  while (!done) {
    const ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A last line without its line feed still counts.
      if (!line.empty() && line.size() <= HELPER_LINE_LIMIT && valid_utf8(line) && !lines->receiver_gone())
        lines->push(std::move(line));
      break;
    }
    for (std::string_view chunk(buf, static_cast<std::size_t>(n)); !chunk.empty();) {
      const auto lf = chunk.find('\n');
      line.append(chunk.substr(0, lf));
      if (lf == std::string_view::npos) {
        // One byte over the limit may still be a carriage return.
        if (line.size() > HELPER_LINE_LIMIT + 1) done = true;
        break;
      }
      chunk.remove_prefix(lf + 1);
      // The carriage return goes before the length check: 4095 characters followed by CR LF make
      // 4096 bytes here, then 4095, which still passes.
      if (line.ends_with('\r')) line.pop_back();
      if (line.size() > HELPER_LINE_LIMIT || !valid_utf8(line) || lines->receiver_gone()) {
        done = true;
        break;
      }
      lines->push(std::exchange(line, {}));
    }
  }
  // Closing the read end makes a child that keeps printing fail its write instead of blocking on a
  // full pipe.
  out.reset();
  lines->close();
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

void reap_leftovers() {
  std::lock_guard lock(leftovers_mu);
  // WNOHANG gives 0 for a child still running, which stays listed. ECHILD means there is nothing
  // left to wait for, so the entry goes too.
  std::erase_if(leftovers, [](pid_t pid) {
    const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

std::expected<Process, std::string> Process::start(const std::vector<std::string>& argv) {
  reap_leftovers();
  if (argv.empty()) return std::unexpected(base::errno_text(EINVAL));
  int in[2], out[2];
  // O_CLOEXEC keeps these ends out of programs that other threads start meanwhile. The child's
  // copies made by dup2 don't carry the flag.
  if (::pipe2(in, O_CLOEXEC) < 0) return std::unexpected("helper has no input");
  base::UniqueFd in_read(in[0]), in_write(in[1]);
  if (::pipe2(out, O_CLOEXEC) < 0) return std::unexpected("helper has no output");
  base::UniqueFd out_read(out[0]), out_write(out[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Only the three standard streams: a stray pipe end in one helper would
  // hide the end of input from another.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The child starts with default signal handling, SIGPIPE included.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  // A spawned child inherits the calling thread's blocked signals unless a mask is given.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn doesn't search PATH, and it returns the error number instead of setting errno.
  const int err = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return std::unexpected(base::errno_text(err));
  // The parent must let go of the child's ends: with out_write still open here, the reader would
  // never see the end of output.
  in_read.reset();
  out_write.reset();

  Process p;
  p.pid_ = pid;
  p.input_ = std::move(in_write);
  p.lines_ = std::make_shared<Lines>();
  try {
    std::thread(read_lines, std::move(out_read), p.lines_).detach();
  } catch (const std::system_error&) {
    // No child is left without a reader or an owner.
    ::kill(pid, SIGKILL);
    // SIGKILL can't be caught, so the wait in reap is short. Setting pid_ to -1 afterwards stops
    // the destructor from reaping the same pid again.
    p.input_.reset();
    reap(pid);
    p.pid_ = -1;
    return std::unexpected("helper reader could not start");
  }
  return p;
}

Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), input_(std::move(o.input_)), lines_(std::move(o.lines_)) {}

Process& Process::operator=(Process&& o) noexcept {
  // Without this test, a self-assignment would drop the very child it is meant to keep.
  if (this != &o) {
    drop();
    pid_ = std::exchange(o.pid_, -1);
    input_ = std::move(o.input_);
    lines_ = std::move(o.lines_);
  }
  return *this;
}

Process::~Process() { drop(); }

void Process::drop() {
  input_.reset();
  // The queue pointer is null in a moved-from Process, whose pid_ of -1 also ends drop early.
  if (lines_) lines_->drop_receiver();
  lines_.reset();
  reap_leftovers();
  if (pid_ < 0) return;
  const pid_t pid = std::exchange(pid_, -1);
  try {
    std::thread(reap, pid).detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(leftovers_mu);
    leftovers.push_back(pid);
  }
}

std::expected<void, std::string> Process::send(std::string_view text) {
  if (!input_) return std::unexpected("helper ended");
  std::string line(text);
  line += '\n';
  // A child that is gone must give the write's error, never SIGPIPE: the
  // signal is held for this thread and any it raised is taken back.
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending_before;
  sigpending(&pending_before);
  // A SIGPIPE that was already pending came from elsewhere and must stay pending, so it isn't
  // taken back below.
  const bool was_pending = sigismember(&pending_before, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  const int err = base::write_all(input_.get(), line);
  if (err == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    // The zero timeout makes this a poll: it fails with EAGAIN and ends the loop if no signal is
    // pending.
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (err != 0) return std::unexpected(base::errno_text(err));
  return {};
}

}  // namespace linux_input
