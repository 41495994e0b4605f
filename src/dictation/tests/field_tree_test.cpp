// The focused-field search and reading against a scripted AT-SPI tree: the
// real interfaces on a private bus, one process per application, and
// applications that answer late or never.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dictation/field_linux.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace field = dictation::field;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t EDITABLE = 7, FOCUSED = 12, MULTI_LINE = 17, ACTIVE = 1;

json field_node(std::string text, int caret, json extra = json::object()) {
  json n = {{"name", "field"}, {"role", 61}, {"states", json::array({EDITABLE, FOCUSED, MULTI_LINE})},
            {"attrs", {{"toolkit", "gtk"}}}, {"text", text}, {"caret", caret}};
  n.update(extra);
  return n;
}

using L = std::vector<json>;

json app(L windows, int delay_ms = 0) {
  json a = {{"windows", json(windows)}};
  if (delay_ms) a["delay_ms"] = delay_ms;
  return a;
}

json group(L children) { return {{"role", 50}, {"children", json(children)}}; }

json window(std::string name, L children, json extra = json::object()) {
  json w = {{"name", name}, {"role", 23}, {"states", json::array({ACTIVE})}, {"children", json(children)}};
  w.update(extra);
  return w;
}

// The fake tree in its own process group; stopped with its applications.
struct Tree {
  pid_t pid = -1;
  std::vector<std::uint32_t> pids;
  explicit Tree(std::vector<json> apps) {
    json tree = {{"apps", json(apps)}};
    char path[] = "/tmp/nupi-tree-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    std::string s = tree.dump();
    EXPECT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    close(fd);
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&at, 0);
    std::string script = std::string(NUPI_SOURCE) + "/tests/fakes/atspi_tree.py";
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), script.data(), path, nullptr};
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, &at, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[65536];
    if (f && std::fgets(line, sizeof line, f)) {
      json ready = json::parse(line);
      for (auto& p : ready["pids"]) pids.push_back(p.get<std::uint32_t>());
    } else {
      ADD_FAILURE() << "the fake tree did not start";
    }
    if (f) std::fclose(f);
    unlink(path);
  }
  ~Tree() {
    if (pid > 0) {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

struct Fg {
  std::optional<linux_focus::Foreground> fg;
  std::string session = "x11";
  bool permitted = true;
};

void use(const Fg& f) {
  field::Desktop d;
  d.permitted = [p = f.permitted] { return p; };
  d.confirmed_unlocked = [] { return std::expected<bool, std::string>(true); };
  d.accessibility = [] { return std::expected<void, std::string>(); };
  d.session_type = [s = f.session] { return s; };
  d.current = [g = f.fg] { return g; };
  d.gnome = [] { return false; };
  d.same_application = [](std::uint32_t a, std::uint32_t b) { return a == b; };
  field::set_desktop(d);
}

class FieldTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh connection per case: the fake of the last case is gone.
    std::lock_guard lock(field::BUS.mutex);
    field::BUS.bus.reset();
  }
  void focus(const Tree& t, std::size_t app, std::string title) {
    use(Fg{linux_focus::Foreground{t.pids.at(app), std::move(title)}});
  }
};

TEST_F(FieldTree, ReadsTheFocusedFieldOfTheForegroundApplication) {
  Tree t(L{app({window("Other", {field_node("not this one", 0)})}),
          app({window("Notes", {group({field_node("\xF0\x9F\x98\x80" "abc", 1)})})})});
  focus(t, 1, "Notes");
  auto o = field::focused();
  ASSERT_TRUE(o);
  EXPECT_TRUE(field::safe(*o));
  auto r = field::read_of(*o, 20000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "\xF0\x9F\x98\x80" "abc");
  // The caret after one emoji is two UTF-16 units.
  EXPECT_EQ(r->caret, 2u);
  auto id = field::identity(*o);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->pid, t.pids[1]);
  EXPECT_EQ(id->name, "python3");
}

// Trees in which the search must find nothing, and their near twins that
// it must find.
TEST_F(FieldTree, SearchLimitsAndWindowChoice) {
  L with_field_300(299, json{{"name", "x"}, {"role", 50}});
  with_field_300.push_back(field_node("deep", 0));
  L with_field_256(255, json{{"name", "x"}, {"role", 50}});
  with_field_256.push_back(field_node("deep", 0));

  L windows33;
  for (int i = 0; i < 32; ++i) windows33.push_back(window("w", {}));
  windows33.push_back(window("Mail", {field_node("x", 0)}));
  L windows32 = windows33;
  windows32.erase(windows32.begin());

  struct Case {
    const char* what;
    L windows;
    std::string title;
    bool found;
  } cases[] = {
      {"300 children are none", {window("Mail", {group(with_field_300)})}, "Mail", false},
      {"256 children are listed", {window("Mail", {group(with_field_256)})}, "Mail", true},
      {"33 windows are none", windows33, "Mail", false},
      {"32 windows are listed", windows32, "Mail", true},
      {"two windows, no title matches", {window("A", {field_node("a", 0)}), window("B", {})}, "Mail", false},
      {"two windows, one title matches", {window("A", {}), window("Mail", {field_node("m", 0)})}, "Mail",
       true},
      {"one window, any title", {window("A", {field_node("a", 0)})}, "Mail", true},
      {"PARAGRAPH without attributes", {window("Mail", {field_node("p", 0, {{"role", 73}, {"attrs", json::object()}})})},
       "Mail", true},
      {"password input type", {window("Mail", {field_node("p", 0, {{"role", 73}, {"attrs", {{"text-input-type", "password"}}}})})},
       "Mail", false},
      {"single-line GTK entry", {window("Mail", {field_node("e", 0, {{"states", json::array({EDITABLE, FOCUSED})}, {"attrs", {{"toolkit", "GTK"}}}})})},
       "Mail", false},
      {"password role", {window("Mail", {field_node("secret", 0, {{"role", 40}})})}, "Mail", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(field::BUS.mutex);
      field::BUS.bus.reset();
    }
    Tree t(L{app(c.windows)});
    focus(t, 0, c.title);
    auto start = Clock::now();
    EXPECT_EQ(field::focused().has_value(), c.found);
    EXPECT_LT(Clock::now() - start, 500ms);
  }
}

TEST_F(FieldTree, MoreThanSixtyFourApplicationsAreNone) {
  for (int n : {64, 65}) {
    SCOPED_TRACE(n);
    {
      std::lock_guard lock(field::BUS.mutex);
      field::BUS.bus.reset();
    }
    L apps(static_cast<std::size_t>(n - 1), app({}));
    apps.push_back(app({window("Mail", {field_node("last", 0)})}));
    Tree t(apps);
    focus(t, static_cast<std::size_t>(n - 1), "Mail");
    EXPECT_EQ(field::focused().has_value(), n == 64);
  }
}

// A focused field that may not be read: the search starts over every 20 ms
// until its budget is spent.
TEST_F(FieldTree, FocusedButUnsafeIsRetriedUntilTheBudget) {
  Tree t(L{app({window("Mail", {field_node("pin", 0, {{"attrs", {{"type", "password"}}}})})})});
  focus(t, 0, "Mail");
  auto start = Clock::now();
  EXPECT_FALSE(field::focused());
  auto took = Clock::now() - start;
  EXPECT_GE(took, 380ms);
  EXPECT_LT(took, 500ms);
}

// An application that answers nothing costs one call limit per question,
// and the whole search still ends within half a second.
TEST_F(FieldTree, SilentApplicationsCostTheCallLimit) {
  Tree t(L(8, app({window("Mail", {})}, 5000)));
  use(Fg{std::nullopt, "wayland"});
  auto start = Clock::now();
  EXPECT_FALSE(field::focused());
  auto took = Clock::now() - start;
  EXPECT_LT(took, 500ms);
  // The first application's window list alone waits one limit.
  EXPECT_GE(took, 80ms);
}

// Applications that each answer just under the call limit: the budget is
// checked before each application and each window, so the search ends near
// 400 ms plus the calls in hand, not after 64 slow applications.
TEST_F(FieldTree, SlowApplicationsEndAtTheBudget) {
  Tree t(L(64, app({window("Mail", {})}, 70)));
  use(Fg{std::nullopt, "wayland"});
  setenv("XDG_CURRENT_DESKTOP", "sway", 1);
  auto start = Clock::now();
  EXPECT_FALSE(field::focused());
  auto took = Clock::now() - start;
  unsetenv("XDG_CURRENT_DESKTOP");
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 400ms + 2 * 80ms + 40ms);
}

TEST_F(FieldTree, CharacterLimitAndLateUnsafety) {
  Tree t(L{app({window("A", {field_node(std::string(20000, 'a'), 20000)})}),
          app({window("B", {field_node(std::string(20001, 'b'), 0)})}),
          app({window("C", {field_node("secret later", 3, {{"unsafe_after_text", true}})})})});
  focus(t, 0, "A");
  auto a = field::read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->text.size(), 20000u);
  EXPECT_EQ(a->caret, 20000u);
  focus(t, 1, "B");
  EXPECT_TRUE(field::focused());
  EXPECT_FALSE(field::read());
  // Safe before GetText, unsafe after it: the text read is dropped.
  focus(t, 2, "C");
  auto c = field::focused();
  ASSERT_TRUE(c);
  EXPECT_FALSE(field::read_of(*c, 20000));
}

TEST_F(FieldTree, ClosedConnectionIsReplacedWithTheNextGeneration) {
  Tree t(L{app({window("Mail", {field_node("hello", 5)})})});
  focus(t, 0, "Mail");
  auto before = field::focused();
  ASSERT_TRUE(before);
  auto again = field::focused();
  ASSERT_TRUE(again);
  EXPECT_EQ(*before, *again);
  g_dbus_connection_close_sync(before->connection.get(), nullptr, nullptr);
  auto after = field::focused();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->generation, before->generation + 1);
  EXPECT_EQ(after->bus_name, before->bus_name);
  EXPECT_EQ(after->path, before->path);
  EXPECT_NE(*after, *before);
  EXPECT_FALSE(field::read_of(*before, 100));
  EXPECT_TRUE(field::read_of(*after, 100));
}

TEST_F(FieldTree, WithoutAForegroundWindow) {
  Tree t(L{app({window("Idle", {field_node("idle", 0)}, {{"states", json::array()}}),
               window("Active", {field_node("active", 0)})})});
  struct Case {
    std::string session, desktop;
    std::optional<std::string> text;
  } cases[] = {
      {"wayland", "sway", "active"},
      {"wayland", "X-Generic:KDE", std::nullopt},
      {"wayland", "kde", std::nullopt},
      {"x11", "sway", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desktop + " " + c.session);
    setenv("XDG_CURRENT_DESKTOP", c.desktop.c_str(), 1);
    use(Fg{std::nullopt, c.session});
    auto start = Clock::now();
    auto o = field::focused();
    ASSERT_EQ(o.has_value(), c.text.has_value());
    if (o) EXPECT_EQ(field::read_of(*o, 100)->text, *c.text);
    else EXPECT_LT(Clock::now() - start, 50ms);
  }
  unsetenv("XDG_CURRENT_DESKTOP");
}

TEST_F(FieldTree, NothingIsReadWhenInputIsNotPermitted) {
  Tree t(L{app({window("Mail", {field_node("hello", 5)})})});
  focus(t, 0, "Mail");
  auto o = field::focused();
  ASSERT_TRUE(o);
  use(Fg{linux_focus::Foreground{t.pids[0], "Mail"}, "x11", false});
  EXPECT_FALSE(field::focused());
  EXPECT_FALSE(field::read_of(*o, 100));
}

// The trace names what blocked the search and each application looked at,
// and nothing of the field's text.
TEST_F(FieldTree, TraceLines) {
  Tree t(L{app({window("Mail", {field_node("secret words", 5)})})});
  setenv("NUPI_INPUT_TRACE", "", 1);
  use(Fg{linux_focus::Foreground{t.pids[0], "Mail"}, "x11", false});
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(field::focused());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Linux field blocked: permitted=false unlocked=true\n");
  focus(t, 0, "Mail");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(field::read());
  const auto pid = std::to_string(t.pids[0]);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Linux AT-SPI candidate pid=Some(" + pid + ") native=Some(" + pid + ")\n");
  use(Fg{std::nullopt, "wayland"});
  setenv("XDG_CURRENT_DESKTOP", "sway", 1);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(field::focused());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Linux AT-SPI candidate pid=Some(" + pid + ") native=None\n");
  unsetenv("XDG_CURRENT_DESKTOP");
  unsetenv("NUPI_INPUT_TRACE");
}

}  // namespace
