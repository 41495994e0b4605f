// The X11 road against Xvfb + openbox: real GTK windows, and windows of
// our own whose titles break the rules.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "linux/focus.hpp"
#include "test_support/eventually.hpp"

// Runs the X11 foreground lookup on a live display and compares its answers with windows the test
// controls. GtkWindow starts a helper program, so the owner's pid differs from the test's, while
// Conn uses a connection of its own to make windows with chosen title bytes or to overwrite the
// root window's _NET_ACTIVE_WINDOW. The window manager acts on its own time, so tests poll until
// the wanted window is active before they judge an answer. The fixture reports the session as
// unlocked; the last test replaces that check.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using linux_focus::Foreground;

// A GTK window in a child process; its pid is the window's owner.
struct GtkWindow {
  pid_t pid = -1;
  explicit GtkWindow(const std::string& title) {
    const char* prog = NUPI_X11_WINDOW;
    char* argv[] = {const_cast<char*>(prog), const_cast<char*>(title.c_str()), nullptr};
    EXPECT_EQ(posix_spawn(&pid, prog, nullptr, nullptr, argv, environ), 0);
  }
  ~GtkWindow() {
    // A failed spawn leaves no child, and kill with pid -1 would signal every process this user
    // may signal.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

struct Conn {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ~Conn() { xcb_disconnect(c); }
  xcb_screen_t* screen() { return xcb_setup_roots_iterator(xcb_get_setup(c)).data; }
  // Interns the name, creating the atom if the server lacks it, and waits for the reply. No reply
  // gives 0, and the reply is malloc'ed memory that the caller must free.
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
    xcb_atom_t a = r ? r->atom : 0;
    free(r);
    return a;
  }
  xcb_window_t active() {
    auto* r = xcb_get_property_reply(
        c, xcb_get_property(c, 0, screen()->root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1), nullptr);
    xcb_window_t w = 0;
    // One 32-bit window id is four bytes. A missing property, or one of another type, comes back
    // with no value bytes and leaves 0, the same result as a stored None.
    if (r && xcb_get_property_value_length(r) >= 4) w = *static_cast<xcb_window_t*>(xcb_get_property_value(r));
    free(r);
    return w;
  }
  // A window of this connection with the given _NET_WM_NAME bytes (none:
  // no such property), mapped and made active through the window manager.
  xcb_window_t window(const std::optional<std::string>& name) {
    xcb_window_t w = xcb_generate_id(c);
    auto* s = screen();
    // No _NET_WM_PID is set on this window, yet the title test expects this process's pid for it,
    // so the lookup has to learn the owner in another way.
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, s->root, 0, 0, 200, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      s->root_visual, 0, nullptr);
    if (name)
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                          static_cast<uint32_t>(name->size()), name->data());
    xcb_map_window(c, w);
    xcb_flush(c);
    activate(w);
    return w;
  }
  // Asks the window manager instead of setting the property: the message goes to the root window
  // under the two substructure masks, which is where a window manager listens for such requests.
  void activate(xcb_window_t w) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = w;
    ev.type = atom("_NET_ACTIVE_WINDOW");
    ev.data.data32[0] = 2;  // from a pager: honoured at once
    xcb_send_event(c, 0, screen()->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
    xcb_flush(c);
  }
};

class X11Road : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under tests/harness/with-desktop";
    // Without a check that says unlocked, the lookup gives none before it reaches the X server,
    // and the other tests here could not see a window.
    linux_focus::set_unlocked_check([] { return std::expected<bool, std::string>(true); });
  }
  void TearDown() override { linux_focus::set_unlocked_check({}); }
};

TEST_F(X11Road, GtkWindowsPidAndTitle) {
  const std::string title = "Notes — draft «7»";
  GtkWindow w(title);
  std::optional<Foreground> got;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        got = linux_focus::current();
        // Another window may still be in front while the helper starts, so an answer counts only
        // once it carries the helper's pid. The last answer stays in got for the checks and the
        // failure text.
        return got && got->pid == static_cast<std::uint32_t>(w.pid);
      },
      10s))
      << (got ? std::to_string(got->pid) + " " + got->title : "none");
  EXPECT_EQ(got->title, title);
  // The general lookup and the X11 one agree, which ties this result to the X11 road.
  EXPECT_EQ(linux_focus::x11(), got);
}

TEST_F(X11Road, NoActiveWindowIsPidZero) {
  Conn x;
  // openbox keeps naming the last window it focused; a window manager that
  // reports no active window writes None, as here.
  const xcb_window_t none = XCB_WINDOW_NONE;
  xcb_change_property(x.c, XCB_PROP_MODE_REPLACE, x.screen()->root, x.atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW,
                      32, 1, &none);
  xcb_flush(x.c);
  ASSERT_TRUE(test_support::eventually([&] { return x.active() == 0; }, 5s));
  // A window of None is an answer, with pid 0 and no title; a missing or malformed property,
  // tested below, is no answer at all.
  EXPECT_EQ(linux_focus::current(), (Foreground{0, ""}));
  // No such property at all, or one of another shape: none.
  xcb_delete_property(x.c, x.screen()->root, x.atom("_NET_ACTIVE_WINDOW"));
  xcb_flush(x.c);
  ASSERT_TRUE(test_support::eventually([&] { return !linux_focus::current().has_value(); }, 5s));
  // A 16-bit zero in place of the 32-bit id: the value alone would read as None, so the lookup
  // must look at the format or length too.
  const std::uint16_t narrow = 0;
  xcb_change_property(x.c, XCB_PROP_MODE_REPLACE, x.screen()->root, x.atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW,
                      16, 1, &narrow);
  xcb_flush(x.c);
  EXPECT_EQ(linux_focus::current(), std::nullopt);
}

// The title limit is 4096 bytes inclusive. An empty title is a valid answer, while a missing or
// badly encoded one makes the whole lookup give none, pid included.
TEST_F(X11Road, TitlesThatBreakTheRulesGiveNone) {
  struct Case {
    const char* what;
    std::optional<std::string> name;
    bool answered;
  } cases[] = {
      {"4096 bytes", std::string(4096, 'a'), true},
      {"4097 bytes", std::string(4097, 'a'), false},
      {"not UTF-8", std::string("Notes \xff\xfe"), false},
      {"no _NET_WM_NAME", std::nullopt, false},
      {"empty", std::string(), true},
  };
  Conn x;
  const auto me = static_cast<std::uint32_t>(getpid());
  for (const auto& c : cases) {
    const xcb_window_t w = x.window(c.name);
    // Until the window manager has switched, the lookup would describe an earlier window.
    ASSERT_TRUE(test_support::eventually([&] { return x.active() == w; }, 10s)) << c.what;
    const auto got = linux_focus::current();
    if (c.answered) {
      EXPECT_EQ(got, (Foreground{me, *c.name})) << c.what;
    } else {
      EXPECT_EQ(got, std::nullopt) << c.what;
    }
    xcb_destroy_window(x.c, w);
    xcb_flush(x.c);
  }
}

TEST_F(X11Road, LockedOrUnconfirmedGivesNoneWithoutAsking) {
  GtkWindow w("behind the lock");
  // Shows that the lookup does find a window here, so that none further down can be put down to
  // the check.
  ASSERT_TRUE(test_support::eventually([&] { return linux_focus::current().has_value(); }, 10s));
  const char* xvfb = std::getenv("NUPI_DESKTOP_XVFB_PID");
  ASSERT_NE(xvfb, nullptr) << "with-desktop names its X server";
  const pid_t server = static_cast<pid_t>(std::atol(xvfb));
  struct Case {
    const char* what;
    linux_focus::UnlockedCheck check;
  } cases[] = {
      {"locked", [] { return std::expected<bool, std::string>(false); }},
      {"session check failed", [] { return std::expected<bool, std::string>(std::unexpected("no login1")); }},
      {"no session module", {}},
  };
  // A stopped X server would hang any request: none must come without one.
  ASSERT_EQ(kill(server, SIGSTOP), 0);
  // The rows use EXPECT, so a failing one still reaches the SIGCONT below; a fatal assertion would
  // leave the display frozen.
  for (const auto& c : cases) {
    linux_focus::set_unlocked_check(c.check);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(linux_focus::current(), std::nullopt) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.what;
  }
  ASSERT_EQ(kill(server, SIGCONT), 0);
}

}  // namespace
