// A serial lane: work runs one at a time, in arrival order, on the lane's
// own thread, never on the caller's.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace base {

class Lane {
 public:
  // The thread's name is cut at 15 bytes by Linux.
  explicit Lane(std::string name);
  // Work already running finishes; work still queued is dropped.
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  void post(std::function<void()> work);

 private:
  void run(std::stop_token stop);

  std::string name_;
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<std::function<void()>> queue_;
  std::jthread thread_;
};

}  // namespace base
