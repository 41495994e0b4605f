// The real program's start-up outside a desktop: the speech-scan child and
// a failing application context.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "child_run.hpp"

namespace {

using nupi::testing::run_child;

nupi::testing::Env bare_env() {
  auto env = nupi::testing::current_env();
  for (const char* k : {"DISPLAY", "WAYLAND_DISPLAY", "NUPI_TEST_SOCKET", "NUPI_TEST_CONTEXT_FAIL"}) env.erase(k);
  return env;
}

TEST(Start, ScanChildWithoutDisplayNeverTouchesTheToolkit) {
  // Without a display the toolkit could not start: exit 0 shows it never tried.
  auto ran = run_child({NUPI_PROGRAM, "--nupi-scan"}, bare_env());
  EXPECT_FALSE(ran.timed_out);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "");
}

TEST(Start, ScanChildWithAPieceAnswersOneLine) {
  auto ran = run_child({NUPI_PROGRAM, "--nupi-scan", "/nonexistent/piece.ogg", "ignored"}, bare_env());
  EXPECT_EQ(ran.status, 0) << ran.err;
  ASSERT_FALSE(ran.out.empty());
  EXPECT_EQ(ran.out.find('\n'), ran.out.size() - 1);
  const auto j = nlohmann::ordered_json::parse(ran.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"durationSec", "left", "right", "why"}));
}

TEST(Start, NearMissFlagsStartTheDesktopApp) {
  // Not the scan child: start-up goes on and, without a display, fails.
  for (const char* arg : {"--nupi-scan ", "--NUPI-SCAN", "--nupi-scanx"}) {
    SCOPED_TRACE(arg);
    auto env = bare_env();
    env["NUPI_TEST_CONTEXT_FAIL"] = "1";
    auto ran = run_child({NUPI_PROGRAM, arg}, env);
    EXPECT_EQ(ran.status, 101);
  }
}

TEST(Start, ContextFailureEndsWithStatus101) {
  auto env = bare_env();
  env["NUPI_TEST_CONTEXT_FAIL"] = "1";
  auto ran = run_child({NUPI_PROGRAM}, env);
  EXPECT_FALSE(ran.timed_out);
  EXPECT_EQ(ran.status, 101);
  EXPECT_NE(ran.err.find("application context failed during creation"), std::string::npos) << ran.err;
  EXPECT_EQ(ran.out, "");
}

}  // namespace
