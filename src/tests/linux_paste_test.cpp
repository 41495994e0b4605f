// The X11 paste keystroke under Xvfb and openbox: a real window of this
// test, focused, receives the Ctrl+V that paste_x11 types through XTest, and
// a real GTK text field takes the clipboard's text from it.
#include <dirent.h>
#include <gtest/gtest.h>

// After GoogleTest: Xlib's macros would break its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "linux_input.hpp"
#include "test_support/run.hpp"

namespace {

using namespace std::chrono_literals;
using Keys = std::vector<std::string>;

const linux_input::CommitStep ok_commit = [] { return std::expected<void, std::string>{}; };
const linux_input::UnlockedCheck unlocked = [] { return std::expected<bool, std::string>(true); };

class FocusedWindow : public ::testing::Test {
protected:
  void SetUp() override {
    d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    w = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 300, 100, 0, 0, 0xffffff);
    XSelectInput(d, w, KeyPressMask | KeyReleaseMask | StructureNotifyMask | FocusChangeMask);
    XMapRaised(d, w);
    for (XEvent e;;) {
      XNextEvent(d, &e);
      if (e.type == MapNotify) break;
    }
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
    drain();
  }
  void TearDown() override {
    if (d) XCloseDisplay(d);
  }
  void drain() { keys(100ms); }
  // The key events the window received within `wait`, as "+sym" / "-sym".
  Keys keys(std::chrono::milliseconds wait = 500ms) {
    Keys out;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      XSync(d, False);
      while (XPending(d)) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type != KeyPress && e.type != KeyRelease) continue;
        const KeySym sym = XLookupKeysym(&e.xkey, 0);
        out.push_back((e.type == KeyPress ? "+" : "-") + std::string(XKeysymToString(sym)));
      }
      std::this_thread::sleep_for(10ms);
    }
    return out;
  }
  Display* d = nullptr;
  ::Window w = 0;
};

TEST_F(FocusedWindow, ReceivesCtrlV) {
  ASSERT_TRUE(linux_input::paste_x11(ok_commit, unlocked));
  EXPECT_EQ(keys(), (Keys{"+Control_L", "+v", "-v", "-Control_L"}));
}

TEST_F(FocusedWindow, RefusesAndTypesNothing) {
  struct Case {
    const char* what;
    linux_input::CommitStep commit;
    linux_input::UnlockedCheck check;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"locked", ok_commit, [] { return std::expected<bool, std::string>(false); },
       "the desktop locked or focus changed before paste"},
      {"login1 fails", ok_commit, [] { return std::expected<bool, std::string>(std::unexpected("timed out")); },
       "the desktop locked or focus changed before paste"},
      {"the commit step fails", [] { return std::expected<void, std::string>(std::unexpected("field gone")); },
       unlocked, "the desktop locked or focus changed before paste"},
  };
  for (const auto& c : cases) {
    const auto got = linux_input::paste_x11(c.commit, c.check);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.text) << c.what;
    EXPECT_EQ(keys(200ms), Keys{}) << c.what;
  }
}

TEST_F(FocusedWindow, WaitsForHeldKeysThenGivesUp) {
  const KeyCode a = XKeysymToKeycode(d, XK_a);
  XTestFakeKeyEvent(d, a, True, 0);
  XSync(d, False);
  bool committed = false;
  const auto got = linux_input::paste_x11([&] { committed = true; return std::expected<void, std::string>{}; }, unlocked);
  XTestFakeKeyEvent(d, a, False, 0);
  XSync(d, False);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "a physical key is still held");
  EXPECT_FALSE(committed);
  EXPECT_EQ(keys(), (Keys{"+a", "-a"}));
}

TEST_F(FocusedWindow, ALayoutWithoutVTypesNothing) {
  // Every keycode that carries v or V loses its symbols for this case.
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  std::vector<KeySym> saved(map, map + (max - min + 1) * per), changed = saved;
  XFree(map);
  for (auto& sym : changed)
    if (sym == XK_v || sym == XK_V) sym = NoSymbol;
  XChangeKeyboardMapping(d, min, per, changed.data(), max - min + 1);
  XSync(d, False);
  std::this_thread::sleep_for(100ms);

  const auto got = linux_input::paste_x11(ok_commit, unlocked);
  const auto typed = keys(300ms);
  XChangeKeyboardMapping(d, min, per, saved.data(), max - min + 1);
  XSync(d, False);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the keyboard layout has no key for Ctrl+V");
  for (const auto& k : typed) EXPECT_TRUE(k.find("Control") == std::string::npos) << k;
}

std::size_t open_fds() {
  std::size_t n = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++n;
    closedir(dir);
  }
  return n;
}

TEST_F(FocusedWindow, EveryPasteClosesItsDisplay) {
  ASSERT_TRUE(linux_input::paste_x11(ok_commit, unlocked));
  drain();
  const auto before = open_fds();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(linux_input::paste_x11(ok_commit, unlocked)) << i;
  EXPECT_EQ(open_fds(), before);
  drain();
}

// The clipboard (owned by xclip) and a GTK text field of its own process,
// which reports its text after every change.
class GtkField : public ::testing::Test {
protected:
  void SetUp() override {
    // The field is read over AT-SPI too, as a screen reader reads it.
    unsetenv("NO_AT_BRIDGE");
  }
  void TearDown() override { std::remove(text_file.c_str()); }
  void own_clipboard(const std::string& text) {
    std::ofstream(text_file, std::ios::binary) << text;
    auto p = linux_input::Process::start({"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-i", text_file});
    ASSERT_TRUE(p) << p.error();
    clipboard.emplace(std::move(*p));
    // xclip owns the selection once it is set up; ask it back to be sure.
    for (int i = 0; i < 50; ++i) {
      if (test_support::run_shell("xclip -o -selection clipboard 2>/dev/null").out == text) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "xclip did not take the clipboard";
  }
  void open_field() {
    auto p = linux_input::Process::start({NUPI_TEXT_FIELD});
    ASSERT_TRUE(p) << p.error();
    field.emplace(std::move(*p));
    ASSERT_EQ(next_line(10s), "focused");
  }
  // The field's next report, or "" when none came within `wait`.
  std::string next_line(std::chrono::milliseconds wait = 3s) {
    const auto got = field->lines().recv_timeout(wait);
    const auto* l = std::get_if<std::string>(&got);
    return l ? *l : "";
  }
  // The field's text once it stops changing for `quiet`.
  std::string settled_text(std::chrono::milliseconds quiet = 500ms) {
    std::string last = "text ";
    for (std::string l; !(l = next_line(quiet)).empty();)
      if (l.starts_with("text ")) last = l;
    return last.substr(5);
  }
  // The field's text as AT-SPI reports it.
  std::string accessible_text() {
    const auto r = test_support::run_shell("/usr/bin/python3 " NUPI_ATSPI " text " + std::to_string(field->pid()) +
                                           " text 2>&1");
    const auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (r.code != 0 || !j.is_object() || !j.contains("text")) return "(none: " + r.out + ")";
    return j["text"].get<std::string>();
  }
  std::string text_file = "/tmp/nupi-paste-field-" + std::to_string(getpid());
  std::optional<linux_input::Process> clipboard, field;
};

TEST_F(GtkField, TheClipboardTextLandsInTheField) {
  // Words with letters beyond ASCII, as dictation gives them.
  const std::string text = "Grüße aus dem Meeting, 3 Punkte";
  own_clipboard(text);
  open_field();
  ASSERT_TRUE(linux_input::paste_x11(ok_commit, unlocked));
  EXPECT_EQ(settled_text(), text);
  EXPECT_EQ(accessible_text(), text);
  // A second paste types Ctrl+V once more: the text twice, nothing else.
  ASSERT_TRUE(linux_input::paste_x11(ok_commit, unlocked));
  EXPECT_EQ(settled_text(), text + text);
}

TEST_F(GtkField, AHeldKeyTypesNothingIntoTheField) {
  own_clipboard("never typed");
  open_field();
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  // Shift held for 600 ms, longer than the paste waits.
  const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
  XTestFakeKeyEvent(d, shift, True, 0);
  XSync(d, False);
  std::thread release([&] {
    std::this_thread::sleep_for(600ms);
    XTestFakeKeyEvent(d, shift, False, 0);
    XSync(d, False);
  });
  const auto got = linux_input::paste_x11(ok_commit, unlocked);
  release.join();
  XCloseDisplay(d);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "a physical key is still held");
  EXPECT_EQ(settled_text(), "");
}

}  // namespace
