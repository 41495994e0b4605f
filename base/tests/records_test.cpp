/*
 * Pins down which JSON text records::parse reads and the exact words it gives for what it refuses.
 * A key repeated within one object and nesting past the limit have short messages of their own,
 * while syntax errors must match what the JSON library throws. Both tests walk a table and name
 * the failing row in the message.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/records.hpp"

namespace records = base::records;

namespace {

// Gives text nested exactly levels deep, with inner at the centre: 2, '[' and ']' make "[[]]".
std::string nested(std::size_t levels, char open, char close, std::string_view inner = "") {
  return std::string(levels, open) + std::string(inner) + std::string(levels, close);
}

}  // namespace

// The unclosed rows are wrong in two ways. They must report the depth, which shows that parsing
// stops at the limit and does not go on to the missing end.
TEST(Records, ParseRefusesWhatTheReaderCannotHold) {
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // empty: reads
  } cases[] = {
      {"an object", R"({"a":1,"b":[true,null,"x"]})", ""},
      {"the same key in two objects", R"({"a":{"k":1},"b":{"k":2}})", ""},
      {"a key given twice", R"({"a":1,"a":2})", "duplicate field `a`"},
      {"a key given twice, nested", R"([{"x":{"k":1,"k":1}}])", "duplicate field `k`"},
      {"arrays at the limit", nested(records::MAX_DEPTH, '[', ']'), ""},
      {"objects at the limit", [] {
         std::string s;
         // Starts at 1 because the innermost {} is a level too: 255 keyed objects and that one
         // make 256.
         for (std::size_t i = 1; i < records::MAX_DEPTH; ++i) s += R"({"k":)";
         s += "{}";
         s += std::string(records::MAX_DEPTH - 1, '}');
         return s;
       }(), ""},
      {"arrays past the limit", nested(records::MAX_DEPTH + 1, '[', ']'), "nested deeper than 256 levels"},
      {"far past the limit, unclosed", std::string(400'000, '['), "nested deeper than 256 levels"},
      {"objects past the limit", [] {
         std::string s;
         // Runs one time more than the limit, so 257 objects are opened and none is closed.
         for (std::size_t i = 0; i <= records::MAX_DEPTH; ++i) s += R"({"k":)";
         return s;
       }(), "nested deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    auto got = records::parse(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error();
      // What reads can be copied and written out whole.
      EXPECT_EQ(records::parse(records::Json(*got).dump()).value(), *got) << c.what;
    } else {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error(), c.error) << c.what;
    }
  }
}

TEST(Records, ParseErrorsAreTheReadersOwnWords) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
           "unexpected end of input; expected '[', '{', or a literal"},
      {"{\"a\":1", "[json.exception.parse_error.101] parse error at line 1, column 7: syntax error while parsing "
                   "object - unexpected end of input; expected '}'"},
      {"[1] 2", "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error while parsing value - "
                "unexpected number literal; expected end of input"},
  };
  for (const auto& c : cases) {
    auto got = records::parse(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error(), c.error) << c.text;
    // The same words the reader gives when it throws.
    try {
      const records::Json read = records::Json::parse(c.text);
      // Reached only if the library reads what parse refused; without it the comparison in the
      // catch would be skipped unnoticed.
      ADD_FAILURE() << c.text << " read as " << read.dump();
    } catch (const std::exception& e) {
      EXPECT_EQ(got.error(), e.what()) << c.text;
    }
  }
}
