// A helper program run as a child: text lines to its standard input, and
// every line it prints arriving on a channel that a reader thread fills.
// The input broker and the clipboard helper are both spoken to this way.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/files.hpp"

namespace linux_input {

// The longest line a helper may print; a longer one ends the reader.
inline constexpr std::size_t HELPER_LINE_LIMIT = 4095;

// Lines from the reader thread, in order. Disconnected once the reader
// has stopped and every line before that was taken.
class Lines {
public:
  struct Empty {};
  struct Disconnected {};
  using Got = std::variant<std::string, Empty, Disconnected>;

  Got try_recv();
  Got recv_timeout(std::chrono::milliseconds wait);

  // The reader's side.
  void push(std::string line);
  void close();
  bool receiver_gone();
  void drop_receiver();

private:
  Got take_locked();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool closed_ = false;
  bool receiver_gone_ = false;
};

class Process {
public:
  // Starts `argv` (argv[0] is the program path; the environment is
  // inherited) with pipes for its standard input and output, standard
  // error on /dev/null and no other descriptor of ours.
  static std::expected<Process, std::string> start(const std::vector<std::string>& argv);

  Process(Process&& o) noexcept;
  Process& operator=(Process&&) noexcept;
  // Closes the child's input and leaves a thread to reap it; never waits
  // and never signals the child.
  ~Process();

  // Writes `text` and a line feed; "helper ended" once the input is closed,
  // else the system's text of a failed write.
  std::expected<void, std::string> send(std::string_view text);

  Lines& lines() { return *lines_; }
  pid_t pid() const { return pid_; }

private:
  Process() = default;
  void drop();

  pid_t pid_ = -1;
  base::UniqueFd input_;
  std::shared_ptr<Lines> lines_;
};

// The caller's last-moment step before the keystroke.
using CommitStep = std::function<std::expected<void, std::string>()>;
// Whether login1 confirms the desktop is still active and unlocked.
using UnlockedCheck = std::function<std::expected<bool, std::string>()>;

// One Ctrl+V typed through XTest on the default X11 display, after the
// physical keyboard is idle, the session is confirmed and `commit` went
// well. The display is opened for this paste and closed before the answer.
std::expected<void, std::string> paste_x11(const CommitStep& commit, const UnlockedCheck& confirmed_unlocked);

// The session's paste keystroke: XTest off Wayland, else the input broker.
std::expected<void, std::string> paste(const CommitStep& commit);

// Reaps, without waiting, the children whose reaper thread could not start.
void reap_leftovers();

}  // namespace linux_input
