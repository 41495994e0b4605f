#pragma once
// The asynchronous runtime: a task pool, a blocking pool that grows on
// demand, and timers. Owned by the App; usable from any thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace shell {

// A running timer; cancel() stops it (also from inside its own callback).
// Dropping the handle does not cancel.
class Timer {
 public:
  Timer() = default;
  void cancel() const;
  bool active() const;

  struct State;
  explicit Timer(std::shared_ptr<State> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<State> state_;
};

class Runtime {
 public:
  struct Options {
    std::size_t task_threads = 0;        // 0: the number of processors (at least 2)
    std::size_t blocking_max = 512;      // upper bound of the blocking pool
    std::chrono::milliseconds blocking_idle{10'000};  // an idle blocking thread ends after this
  };
  Runtime();
  explicit Runtime(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Short tasks (command bodies).
  void spawn(std::function<void()> task);
  // Work that may block (file I/O, D-Bus, dialogs); a new thread starts
  // whenever every blocking thread is busy.
  void spawn_blocking(std::function<void()> task);
  // Runs `fn` on the task pool after `delay`, or every `period`.
  Timer after(std::chrono::steady_clock::duration delay, std::function<void()> fn);
  Timer every(std::chrono::steady_clock::duration period, std::function<void()> fn);

  // The task pool's context, for sockets and timers of one's own; its
  // handlers run on the task threads (use a strand where order matters).
  boost::asio::io_context& io();
  std::size_t blocking_threads() const;

  // Stops taking work and joins every thread; queued blocking work still runs.
  void shutdown();
  // The same, but waits at most `grace` for the blocking pool (none: for
  // ever); a blocking task still running then is left to end on its own.
  // Answers how many were left.
  std::size_t shutdown_within(std::optional<std::chrono::milliseconds> grace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
