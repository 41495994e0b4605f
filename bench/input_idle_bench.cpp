// Idle cost of Linux input: the broker started through the real pkexec
// (bench/input_run.sh runs this under tests/harness/with-polkit as
// `nobody`), four stand-in keyboards watched and nothing typed. Prints the
// broker's share of one core and this program's (the reader of the
// broker's lines, allow_after, is the only thing running here).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "linux_broker.hpp"
#include "test_support/login1_fake.hpp"

namespace {

namespace fs = std::filesystem;
const fs::path DEVICES = "/run/nupi-test-input";

// User and system time of `pid`, in clock ticks.
double ticks_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // The command name sits in parentheses and may itself hold spaces or a closing one, so the cut
  // is made at the last ')'. Two characters further on is field 3 of the stat line, which is why
  // the loop below counts from 3 and finds user time at 14 and system time at 15.
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return utime + stime;
}

// Each thread of `pid` by its name, in clock ticks: where the cost sits.
std::map<std::string, double> threads_of(pid_t pid) {
  std::map<std::string, double> out;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  // With the error code given, a task folder that cannot be opened yields an empty map instead of
  // an exception.
  for (const auto& t : fs::directory_iterator(tasks, ec)) {
    std::ifstream in(t.path() / "stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    const auto open = all.find('('), close = all.rfind(')');
    // A thread can end between the listing and the read, which leaves no text to parse; it is
    // skipped.
    if (open == std::string::npos || close == std::string::npos) continue;
    // The thread id is part of the key, so threads sharing a name keep separate entries.
    const std::string name = all.substr(open + 1, close - open - 1) + "/" + t.path().filename().string();
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; rest >> field; ++i) {
      if (i == 14) ticks = std::stod(field);
      if (i == 15) {
        ticks += std::stod(field);
        break;
      }
    }
    out[name] = ticks;
  }
  return out;
}

void print_threads(const char* who, const std::map<std::string, double>& before,
                   const std::map<std::string, double>& after, double hz, double wall) {
  for (const auto& [name, ticks] : after) {
    const auto b = before.find(name);
    // A thread that started after the first snapshot has no earlier entry and counts from zero.
    // Example: 3 ticks more at 100 ticks a second is 0.03 s, and over 20 s of wall time that
    // prints as 0.150 %.
    const double used = (ticks - (b == before.end() ? 0 : b->second)) / hz;
    if (used > 0) std::printf("  %s thread %s: %.3f %%\n", who, name.c_str(), 100 * used / wall);
  }
}

// Sums user and system time over all threads of this process. The result is already in seconds, so
// main does not divide it by the tick rate as it does for the broker.
double own_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  for (const char* d : {"input", "state", "udev"}) fs::create_directories(DEVICES / d);
  std::ofstream(DEVICES / "uinput");
  std::vector<int> writers;
  for (int i = 0; i < 4; ++i) {
    const auto name = "event" + std::to_string(i);
    const auto node = DEVICES / "input" / name;
    ::mkfifo(node.c_str(), 0600);
    // Opening a FIFO for both reading and writing succeeds at once with no one at the other end,
    // and the descriptor held here keeps readers from seeing end of file. Nothing is written to
    // it, so the keyboards stay silent.
    writers.push_back(::open(node.c_str(), O_RDWR | O_NONBLOCK));
    // The minor number ties the two files of a device together: event0 is 13:64 here and c13:64
    // under udev, up to event3 with 67.
    std::ofstream(DEVICES / "state" / name) << "name=Bench\ncaps=1-255\nkeys=\ndev=13:" << 64 + i << "\n";
    std::ofstream(DEVICES / "udev" / ("c13:" + std::to_string(64 + i))) << "E:ID_INPUT=1\n";
  }
  std::ofstream("/run/nupi-test-polkit/answer") << "yes\n";
  test_support::Login1Fake fake;
  fake.add_session("c1", ::getuid());
  fake.pid_session(0, "c1");
  // The desktop steps are stubs that succeed at once; the last one, permitted, asks the real
  // input_ready.
  linux_input::AllowSteps steps{.gnome = [] { return false; },
                                .enable_user_extensions = [] { return std::expected<void, std::string>{}; },
                                .enable_focus = [] { return std::expected<void, std::string>{}; },
                                .session_type = [] { return std::string("wayland"); },
                                .accessibility = [] { return std::expected<void, std::string>{}; },
                                .permitted = [] { return linux_input::input_ready("wayland"); }};
  const auto allowed = linux_input::allow_with(false, steps);
  if (!allowed || !*allowed) {
    std::fprintf(stderr, "allow failed: %s\n", allowed ? "stopped" : allowed.error().c_str());
    return 1;
  }
  const pid_t broker = linux_input::current_broker()->process.pid();
  // Settle: the first scan and session answers are start-up, not idle.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // The thread snapshots are taken outside the totals: before the starting figures here, and after
  // the closing ones below. The work of walking /proc for them is therefore not charged to this
  // program's share.
  const auto bt0 = threads_of(broker), ot0 = threads_of(::getpid());
  const double b0 = ticks_of(broker), o0 = own_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The broker's figure moves in whole ticks. At 100 ticks a second over 20 s, one tick is 0.05 %
  // of a core, so the 0.3 % goal equals 6 ticks; a longer run gives a finer reading.
  const double b = (ticks_of(broker) - b0) / hz, o = own_seconds() - o0;
  const auto bt1 = threads_of(broker), ot1 = threads_of(::getpid());
  std::printf("idle %d s, 4 stand-in keyboards: broker %.3f %% of a core (goal <= 0.3), "
              "this program (allow_after) %.3f %% (goal <= 0.1)\n",
              seconds, 100 * b / wall, 100 * o / wall);
  print_threads("broker", bt0, bt1, hz, wall);
  print_threads("this program", ot0, ot1, hz, wall);
  // The broker stops while the FIFOs still have their writers, so closing them cannot wake it with
  // hangups.
  linux_input::stop_broker();
  for (int w : writers) ::close(w);
  return 0;
}
