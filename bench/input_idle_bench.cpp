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
    writers.push_back(::open(node.c_str(), O_RDWR | O_NONBLOCK));
    std::ofstream(DEVICES / "state" / name) << "name=Bench\ncaps=1-255\nkeys=\ndev=13:" << 64 + i << "\n";
    std::ofstream(DEVICES / "udev" / ("c13:" + std::to_string(64 + i))) << "E:ID_INPUT=1\n";
  }
  std::ofstream("/run/nupi-test-polkit/answer") << "yes\n";
  test_support::Login1Fake fake;
  fake.add_session("c1", ::getuid());
  fake.pid_session(0, "c1");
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
  const double b0 = ticks_of(broker), o0 = own_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double b = (ticks_of(broker) - b0) / hz, o = own_seconds() - o0;
  std::printf("idle %d s, 4 stand-in keyboards: broker %.3f %% of a core (goal <= 0.3), "
              "allow_after %.3f %% (goal <= 0.1)\n",
              seconds, 100 * b / wall, 100 * o / wall);
  linux_input::stop_broker();
  for (int w : writers) ::close(w);
  return 0;
}
