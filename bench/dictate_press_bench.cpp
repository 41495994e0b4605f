// Press to "listening": the wall time from just before an outer xdotool
// key-down (Ctrl+Super into a nested Xephyr) to the "at" of the program's
// "listening" state, p50/p95 over N presses (default 100), beside a peer
// chain on the same display and source (xinput's first RawKeyPress starts
// parec; to its first bytes). Then the armed program's CPU over S seconds
// (default 60) beside `xinput test-xi2 --root`'s.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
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

#include <test_support/login1_fake.hpp>
#include <test_support/nested_x.hpp>
#include <test_support/run.hpp>
#include <test_support/temp_dir.hpp>

#include "program.hpp"

// Runs the program inside a nested X server, arms dictation and injects key chords from the outer
// display. Every latency is a difference of wall-clock stamps: one taken here before the key-down,
// set against one carried in the program's event or one printed by the peer script. The CPU
// figures are differences of /proc counters across a sleep, taken once before arming and once
// after the presses. DISPLAY is switched to the inner server only after the outer name is copied,
// and the processes spawned later inherit it.
extern char** environ;

using shell::testing::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

int fail(const std::string& why) {
  std::fprintf(stderr, "dictate_press_bench: %s\n", why.c_str());
  return 1;
}

// Uses the system clock because its values are subtracted from stamps made in other processes. A
// clock step during a press would shift that sample.
double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Picks a sample without interpolating: the index is p times n, cut to an integer and capped at
// the last one. For 100 samples p 0.95 gives index 95, the 96th smallest. An empty set gives -1.
double pct(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// User plus system CPU time of a process, in seconds.
double cpu_s(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  // The command name sits in parentheses and may itself hold spaces or parentheses, so the last
  // ')' ends it. Skipping two characters lands on field 3.
  auto close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(s.substr(close + 2));
  std::string f;
  double ut = 0, st = 0;
  // i is the field number in the stat line. Fields 14 and 15 count clock ticks: 250 plus 50 ticks
  // at 100 per second come out as 3 s.
  for (int i = 3; i <= 15 && rest >> f; ++i) {
    if (i == 14) ut = std::stod(f);
    if (i == 15) st = std::stod(f);
  }
  return (ut + st) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

pid_t spawn(const std::vector<std::string>& args, int out_fd = -1) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp returns an error number instead of setting errno. The -1 stored on failure turns
  // a later end() into a no-op.
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The guard matters because kill() takes 0 as the caller's process group and -1 as every process
// it may signal. Blocks until the child has exited.
void end(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const int presses = argc > 1 ? std::atoi(argv[1]) : 100;
  const int idle_s = argc > 2 ? std::atoi(argv[2]) : 60;
  const char* outer_d = std::getenv("DISPLAY");
  if (!outer_d || !std::getenv("PULSE_SERVER")) return fail("run under with-desktop and with-pulse");
  const std::string outer = outer_d;
  test_support::Login1Fake login1;
  login1.add_session("c1", static_cast<std::uint32_t>(::getuid()));
  login1.pid_session(0, "c1");

  test_support::NestedX x;
  if (const auto problem = x.start("1024x768"); !problem.empty()) return fail(problem);
  const std::string inner = x.inner();
  // Names the outer display in each command, since this process's own DISPLAY later points at the
  // inner server.
  auto xdo = [&](const std::string& a) { return test_support::run_shell("DISPLAY=" + outer + " xdotool " + a + " 2>&1").out; };

  const test_support::TempDir tmp(fs::temp_directory_path(), "nupi-dictate-bench-");
  int result = 0;
  {
    // The enclosing block destroys p before x.stop() takes its display away, and tmp outlives it.
    e2e::Program p(tmp.path, {"DISPLAY=" + inner, "XDG_DATA_HOME=" + (tmp.path / "data").string()});
    if (!p.problem().empty()) return fail("program: " + p.problem());
    p.listen({"dictate-state"});
    // The same program before arming, to tell the engine's share.
    double unarmed = -1;
    // Zero seconds skips both idle measurements and so avoids dividing by zero. The two-second
    // pause keeps start-up work out of the baseline; 0.3 CPU seconds over 60 s print as 0.5 %.
    if (idle_s > 0) {
      std::this_thread::sleep_for(2s);
      const double c0 = cpu_s(p.pid());
      std::this_thread::sleep_for(std::chrono::seconds(idle_s));
      unarmed = 100.0 * (cpu_s(p.pid()) - c0) / idle_s;
    }
    Json a = p.invoke("dictate_arm", {{"on", true}});
    if (!a.contains("ok")) return fail("dictate_arm: " + a.dump());
    std::this_thread::sleep_for(500ms);

    ::setenv("DISPLAY", inner.c_str(), 1);
    int peer_out[2];
    if (::pipe(peer_out) != 0) return fail("pipe");
    // The parent closes its own write end right after this, so that reading can reach end of file
    // once the peer is gone.
    const pid_t peer = spawn({"python3", std::string(NUPI_SOURCE_DIR) + "/bench/dictate_peer.py"}, peer_out[1]);
    ::close(peer_out[1]);
    FILE* peer_lines = ::fdopen(peer_out[0], "r");
    std::this_thread::sleep_for(1s);

    std::vector<double> ours, theirs;
    for (int i = 0; i < presses; ++i) {
      (void)p.eval("window.__got = []; return true;");
      // Taken before xdotool starts, so its start-up time counts equally in both chains.
      const double t0 = wall_ms();
      // Both keys at once: the peer starts at the first, the chord is whole only at the second.
      xdo("keydown --delay 0 Control_L Super_L");
      double at = -1;
      // Polls up to 500 times, 10 ms apart. The interval does not blur the result, because the
      // stamp comes from the program's event and not from the moment it is noticed here.
      for (int k = 0; k < 500 && at < 0; ++k) {
        Json g = p.eval("return window.__got;");
        for (const auto& e : g)
          if (e[0] == "dictate-state" && e[1]["state"] == "listening") at = e[1]["at"].get<double>();
        if (at < 0) std::this_thread::sleep_for(10ms);
      }
      char line[64];
      // Blocks with the keys still held until the peer prints a line. One line is read per press,
      // so the pairing relies on the peer printing one per press.
      const bool peer_heard = std::fgets(line, sizeof line, peer_lines) != nullptr;
      xdo("keyup Super_L keyup Control_L");
      if (at >= 0) ours.push_back(at - t0);
      if (peer_heard) theirs.push_back(std::atof(line) - t0);
      // Past the double-tap window and the peer's one-second spacing.
      std::this_thread::sleep_for(1200ms);
    }
    std::printf("press to listening over %zu presses: p50 %.1f ms, p95 %.1f ms\n", ours.size(), pct(ours, 0.5),
                pct(ours, 0.95));
    std::printf("peer (xinput -> parec first bytes) over %zu presses: p50 %.1f ms, p95 %.1f ms\n", theirs.size(),
                pct(theirs, 0.5), pct(theirs, 0.95));
    end(peer);
    std::fclose(peer_lines);
    // A press without a "listening" event adds no sample, so the percentiles cover only the
    // presses that worked. The shortfall shows in the exit status; missing peer samples do not.
    if (ours.size() != static_cast<std::size_t>(presses)) result = 1;

    if (idle_s > 0) {
      const pid_t xi = spawn({"xinput", "test-xi2", "--root"});
      std::this_thread::sleep_for(1s);
      // Both counters are read around the same sleep, so the two processes are compared over the
      // same stretch of time.
      const double a0 = cpu_s(p.pid()), b0 = cpu_s(xi);
      std::this_thread::sleep_for(std::chrono::seconds(idle_s));
      const double a1 = cpu_s(p.pid()), b1 = cpu_s(xi);
      std::printf("armed idle over %d s: nupi %.3f %% of a core (unarmed %.3f %%), xinput test-xi2 %.3f %%\n",
                  idle_s, 100.0 * (a1 - a0) / idle_s, unarmed, 100.0 * (b1 - b0) / idle_s);
      end(xi);
    }
    (void)p.invoke("dictate_arm", {{"on", false}});
    (void)p.stop();
  }
  x.stop();
  return result;
}
