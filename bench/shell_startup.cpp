// Whole-program figures of the shell, run under a display:
//   tests/harness/with-desktop build/<dir>/bench/shell_startup [runs]
// Start to first paint of `main` (process spawn until the page has drawn
// its first frame), and the invoke round trip over 10,000 calls of a
// trivial command, measured in the page.

#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "shell/shell.hpp"

// Measures the shell by running this same executable again as a child. The parent spawns itself
// with a mode flag, the child opens the main window with a probe script added, and the two talk
// through lines the child prints on a pipe. Paint runs come first, one process each, and quit at
// the first paint; one further process then makes the calls and prints its figures as JSON.
extern char** environ;

namespace {

// CLOCK_MONOTONIC has one base for all processes and is not moved by setting the wall clock, so a
// child's reading minus the parent's is a true duration.
long long now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

// The page reports its first frame, then makes the calls back to back, then
// the app quits. Each call is sent as soon as the previous answer arrived, so
// the time between two arrivals on the native side is one round trip (the
// page's clock is too coarse for it).
constexpr const char* kProbe = R"JS(
if (location.origin === 'nupi-app://localhost') {
  const ipc = () => window.__NUPI_IPC__;
  const start = async () => {
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    await ipc().invoke('bench_painted', {});
    for (let i = 0; i < 100; i++) await ipc().invoke('bench_warm', {});
    for (let i = 0; i <= 10000; i++) await ipc().invoke('bench_ping', {});
    await ipc().invoke('bench_done', {});
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
}
)JS";

// Runs the app in this process and returns its exit code, or 101 if it could not be built.
int child(bool measure_calls) {
  shell::AppConfig config;
  auto main = shell::main_window_options();
  main.init_scripts.push_back(kProbe);
  config.windows.push_back(main);
  shell::Builder b(std::move(config));
  auto arrivals = std::make_shared<std::vector<long long>>();
  // The page's ping loop runs from 0 to 10000 inclusive: 10,001 arrivals make 10,000 intervals,
  // and the first one only starts the clock.
  arrivals->reserve(10001);
  b.invoke_handler([measure_calls, arrivals](shell::App& app, const shell::Invoke& call, shell::Responder r) {
    if (call.command == "bench_ping") {
      arrivals->push_back(now_ns());
      return r.ok(nullptr);
    }
    // Answered but not recorded, so the cost of the first hundred calls stays out of the figures.
    if (call.command == "bench_warm") return r.ok(nullptr);
    if (call.command == "bench_painted") {
      std::printf("painted %lld\n", now_ns());
      // Stdout is a pipe here and therefore fully buffered; the flush sends the line at once.
      std::fflush(stdout);
      r.ok(nullptr);
      if (!measure_calls) app.exit(0);
      return;
    }
    if (call.command == "bench_done") {
      std::vector<double> trips;
      for (std::size_t i = 1; i < arrivals->size(); ++i) trips.push_back(((*arrivals)[i] - (*arrivals)[i - 1]) / 1e6);
      std::sort(trips.begin(), trips.end());
      shell::Json figures = {{"n", trips.size()}};
      // With 10,000 sorted trips, p50 is index 5000 and p99 index 9900. With none, only n is
      // reported and the parent prints its -1 defaults.
      if (!trips.empty())
        figures.update({{"p50", trips[trips.size() / 2]}, {"p99", trips[trips.size() * 99 / 100]}, {"max", trips.back()}});
      std::printf("calls %s\n", figures.dump().c_str());
      std::fflush(stdout);
      r.ok(nullptr);
      return app.exit(0);
    }
    r.fail("unknown");
  });
  auto app = b.build();
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 101;
  }
  return (*app)->run();
}

// The defaults mean "not reported": main stops on a negative paint time and on calls that do not
// parse to an object.
struct Run {
  double paint_ms = -1;
  std::string calls;
};

Run run_once(const char* self, bool measure_calls) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::string mode = measure_calls ? "--child-calls" : "--child";
  char* argv[] = {const_cast<char*>(self), mode.data(), nullptr};
  pid_t pid = -1;
  // Taken before the spawn, so creating and loading the process counts towards the paint time.
  long long t0 = now_ns();
  int rc = posix_spawn(&pid, self, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its own write end, or the read loop below would never see end of file.
  close(fds[1]);
  Run out;
  if (rc != 0) {
    close(fds[0]);
    return out;
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waiting only after the pipe has been drained means the child cannot block on a full pipe while
  // the parent waits for it.
  waitpid(pid, &status, 0);
  long long painted = 0;
  if (auto p = text.find("painted "); p != std::string::npos) painted = std::atoll(text.c_str() + p + 8);
  // Nanoseconds to milliseconds: a difference of 312,500,000 becomes 312.5. Without a painted line
  // the -1 stays.
  if (painted) out.paint_ms = (painted - t0) / 1e6;
  if (auto p = text.find("calls "); p != std::string::npos) out.calls = text.substr(p + 6, text.find('\n', p) - p - 6);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return child(false);
  if (argc > 1 && std::strcmp(argv[1], "--child-calls") == 0) return child(true);
  // atoi gives 0 for text that is no number, and max lifts that to 1, so the percentile lookups
  // below have at least one value.
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  char self[4096];
  // readlink writes no terminator, so one byte is kept back for it.
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return 1;
  self[len] = 0;

  std::vector<double> paints;
  for (int i = 0; i < runs; ++i) {
    Run r = run_once(self, false);
    if (r.paint_ms < 0) {
      std::fprintf(stderr, "run %d: no paint reported\n", i);
      return 1;
    }
    paints.push_back(r.paint_ms);
  }
  std::sort(paints.begin(), paints.end());
  fmt::print("start to first paint of main over {} runs: median {:.1f} ms, best {:.1f} ms, worst {:.1f} ms\n", runs,
             paints[paints.size() / 2], paints.front(), paints.back());

  Run calls = run_once(self, true);
  // Parsing with exceptions off turns bad text into a discarded value, which is_object then
  // rejects.
  auto j = shell::Json::parse(calls.calls, nullptr, false);
  if (!j.is_object()) {
    std::fprintf(stderr, "no invoke figures\n");
    return 1;
  }
  fmt::print("invoke round trip over {} calls: p50 {:.3f} ms, p99 {:.3f} ms, max {:.3f} ms\n", j.value("n", 0),
             j.value("p50", -1.0), j.value("p99", -1.0), j.value("max", -1.0));
  return 0;
}
