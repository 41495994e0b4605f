// A program fault: a state the code holds impossible. It is logged with its
// place, handed to the crash-evidence hook when one is set, then aborts.
#pragma once

#include <string_view>

namespace base {

// Called once, before the abort; it must not throw or return to normal work.
using FaultHook = void (*)(const char* file, int line, std::string_view what) noexcept;
void set_fault_hook(FaultHook hook) noexcept;

[[noreturn]] void fault(const char* file, int line, std::string_view what) noexcept;

}  // namespace base

#define FAULT(what) ::base::fault(__FILE__, __LINE__, (what))
