/*
 * Faults on purpose in a death-test child, whose stderr must show the fault line first and the
 * hook's line after it, both naming this source file with its line.
 */
#include "base/fault.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

void write_mark(const char* file, int line, std::string_view what) noexcept {
  std::fprintf(stderr, "hook saw %s:%d %.*s\n", file, line, static_cast<int>(what.size()), what.data());
}

TEST(FaultDeathTest, LogsThePlaceRunsTheHookOnceAndAborts) {
  EXPECT_DEATH(
      {
        base::set_fault_hook(write_mark);
        FAULT("two owners of one stream");
      },
      "program fault at .*fault_test.cpp:[0-9]+: two owners of one stream\n"
      "hook saw .*fault_test.cpp:[0-9]+ two owners of one stream");
}

}  // namespace
