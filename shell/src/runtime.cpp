/*
 * Runs work on two sets of threads: a fixed set that drives an asio io_context, and a blocking
 * pool that grows on demand and shrinks when idle. spawn and the timers use the first,
 * spawn_blocking the second. Shutdown closes the blocking pool before it stops the io_context, so
 * blocking tasks it waits for still find the io_context running. Exceptions from tasks are printed
 * and do not reach whoever queued them.
 */
#include "shell/runtime.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <optional>
#include <algorithm>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

namespace shell {

namespace {
// pthread_setname_np refuses a longer name outright, so it is cut: nupi-block-10000 becomes
// nupi-block-1000.
void name_thread(const std::string& name) {
  // Linux keeps 15 bytes of a thread name.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void run_guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    fmt::print(stderr, "[nupi] task failed: {}\n", e.what());
  } catch (...) {
    fmt::print(stderr, "[nupi] task failed\n");
  }
}
}  // namespace

struct Timer::State {
  explicit State(boost::asio::io_context& io) : timer(io) {}
  boost::asio::steady_timer timer;
  // Guards timer, which asio does not allow two threads to use at once. The flags are atomic
  // because they are also read without this lock.
  std::mutex mu;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> finished{false};
  std::chrono::steady_clock::duration period{};
  bool repeat = false;
  std::function<void()> fn;
};

void Timer::cancel() const {
  if (!state_) return;
  // The flag is set before the lock is taken. If arm got the lock first, the wait it started is
  // cancelled below; if it comes later, it sees the flag and starts none. A callback already
  // running is not waited for.
  state_->cancelled = true;
  std::lock_guard lock(state_->mu);
  state_->timer.cancel();
}

bool Timer::active() const { return state_ && !state_->cancelled && !state_->finished; }

// The blocking pool. Its threads share it, so a thread left running past a
// bounded shutdown never outlives the state it uses.
struct BlockingPool {
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable left;  // a thread left its loop
  std::deque<std::function<void()>> queue;
  std::list<std::jthread> blocking;
  std::vector<std::thread::id> ended;  // threads that left on idle, to join
  std::chrono::milliseconds idle_limit{};
  std::size_t idle = 0;
  std::size_t live = 0;
  std::size_t serial = 0;
  bool stopping = false;
  bool shut = false;

  void blocking_loop() {
    std::unique_lock lock(mu);
    for (;;) {
      if (queue.empty()) {
        // stopping counts only once the queue is empty, so tasks queued before shutdown still run.
        if (stopping) break;
        ++idle;
        bool woke = cv.wait_for(lock, idle_limit, [&] { return stopping || !queue.empty(); });
        --idle;
        if (!woke) break;  // idle too long
        continue;
      }
      auto fn = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      run_guarded(fn);
      // Destroys the captures while mu is free; a destructor that queued more work would deadlock
      // under the lock.
      fn = nullptr;
      lock.lock();
    }
    --live;
    ended.push_back(std::this_thread::get_id());
    left.notify_all();
  }

  // Ended threads are moved to a local list so that they can be joined with the lock released,
  // without holding up other users of the pool.
  void reap_locked(std::unique_lock<std::mutex>& lock) {
    if (ended.empty()) return;
    std::list<std::jthread> done;
    for (auto it = blocking.begin(); it != blocking.end();) {
      auto id = it->get_id();
      if (std::find(ended.begin(), ended.end(), id) != ended.end()) {
        done.splice(done.end(), blocking, it++);
      } else {
        ++it;
      }
    }
    ended.clear();
    lock.unlock();
    done.clear();  // joins threads that have already left their loop
    lock.lock();
  }
};

struct Runtime::Impl {
  Options options;
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::vector<std::jthread> task_threads;
  std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>();
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  impl_->pool->idle_limit = options.blocking_idle;
  std::size_t n = options.task_threads;
  // hardware_concurrency may return 0 when the count is unknown; the floor of two covers that and
  // a single core.
  if (n == 0) n = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  // Without the guard, run() would return as soon as no work is pending and the threads would end.
  impl_->guard.emplace(impl_->io.get_executor());
  for (std::size_t i = 0; i < n; ++i) {
    impl_->task_threads.emplace_back([this, i] {
      name_thread(fmt::format("nupi-task-{}", i));
      for (;;) {
        try {
          impl_->io.run();
          return;
        } catch (...) {
          // A handler that throws must not end the pool.
        }
      }
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> task) {
  boost::asio::post(impl_->io, [t = std::move(task)] { run_guarded(t); });
}

void Runtime::spawn_blocking(std::function<void()> task) {
  auto& pool = *impl_->pool;
  std::unique_lock lock(pool.mu);
  if (pool.shut) {
    lock.unlock();
    run_guarded(task);  // after shutdown: run in the caller rather than drop it
    return;
  }
  pool.reap_locked(lock);
  pool.queue.push_back(std::move(task));
  // A thread counts as idle until it has really woken. With one idle thread and two quick calls,
  // the first finds 1 < 1 false and wakes it; the second may find 1 < 2 and starts another thread.
  // At blocking_max the task waits in the queue.
  if (pool.idle < pool.queue.size() && pool.live < impl_->options.blocking_max) {
    ++pool.live;
    auto id = pool.serial++;
    pool.blocking.emplace_back([shared = impl_->pool, id] {
      name_thread(fmt::format("nupi-block-{}", id));
      shared->blocking_loop();
    });
  } else {
    pool.cv.notify_one();
  }
}

namespace {
// A finished timer lets go of its callback: a callback that holds its own
// timer's handle would otherwise keep both alive for ever.
void finish(Timer::State& s) {
  s.finished = true;
  s.fn = nullptr;
}

void arm(const std::shared_ptr<Timer::State>& s, std::chrono::steady_clock::duration d) {
  {
    std::lock_guard lock(s->mu);
    if (!s->cancelled) {
      s->timer.expires_after(d);
      // The handler holds s, so a timer still fires after its last Timer handle is gone.
      s->timer.async_wait([s](const boost::system::error_code& ec) {
        if (ec || s->cancelled) return finish(*s);
        run_guarded(s->fn);
        // The next period starts when the callback returns: with a period of 100 ms and a callback
        // of 30 ms, runs start about 130 ms apart and never overlap.
        if (s->repeat && !s->cancelled) arm(s, s->period);
        else finish(*s);
      });
      return;
    }
  }
  // Outside the lock: letting go of the callback may cancel timers.
  finish(*s);
}
}  // namespace

Timer Runtime::after(std::chrono::steady_clock::duration delay, std::function<void()> fn) {
  auto s = std::make_shared<Timer::State>(impl_->io);
  s->fn = std::move(fn);
  arm(s, delay);
  return Timer(s);
}

Timer Runtime::every(std::chrono::steady_clock::duration period, std::function<void()> fn) {
  auto s = std::make_shared<Timer::State>(impl_->io);
  s->fn = std::move(fn);
  s->repeat = true;
  s->period = period;
  arm(s, period);
  return Timer(s);
}

boost::asio::io_context& Runtime::io() { return impl_->io; }

std::size_t Runtime::blocking_threads() const {
  std::lock_guard lock(impl_->pool->mu);
  return impl_->pool->live;
}

void Runtime::shutdown() { (void)shutdown_within(std::nullopt); }

std::size_t Runtime::shutdown_within(std::optional<std::chrono::milliseconds> grace) {
  auto& pool = *impl_->pool;
  std::size_t left_running = 0;
  {
    std::unique_lock lock(pool.mu);
    if (pool.shut) return 0;
    pool.shut = true;
    pool.stopping = true;
    pool.cv.notify_all();
    if (grace) {
      pool.left.wait_for(lock, *grace, [&] { return pool.live == 0; });
      left_running = pool.live;
    }
  }
  std::list<std::jthread> threads;
  {
    std::lock_guard lock(pool.mu);
    threads.swap(pool.blocking);
    if (left_running > 0) {
      // Those still in their task keep the pool alive and end on their own.
      for (auto& t : threads)
        if (std::find(pool.ended.begin(), pool.ended.end(), t.get_id()) == pool.ended.end()) t.detach();
    }
  }
  // Joins the threads that were not detached. With no grace given, this waits as long as the tasks
  // take.
  threads.clear();
  impl_->guard.reset();
  // run() now returns without working through what is still posted, so tasks given to spawn may go
  // unrun.
  impl_->io.stop();
  impl_->task_threads.clear();
  return left_running;
}

}  // namespace shell
