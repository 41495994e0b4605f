// "paste n" to "pasted n" in the broker: the key-state refresh of four
// watched devices, the fresh session answer and the typed Ctrl+V with its
// four 20 ms pauses, over the stand-in devices of the test build.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "devices.hpp"
#include "keyboard.hpp"

namespace {

namespace fs = std::filesystem;

void PasteToAnswer(benchmark::State& state) {
  char tmpl[] = "/tmp/nupi-input-bench-XXXXXX";
  // mkdtemp writes the chosen name into tmpl, which is why that is a writable array and not a
  // literal.
  const fs::path dir = mkdtemp(tmpl);
  fs::create_directories(dir / "input");
  fs::create_directories(dir / "state");
  fs::create_directories(dir / "udev");
  std::ofstream(dir / "uinput");
  std::vector<int> writers;
  for (int i = 0; i < 4; ++i) {
    const auto name = "event" + std::to_string(i);
    const auto node = dir / "input" / name;
    mkfifo(node.c_str(), 0600);
    writers.push_back(open(node.c_str(), O_RDWR | O_NONBLOCK));
    std::ofstream(dir / "state" / name) << "name=Bench\ncaps=1-255\nkeys=\ndev=13:" << 64 + i << "\n";
    std::ofstream(dir / "udev" / ("c13:" + std::to_string(64 + i))) << "E:ID_INPUT=1\n";
  }
  auto os = nupi_input::fake_os(dir);
  nupi_input::Devices devices;
  std::vector<std::string> lines;
  // Collects each line in memory and reports success, so the loop can compare the last answer with
  // the number it sent.
  const nupi_input::Send send = [&](const std::string& l) -> std::expected<void, std::string> {
    lines.push_back(l);
    return {};
  };
  nupi_input::scan(*os, devices, send);
  const auto pauses = nupi_input::real_pauses();
  std::optional<nupi_input::Keyboard> keyboard = *nupi_input::create_keyboard(*os, pauses);
  const nupi_input::FreshCheck fresh = [] { return std::expected<bool, std::string>(true); };
  unsigned long n = 0;
  for (auto _ : state) {
    // A new number each round means an answer left from an earlier paste cannot pass for this one.
    const auto number = std::to_string(++n);
    if (!nupi_input::paste(*os, number, true, devices, keyboard, fresh, send, pauses) ||
        lines.back() != "pasted " + number)
      state.SkipWithError("paste not sent");
  }
  // The keyboard and devices are let go while their FIFOs and folder still exist; the writers and
  // the tree follow.
  nupi_input::release_keyboard(*os, *keyboard);
  devices.clear();
  for (int w : writers) close(w);
  fs::remove_all(dir);
}
// The pauses alone take 4 x 20 = 80 ms, so the fixed 20 iterations last at least 1.6 s.
BENCHMARK(PasteToAnswer)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
