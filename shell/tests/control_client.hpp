#pragma once
// Client of the test control socket, for tests that drive a program on the
// shell: start it with NUPI_TEST_SOCKET set, connect, evaluate scripts.

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell::testing {

using Json = nlohmann::json;

class ControlClient {
 public:
  ControlClient() = default;
  ~ControlClient();
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  // Retries until the socket accepts or `timeout` passes.
  std::expected<void, std::string> connect(const std::string& path,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void close();
  bool connected() const { return fd_ >= 0; }

  // One request, one answer line; `timeout` bounds the wait.
  std::expected<Json, std::string> request(const Json& req,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // `js` is the body of an async function: `return await x;`.
  std::expected<Json, std::string> eval(const std::string& label, const std::string& js,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(60));
  std::expected<Json, std::string> windows();
  std::expected<void, std::string> screenshot(const std::string& label, const std::string& path);
  // Polls `js` (returning a boolean) until true.
  std::expected<void, std::string> wait_until(const std::string& label, const std::string& js,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  int fd_ = -1;
  long last_id_ = 0;
  std::string buf_;
};

// A child process started with posix_spawn; killed and reaped when dropped.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // `env` entries "K=V" are added to (and override) the current environment.
  std::expected<void, std::string> start(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  // The exit status, or an error on timeout (the child is left running).
  std::expected<int, std::string> wait(std::chrono::milliseconds timeout);
  void kill();
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
};

}  // namespace shell::testing
