// First paint of the meeting list in the real program (WebKitGTK), signed in
// against make run's stand-in with its demo meetings. Two figures, each over
// N runs (default 10), as p50 / p95 / max in milliseconds:
//   reload  from the page's navigation start to the first frame that shows
//           a listed meeting (the program and its web process already run)
//   start   from starting the program to that frame
// The frame is the one after the meeting's element appeared: two animation
// frames later. First-contentful-paint (any content) is printed beside it.
// Run under the harness: tests/harness/with-desktop build/test/bench/first_paint_bench [N]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <test_support/fake_server.hpp>
#include <test_support/temp_dir.hpp>

#include "control_client.hpp"

using shell::testing::Child;
using shell::testing::ControlClient;
using shell::testing::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The demo's newest meeting, as the list shows its title.
constexpr const char* kTitle = "Weekly product sync";

int fail(const std::string& why) {
  std::fprintf(stderr, "first_paint_bench: %s\n", why.c_str());
  return 1;
}

// Installed as early as the new document lets us: notes when a listed
// meeting first shows and the frame after it.
std::string watcher() {
  return std::string(
             "if (window.__fp !== undefined) return window.__fp !== null; "
             "window.__fp = null; const title = ") +
         Json(kTitle).dump() +
         "; const seen = () => [...document.querySelectorAll('#app *')].some((e) => e.childElementCount === 0 && "
         "e.textContent.trim() === title); "
         "const done = () => requestAnimationFrame(() => requestAnimationFrame(() => { "
         "const fcp = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint'); "
         "window.__fp = { at: performance.now(), origin: performance.timeOrigin, fcp: fcp ? fcp.startTime : null }; })); "
         "if (seen()) { window.__fp = { early: false }; return false; } "
         "const o = new MutationObserver(() => { if (seen()) { o.disconnect(); done(); } }); "
         "o.observe(document.documentElement, { childList: true, subtree: true, characterData: true }); return true;";
}

// Keeps asking until the watcher is in the new document; false when the
// list was already there (the run does not count).
bool install(ControlClient& c) {
  for (int i = 0; i < 2000; ++i) {
    auto r = c.eval("main", "if (window.__old || location.pathname !== '/index.html') return 'old'; " + watcher(), 5s);
    if (r && r->is_boolean()) return r->get<bool>();
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

std::expected<Json, std::string> result(ControlClient& c) {
  for (int i = 0; i < 600; ++i) {
    auto r = c.eval("main", "return window.__fp && window.__fp.at !== undefined ? window.__fp : null", 5s);
    if (r && r->is_object()) return *r;
    std::this_thread::sleep_for(50ms);
  }
  return std::unexpected(std::string("the list did not show"));
}

void print(const char* what, std::vector<double> v) {
  if (v.empty()) return (void)std::printf("%-7s no run counted\n", what);
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))]; };
  std::printf("%-7s n=%zu p50 %.0f ms  p95 %.0f ms  max %.0f ms\n", what, v.size(), at(0.5), at(0.95), v.back());
}

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  test_support::FakeServer standin(fs::path(NUPI_SOURCE_DIR) / "scripts/standin", {});
  const Json line = Json::parse(standin.line(), nullptr, false);
  const int port = line.is_object() ? line.value("port", 0) : 0;
  if (port == 0) return fail("the stand-in did not start");
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  std::vector<double> reload, start, fcp_reload, fcp_start;
  for (int run = 0; run < runs; ++run) {
    const test_support::TempDir tmp(fs::temp_directory_path(), "nupi-paint-bench-");
    const std::string sock = (tmp.path / "control.sock").string();
    std::vector<std::string> env{"NUPI_TEST_SOCKET=" + sock, "NUPI_TEST_API_BASE=" + base};
    for (const char* k : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      fs::create_directories(tmp.path / k);
      env.push_back(std::string(k) + "=" + (tmp.path / k).string());
    }
    Child child;
    if (!child.start({NUPI_PROGRAM}, env)) return fail("cannot start nupi");
    ControlClient control;
    if (!control.connect(sock, 60s)) return fail("no control socket");
    if (!control.wait_until("main", "return document.getElementById('app')?.dataset.ready === 'true'", 60s))
      return fail("page not ready");
    // Signed in as the demo; each later start lands on the list.
    (void)control.eval("main", "localStorage.setItem('nupi.session', JSON.stringify({ token: 'tok-session', user: { id: 'u-me' } })); "
                               "return true");

    // Warm: a reload of the running program.
    for (int k = 0; k < 2; ++k) {
      (void)control.eval("main", "window.__old = 1; setTimeout(() => location.reload(), 0); return true");
      if (!install(control)) continue;
      auto r = result(control);
      if (!r) return fail(r.error());
      if (k == 1) {
        reload.push_back(r->value("at", 0.0));
        if ((*r)["fcp"].is_number()) fcp_reload.push_back((*r)["fcp"].get<double>());
      }
    }
    control.close();
    ::kill(child.pid(), SIGTERM);
    (void)child.wait(20s);

    // Cold: the program started anew with the same folders (signed in).
    const double t0 = epoch_ms();
    Child again;
    if (!again.start({NUPI_PROGRAM}, env)) return fail("cannot start nupi again");
    ControlClient c2;
    if (!c2.connect(sock, 60s)) return fail("no control socket");
    if (install(c2)) {
      auto r = result(c2);
      if (!r) return fail(r.error());
      start.push_back(r->value("origin", 0.0) + r->value("at", 0.0) - t0);
      if ((*r)["fcp"].is_number()) fcp_start.push_back(r->value("origin", 0.0) + (*r)["fcp"].get<double>() - t0);
    }
    c2.close();
    ::kill(again.pid(), SIGTERM);
    (void)again.wait(20s);
  }
  print("reload", reload);
  print("  fcp", fcp_reload);
  print("start", start);
  print("  fcp", fcp_start);
  return 0;
}
