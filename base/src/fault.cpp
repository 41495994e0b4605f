#include "base/fault.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace base {

namespace {
std::atomic<FaultHook> hook{nullptr};
std::atomic_flag faulted = ATOMIC_FLAG_INIT;
}  // namespace

void set_fault_hook(FaultHook h) noexcept { hook.store(h); }

void fault(const char* file, int line, std::string_view what) noexcept {
  // A second fault (from the hook itself, or another thread) only aborts.
  if (!faulted.test_and_set()) {
    std::fprintf(stderr, "[nupi] program fault at %s:%d: %.*s\n", file, line, static_cast<int>(what.size()),
                 what.data());
    std::fflush(stderr);
    if (auto h = hook.load()) h(file, line, what);
  }
  std::abort();
}

}  // namespace base
