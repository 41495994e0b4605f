// The X11 paste, from the call to the text appearing in a real GTK field,
// against `xdotool key ctrl+v` doing the same in the same run (run under
// tests/harness/with-desktop by bench/input_run.sh). The clipboard is
// xclip's; the field (tests/support/gtk) reports its text after a change.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "linux_input.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string next_line(linux_input::Process& p, std::chrono::milliseconds wait) {
  const auto got = p.lines().recv_timeout(wait);
  const auto* l = std::get_if<std::string>(&got);
  return l ? *l : "";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 50;
  setenv("NO_AT_BRIDGE", "1", 1);
  const std::string word = "nupi";
  const std::string file = "/tmp/nupi-paste-bench-" + std::to_string(getpid());
  std::ofstream(file) << word;
  auto clip = linux_input::Process::start({"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-i", file});
  if (!clip) return std::fprintf(stderr, "xclip: %s\n", clip.error().c_str()), 1;
  std::this_thread::sleep_for(500ms);
  auto field = linux_input::Process::start({NUPI_TEXT_FIELD});
  if (!field) return std::fprintf(stderr, "field: %s\n", field.error().c_str()), 1;
  if (next_line(*field, 10s) != "focused") return std::fprintf(stderr, "the field got no focus\n"), 1;

  const linux_input::CommitStep commit = [] { return std::expected<void, std::string>{}; };
  const linux_input::UnlockedCheck unlocked = [] { return std::expected<bool, std::string>(true); };
  std::string text;
  // One paste: from its start to the field reporting the longer text.
  auto once = [&](const std::function<bool()>& paste) -> double {
    const auto want = "text " + text + word;
    const auto t0 = Clock::now();
    if (!paste()) return -1;
    for (std::string l; !(l = next_line(*field, 3s)).empty();)
      if (l == want) {
        text += word;
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      }
    return -1;
  };
  std::vector<double> ours, xdotool;
  for (int i = 0; i < runs; ++i) {
    const double a = once([&] { return linux_input::paste_x11(commit, unlocked).has_value(); });
    const double b = once([] { return std::system("xdotool key ctrl+v") == 0; });
    if (a < 0 || b < 0) return std::fprintf(stderr, "paste %d did not land\n", i), 1;
    ours.push_back(a), xdotool.push_back(b);
  }
  std::remove(file.c_str());
  const double m = median(ours), x = median(xdotool);
  std::printf("X11 paste to text in a GTK field, %d runs: paste_x11 median %.1f ms, xdotool key ctrl+v median %.1f ms, "
              "ratio %.2f (goal <= 1.0)\n",
              runs, m, x, x > 0 ? m / x : 0);
  return 0;
}
