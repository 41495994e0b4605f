// The main program's share of a voice conversation: the CPU of the relay
// (conversation, writer and reader threads) while the real helper talks to
// the voice fake's peer, as a percentage of one core; then how long a
// recording that starts takes to end the conversation ("closed").
//   talk_relay_bench PORT [seconds]   (bench/talk_run.sh starts the fake)
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "linux/talk.hpp"

namespace {

// Sets up a voice conversation over the local server on PORT, samples this process's CPU time
// around a quiet wait, then raises a recording flag and times the "closed" event. The callbacks
// given to install share atomics with main: emit counts events and stamps the first "closed",
// is_recording reads the flag. The order is fixed: install, open, exchange the offer for an answer
// by curl, answer, then measure.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Collects the command's standard output only; its exit status is dropped, so a failed curl shows
// up as an empty answer that linux_talk::answer gets to judge.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string port = argv[1];
  const double seconds = argc > 2 ? std::atof(argv[2]) : 60;
  ::setenv("NUPI_TEST_TALK_HELPER", NUPI_TALK, 1);
  ::setenv("NUPI_TEST_TALK_ICE", "127.0.0.1", 1);
  std::atomic<long> events{0};
  std::atomic<bool> recording{false}, closed{false};
  std::atomic<std::chrono::steady_clock::rep> closed_at{0};
  // The callbacks hold references to main's locals, so those must live as long as events can
  // arrive.
  linux_talk::install({.is_recording = [&] { return recording.load(); },
                       .confirmed_unlocked = []() -> std::expected<bool, std::string> { return true; },
                       .emit = [&](shell::App*, const std::string&, const linux_talk::Json& e) {
                         ++events;
                         if (e["kind"] == "closed" && !closed) {
                           // The time is stored before the flag. The wait loop in main reads
                           // closed_at only after it has seen closed, so the reverse order could
                           // hand it a 0.
                           closed_at = std::chrono::steady_clock::now().time_since_epoch().count();
                           closed = true;
                         }
                       }});
  auto offer = linux_talk::open(nullptr, "bench");
  if (!offer) {
    std::fprintf(stderr, "open: %s\n", offer.error().c_str());
    return 1;
  }
  const std::string file = "/tmp/talk-relay-offer-" + std::to_string(::getpid()) + ".sdp";
  // The unnamed stream is flushed and closed at the end of this statement, so curl finds the whole
  // offer in the file.
  std::ofstream(file) << *offer;
  // --data-binary sends the offer byte for byte; curl's plain -d would strip the line ends that
  // SDP depends on.
  const auto answer = run("curl -s --data-binary @" + file + " http://127.0.0.1:" + port + "/v1/realtime");
  std::remove(file.c_str());
  if (auto a = linux_talk::answer("bench", answer); !a) {
    std::fprintf(stderr, "answer: %s\n", a.error().c_str());
    return 1;
  }
  // One second to settle keeps the cost of connecting out of the first CPU sample.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long e0 = events;
  const double c0 = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double used = cpu_seconds() - c0;
  // For example, 0.6 s of CPU over 60 s prints as 1.00 %.
  std::printf("relay CPU over %.0f s: %.3f s (%.2f %% of a core), %ld events relayed\n", seconds, used,
              100 * used / seconds, events - e0);
  const auto t0 = std::chrono::steady_clock::now();
  recording = true;
  while (!closed && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!closed) {
    std::fprintf(stderr, "no \"closed\" within 5 s of the recording\n");
    return 1;
  }
  // The stamp is a raw steady_clock count, turned back into a time point so that t0 can be
  // subtracted. Because emit took it, the 1 ms polling above adds nothing to the figure.
  const std::chrono::steady_clock::time_point at{std::chrono::steady_clock::duration(closed_at.load())};
  std::printf("recording to \"closed\": %.1f ms\n",
              std::chrono::duration<double, std::milli>(at - t0).count());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return 0;
}
