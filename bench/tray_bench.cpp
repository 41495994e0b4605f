// The tray against its goals: CPU of the "nupi-tray" thread over M minutes
// idle and M minutes recording (default 10; at most 0.05 % of a core), start
// of a recording to NewIcon (p95 at most 1.1 s), and a dbusmenu click to the
// page's "nupi://tray" event (p95 at most 30 ms).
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

#include <test_support/temp_dir.hpp>

#include "control_client.hpp"
#include "tray_host.hpp"

using shell::testing::Child;
using shell::testing::ControlClient;
using shell::testing::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Starts the program as a child with a private control socket and drives it from two sides:
// ControlClient runs scripts in the page, TrayHost plays the desktop's tray. Once the page and the
// tray item are there, it times clicks, then recording starts, and last the tray thread's CPU,
// idle and recording. A failed set-up step or start_capture ends the run through fail, while a
// click or icon that never shows is left out of its percentile.
int fail(const std::string& why) {
  std::fprintf(stderr, "tray_bench: %s\n", why.c_str());
  return 1;
}

// utime + stime of the thread named "nupi-tray", in clock ticks.
long long tray_ticks(int pid) {
  // Each directory under task is one thread, and comm holds its name. With no match the result is
  // -1, which the CPU figure passes on.
  for (const auto& t : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task")) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "nupi-tray") continue;
    std::ifstream stat(t.path() / "stat");
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    // The name in stat stands in parentheses and may itself hold spaces, so fields are counted
    // from the last ')'. Two characters on is field 3, which is why the loop starts at 3 to reach
    // utime at 14 and stime at 15.
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::atoll(field.c_str());
      if (i == 15) stime = std::atoll(field.c_str());
    }
    return utime + stime;
  }
  return -1;
}

// Takes the sorted value at index 0.95 * n, rounded down and kept inside the list: 40 clicks give
// index 38, the second largest, and 15 recordings give index 14, the largest. An empty list gives
// -1.
double p95(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(0.95 * static_cast<double>(v.size())))];
}

// The wall clock, not the steady one, because the result is compared with Date.now() in the page,
// which counts milliseconds from the same epoch.
double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::atoi(argv[1]) : 10;
  if (std::getenv("PULSE_SERVER") == nullptr) return fail("run under with-pulse");
  // Declared before the child, so the directory holding the socket outlives the Child object on
  // every return.
  const test_support::TempDir tmp(fs::temp_directory_path(), "nupi-tray-bench-");
  const std::string sock = (tmp.path / "control.sock").string();
  Child child;
  if (!child.start({NUPI_PROGRAM}, {"NUPI_TEST_SOCKET=" + sock})) return fail("cannot start nupi");
  ControlClient control;
  if (!control.connect(sock, 60s)) return fail("no control socket");
  // The scripts below call window.__NUPI_IPC__, so a loaded document alone is not enough.
  if (!control.wait_until("main", "return document.readyState === 'complete' && !!window.__NUPI_IPC__", 60s))
    return fail("page not ready");
  e2e::TrayHost host;
  if (!host.wait_item(10s)) return fail("no tray item");
  auto invoke = [&](const std::string& name, const Json& args) {
    // Dumping the name and arguments as JSON also quotes them, so they can stand in the script as
    // JavaScript literals.
    return control.eval("main", "return await window.__NUPI_IPC__.invoke(" + Json(name).dump() + ", " + args.dump() + ");",
                        30s);
  };
  (void)control.eval("main", "window.__heard = []; await window.__NUPI_IPC__.invoke('plugin:event|listen', { event: 'nupi://tray' });"
                             " window.__NUPI_IPC__.on('nupi://tray', null, () => window.__heard.push(Date.now())); return true;",
                     10s);

  // Clicks on "report" to the page's event.
  std::vector<double> clicks;
  // The page pushes one time per event, so click i is looked up as entry i. The page takes that
  // time itself, and the polling delay here does not count.
  for (int i = 0; i < 40; ++i) {
    const double t0 = now_ms();
    host.click(4);
    std::optional<double> at;
    for (int k = 0; k < 400 && !at; ++k) {
      auto r = control.eval("main", "return window.__heard.length > " + std::to_string(i) + " ? window.__heard[" +
                                        std::to_string(i) + "] : null;", 5s);
      if (r && r->is_number()) at = r->get<double>();
      else std::this_thread::sleep_for(2ms);
    }
    if (at) clicks.push_back(*at - t0);
  }

  // Start of a recording to NewIcon.
  const Json payload = {{"meetingId", "bench"}, {"sourceId", nullptr}, {"microphone", true}, {"system", true},
                        {"micUid", nullptr},    {"outputUid", nullptr}, {"assist", false},   {"limitSec", nullptr}};
  std::vector<double> icons;
  for (int i = 0; i < 15; ++i) {
    Json p = payload;
    p["meetingId"] = "bench-" + std::to_string(i);
    // Read before the start command, so a NewIcon that arrives while invoke is still waiting for
    // its reply is counted as new.
    const int seen = host.new_icons();
    // The clock starts before the command, so the figure includes start_capture itself, not just
    // the tray's reaction.
    const auto t0 = std::chrono::steady_clock::now();
    if (!invoke("plugin:capture|start_capture", {{"payload", p}})) return fail("start_capture failed");
    if (host.wait_new_icon(seen, 5s))
      icons.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    (void)invoke("plugin:capture|stop_capture", Json::object());
    // Gives the tray time to show the stop before the next round reads its icon count.
    std::this_thread::sleep_for(1500ms);
  }

  // The watcher's CPU, idle and then recording.
  const long hz = ::sysconf(_SC_CLK_TCK);
  auto cpu = [&](std::chrono::minutes span) {
    const long long a = tray_ticks(child.pid());
    std::this_thread::sleep_for(span);
    const long long b = tray_ticks(child.pid());
    if (a < 0 || b < 0) return -1.0;
    // Ticks over ticks per second give CPU seconds. At 100 ticks a second, 30 ticks over 10
    // minutes are 0.3 s of 600 s, or 0.05 %.
    return 100.0 * static_cast<double>(b - a) / static_cast<double>(hz) /
           std::chrono::duration<double>(span).count();
  };
  const double idle = cpu(std::chrono::minutes(minutes));
  if (!invoke("plugin:capture|start_capture", {{"payload", payload}})) return fail("start_capture failed");
  const double recording = cpu(std::chrono::minutes(minutes));
  (void)invoke("plugin:capture|stop_capture", Json::object());

  std::printf("dbusmenu click to page event: p95 %.1f ms over %zu clicks (goal 30 ms)\n", p95(clicks), clicks.size());
  std::printf("start_capture to NewIcon: p95 %.0f ms over %zu recordings (goal 1100 ms)\n", p95(icons), icons.size());
  std::printf("nupi-tray CPU: idle %.4f %%, recording %.4f %% of a core over %d min each (goal 0.05 %%)\n", idle,
              recording, minutes);
  child.kill();
  return 0;
}
