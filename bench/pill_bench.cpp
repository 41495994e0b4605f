// The real program with its dictation pill on a private desktop:
//   none      CPU of the program and its web processes over S seconds
//             before any pill exists (the program's own floor)
//   shown     CPU of the program and its web processes over S seconds with
//             the pill shown and the pointer still, away from it
//   hidden    the same with the pill turned off
//   pointer   from `xdotool mousemove` onto the pill to the page's
//             "nupi://pill-pointer" (wall clock on both sides), N moves
//
//   tests/harness/with-desktop build/test/bench/pill_bench [S=60] [N=40]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <test_support/run.hpp>
#include <test_support/temp_dir.hpp>

#include "control_client.hpp"
#include "pill/geometry.hpp"
#include "program.hpp"
#include "proc_cpu.hpp"

namespace fs = std::filesystem;
using e2e::Program;
using shell::testing::Json;
using namespace std::chrono_literals;

namespace {

// Output and exit status are both dropped, so a failing command shows only through what the caller
// waits for next.
void sh(const std::string& line) { (void)test_support::run_shell(line + " >/dev/null 2>&1"); }

// Uses the system clock, not the steady one, because the result is subtracted from the page's
// Date.now(), which also counts milliseconds since the Unix epoch.
long long wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Asks the program afresh on each call, so it can be polled. The result is null when the list
// cannot be had or holds no window labelled "pill".
Json pill_window(Program& p) {
  if (auto w = p.control.windows())
    for (const auto& x : *w)
      if (x.value("label", "") == "pill") return x;
  return Json();
}

// Polls every 20 ms and tries once more after the deadline, so f runs at least once even with a
// zero limit. The limit does not cut short a slow call of f.
template <class F>
bool wait(F f, std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// Rounds to the nearest rank: 40 samples at q = 0.95 give 0.95 * 39 + 0.5 = 37.55, so index 37. An
// empty list gives 0, which lets the report print even if no move was seen.
double pct(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int moves = argc > 2 ? std::atoi(argv[2]) : 40;
  test_support::TempDir dir{fs::temp_directory_path(), "nupi-pill-bench-"};
  Program p(dir.path);
  if (!p.problem().empty() || !p.wait_visible(true)) {
    std::fprintf(stderr, "pill_bench: the program did not start: %s\n", p.problem().c_str());
    return 1;
  }
  // Parks the pointer in the corner, so the later figures are taken with it away from the pill.
  sh("xdotool mousemove 5 5");
  std::this_thread::sleep_for(3s);  // the main page settles
  // Has to come before pill_shown is invoked, or the floor would include the pill's own page. The
  // call blocks for the whole span.
  const double none = bench::core_percent(p.pid(), seconds);
  std::printf("no pill: %.3f %% of a core over %d s\n", none, seconds);
  std::fflush(stdout);
  p.invoke("pill_shown", Json{{"on", true}});
  // The window can be listed before its page has loaded, so the second wait checks the page
  // itself; the scripts below need its __NUPI_IPC__ object.
  if (!wait([&] { return !pill_window(p).is_null(); }, 5s) ||
      !wait([&] {
        return p.eval("pill", "return location.pathname.endsWith('pill.html') && document.readyState === 'complete' && "
                              "!!window.__NUPI_IPC__;") == true;
      },
                20s)) {
    std::fprintf(stderr, "pill_bench: no pill page\n");
    return 1;
  }
  // The page stamps only events with a truthy payload, so __seen does not grow on a false one, and
  // the stamp is taken in the page when the event arrives.
  p.eval("pill", "window.__seen = []; await window.__NUPI_IPC__.invoke('plugin:event|listen', { event: 'nupi://pill-pointer' });"
                 " window.__NUPI_IPC__.on('nupi://pill-pointer', null, (e) => { if (e.payload) window.__seen.push(Date.now()); });"
                 " return true;");
  const Json layout = {{"revision", 1000}, {"spot", "bottom"}, {"meter", {{"x", 10}, {"y", 10}, {"w", 100}, {"h", 10}}}};
  p.eval("pill", "return await window.__NUPI_IPC__.invoke('pill_size', " +
                     Json{{"width", 120}, {"height", 30}, {"layout", layout}}.dump() + ");");
  if (!wait([&] { return pill_window(p).value("visible", false); }, 5s)) {
    std::fprintf(stderr, "pill_bench: the pill was not shown\n");
    return 1;
  }
  std::this_thread::sleep_for(2s);  // the page settles
  const double shown = bench::core_percent(p.pid(), seconds);
  std::printf("shown, pointer still: %.3f %% of a core over %d s\n", shown, seconds);
  std::fflush(stdout);

  // The position is read once and used for all moves, so the pill must stay where it is during the
  // loop.
  const auto w = pill_window(p);
  const int x = w.value("x", 0), y = w.value("y", 0);
  std::vector<double> lat;
  for (int i = 0; i < moves; ++i) {
    // Leaving the pill first makes the next move a fresh entry; the pause gives the leaving time
    // to be noticed before the count is read.
    sh("xdotool mousemove 5 5");
    std::this_thread::sleep_for(250ms);
    const auto before = p.eval("pill", "return window.__seen.length;").get<int>();
    // Taken before xdotool is started, so each latency includes starting the shell and the tool.
    const long long t0 = wall_ms();
    // Targets run from x + 20 to x + 79 at y + 15, inside the 120 by 30 pill; i = 65 gives x + 25.
    sh("xdotool mousemove " + std::to_string(x + 20 + (i % 60)) + " " + std::to_string(y + 15));
    // A move without a report within 2 s is left out of the percentiles and only lowers the
    // printed number of moves.
    if (!wait([&] { return p.eval("pill", "return window.__seen.length;").get<int>() > before; }, 2s)) continue;
    // Uses the page's stamp rather than the time the poll succeeded, so the 20 ms polling step
    // does not enter the figure.
    const long long t1 = p.eval("pill", "return window.__seen[window.__seen.length - 1];").get<long long>();
    lat.push_back(static_cast<double>(t1 - t0));
  }
  std::printf("pointer report: p50 %.0f ms, p95 %.0f ms over %zu moves\n", pct(lat, 0.5), pct(lat, 0.95), lat.size());

  sh("xdotool mousemove 5 5");
  p.invoke("pill_shown", Json{{"on", false}});
  // The default of true keeps the wait going while the window's entry does not say it is hidden.
  wait([&] { return !pill_window(p).value("visible", true); }, 5s);
  std::this_thread::sleep_for(2s);
  const double hidden = bench::core_percent(p.pid(), seconds);
  std::printf("hidden: %.3f %% of a core over %d s\n", hidden, seconds);
  p.stop();
  return 0;
}
