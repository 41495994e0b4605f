// Finding a command by name, decoding its arguments, and a whole sync call.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "desktop_bodies.hpp"
#include "dispatch.hpp"

namespace {

// Times command lookup by name, for hits and for names expected to miss, then one synchronous
// dispatch. The lookup benchmarks build their names before the timed loop and count every name as
// an item, so their rates are per lookup, not per pass.
void find_every_name(benchmark::State& state) {
  std::vector<std::string> names;
  for (const auto& s : nupi::commands::TABLE) names.emplace_back(s.name);
  for (auto _ : state)
    for (const auto& n : names) benchmark::DoNotOptimize(nupi::commands::find(n));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(names.size()));
}
BENCHMARK(find_every_name);

void find_misses(benchmark::State& state) {
  const std::vector<std::string> names = {"Show_window", "show_window ", "abcdef", std::string(28, 'x'),
                                          "dictation_save_audiO", "plugin:capture|capture_status"};
  for (auto _ : state)
    for (const auto& n : names) benchmark::DoNotOptimize(nupi::commands::find(n));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(names.size()));
}
BENCHMARK(find_misses);

void sync_call(benchmark::State& state) {
  nupi::DesktopBodies desktop;
  // Services holds a plain pointer to desktop, so desktop is declared first and outlives the
  // Dispatcher.
  nupi::Dispatcher d{nupi::svc::Services{.desktop = &desktop}, {}};
  const nupi::Json args = {{"scheme", "mailto"}};
  for (auto _ : state) {
    // dispatch is handed the Invocation with std::move, so each round needs a new one; the figure
    // includes copying the payload.
    nupi::Invocation inv;
    inv.name = "opens_scheme";
    inv.payload = args;
    inv.window = "main";
    inv.respond = [](nupi::Answer a) { benchmark::DoNotOptimize(a); };
    benchmark::DoNotOptimize(d.dispatch(std::move(inv)));
  }
}
BENCHMARK(sync_call);

}  // namespace

BENCHMARK_MAIN();
