// Field reading from real GTK windows over the desktop's accessibility bus
// (Xvfb, openbox, the AT-SPI launcher and registry).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "dictation/field_linux.hpp"
#include "dictation/screen.hpp"
#include "test_support/eventually.hpp"
#include "test_support/text_window.hpp"

namespace {

using namespace std::chrono_literals;
namespace field = dictation::field;

// One window of text_window; its pid owns the foreground window.
struct TextWindow : test_support::TextWindow {
  TextWindow(const std::string& title, const std::string& kind, const std::string& text, int caret)
      : test_support::TextWindow(NUPI_TEXT_WINDOW, kind, text, caret, title) {}
};

class FieldGtk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    field::Desktop d;
    // No login1 here: the session counts as unlocked. The foreground comes
    // from X11 itself, which the unlocked check would otherwise gate.
    d.confirmed_unlocked = [] { return std::expected<bool, std::string>(true); };
    d.current = [] { return linux_focus::x11(); };
    field::set_desktop(d);
  }
};

// The window is focused and its tree announced some time after it maps.
std::optional<field::Reading> read_soon() {
  std::optional<field::Reading> r;
  test_support::eventually([&] { return (r = field::read()).has_value(); }, 10s);
  return r;
}

TEST_F(FieldGtk, ReadsAMultiLineTextView) {
  TextWindow w("Notes", "view", "\xF0\x9F\x98\x80" "abc", 1);
  auto r = read_soon();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "\xF0\x9F\x98\x80" "abc");
  EXPECT_EQ(r->caret, 2u);
  auto o = field::focused();
  ASSERT_TRUE(o);
  auto id = field::identity(*o);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->pid, static_cast<std::uint32_t>(w.pid));
  // The kernel keeps 15 bytes of a process name.
  EXPECT_EQ(id->name, "nupi_text_windo");
}

TEST_F(FieldGtk, WindowWordsFromTheField) {
  TextWindow w("Mail", "view", "Meeting with Anna Berg about the Zephyr launch.", 0);
  std::optional<field::Walk> walk;
  ASSERT_TRUE(test_support::eventually([&] { return (walk = field::window_text(150ms, 4000, 60000)).has_value(); }, 10s));
  EXPECT_EQ(walk->count, 1u);
  EXPECT_FALSE(walk->cut);
  EXPECT_EQ(dictation::screen::pick(walk->texts), (std::vector<std::string>{"Anna", "Berg", "Zephyr"}));
}

// A single-line GTK entry and a password entry are never read, while a
// text view beside them in time is.
TEST_F(FieldGtk, EntriesAndPasswordsAreNeverRead) {
  for (const char* kind : {"entry", "password"}) {
    SCOPED_TRACE(kind);
    TextWindow w("Login", kind, "hunter2", 3);
    // Long enough for the tree to be announced, as the text view shows.
    std::this_thread::sleep_for(1500ms);
    for (int i = 0; i < 5; ++i) {
      EXPECT_FALSE(field::focused());
      EXPECT_FALSE(field::read());
    }
  }
  TextWindow v("Login", "view", "plain", 5);
  EXPECT_TRUE(read_soon());
}

}  // namespace
