// In-process figures: resolving and decompressing pages of the asset table.
#include <benchmark/benchmark.h>

#include "shell/assets.hpp"

// Times shell::resolve on the one compiled asset table for three inputs: the index, the entry with
// the largest plain size, and a path with a percent escape. DoNotOptimize keeps each result in
// use, so the compiler cannot drop the call.
static void BM_ResolveIndex(benchmark::State& state) {
  const auto& table = shell::compiled_assets();
  for (auto _ : state) benchmark::DoNotOptimize(shell::resolve(table, "/"));
}
BENCHMARK(BM_ResolveIndex);

static void BM_ResolveLargest(benchmark::State& state) {
  const auto& table = shell::compiled_assets();
  const shell::AssetEntry* big = nullptr;
  for (const auto& e : table.entries())
    if (!big || e.plain_size > big->plain_size) big = &e;
  std::string path(big->path);
  for (auto _ : state) benchmark::DoNotOptimize(shell::resolve(table, path));
  // Bytes are counted by plain_size, so the rate does not depend on the stored size.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big->plain_size));
  state.SetLabel(path);
}
BENCHMARK(BM_ResolveLargest);

static void BM_ResolveUnknownFallsBack(benchmark::State& state) {
  const auto& table = shell::compiled_assets();
  for (auto _ : state) benchmark::DoNotOptimize(shell::resolve(table, "/some/where/not%20here"));
}
BENCHMARK(BM_ResolveUnknownFallsBack);

BENCHMARK_MAIN();
