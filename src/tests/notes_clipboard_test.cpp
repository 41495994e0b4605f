// When a notes paste may read the clipboard: the gesture, its freshness and
// the page address. The clipboard itself is read in the program's own test.
#include <gtest/gtest.h>

#include "notes_clipboard.hpp"

namespace {

using namespace notes_clipboard;
using namespace std::chrono_literals;

// The rows show which extra modifiers matter. Num Lock and a held mouse button leave the gesture
// intact, while Shift, Alt, Super or Mod4 beside Ctrl end it. The Caps Lock row fails on its key
// value 0x56, a capital V, and the lower-case Ctrl+Shift+v row fails on the Shift bit alone.
TEST(NotesClipboard, OnlyCtrlVIsThePasteGesture) {
  constexpr std::uint32_t CAPS = 1u << 1, NUM = 1u << 4, BUTTON1 = 1u << 8;
  const struct {
    const char* name;
    std::uint32_t keyval, state;
    bool gesture;
  } cases[] = {
      {"Ctrl+V", KEY_V, CONTROL, true},
      {"Ctrl+V, Num Lock on", KEY_V, CONTROL | NUM, true},
      {"Ctrl+V, a mouse button held", KEY_V, CONTROL | BUTTON1, true},
      {"Ctrl+Shift+V", 0x56, CONTROL | SHIFT, false},
      {"Ctrl+Shift+v", KEY_V, CONTROL | SHIFT, false},
      {"Ctrl+V with Caps Lock giving V", 0x56, CONTROL | CAPS, false},
      {"Ctrl+Alt+V", KEY_V, CONTROL | ALT, false},
      {"Super+Ctrl+V", KEY_V, CONTROL | SUPER, false},
      {"Super (Mod4)+Ctrl+V", KEY_V, CONTROL | MOD4, false},
      {"V alone", KEY_V, 0, false},
      {"Ctrl+C", 0x63, CONTROL, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_paste_gesture(c.keyval, c.state), c.gesture) << c.name;
}

// The origin must be followed by the end of the text, a slash, a question mark or a hash sign, so
// localhost.example.com, localhostx and a port are all refused. Upper case in the scheme is
// refused too.
TEST(NotesClipboard, OnlyOurOwnOriginMayRead) {
  const struct {
    const char* uri;
    bool own;
  } cases[] = {
      {"nupi-app://localhost", true},
      {"nupi-app://localhost/", true},
      {"nupi-app://localhost/index.html#/notes", true},
      {"nupi-app://localhost?x=1", true},
      {"nupi-app://localhost#notes", true},
      {"nupi-app://localhost.example.com/", false},
      {"nupi-app://localhost:8080/", false},
      {"nupi-app://localhostx", false},
      {"nupi-app://localhos", false},
      {"nupi-app://other/", false},
      {"https://localhost/", false},
      {"NUPI-APP://localhost/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(own_origin(c.uri), c.own) << c.uri;
}

// The clock value is passed in, so no test step has to sleep. A gesture exactly 1 s old still
// counts and one of 1500 ms does not.
TEST(NotesClipboard, AGestureCountsOnceAndOnlyWithinASecond) {
  PasteGesture g;
  const auto t = Clock::now();
  EXPECT_FALSE(take_fresh(g, t)) << "no gesture yet";

  g.at = t;
  EXPECT_TRUE(take_fresh(g, t + 1s)) << "exactly one second";
  EXPECT_FALSE(g.at.has_value()) << "taken out";
  EXPECT_FALSE(take_fresh(g, t + 1s)) << "a second read for the same gesture";

  // Set again because the successful read above emptied it.
  g.at = t;
  EXPECT_FALSE(take_fresh(g, t + 1500ms));
  EXPECT_FALSE(g.at.has_value()) << "a stale gesture is taken out too";
}

}  // namespace
