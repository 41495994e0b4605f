// The broker's line grammar and the texts it writes.
#include <gtest/gtest.h>

#include "protocol.hpp"

namespace {

using namespace nupi_input;

// A request is exactly "paste", one space and one or more ASCII digits up to the end of the line.
// Length has no limit here: 26 nines, far beyond 64 bits, still pass, because the digits are text
// and are never turned into a number. The case with a zero byte gives its length, 8, since a plain
// literal would stop at that byte.
TEST(BrokerRequest, OnlyPasteAndDigitsIsARequest) {
  struct Case {
    std::string line;
    std::optional<std::string> digits;
  };
  const std::vector<Case> cases = {
      {"paste 1", "1"},
      {"paste 007", "007"},  // echoed as received, not re-formatted
      {"paste " + std::string(26, '9'), std::string(26, '9')},
      {"paste 0", "0"},
      {"", std::nullopt},
      {"paste", std::nullopt},
      {"paste ", std::nullopt},
      {"paste 1\r", std::nullopt},
      {"paste 1 ", std::nullopt},
      {"paste  1", std::nullopt},
      {"paste +1", std::nullopt},
      {"paste -1", std::nullopt},
      {"Paste 1", std::nullopt},
      {" paste 1", std::nullopt},
      {"paste 1x", std::nullopt},
      {"paste \xd9\xa1", std::nullopt},  // an Arabic-Indic digit is not ASCII
      {std::string("paste 1\0", 8), std::nullopt},
      {"type 1", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = paste_number(c.line);
    // The digits are compared as owned text, so "007" has to come back with both zeros.
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.digits) << '"' << c.line << '"';
  }
}

TEST(BrokerText, CutsToCharactersAndBlanksControls) {
  struct Case {
    const char* what;
    std::string in;
    std::string want;
  };
  // A control becomes one space whatever its width, so the two bytes c2 85 give a single blank.
  // Malformed input gives one U+FFFD per byte: e2 82 gives two, ed a0 80 three. Some literals are
  // split after an escape because a hex escape swallows any hex digit that follows, as "\x80b"
  // would.
  const std::vector<Case> cases = {
      {"plain", "no such session", "no such session"},
      {"line breaks and tabs", "a\nb\r\tc", "a b  c"},
      {"DEL and C1 controls", "x\x7f" "y\xc2\x85" "z\xc2\x9f", "x y z "},
      {"U+00A0 stays", "\xc2\xa0", "\xc2\xa0"},
      {"a lone continuation byte", "a\x80" "b", "a\xef\xbf\xbd" "b"},
      {"a cut sequence at the end", "a\xe2\x82", "a\xef\xbf\xbd\xef\xbf\xbd"},
      {"an over-long form", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"a surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_text(c.in), c.want) << c.what;
}

// The limit counts characters, not bytes: 1200 euro signs of 3 bytes are cut to 1000, which makes
// 3000 bytes and ends on a whole character.
TEST(BrokerText, KeepsTheFirstThousandCharactersOfAnyWidth) {
  std::string euros;
  for (int i = 0; i < 1200; ++i) euros += "\xe2\x82\xac";
  const auto cut = clean_text(euros);
  EXPECT_EQ(cut.size(), 3000u);
  EXPECT_EQ(cut, euros.substr(0, 3000));

  std::string emoji;
  for (int i = 0; i < 1001; ++i) emoji += "\xf0\x9f\x98\x80";
  EXPECT_EQ(clean_text(emoji).size(), 4000u);  // the longest line: "unavailable " and 4000 bytes
  // Text of exactly 1000 characters comes back unchanged, with no mark of a cut added.
  EXPECT_EQ(clean_text(std::string(1000, 'a')), std::string(1000, 'a'));
}

TEST(BrokerUid, ParsesAsAnUnsigned32BitNumber) {
  struct Case {
    std::string value;
    std::expected<std::uint32_t, std::string> want;
  };
  const auto bad = [](const char* t) { return std::unexpected(std::string(t)); };
  // The range ends at 4294967295, and one more is too large. A bad digit outranks overflow:
  // "99999999999x" is past the range before its x, yet reports the digit.
  const std::vector<Case> cases = {
      {"1000", 1000u},
      {"+1000", 1000u},
      {"0", 0u},  // refused later, with its own text
      {"4294967295", 4294967295u},
      {"0001000", 1000u},
      {"", bad("cannot parse integer from empty string")},
      {"+", bad("invalid digit found in string")},
      {"++1", bad("invalid digit found in string")},
      {"-1", bad("invalid digit found in string")},
      {"1 ", bad("invalid digit found in string")},
      {" 1", bad("invalid digit found in string")},
      {"4294967296", bad("number too large to fit in target type")},
      {"99999999999999999999999", bad("number too large to fit in target type")},
      {"99999999999x", bad("invalid digit found in string")},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_uid(c.value), c.want) << '"' << c.value << '"';
}

TEST(BrokerReports, ModifierBitsAndButtonNumbers) {
  const std::vector<std::pair<unsigned, std::uint32_t>> mods = {
      {29, 1}, {97, 2}, {56, 4}, {100, 8}, {42, 16}, {54, 32}, {125, 64}, {126, 128}, {30, 0}, {47, 0}, {272, 0}};
  for (const auto& [code, bit] : mods) EXPECT_EQ(modifier_bit(code), bit) << code;

  // Codes 274 to 287 map to the code less 272, so 274 is 2 and 287 is 15.
  const std::vector<std::pair<unsigned, std::optional<unsigned>>> buttons = {
      {272, std::nullopt}, {273, std::nullopt}, {274, 2u}, {275, 3u}, {276, 4u}, {279, 7u},
      {280, 8u},           {287, 15u},          {288, std::nullopt}, {30, std::nullopt}};
  for (const auto& [code, button] : buttons) EXPECT_EQ(button_of(code), button) << code;

  Keys all{};
  // With everything held, just the eight modifier bits may come through: 1 + 2 + 4 and so on to
  // 128 is 255.
  all.fill(0xff);
  EXPECT_EQ(modifiers_of(all), 255u);
}

TEST(BrokerReports, LossLines) {
  Keys before{}, after{};
  EXPECT_EQ(loss_messages(true, before, after), (std::vector<std::string>{"lost", "ready"}));
  EXPECT_TRUE(loss_messages(false, before, after).empty());
  set_held(before, 272, true);  // left and right never count
  set_held(before, 273, true);
  set_held(before, 276, true);
  set_held(after, 274, true);
  set_held(after, 287, true);
  set_held(after, 288, true);
  // A button held on either side of the loss is reported, in rising order: 4 comes from before, 2
  // and 15 from after. 288 lies past the last button and is left out.
  EXPECT_EQ(loss_messages(false, before, after),
            (std::vector<std::string>{"mouse_lost 2", "mouse_lost 4", "mouse_lost 15"}));
}

}  // namespace
