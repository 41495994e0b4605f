/*
 * Runs posted jobs on one thread: post queues under the mutex and wakes run, which takes them from
 * the front.
 */
#include "base/lane.hpp"

#include <pthread.h>

namespace base {

Lane::Lane(std::string name) : name_(std::move(name)) {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

Lane::~Lane() {
  thread_.request_stop();
  ready_.notify_all();
}

void Lane::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  ready_.notify_one();
}

void Lane::run(std::stop_token stop) {
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      if (!ready_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
      // The job is moved out and the lock released before it runs, so a job may itself post to
      // this lane.
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // No exception may end the lane for the work behind this one.
    try {
      job();
    } catch (...) {
    }
  }
}

}  // namespace base
