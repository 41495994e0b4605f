// The fake product and notes services (tests/fakes/fake_server.py) as a
// child of an end-to-end test or benchmark, on 127.0.0.1 port 0.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <test_support/fake_server.hpp>
#include <test_support/run.hpp>

#include "control_client.hpp"

namespace test_e2e {

using shell::testing::Json;
using namespace std::chrono_literals;

// The session token both fake services take.
inline constexpr const char* TOKEN = "tok-session";

// The fake product and notes services on 127.0.0.1; ends with its pipe.
class FakeServer {
 public:
  FakeServer()
      : server_(std::string(NUPI_SOURCE_DIR) + "/tests/fakes/fake_server.py",
                {"--routes", "notes,product", "--notes-token", TOKEN, "--product-origin", "nupi-app://localhost"},
                {20s}) {
    try {
      port_ = Json::parse(server_.line()).value("port", 0);
    } catch (...) {
      port_ = 0;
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
  test_support::FakeServer server_;
  int port_ = 0;
};

}  // namespace test_e2e
