// Cold start judged by the display's pixels: from spawning a program to the
// first frame on screen that already shows its settled first screen, for
//   minibrowser  WebKitGTK's MiniBrowser on a static page (the floor)
//   signed-out   the release nupi, fresh folders: the sign-in screen
//   signed-in    the release nupi, folders of a signed-in user: the list
// alternately, N runs each (default 10), against make run's stand-in on
// PORT (the port the release tree was configured with). Each run: the
// window's pixels are read as fast as the display gives them; the frame the
// screen settles on (nothing changes for 2 s) is the landing screen, and the
// first frame that matches it (all but 0.5% of its pixels) is its first paint.
// Then the test build runs the same way with its start marks on, and the
// marks of its median run are printed, in ms from spawn.
//
//   tests/harness/with-desktop build/test/bench/cold_start_bench
//     build/run/src/nupi PORT [N]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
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
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kMiniBrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
constexpr auto kSettled = 2000ms;
constexpr auto kGiveUp = 30s;
constexpr double kMatch = 0.005;

int fail(const std::string& why) {
  std::fprintf(stderr, "cold_start_bench: %s\n", why.c_str());
  return 1;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long long epoch_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

std::vector<unsigned long> long_property(Display* d, Window w, const char* name, Atom type) {
  Atom actual = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 4096, False, type, &actual, &format, &n, &after, &data) ==
          Success &&
      data && format == 32) {
    auto* v = reinterpret_cast<unsigned long*>(data);
    out.assign(v, v + n);
  }
  if (data) XFree(data);
  return out;
}

// The viewable client window of `pid`, through the window manager's list.
std::optional<Window> window_of(Display* d, pid_t pid) {
  for (unsigned long w : long_property(d, DefaultRootWindow(d), "_NET_CLIENT_LIST", XA_WINDOW)) {
    auto p = long_property(d, w, "_NET_WM_PID", XA_CARDINAL);
    if (p.size() != 1 || static_cast<pid_t>(p[0]) != pid) continue;
    XWindowAttributes a{};
    if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) return w;
  }
  return std::nullopt;
}

struct Frame {
  Clock::time_point at;
  int width = 0, height = 0;
  std::vector<std::uint32_t> px;
};

double mismatch(const Frame& a, const Frame& b) {
  if (a.width != b.width || a.height != b.height) return 1.0;
  std::size_t off = 0;
  for (std::size_t i = 0; i < a.px.size(); ++i) off += (a.px[i] & 0xffffff) != (b.px[i] & 0xffffff);
  return a.px.empty() ? 1.0 : static_cast<double>(off) / static_cast<double>(a.px.size());
}

struct Seen {
  double mapped = 0;  // ms from spawn to the window on screen
  double paint = 0;   // ms from spawn to the first frame of the settled screen
  std::size_t frames = 0;
};

// Watches the display from `spawned` until the window of `pid` settles.
std::optional<Seen> watch(Display* d, pid_t pid, Clock::time_point spawned) {
  std::optional<Window> w;
  while (!w) {
    if (Clock::now() - spawned > kGiveUp) return std::nullopt;
    w = window_of(d, pid);
    if (!w) std::this_thread::sleep_for(1ms);
  }
  Seen s;
  s.mapped = ms(Clock::now() - spawned);
  std::vector<Frame> frames;
  for (;;) {
    const auto now = Clock::now();
    if (now - spawned > kGiveUp) return std::nullopt;
    if (!frames.empty() && now - frames.back().at > kSettled) break;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, *w, &a) || a.width <= 0 || a.height <= 0) continue;
    XImage* img = XGetImage(d, *w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes,
                            ZPixmap);
    if (!img) continue;
    Frame f{now, a.width, a.height, {}};
    f.px.resize(static_cast<std::size_t>(a.width) * static_cast<std::size_t>(a.height));
    for (int y = 0; y < a.height; ++y) {
      auto* row = f.px.data() + static_cast<std::size_t>(y) * a.width;
      if (img->bits_per_pixel == 32)
        std::memcpy(row, img->data + static_cast<std::ptrdiff_t>(y) * img->bytes_per_line, 4 * static_cast<std::size_t>(a.width));
      else
        for (int x = 0; x < a.width; ++x) row[x] = static_cast<std::uint32_t>(XGetPixel(img, x, y));
    }
    XDestroyImage(img);
    if (frames.empty() || frames.back().width != f.width || frames.back().height != f.height ||
        frames.back().px != f.px)
      frames.push_back(std::move(f));
  }
  const Frame& last = frames.back();
  for (const auto& f : frames)
    if (mismatch(f, last) <= kMatch) {
      s.paint = ms(f.at - spawned);
      break;
    }
  s.frames = frames.size();
  return s;
}

struct Stats {
  std::vector<double> v;
  double at(double q) const {
    auto s = v;
    std::sort(s.begin(), s.end());
    return s.empty() ? 0 : s[std::min(s.size() - 1, static_cast<std::size_t>(q * (s.size() - 1) + 0.5))];
  }
};

void print(const char* what, const Stats& paint, const Stats& mapped, double floor) {
  if (paint.v.empty()) return (void)std::printf("%-12s no run counted\n", what);
  std::printf("%-12s n=%zu  first paint p50 %5.0f ms  p95 %5.0f ms  (window mapped p50 %4.0f ms)", what, paint.v.size(),
              paint.at(0.5), paint.at(0.95), mapped.at(0.5));
  if (floor > 0) std::printf("  %.2fx minibrowser", paint.at(0.5) / floor);
  std::printf("\n");
}

std::vector<std::string> fresh_env(const fs::path& home) {
  std::vector<std::string> env;
  for (const char* k : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    fs::create_directories(home / k);
    env.push_back(std::string(k) + "=" + (home / k).string());
  }
  return env;
}

// One start of `argv`, watched; the program is ended before the answer.
// COLD_START_ENV="K=V ..." goes last into every start, MiniBrowser's too:
// a renderer switch tried on both sides alike.
std::optional<Seen> one_run(Display* d, const std::vector<std::string>& argv, std::vector<std::string> env) {
  if (const char* extra = std::getenv("COLD_START_ENV")) {
    std::istringstream words(extra);
    for (std::string w; words >> w;) env.push_back(w);
  }
  Child child;
  const auto spawned = Clock::now();
  if (!child.start(argv, env)) return std::nullopt;
  auto seen = watch(d, child.pid(), spawned);
  ::kill(child.pid(), SIGTERM);
  if (!child.wait(20s)) child.kill();
  return seen;
}

// Folders of a signed-in user, made once by the test build through its
// control socket and copied for each run.
bool sign_in(const fs::path& home, const std::string& base) {
  const std::string sock = (home / "control.sock").string();
  auto env = fresh_env(home);
  env.push_back("NUPI_TEST_SOCKET=" + sock);
  env.push_back("NUPI_TEST_API_BASE=" + base);
  Child child;
  if (!child.start({NUPI_PROGRAM}, env)) return false;
  ControlClient c;
  bool ok = c.connect(sock, 60s) &&
            c.wait_until("main", "return document.getElementById('app')?.dataset.ready === 'true'", 60s) &&
            c.eval("main",
                   "localStorage.setItem('nupi.session', JSON.stringify({ token: 'tok-session', user: { id: 'u-me' } })); "
                   "return true",
                   10s)
                .has_value();
  c.close();
  ::kill(child.pid(), SIGTERM);
  if (!child.wait(20s)) child.kill();
  fs::remove(sock);
  return ok;
}

void copy_home(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// The marks a test-build run wrote, in ms from its spawn.
std::vector<std::pair<std::string, double>> read_marks(const fs::path& file, long long spawned_us) {
  std::vector<std::pair<std::string, double>> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    auto j = Json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    out.emplace_back(j.value("mark", ""), static_cast<double>(j.value("at_us", 0LL) - spawned_us) / 1000.0);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Each figure line arrives as it is known, also when the run is cut short.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 3) return fail("usage: cold_start_bench RELEASE_NUPI PORT [RUNS [PAGE.html...]]");
  const std::string release = argv[1];
  const int port = std::atoi(argv[2]);
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 10;
  // Further pages MiniBrowser shows in the same runs, e.g. a saved copy of
  // a landing screen: what its paint alone costs, without the program.
  std::vector<fs::path> pages;
  for (int i = 4; i < argc; ++i) pages.push_back(fs::absolute(argv[i]));
  if (!fs::exists(release)) return fail("no release program at " + release);
  if (!fs::exists(kMiniBrowser)) return fail(std::string("no MiniBrowser at ") + kMiniBrowser);

  test_support::FakeServer standin(fs::path(NUPI_SOURCE_DIR) / "scripts/standin", {"--port", std::to_string(port)});
  const Json line = Json::parse(standin.line(), nullptr, false);
  if (!line.is_object() || line.value("port", 0) != port) return fail("the stand-in did not start on its port");
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  XSetErrorHandler(ignore_x_errors);
  Display* d = XOpenDisplay(nullptr);
  if (!d) return fail("no display: run under tests/harness/with-desktop");

  const test_support::TempDir tmp(fs::temp_directory_path(), "nupi-cold-bench-");
  // A static page with the main window's colours and a screenful of text.
  const fs::path page = tmp.path / "static.html";
  {
    std::ofstream out(page);
    out << "<!doctype html><html><head><meta charset='utf-8'><title>static</title><style>"
           "body{margin:0;background:#1c1b19;color:#ece8e1;font:15px sans-serif}"
           "main{padding:48px}h1{font-size:28px}li{margin:10px 0}</style></head><body><main>"
           "<h1>Meetings</h1><ul>";
    for (int i = 0; i < 12; ++i) out << "<li>Weekly product sync " << i << " &mdash; 45 min</li>";
    out << "</ul></main></body></html>";
  }
  const fs::path signed_in = tmp.path / "signed-in";
  if (!sign_in(signed_in, base)) return fail("cannot make the signed-in folders");

  Stats mb_paint, mb_map, out_paint, out_map, in_paint, in_map;
  std::vector<Stats> page_paint(pages.size()), page_map(pages.size());
  // The renderer the program's window environment picks on X11 (the
  // shared-memory frames and Skia's CPU painter).
  auto mini = [&](const fs::path& file, Stats& paint, Stats& mapped) {
    const test_support::TempDir h(tmp.path, "mb-");
    auto env = fresh_env(h.path);
    env.push_back("WEBKIT_DMABUF_RENDERER_FORCE_SHM=1");
    env.push_back("WEBKIT_SKIA_ENABLE_CPU_RENDERING=1");
    env.push_back("GDK_BACKEND=x11");
    if (auto s = one_run(d, {kMiniBrowser, "--bg-color=#1c1b19", "file://" + file.string()}, env)) {
      paint.v.push_back(s->paint);
      mapped.v.push_back(s->mapped);
    }
  };
  for (int run = 0; run < runs; ++run) {
    mini(page, mb_paint, mb_map);
    for (std::size_t i = 0; i < pages.size(); ++i) mini(pages[i], page_paint[i], page_map[i]);
    {
      const test_support::TempDir h(tmp.path, "out-");
      if (auto s = one_run(d, {release}, fresh_env(h.path))) {
        out_paint.v.push_back(s->paint);
        out_map.v.push_back(s->mapped);
      }
    }
    {
      const test_support::TempDir h(tmp.path, "in-");
      copy_home(signed_in, h.path);
      if (auto s = one_run(d, {release}, fresh_env(h.path))) {
        in_paint.v.push_back(s->paint);
        in_map.v.push_back(s->mapped);
      }
    }
  }
  const double floor = mb_paint.at(0.5);
  print("minibrowser", mb_paint, mb_map, 0);
  print("signed-out", out_paint, out_map, floor);
  print("signed-in", in_paint, in_map, floor);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    std::printf("page %s: ", pages[i].filename().c_str());
    print("minibrowser", page_paint[i], page_map[i], floor);
  }

  // The test build with its marks: the run whose first paint is the median
  // (COLD_START_MARKS=0 leaves them out).
  const char* marks_on = std::getenv("COLD_START_MARKS");
  for (const bool in : {false, true}) {
    if (marks_on && std::string_view(marks_on) == "0") break;
    struct Run {
      double paint;
      std::vector<std::pair<std::string, double>> marks;
    };
    std::vector<Run> all;
    for (int run = 0; run < std::max(3, runs / 2); ++run) {
      const test_support::TempDir h(tmp.path, "marks-");
      if (in) copy_home(signed_in, h.path);
      auto env = fresh_env(h.path);
      const fs::path file = h.path / "marks.jsonl";
      env.push_back("NUPI_TEST_START_MARKS=" + file.string());
      env.push_back("NUPI_TEST_API_BASE=" + base);
      const long long spawned_us = epoch_us();
      if (auto s = one_run(d, {NUPI_PROGRAM}, env)) all.push_back({s->paint, read_marks(file, spawned_us)});
    }
    if (all.empty()) continue;
    std::sort(all.begin(), all.end(), [](const Run& a, const Run& b) { return a.paint < b.paint; });
    const Run& mid = all[all.size() / 2];
    std::printf("\ntest build, %s, median run (first paint on screen %.0f ms), marks in ms from spawn:\n",
                in ? "signed-in" : "signed-out", mid.paint);
    for (const auto& [name, at] : mid.marks) std::printf("  %7.1f  %s\n", at, name.c_str());
  }
  XCloseDisplay(d);
  return 0;
}
