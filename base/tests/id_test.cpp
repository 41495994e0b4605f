/*
 * Runs a table of ids through is_valid_id: ASCII letters, digits, dots, dashes and underscores
 * pass, up to 128 of them, but not an empty id or a leading dot.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/id.hpp"

TEST(Id, ValidIds) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"rec-1", true},
      {"A.b_c-9", true},
      {"a..b", true},
      {"x.", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"...", false},
      {".hidden", false},
      {"a/b", false},
      {"a b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"na\xc3\xafve", false},
      {"a\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(base::is_valid_id(c.id), c.ok) << c.id;
}
