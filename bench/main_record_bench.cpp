// A meeting of N seconds (default 300) recorded through the main page with
// live pushes; then Stop. Prints: time from Stop until the fake holds the
// whole file and the local copy is gone, the share of the file's bytes sent
// after Stop, `curl -T` of the same bytes to the same fake, and the page's
// main-thread time per status tick (p50/p99).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <test_support/run.hpp>
#include <test_support/temp_dir.hpp>

#include "control_client.hpp"
#include "fake_product.hpp"

using shell::testing::Child;
using shell::testing::ControlClient;
using shell::testing::Json;
using test_e2e::FakeServer;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Returns 1 so that main can report and leave in one statement.
int fail(const std::string& why) {
  std::fprintf(stderr, "main_record_bench: %s\n", why.c_str());
  return 1;
}

std::string str(const std::expected<Json, std::string>& r) { return r ? r->dump() : r.error(); }

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 300;
  if (std::getenv("PULSE_SERVER") == nullptr) return fail("run under with-pulse");
  const test_support::TempDir tmp(fs::temp_directory_path(), "nupi-main-bench-");
  FakeServer fake;
  if (fake.port() == 0) return fail("the fake server did not start");
  const std::string sock = (tmp.path / "control.sock").string();
  // The socket, the server address and the three XDG folders all point into this run, so the
  // program starts with empty folders of its own and talks to the fake.
  std::vector<std::string> env{"NUPI_TEST_SOCKET=" + sock, "NUPI_TEST_API_BASE=" + fake.base()};
  for (const char* k : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
    fs::create_directories(tmp.path / k);
    env.push_back(std::string(k) + "=" + (tmp.path / k).string());
  }
  Child child;
  if (!child.start({NUPI_PROGRAM}, env)) return fail("cannot start nupi");
  ControlClient control;
  if (!control.connect(sock, 60s)) return fail("no control socket");
  const auto ready = "return document.getElementById('app')?.dataset.ready === 'true' && !!document.querySelector('[data-testid=record]')";
  if (!control.wait_until("main", ready, 60s)) return fail("page not ready");
  (void)control.eval("main", "localStorage.setItem('nupi.session', JSON.stringify({ token: 'tok-session', user: { id: 'u-me' } })); "
                             "setTimeout(() => location.reload(), 50); return true");
  // The reload is set 50 ms ahead so that the eval which asks for it can still answer. Without
  // this pause the wait below could be satisfied by the old page, which is already marked ready.
  std::this_thread::sleep_for(1s);
  // The timing hooks are installed after this point because a reload discards everything kept on
  // window.
  if (!control.wait_until("main", ready, 60s)) return fail("page not ready after the reload");
  // Main-thread time of each status tick's handling.
  (void)control.eval("main", "const f = window.__nupiMain.flow; window.__ticks = []; const on = f.onStatus.bind(f); "
                             "f.onStatus = (s) => { const t = performance.now(); on(s); window.__ticks.push(performance.now() - t); }; "
                             "window.__queued = []; const q = f.deps.enqueue; "
                             "f.deps.enqueue = (id, c, o) => { window.__queued.push([id, c]); return q(id, c, o); }; return true");
  (void)control.eval("main", "document.querySelector('[data-testid=record]').click(); return true");
  if (!control.wait_until("main", "return window.__nupiMain.flow.state.phase === 'recording'", 30s)) return fail("no recording");
  const std::string id = control.eval("main", "return window.__nupiMain.flow.state.id")->get<std::string>();
  // The path is asked for while recording runs; after Stop it serves to find the file's name in
  // the uploaded list and to see the local copy disappear.
  const std::string path =
      control.eval("main", "return (await window.__NUPI_IPC__.invoke('plugin:capture|capture_status', {})).path")->get<std::string>();
  std::fprintf(stderr, "recording %s for %d s\n", id.c_str(), seconds);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));

  // The length of the request log marks the border: entries from this index on count as sent after
  // Stop. It is read before the clock starts, so the query is not part of the measured time.
  const size_t before = fake.get("/__fake/requests").size();
  const auto t0 = std::chrono::steady_clock::now();
  (void)control.eval("main", "document.querySelector('[data-testid=stop]').click(); return true");
  const std::string name = fs::path(path).filename().string();
  bool done = false;
  while (!done && std::chrono::steady_clock::now() - t0 < 120s) {
    // Three things must hold together: nothing pending, the file name listed as uploaded, and the
    // local file gone. Dumping the name as JSON makes it a quoted JavaScript string. A failed eval
    // counts as not done and is tried again until the 120 s run out.
    auto r = control.eval("main", "return localStorage.getItem('nupi.pending') === null && (localStorage.getItem('nupi.uploaded') ?? '').includes(" +
                                      Json(name).dump() + ")");
    done = r && *r == true && !fs::exists(path);
    // The polling step also limits how finely the stop time is resolved, to about 20 ms plus the
    // cost of a query.
    if (!done) std::this_thread::sleep_for(20ms);
  }
  const double stop_sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!done) return fail("the upload did not finish: " + str(control.eval("main", "return localStorage.getItem('nupi.pending')")));

  const std::string got = (tmp.path / "got.ogg").string();
  test_support::run_shell("timeout 30 curl -sf -o '" + got + "' " + fake.base() + "/__fake/notes/bytes/" + id);
  // If the download left no file the size is 0, and the percentage printed below becomes 0.0
  // instead of a division by zero.
  const auto total = fs::exists(got) ? fs::file_size(got) : 0;
  const Json requests = fake.get("/__fake/requests");
  unsigned long long after = 0, all = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    const std::string target = requests[i].value("target", "");
    // rfind with position 0 is a prefix test: it keeps the audio requests of this recording,
    // whatever follows in the target, and passes over the rest.
    if (target.rfind("/v1/recordings/" + id + "/audio", 0) != 0) continue;
    const auto n = requests[i].value("bodyLength", 0ull);
    all += n;
    // Example: with 40 requests logged before Stop, indexes 0 to 39 add to all alone and index 40
    // onward to both. Since all sums request bodies, bytes sent twice count twice and it may
    // exceed the file size.
    if (i >= before) after += n;
  }
  const auto c0 = std::chrono::steady_clock::now();
  // The comparison goes to another recording id and runs after the request log was fetched, so it
  // does not enter the sums above.
  test_support::run_shell("timeout 60 curl -sf -o /dev/null -T '" + got + "' -H 'authorization: Bearer tok-session' " + fake.base() +
                          "/v1/recordings/curl-copy/audio");
  const double curl_sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count();
  // Sorts a copy and picks by index: with 300 ticks, p50 is element 150 and p99 element 297. With
  // no ticks the lookups give undefined, which is turned into null so that the fields still appear
  // in the printed JSON.
  const Json ticks = *control.eval("main", "const t = [...window.__ticks].sort((a, b) => a - b); "
                                           "const q = (p) => t[Math.min(t.length - 1, Math.floor(p * t.length))] ?? null; "
                                           "return { n: t.length, p50: q(0.5), p99: q(0.99), max: t.at(-1) ?? null }");
  std::printf("recorded %d s, file %llu bytes\n", seconds, static_cast<unsigned long long>(total));
  std::printf("stop -> fake holds the file, local copy gone: %.3f s\n", stop_sec);
  std::printf("bytes sent after stop: %llu of %llu (%.1f %% of the file; %llu bytes sent in all)\n", after,
              static_cast<unsigned long long>(total), total ? 100.0 * static_cast<double>(after) / static_cast<double>(total) : 0.0, all);
  std::printf("curl -T of the same file to the same fake: %.3f s\n", curl_sec);
  std::printf("status tick handling: %s ms\n", ticks.dump().c_str());
  child.kill();
  return 0;
}
