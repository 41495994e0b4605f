// focus_bench x11|kwin|gnome|notice [runs]: one lookup (or one notice shown) per
// run, p50/p99, against the command-line tools doing the same job.
//   x11:    linux_focus::current() against
//           `xdotool getactivewindow getwindowpid` + `xprop -id W _NET_WM_NAME`
//   kwin:   linux_focus::current() on the KDE road (KWin must run)
//   gnome:  linux_focus::current() on the GNOME road (the extension must run)
//   notice: linux_notice::post() to "shown" against `notify-send`
//           (a notification service with actions must run; mako here)
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "linux/focus.hpp"
#include "linux/kwin.hpp"
#include "linux/notice.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void report(const char* what, const std::vector<double>& ms) {
  std::printf("%-44s p50 %8.3f ms  p99 %8.3f ms  (n=%zu)\n", what, pct(ms, 0.50), pct(ms, 0.99), ms.size());
}

template <class F>
std::vector<double> time_runs(int n, F f) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    const auto t = Clock::now();
    f();
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  return out;
}

int sh(const std::string& line) { return std::system(line.c_str()); }

struct Quiet : linux_notice::Host {
  void emit(const std::string&, const nlohmann::ordered_json&) override {}
  void show_main() override {}
  void background(std::function<void()> w) override { std::thread(std::move(w)).detach(); }
};

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "x11";
  const int n = argc > 2 ? std::atoi(argv[2]) : 200;
  linux_focus::set_unlocked_check([] { return std::expected<bool, std::string>(true); });

  if (mode == "x11" || mode == "kwin" || mode == "gnome") {
    // A window to find.
    pid_t win = -1;
    char* wargv[] = {const_cast<char*>(NUPI_TEST_WINDOW), const_cast<char*>("bench window"), nullptr};
#ifdef NUPI_TESTING
    if (mode == "kwin") linux_focus::kwin::set_script_for_test(NUPI_KWIN_SCRIPT);
#endif
    if (mode != "x11") setenv("GDK_BACKEND", "wayland", 1);
    posix_spawn(&win, NUPI_TEST_WINDOW, nullptr, nullptr, wargv, environ);
    for (int i = 0; i < 100 && !(linux_focus::current() && linux_focus::current()->pid != 0); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto first = linux_focus::current();
    std::printf("window: pid %u, %zu title bytes\n", first ? first->pid : 0, first ? first->title.size() : 0);
    report(("linux_focus::current (" + mode + ")").c_str(),
           time_runs(n, [] { (void)linux_focus::current(); }));
    if (mode == "x11")
      report("xdotool getwindowpid + xprop _NET_WM_NAME", time_runs(n, [] {
               sh("w=$(xdotool getactivewindow); xdotool getwindowpid $w >/dev/null; "
                  "xprop -id $w _NET_WM_NAME >/dev/null");
             }));
    if (win > 0) {
      kill(win, SIGTERM);
      waitpid(win, nullptr, 0);
    }
    return 0;
  }

  if (mode == "notice") {
    (void)linux_notice::install(std::make_shared<Quiet>());
    int i = 0;
    report("linux_notice::post to shown", time_runs(n, [&] {
             (void)linux_notice::post({"bench-" + std::to_string(i % 10), std::to_string(i), "Call", "Record it?",
                                       "Record", "Dismiss"});
             ++i;
           }));
    // notify-send returns once Notify has answered (without -A it does
    // not wait for the user).
    report("notify-send", time_runs(n, [] { sh("notify-send -t 10000 Call 'Record it?'"); }));
    return 0;
  }
  std::fprintf(stderr, "usage: focus_bench x11|kwin|gnome|notice [runs]\n");
  return 2;
}
