// The fake product and notes services (tests/fakes/fake_server.py) as a
// child of an end-to-end test or benchmark, on 127.0.0.1 port 0.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <test_support/run.hpp>

#include "control_client.hpp"

extern char** environ;

namespace test_e2e {

using shell::testing::Json;
using namespace std::chrono_literals;

// The session token both fake services take.
inline constexpr const char* TOKEN = "tok-session";

// The fake product and notes services on 127.0.0.1; ends with its pipe.
class FakeServer {
 public:
  FakeServer() {
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
    keep_ = in[1];
    std::vector<std::string> args{"/usr/bin/python3", std::string(NUPI_SOURCE_DIR) + "/tests/fakes/fake_server.py",
                                  "--routes", "notes,product", "--port", "0", "--exit-on-eof",
                                  "--notes-token", TOKEN, "--product-origin", "nupi-app://localhost"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    const int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(in[0]);
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 500) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    try {
      port_ = Json::parse(line.substr(0, line.find('\n'))).value("port", 0);
    } catch (...) {
      port_ = 0;
    }
  }
  ~FakeServer() {
    if (keep_ >= 0) ::close(keep_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  Json get(const std::string& path) const {
    const auto r = test_support::run_shell("timeout 20 curl -s " + base() + path);
    try {
      return Json::parse(r.out);
    } catch (...) {
      return Json();
    }
  }

 private:
  pid_t pid_ = -1;
  int keep_ = -1;
  int port_ = 0;
};

}  // namespace test_e2e
