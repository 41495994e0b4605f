// The listeners' line parser: broker lines and the X11 listener's own.
#include <gtest/gtest.h>

#include "dictate/keys_linux.hpp"
#include "dictate/tests/trigger_print.hpp"

namespace {

using dictate::keys_linux::Config;
using dictate::keys_linux::Held;
using Events = std::vector<std::string>;

// Feeds text lines to a Held and compares the trigger events each one yields with the expected
// texts. Held remembers the modifiers and the button that are down, so the result of a line
// depends on the lines before it. The configuration is either passed with each line or, in the
// one-argument form of hear, read from process-wide state. The mask 195 is 128+64+2+1, and "mods
// 65" (64+1) is enough to press it.
Config config(std::uint64_t mice = 0, bool choosing = false) {
  Config c;
  c.keys[0] = 195;
  c.mice = mice;
  c.choosing = choosing;
  return c;
}

struct Line {
  const char* line;
  // An empty list is a check too: the line must yield nothing.
  Events events;
};
struct Sequence {
  const char* name;
  Config config;
  std::vector<Line> lines;
};

TEST(LineParser, Sequences) {
  // Buttons 2 and 5 are configured, so button 3 is ignored.
  const auto mice = (1ull << 2) | (1ull << 5);
  // Strict reading has its own limits per line: 4294967296 is one past 32 bits, and "mods +65" is
  // read while "mouse +2 1" is not. Button 64 falls outside the 64-bit mask, yet choose mode takes
  // even -7. A second button is ignored while one is held, but a chord and a button can be down
  // together. In choose mode a chord is reported when it is released, unless another key spoiled
  // it.
  const std::vector<Sequence> table = {
      {"mods read strictly",
       config(),
       {{"mods 0x5", {}}, {"mods -1", {}}, {"mods 65 ", {}}, {"mods", {}}, {"mods ", {}}, {"mods 4294967296", {}},
        {"mods +65", {"Down 195"}}, {"mods 0", {"Up 195"}}}},
      {"unknown and status lines are ignored",
       config(),
       {{"ready", {}}, {"pasted 3", {}}, {"", {}}, {"LOST", {}}, {"lost now", {}}, {"other key", {}}}},
      {"a doubled release is inert", config(), {{"mods 65", {"Down 195"}}, {"mods 64", {"Up 195"}}, {"mods 64", {}}, {"mods 0", {}}}},
      {"lost resets everything",
       config(mice),
       {{"mods 65", {"Down 195"}}, {"mouse 2 1", {"Down mouse 2"}}, {"lost", {"Lost"}}, {"mods 0", {}},
        {"mouse 2 0", {}}, {"mods 65", {"Down 195"}}}},
      {"other breaks a held chord, else is only a key",
       config(),
       {{"other", {"Other"}}, {"mods 65", {"Down 195"}}, {"other", {"ChordBroken"}}, {"mods 0", {"Up 195"}}}},
      {"configured mouse buttons",
       config(mice),
       {{"mouse 3 1", {}}, {"mouse 2 1", {"Down mouse 2"}}, {"mouse 5 1", {}}, {"mouse 5 0", {}},
        {"mouse 2 0", {"Up mouse 2"}}, {"mouse 2 0", {}}, {"mouse\t5  1", {"Down mouse 5"}}, {"mouse_lost 2", {}},
        {"mouse_lost 5", {"LostUp mouse 5"}}, {"mouse 5 0", {}}}},
      {"mouse lines read strictly",
       config(mice),
       {{"mouse 2 2", {}}, {"mouse 2", {}}, {"mouse 2 1 0", {}}, {"mouse +2 1", {}}, {"mouse 2x 1", {}},
        {"mouse 99999999999999999999 1", {}}, {"mouse -2 1", {}}, {"mouse 64 1", {}}}},
      {"choose mode: a button is chosen, any button",
       config(0, true),
       {{"mouse 1 1", {"ChosenButton mouse 1"}}, {"mouse -7 1", {"ChosenButton mouse -7"}}, {"mouse 1 0", {}}}},
      {"choose mode: ctrl then a letter is refused once, the release reports nothing",
       config(0, true),
       {{"mods 1", {}}, {"other", {"Refused 1"}}, {"other", {}}, {"mods 0", {}}}},
      {"choose mode: a letter alone is refused with no keys",
       config(0, true),
       {{"other", {"Refused 0"}}, {"other", {"Refused 0"}}, {"mods 2", {}}, {"mods 0", {"ChosenChord 2"}}}},
  };
  for (const auto& seq : table) {
    // Each sequence needs a fresh Held, or keys left down by one row would change the next.
    Held h;
    for (const auto& l : seq.lines)
      EXPECT_EQ(trigger_print::texts(h.hear(l.line, seq.config)), l.events) << seq.name << ": \"" << l.line << '"';
  }
}

TEST(LineParser, ReadsTheProcessWideConfiguration) {
  // This state outlives the test. The checks below are EXPECTs, so a failure still reaches the
  // resets at the end.
  chord::configure(false, std::vector<std::int64_t>{7}, std::vector<std::string>{"right-ctrl"}, {});
  Held h;
  EXPECT_EQ(trigger_print::texts(h.hear("mods 2")), Events{"Down 2"});
  EXPECT_EQ(trigger_print::texts(h.hear("mouse 7 1")), Events{"Down mouse 7"});
  EXPECT_EQ(trigger_print::texts(h.hear("mods 0")), Events{"Up 2"});
  EXPECT_EQ(trigger_print::texts(h.hear("mouse 7 1")), Events{});  // already held
  trigger::CHOOSING = true;
  // Button 9 is not configured; choosing accepts it anyway.
  EXPECT_EQ(trigger_print::texts(h.hear("mouse 9 1")), Events{"ChosenButton mouse 9"});
  trigger::CHOOSING = false;
  chord::configure(true, {}, {}, {});
}

TEST(LineParser, ModifierKeysyms) {
  // Two keysyms share bit 8, and 0 means the key does not count as a modifier.
  const std::vector<std::pair<unsigned long, std::uint32_t>> table = {
      {0xffe3, 1},  {0xffe4, 2},  {0xffe9, 4},  {0xffea, 8}, {0xfe03, 8}, {0xffe1, 16},
      {0xffe2, 32}, {0xffeb, 64}, {0xffec, 128}, {0xffe7, 0}, {0xffe5, 0}, {'a', 0}};
  for (const auto& [sym, bit] : table) EXPECT_EQ(dictate::keys_linux::modifier_bit(sym), bit) << std::hex << sym;
}

}  // namespace
