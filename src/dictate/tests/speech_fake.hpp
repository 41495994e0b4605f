/*
 * Runs a client under test against a local speech server and lets the test script it and look at
 * what it received. The suite makes the certificates once; before each test SetUp publishes the CA
 * path in the environment, starts the server, learns its port and only then starts the threads
 * that run io. A test normally sets replies with plan, drives the client at base, and reads the
 * outcome through connections and heard_pcm. Those helpers go through curl to the same port as the
 * client, so they work only between SetUp and TearDown.
 */
#pragma once
// The fake speech service over TLS on 127.0.0.1 for the net tests: one
// throwaway CA per test program, one fake per test, two runner threads for
// the code under test, and the fake's control routes.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "dictate/stream/stream.hpp"
#include "test_support/fake_server.hpp"
#include "test_support/run.hpp"
#include "test_support/temp_dir.hpp"

namespace dictate::testing {

// Short bounds, yet long enough for a loaded machine's TLS set-up.
inline stream::Setup shrunk() {
  using namespace std::chrono_literals;
  // Limits not set here keep the defaults of Setup.
  stream::Setup s;
  s.limits.connect = 2000ms;
  s.limits.send = 1000ms;
  s.limits.close = 300ms;
  s.limits.finish = 1000ms;
  s.limits.ms_finish = 1000ms;
  return s;
}

class SpeechFakeTest : public ::testing::Test {
 protected:
  using json = nlohmann::json;
  static inline const std::filesystem::path SOURCE = NUPI_SOURCE_DIR;
  // Null outside the suite's set-up and tear-down; SetUp, curl and the helpers built on it
  // dereference it unchecked.
  static inline test_support::TempDir* certs = nullptr;
  static void SetUpTestSuite() {
    certs = new test_support::TempDir(std::filesystem::temp_directory_path(), "speech-certs-");
    // Stderr is folded into the output so that a failed script shows its reason in the assertion.
    auto r = test_support::run_shell((SOURCE / "tests/fakes/make_test_ca.sh").string() + " '" +
                                     certs->path.string() + "' 2>&1");
    ASSERT_EQ(r.code, 0) << r.out;
  }
  static void TearDownTestSuite() {
    delete certs;
    certs = nullptr;
  }

  std::unique_ptr<test_support::FakeServer> fake;
  int port = 0;
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<std::thread> runners;

  void SetUp() override {
    ::setenv("NUPI_TEST_CA_FILE", (certs->path / "ca.pem").c_str(), 1);
    fake = std::make_unique<test_support::FakeServer>(
        SOURCE / "tests/fakes/fake_server.py",
        std::vector<std::string>{"--routes", "speech", "--tls-cert", (certs->path / "server.pem").string(),
                                 "--tls-key", (certs->path / "server.key").string()});
    ASSERT_EQ(fake->problem(), "");
    port = json::parse(fake->line())["port"].get<int>();
    // The guard must exist before the threads start: with no work queued, io.run would return at
    // once.
    work.emplace(io.get_executor());
    // Two threads run the same io, so handlers without a common strand can overlap.
    for (int i = 0; i < 2; ++i) runners.emplace_back([this] { io.run(); });
  }
  // Also runs after a failed SetUp, when work and runners may still be empty. The threads are
  // joined before the server goes, so no handler is running when it stops.
  void TearDown() override {
    work.reset();
    io.stop();
    for (auto& t : runners) t.join();
    fake.reset();
    ::unsetenv("NUPI_TEST_CA_FILE");
  }

  std::string base() { return "https://127.0.0.1:" + std::to_string(port); }
  std::string curl() { return "timeout 30 curl -s --cacert '" + (certs->path / "ca.pem").string() + "' "; }
  // The body is put in single quotes for the shell, so it must not contain one. A reply that is
  // not JSON comes back as a discarded value, without an exception.
  json control(const std::string& path, const json& body) {
    auto r = test_support::run_shell(curl() + "-X POST --data-binary '" + body.dump() + "' " + base() + path);
    return json::parse(r.out, nullptr, false);
  }
  // Wraps the replies as a single plan: [x] is sent as {"plans":[{"replies":[x]}]}.
  void plan(const json& replies) { control("/__fake/speech/script", {{"plans", json::array({{{"replies", replies}}})}}); }
  json connections() {
    auto r = test_support::run_shell(curl() + base() + "/__fake/state");
    return json::parse(r.out, nullptr, false)["speech"]["connections"];
  }
  // The PCM the fake heard on its n-th connection (its WAV less the header).
  std::string heard_pcm(int n) {
    // The process id keeps test programs running side by side from sharing the file.
    auto file = std::filesystem::temp_directory_path() / ("speech-" + std::to_string(::getpid()) + ".wav");
    test_support::run_shell(curl() + "-o '" + file.string() + "' " + base() + "/__fake/speech/audio/" +
                            std::to_string(n));
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::filesystem::remove(file);
    // A missing or too short file gives an empty string; 3,244 bytes give 3,200 of PCM.
    return bytes.size() >= 44 ? bytes.substr(44) : "";
  }
};

}  // namespace dictate::testing
