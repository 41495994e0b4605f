// The real program's captions strip and call card on a private desktop:
//   frames    from `caption_frame` in the main page to "nupi-captions-frame"
//             in the captions page, at 10 frames/s for S seconds (page
//             clocks on both sides), with the program's CPU over that time
//             and over as long before it without frames (its floor)
//   card      from `show_call_card` to its `true`, the card page painting
//             at once, N offers
//   repeats   with R > 0: R seconds more of 10 frames/s that all show the
//             same words (a tail sent again), with the program's CPU
//
//   tests/harness/with-desktop build/test/bench/side_windows_bench [S=60] [N=30] [R=0]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <test_support/temp_dir.hpp>

#include "control_client.hpp"
#include "proc_cpu.hpp"
#include "program.hpp"

namespace fs = std::filesystem;
using e2e::Program;
using shell::testing::Json;
using namespace std::chrono_literals;

namespace {

template <class F>
bool wait(F f, std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

double pct(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5))];
}

std::vector<double> numbers(const Json& j) {
  std::vector<double> out;
  if (j.is_array())
    for (const auto& x : j) out.push_back(x.get<double>());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int offers = argc > 2 ? std::atoi(argv[2]) : 30;
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 0;
  test_support::TempDir dir{fs::temp_directory_path(), "nupi-side-bench-"};
  Program p(dir.path);
  if (!p.problem().empty() || !p.wait_visible(true)) {
    std::fprintf(stderr, "side_windows_bench: the program did not start: %s\n", p.problem().c_str());
    return 1;
  }
  const std::string labels = "{ drag: 'd', smaller: 's', larger: 'l', lines: 'n', open: 'o', hide: 'h' }";
  p.eval("main", "return await window.__NUPI_IPC__.invoke('caption_frame', { frame: { words: [], labels: " + labels +
                     ", size: 20 }, start: true });");
  if (!wait([&] {
        return p.eval("captions", "return location.pathname.endsWith('captions.html') && document.readyState === "
                                  "'complete' && !!window.__NUPI_IPC__;") == true;
      },
            20s)) {
    std::fprintf(stderr, "side_windows_bench: no captions page\n");
    return 1;
  }
  // Both pages share the desktop's clock: time origin plus page time.
  p.eval("captions", "window.__lat = []; await window.__NUPI_IPC__.invoke('plugin:event|listen', { event: "
                     "'nupi-captions-frame' }); window.__NUPI_IPC__.on('nupi-captions-frame', null, (e) => { const f = "
                     "e.payload[1]; if (f && f.sent) window.__lat.push(performance.timeOrigin + performance.now() - "
                     "f.sent); }); return true;");
  std::this_thread::sleep_for(2s);
  const double idle = bench::core_percent(p.pid(), seconds);
  std::printf("strip built, no frames: program %.3f %% of a core over %d s\n", idle, seconds);
  std::fflush(stdout);
  // 10 frames/s; `word` is the words' text, in the main page's terms.
  const auto feed = [&](const std::string& word) {
    p.eval("main", "let n = 0; window.__feed = setInterval(() => { const words = [{ text: " + word +
                       ", provisional: false, breakBefore: false, you: false }]; void "
                       "window.__NUPI_IPC__.invoke('caption_frame', { frame: { words, labels: " +
                       labels + ", size: 20, sent: performance.timeOrigin + performance.now() }, start: false }); }, "
                       "100); return true;");
  };
  feed("'word' + (n++)");
  const double cpu = bench::core_percent(p.pid(), seconds);
  p.eval("main", "clearInterval(window.__feed); return true;");
  std::this_thread::sleep_for(500ms);
  const auto lat = numbers(p.eval("captions", "return window.__lat;"));
  std::printf("frames: %zu in %d s, p50 %.2f ms, p99 %.2f ms, max %.2f ms; program %.3f %% of a core\n", lat.size(),
              seconds, pct(lat, 0.5), pct(lat, 0.99), pct(lat, 1), cpu);
  std::fflush(stdout);
  if (repeats > 0) {
    feed("'again'");
    const double same = bench::core_percent(p.pid(), repeats);
    p.eval("main", "clearInterval(window.__feed); return true;");
    std::printf("repeats: the same words at 10 frames/s for %d s; program %.3f %% of a core\n", repeats, same);
    std::fflush(stdout);
  }
  p.eval("main", "return await window.__NUPI_IPC__.invoke('caption_frame', { frame: null, start: false });");

  const auto shows = numbers(p.eval(
      "main", "const out = []; for (let i = 0; i < " + std::to_string(offers) +
                  "; i++) { const id = 'b' + i; const t0 = performance.now(); const ok = await "
                  "window.__NUPI_IPC__.invoke('show_call_card', { id, title: 'Weekly sync', appName: 'Zoom' }); if (ok "
                  "=== true) out.push(performance.now() - t0); await window.__NUPI_IPC__.invoke('hide_call_card', { id "
                  "}); await new Promise(r => setTimeout(r, 200)); } return out;"));
  std::printf("card: %zu of %d shown, p50 %.1f ms, p95 %.1f ms, max %.1f ms\n", shows.size(), offers, pct(shows, 0.5),
              pct(shows, 0.95), pct(shows, 1));
  return 0;
}
