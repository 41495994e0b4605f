// The voice helper as a child of the test: frames to its input, its frames
// read on a thread of their own ("level" frames kept aside).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "linux/talk_wire.hpp"

extern char** environ;

namespace talk_test {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// A thread keeps draining the child's output into queues, so the child does not block on a full
// pipe while a test is busy elsewhere. The tests then take frames in order with next.
class Helper {
 public:
  explicit Helper(std::vector<std::string> env = {}) {
    int in[2], out[2];
    // Close-on-exec keeps the pipes' original descriptors out of the child, while the copies made
    // as 0 and 1 stay open. If the child inherited the write end of its own input, close_input
    // would not give it an end of file.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t a;
    posix_spawn_file_actions_init(&a);
    posix_spawn_file_actions_adddup2(&a, in[0], 0);
    posix_spawn_file_actions_adddup2(&a, out[1], 1);
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) vars.emplace_back(*e);
    for (auto& v : env) vars.push_back(v);
    // These point into the strings of vars, which must not change until the spawn is done. The
    // list ends with a null pointer.
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(TALK_HELPER), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, TALK_HELPER, &a, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&a);
    ::close(in[0]);
    ::close(out[1]);
    in_ = base::UniqueFd(in[1]);
    out_ = out[0];
    // Started in the constructor's body, when the members it uses, ended_ among them, are already
    // set up.
    reader_ = std::thread([this] {
      linux_talk::wire::Reader r(out_);
      for (;;) {
        // Read without the lock, so a silent child does not hold up next. A framing error below
        // counts as the end of output.
        auto f = linux_talk::wire::read_frame(r);
        std::lock_guard lock(mu_);
        if (!f || !*f) {
          ended_ = true;
          cv_.notify_all();
          return;
        }
        Json frame = Json::parse(**f);
        if (frame["kind"] == "level")
          levels_.push_back(std::move(frame["data"]));
        else
          frames_.push_back(std::move(frame));
        cv_.notify_all();
      }
    });
  }
  ~Helper() {
    // Killing the child closes its output, which is what lets the reader finish and be joined.
    // After status has collected the child pid_ is -1, and nothing is killed.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    in_.reset();
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) ::close(out_);
  }

  void write(const std::string& kind, const Json& data) {
    auto text = linux_talk::wire::frame_text(kind, data);
    // A fatal assertion leaves just this method, not the test that called it.
    ASSERT_TRUE(text);
    ASSERT_EQ(base::write_all(in_.get(), *text), 0);
  }
  void write_raw(const std::string& bytes) { ASSERT_EQ(base::write_all(in_.get(), bytes), 0); }
  void close_input() { in_.reset(); }

  // The next frame other than "level" (kept aside), or null at the end.
  Json next(std::chrono::seconds wait = 15s) {
    std::unique_lock lock(mu_);
    for (;;) {
      // Three results are possible: a frame, null once the output has ended and the queue is
      // empty, or the string "<timed out>". Frames queued before the end are still handed out.
      if (!cv_.wait_for(lock, wait, [&] { return !frames_.empty() || ended_; })) return Json("<timed out>");
      if (frames_.empty()) return nullptr;
      Json f = std::move(frames_.front());
      frames_.pop_front();
      if (f["kind"] == "level") {
        levels_.push_back(f["data"]);
        continue;
      }
      return f;
    }
  }
  // Every kind until the output ends.
  std::vector<std::string> rest() {
    std::vector<std::string> kinds;
    for (;;) {
      Json f = next();
      if (f.is_null()) return kinds;
      // A time-out is kept as the last entry, so a comparison of the list shows it.
      if (f.is_string()) {
        kinds.push_back(f.get<std::string>());
        return kinds;
      }
      kinds.push_back(f["kind"].get<std::string>());
    }
  }
  // The exit status, or -1 when it did not end by itself in time.
  int status(std::chrono::seconds wait = 15s) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        // Already collected, so the destructor must not signal or wait for this number again.
        pid_ = -1;
        // Death by a signal is given as 128 plus its number, so SIGKILL, 9, reads as 137.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  void close_output() {
    ::close(out_);
    out_ = -1;
  }

 private:
  pid_t pid_ = -1;
  base::UniqueFd in_;
  int out_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Json> frames_;
  std::vector<Json> levels_;
 public:
  std::vector<Json> levels() {
    std::lock_guard lock(mu_);
    // A copy made under the lock, since the reader may still be adding levels.
    return levels_;
  }
  bool ended_ = false;
};

}  // namespace talk_test
