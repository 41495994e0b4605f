/*
 * Checks how child_with tells a scan child from a normal start, and the line of JSON it writes to
 * the given stream. The flag counts only as the first argument after the program name, and nothing
 * is printed unless a path follows it.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "day_scan_child.hpp"

namespace {

TEST(DayScanChild, RecognisesTheFlagExactly) {
  const struct {
    std::vector<std::string> args;
    bool child;
    bool prints;
  } cases[] = {
      {{"nupi"}, false, false},
      {{"nupi", "--nupi-scan"}, true, false},
      {{"nupi", "--nupi-scan", "/tmp/piece.ogg"}, true, true},
      {{"nupi", "--nupi-scan", "/tmp/piece.ogg", "extra"}, true, true},
      {{"nupi", "--nupi-scan "}, false, false},
      {{"nupi", "--nupi-scanner"}, false, false},
      {{"nupi", "--NUPI-SCAN"}, false, false},
      {{"nupi", "--nupi-sca"}, false, false},
      {{"nupi", "nupi:open", "--nupi-scan"}, false, false},
      {{"nupi", ""}, false, false},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "(none)");
    EXPECT_EQ(capture::day_scan::child_with(c.args, out), c.child);
    EXPECT_EQ(!out.str().empty(), c.prints);
  }
}

TEST(DayScanChild, AnswerLineHasTheFourKeysInOrder) {
  std::ostringstream out;
  const std::vector<std::string> args = {"nupi", "--nupi-scan", "/nowhere.ogg"};
  ASSERT_TRUE(capture::day_scan::child_with(args, out));
  const std::string line = out.str();
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  // The first newline is also the last byte, so the answer is exactly one line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  // The expected text stops inside the why value, whose wording is left open; parsing the line
  // then proves that it is complete JSON.
  EXPECT_TRUE(line.starts_with(R"({"durationSec":null,"left":null,"right":null,"why":")"));
  EXPECT_TRUE(nlohmann::json::parse(line)["why"].is_string());
}

}  // namespace
