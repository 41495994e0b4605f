// One Session::check (a GetAll of the session's properties over a private
// system-bus connection) against the login1 fake; p50 and p99 over the
// benchmark's iterations. Goal: p50 under 1 ms. Needs the fake:
//   tests/harness/with-system-bus --login1 login1_session_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <test_support/login1_fake.hpp>

#include "session/session.hpp"

namespace {

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

void BM_SessionCheck(benchmark::State& state) {
  test_support::Login1Fake fake;
  fake.add_session("bench", static_cast<std::uint32_t>(::getuid()));
  fake.pid_session(static_cast<std::uint32_t>(::getpid()), "bench");
  auto s = session::Session::for_user(static_cast<std::uint32_t>(::getuid()), static_cast<std::uint32_t>(::getpid()));
  if (!s) {
    state.SkipWithError(s.error().c_str());
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = s->check();
    const auto t1 = std::chrono::steady_clock::now();
    if (!r || !*r) {
      state.SkipWithError("the check did not pass");
      return;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  state.counters["p50_ms"] = quantile(ms, 0.50);
  state.counters["p99_ms"] = quantile(ms, 0.99);
}
BENCHMARK(BM_SessionCheck)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
