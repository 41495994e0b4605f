// Test helpers: the fake notes service as a child process, a clock that only
// counts, events caught in a list, files and hashes.
#pragma once

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <test_support/fake_server.hpp>
#include <test_support/temp_dir.hpp>

#include "mobile/context.hpp"
#include "mobile/net.hpp"
#include "mobile/records.hpp"

extern char** environ;

namespace testing_fake {

namespace fs = std::filesystem;
using mobile::Json;

// The environment variable wins over the folder fixed at build time, so a built test can run
// against another source tree.
inline fs::path source_dir() {
  const char* s = std::getenv("NUPI_SOURCE_DIR");
  return s ? fs::path(s) : fs::path(NUPI_SOURCE_DIR_FALLBACK);
}

// The token the fake notes service accepts (its default); any other, or
// none, is answered 401.
inline constexpr const char* NOTES_TOKEN = "fake-notes-token";

// Runs tests/fakes/fake_server.py on 127.0.0.1 port 0; stopped by PID.
class Fake {
 public:
  // Throws if the child did not start properly, so a test never runs against a missing server. The
  // child was asked for port 0, and the line of JSON it prints tells which port it really got.
  explicit Fake(std::vector<std::string> extra = {}, std::string scheme = "http")
      // Closed standard input ends it; SIGTERM if it has not gone in 2 s.
      : server_(source_dir() / "tests/fakes/fake_server.py", extra,
                {std::chrono::seconds(20), std::chrono::seconds(2), std::chrono::seconds(2)}),
        scheme_(std::move(scheme)) {
    if (!server_.problem().empty()) throw std::runtime_error(server_.problem());
    port_ = Json::parse(server_.line())["port"].get<int>();
  }
  Fake(const Fake&) = delete;
  Fake& operator=(const Fake&) = delete;

  int port() const { return port_; }
  std::string base() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

  // Sends one control request with a client of its own and parses the answer as JSON. Only a
  // transport failure is raised as "fake control"; the HTTP status is not looked at.
  Json call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    auto client = net::Client::make({std::chrono::seconds(5), std::chrono::seconds(20)});
    net::Request r{method, base() + path, {}, {}};
    // A null body means no body and no content type, which is how the GET helpers use it.
    if (!body.is_null()) {
      r.headers.emplace_back("content-type", "application/json");
      r.body = body.dump();
    }
    auto answer = client->send(r);
    if (!answer) throw std::runtime_error("fake control: " + net::why(answer.error()));
    return Json::parse(answer->body);
  }
  Json state() { return call("GET", "/__fake/state")["notes"]; }
  Json requests() { return call("GET", "/__fake/requests"); }
  // Wraps the list in an object, so callers pass just the array of rules.
  void script(const Json& rules) { call("POST", "/__fake/script", Json{{"rules", rules}}); }
  void config(const Json& settings) { call("POST", "/__fake/notes/config", settings); }

 private:
  test_support::FakeServer server_;
  int port_ = 0;
  std::string scheme_;
};

// Sleeps are recorded, not waited; `step` moves time on at every look.
class CountingClock final : public mobile::Clock {
 public:
  // Time moves before it is returned. With a step of 0 it stands still between sleeps; with a
  // larger one, a loop that polls for a deadline gets there without real waiting.
  std::chrono::steady_clock::time_point now() override {
    std::lock_guard l(m_);
    t_ += step;
    return t_;
  }
  // Advances the clock by the full wait, so code that compares times sees the sleep as having
  // happened.
  void sleep(std::chrono::milliseconds d) override {
    std::lock_guard l(m_);
    sleeps.push_back(d.count());
    t_ += d;
  }
  // Milliseconds in call order: three failed attempts of send_n leave 4000 and 8000. Reading it
  // takes no lock, so read it after the code under test has finished.
  std::vector<long long> sleeps;
  std::chrono::milliseconds step{0};

 private:
  std::mutex m_;
  std::chrono::steady_clock::time_point t_{};
};

struct Events {
  std::mutex m;
  std::vector<std::pair<std::string, Json>> list;
  // The returned function holds a pointer to this object, so the Events must outlive every context
  // that emits into it. The lock allows events from several threads.
  mobile::Emit sink() {
    return [this](std::string_view name, const Json& payload) {
      std::lock_guard l(m);
      list.emplace_back(std::string(name), payload);
    };
  }
};

// Reads in blocks of 1 MiB, so large recordings need not fit in memory. The result is lowercase
// hex.
inline std::string sha256_file(const fs::path& p) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::ifstream in(p, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually fails at the end of the file with a partly filled buffer; gcount()
    // gives the bytes that are really new.
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half first, so byte 0xA5 becomes "a5".
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

inline void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Gives the same bytes for the same seed, so a test can rebuild the expected content instead of
// storing it. The unsigned arithmetic wraps by definition. Seed 1 gives 1103527590 first, and the
// byte taken from bit 16 up is 0xC6.
inline std::string pattern(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  unsigned x = seed;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    // The low bits of such a generator repeat after a few steps, so a higher byte is used.
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// A temporary folder removed at the end of the test.
struct TempDir : test_support::TempDir {
  TempDir() : test_support::TempDir("/tmp", "nupi-mobile-net-") {}
};

// A port nothing listens on (bound once, then closed).
inline int closed_port() {
  // The port is left at 0 in the address, so the system picks a free one and getsockname reports
  // which.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The address holds the port in network byte order.
  return ntohs(a.sin_port);
}

}  // namespace testing_fake
