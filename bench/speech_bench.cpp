// Release-to-final overhead of the recognition clients: the fake answers the
// final exactly D ms after the finalise, commit or end of audio arrives, and
// overhead = transcribe_ms - D, over many 5 s dictations per engine and for
// the fallback path, TLS on loopback; an aiohttp peer streams the same audio
// to the same fake, one of its dictations after each of ours, for
// comparison (its Microsoft time includes the close, as ours does). Goal:
// p95 <= the peer's and <= 30 ms.
#include <utility>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dictate/stream/run.hpp"
#include "test_support/fake_server.hpp"
#include "test_support/run.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace net = boost::asio;
using nlohmann::json;
using namespace dictate::stream;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const fs::path SOURCE = NUPI_SOURCE_DIR;
// Milliseconds. The same value goes into the fake's plans and to the peer, and is subtracted from
// our times, so all three must agree.
constexpr int D = 50;

// Filled in by main once the certificates and the fake exist; control reads them on each call, so
// it must not be used earlier.
std::string ca, base_url;
int port = 0;

// Posts through a shell command with the JSON between single quotes, so neither the body nor the
// path to the certificate may contain a single quote.
void control(const std::string& path, const json& body) {
  test_support::run_shell("curl -s --cacert '" + ca + "' -X POST --data-binary '" + body.dump() + "' " + base_url +
                          path + " >/dev/null");
}

// The aiohttp peer, one dictation per line asked, so its dictations
// alternate with ours on the same fake and the same machine load.
class Peer {
 public:
  // Starts the peer with its stdin and stdout on two pipes. If a pipe cannot be made, both streams
  // stay null and one() returns nothing.
  Peer(const std::string& script, int port, const std::string& ca, int delay_ms) {
    int to[2], from[2];
    // Close-on-exec keeps the original pipe ends out of the child. The copies that the file
    // actions place on 0 and 1 do not inherit the flag and stay open.
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return;
    std::vector<std::string> all{"/usr/bin/python3", script, "--port", std::to_string(port), "--ca", ca,
                                 "--delay-ms", std::to_string(delay_ms)};
    std::vector<char*> argv;
    // These pointers lead into the strings of all, which must therefore stay alive and unchanged
    // until the spawn.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from[1], 1);
    // With -1 the destructor does not wait for a child that never started.
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(to[0]);
    ::close(from[1]);
    in_ = ::fdopen(to[1], "w");
    out_ = ::fdopen(from[0], "r");
  }
  ~Peer() {
    // Closing the peer's input comes before waitpid: a peer still waiting for its next line would
    // otherwise never end, and the wait would hang.
    if (in_) std::fclose(in_);
    if (out_) std::fclose(out_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  // The peer's overhead for one dictation, if it finished.
  std::optional<double> one(const std::string& engine) {
    if (!in_ || !out_) return std::nullopt;
    std::fprintf(in_, "%s\n", engine.c_str());
    // A pipe is fully buffered, so without the flush the request would stay here while fgets waits
    // for its answer.
    std::fflush(in_);
    char line[64];
    if (!std::fgets(line, sizeof line, out_)) return std::nullopt;
    char* end = nullptr;
    double v = std::strtod(line, &end);
    // strtod leaves end at the start when there is no number, so a line of other text counts as an
    // unfinished dictation.
    if (end == line) return std::nullopt;
    return v;
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

// Index p * size on a sorted copy, capped at the last value. With 200 values, p 0.95 gives index
// 190 and p 1.0 gives 200, capped to 199, the maximum. An empty set gives -1, which shows in the
// table as no data.
double pct(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200;
  test_support::TempDir certs(fs::temp_directory_path(), "speech-bench-");
  auto made = test_support::run_shell((SOURCE / "tests/fakes/make_test_ca.sh").string() + " '" + certs.path.string() + "' 2>&1");
  if (made.code != 0) return std::fprintf(stderr, "%s\n", made.out.c_str()), 1;
  ca = (certs.path / "ca.pem").string();
  ::setenv("NUPI_TEST_CA_FILE", ca.c_str(), 1);
  test_support::FakeServer fake(SOURCE / "tests/fakes/fake_server.py",
                                {"--routes", "speech", "--tls-cert", (certs.path / "server.pem").string(), "--tls-key",
                                 (certs.path / "server.key").string()});
  port = json::parse(fake.line())["port"].get<int>();
  base_url = fmt::format("https://127.0.0.1:{}", port);
  const std::string wss = fmt::format("wss://127.0.0.1:{}", port);

  net::io_context io;
  // Keeps run() from returning while no dictation is pending, before the first one and between
  // rounds.
  auto work = net::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  // The plans take seconds: 50 ms becomes 0.05.
  const double delay = D / 1000.0;
  // On finalize the fake waits for the delay, then sends a final "ok" followed by the end marker.
  // The soniox and fallback rows share this reply, because the fallback ends on the same kind of
  // connection.
  json fin = {{"on", "finalize"}, {"delay", delay}, {"json", {{"tokens", {{{"text", "ok"}, {"is_final", true}}, {{"text", "<fin>"}}}}}}};
  // One row per measured path. The name labels the results and ticket_engine chooses the client,
  // so the fallback row can start as a microsoft dictation and still be counted on its own.
  struct Engine {
    std::string name, ticket_engine, path;
    json plans;
    bool refuse_microsoft = false;
  } engines[] = {
      {"soniox", "soniox", "/transcribe-websocket", json::array({{{"replies", json::array({fin})}}})},
      {"elevenlabs", "elevenlabs", "/v1/speech-to-text/realtime",
       json::array({{{"replies", json::array({{{"on", "commit"}, {"delay", delay},
                                               {"json", {{"message_type", "committed_transcript"}, {"text", "ok"}}}}})}}})},
      {"microsoft", "microsoft", "/speech/v1",
       json::array({{{"replies", json::array({{{"on", "end"}, {"delay", delay},
                                               {"ms", {{"path", "speech.phrase"},
                                                       {"body", {{"RecognitionStatus", "Success"}, {"DisplayText", "ok"},
                                                                 {"Offset", 0}, {"Duration", 50'000'000}}}}}},
                                              {{"on", "end"}, {"ms", {{"path", "turn.end"}, {"body", json::object()}}}}})}}})},
      {"fallback", "microsoft", "/speech/v1", json::array({{{"replies", json::array({fin})}}}), true},
  };
  // One peer process serves all rounds, so its start-up is not repeated for each dictation.
  Peer peer((SOURCE / "bench/speech_peer.py").string(), port, ca, D);
  std::map<std::string, std::vector<double>> ours, theirs;
  for (int i = 0; i < n; ++i) {
    for (const auto& e : engines) {
      // Each round starts from an empty record, so the fake does not slow
      // down as its history grows.
      control("/__fake/speech/reset", json::object());
      control("/__fake/speech/script", {{"plans", e.plans}});
      // The rule names "/speech/", which is part of the Microsoft path but not of
      // "/transcribe-websocket", so the first engine is refused with 503 and the fallback ticket
      // can still connect.
      if (e.refuse_microsoft)
        control("/__fake/script", {{"rules", json::array({{{"path", "/speech/"}, {"responses", json::array({{{"status", 503}}})}}})}});
      Ticket t;
      t.engine = e.ticket_engine;
      t.key = "k";
      t.url = wss + e.path;
      if (e.refuse_microsoft) {
        auto f = std::make_shared<Ticket>();
        f->engine = "soniox";
        f->key = "k";
        f->url = wss + "/transcribe-websocket";
        t.fallback = f;
      }
      auto [tx, rx] = feed_channel();
      std::promise<Result> done;
      auto got = done.get_future();
      // The strand keeps one dictation's handlers from running on both threads at once. The
      // completion handler refers to done by reference, so the round must wait in got.get() before
      // leaving this scope.
      net::co_spawn(net::make_strand(io), run([](std::string) {}, std::move(t), "en", Clock::now(), std::move(rx)),
                    [&](std::exception_ptr, Result r) { done.set_value(std::move(r)); });
      // Fifty chunks of 3200 bytes are 160,000 bytes, which is 5 s at 32,000 bytes per second (16
      // kHz, 16-bit, mono). They are queued at once, not at speaking pace.
      for (int k = 0; k < 50; ++k) tx.send(feed::Audio{std::string(3200, static_cast<char>(k))});
      // Gives the queued audio time to go out before the end, so that sending it weighs less on
      // the time after release.
      std::this_thread::sleep_for(100ms);
      tx.send(feed::End{false, 0, Clock::now()});
      Result r = got.get();
      // Only a Heard result is counted, so the percentiles cover finished dictations; errors and
      // cancelled ones are just printed.
      if (!r || !std::holds_alternative<Heard>(*r)) {
        std::fprintf(stderr, "%s: %s\n", e.name.c_str(), r ? "cancelled" : r.error().message.c_str());
      } else {
        // A transcribe_ms of 57 with D = 50 is recorded as 7 ms of overhead.
        ours[e.name].push_back(static_cast<double>(std::get<Heard>(*r).transcribe_ms) - D);
        // SPEECH_BENCH_TRACE=1: each dictation's set-up and release-to-final times.
        if (std::getenv("SPEECH_BENCH_TRACE")) {
          const auto& h = std::get<Heard>(*r);
          std::fprintf(stderr, "%s connect %llu transcribe %llu\n", e.name.c_str(),
                       static_cast<unsigned long long>(h.connect_ms), static_cast<unsigned long long>(h.transcribe_ms));
        }
      }
      // The fallback's peer is the Soniox dictation it ends in.
      if (e.name == "fallback") continue;
      control("/__fake/speech/reset", json::object());
      if (auto v = peer.one(e.name)) theirs[e.name].push_back(*v);
      else std::fprintf(stderr, "peer %s: no final\n", e.name.c_str());
    }
  }
  std::printf("release-to-final overhead, ms (D = %d ms, %d dictations of 5 s each, the peer interleaved)\n", D, n);
  std::printf("%-12s %8s %8s %8s %10s %10s %10s\n", "engine", "p50", "p95", "max", "peer p50", "peer p95", "peer max");
  for (const auto& e : engines) {
    const auto& p = theirs[e.name == "fallback" ? "soniox" : e.name];
    std::printf("%-12s %8.1f %8.1f %8.1f %10.1f %10.1f %10.1f\n", e.name.c_str(), pct(ours[e.name], 0.5),
                pct(ours[e.name], 0.95), pct(ours[e.name], 1.0), pct(p, 0.5), pct(p, 0.95), pct(p, 1.0));
  }
  // Dropping the guard and stopping the context lets both run() calls return; the threads must be
  // joined before io is destroyed.
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  return 0;
}
