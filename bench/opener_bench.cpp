// opener_bench [launches]: time from call to return of a detached launch
// through the opener, against `setsid -f` starting the same recorder from a
// shell, and the time of one window-state save (text, flush, rename).
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/window_state.hpp"
#include "tirvo/tirvo.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Takes a copy, so the caller's samples keep their order. The rank is rounded down and capped at
// the last element: for 200 samples p = 0.50 gives index 100. The list must hold at least one
// sample.
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void report(const char* what, const std::vector<double>& ms) {
  std::printf("%-34s p50 %8.3f ms  p95 %8.3f ms  p99 %8.3f ms  (n=%zu)\n", what, pct(ms, 0.50), pct(ms, 0.95),
              pct(ms, 0.99), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200;
  char tmpl[] = "/tmp/opener-bench-XXXXXX";
  // mkdtemp fills in the X's in place, so the template must be a writable array; afterwards it
  // holds the real path.
  if (!::mkdtemp(tmpl)) return 1;
  const std::filesystem::path dir = tmpl;
  // Bearing the name xdg-open, the recorder is what a PATH search for that command finds while
  // PATH holds only this directory.
  const auto recorder = dir / "xdg-open";
  {
    // The stream must be closed before the first launch, since Linux refuses to execute a file
    // that is open for writing.
    std::ofstream f(recorder);
    // $$ is the script's process id, so each launch leaves a marker file of its own.
    f << "#!/bin/sh\n: > \"$0.ran.$$\"\n";
  }
  std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";

  std::vector<double> ours, setsid;
  for (int i = 0; i < n; ++i) {
    ::setenv("PATH", dir.c_str(), 1);
    // PATH is switched outside the timed span and restored afterwards, because the shell line
    // below needs the old one to find setsid.
    auto t0 = Clock::now();
    auto r = tirvo::that_detached("https://example.org/");
    auto t1 = Clock::now();
    ::setenv("PATH", old_path.c_str(), 1);
    if (!r) {
      std::fprintf(stderr, "launch failed: %s\n", r.error().message().c_str());
      return 1;
    }
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());

    const std::string line = "setsid -f " + recorder.string() + " https://example.org/";
    t0 = Clock::now();
    // The shell is waited for, but setsid -f forks and returns without waiting for the recorder,
    // so this too is a time to return.
    if (std::system(line.c_str()) != 0) return 1;
    t1 = Clock::now();
    setsid.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  report("that_detached (call to return)", ours);
  report("setsid -f from a shell", setsid);
  std::printf("ratio of medians: %.2f\n", pct(ours, 0.5) / pct(setsid, 0.5));

  shell::window_state::KeptMap kept{{"main", {120, 80, 1100, 720, false, false}}};
  std::vector<double> saves;
  const auto file = dir / "config" / ".window-state.json";
  for (int i = 0; i < 1000; ++i) {
    // A new x each time makes every save write different text.
    kept["main"].x = i;
    auto t0 = Clock::now();
    auto r = shell::window_state::replace_file(file, shell::window_state::to_text(kept));
    auto t1 = Clock::now();
    if (!r) {
      std::fprintf(stderr, "save failed: %s\n", r.error().c_str());
      return 1;
    }
    saves.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  report("window-state save", saves);

  // Detached recorders may still be creating markers; the pause lets them end before their
  // directory is removed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::filesystem::remove_all(dir);
  return 0;
}
