// The real program under a private desktop with a window manager: where the
// main window stands and what survives a restart, the permission helper
// window's commands, and the opener launching a recorder program (placed
// first on PATH as "xdg-open") through the real invoke channel and the
// link-click page script.
#include <gtest/gtest.h>
#include <test_support/eventually.hpp>
#include <test_support/run.hpp>
#include <test_support/temp_dir.hpp>

#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "control_client.hpp"
#include "program.hpp"

namespace {

namespace fs = std::filesystem;
using shell::testing::Child;
using shell::testing::ControlClient;
using shell::testing::Json;
using test_support::eventually;
using namespace std::chrono_literals;

// Reads the whole file through stream iterators. A file that can't be opened gives an empty string
// instead of an error, which zombies_of relies on when a process ends between the listing and the
// read.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An XDG_CONFIG_HOME that is set wins, otherwise the folder is under HOME/.config, so HOME must be
// set in that case. The value comes from the test's own environment, so the program has to be
// started with the same one for both to mean the same file.
fs::path config_dir() {
  const char* x = std::getenv("XDG_CONFIG_HOME");
  return fs::path(x ? x : std::string(std::getenv("HOME")) + "/.config") / "io.nupi.desktop";
}
fs::path data_dir() {
  const char* x = std::getenv("XDG_DATA_HOME");
  return fs::path(x ? x : std::string(std::getenv("HOME")) + "/.local/share") / "io.nupi.desktop";
}
fs::path state_file() { return config_dir() / ".window-state.json"; }

using e2e::Program;

// Frames, maximising and full screen need the window manager the desktop
// harness starts.
bool window_manager() {
  // The static keeps the answer from the first call, so xprop runs once per test process. If the
  // property or xprop itself is absent, the text isn't found and the answer is false.
  static const bool there =
      test_support::run_shell("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").out.find("window id") !=
      std::string::npos;
  return there;
}
// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave only the helper and the test body would run on.
#define NEEDS_WINDOW_MANAGER() \
  if (!window_manager()) GTEST_SKIP() << "no window manager on this display"

// The state file lives in the user's config folder and not under dir_, so it would carry over from
// one test to the next. SetUp removes it; a test that needs a saved state writes one afterwards,
// before it starts the program.
class Place : public ::testing::Test {
 protected:
  void SetUp() override { fs::remove(state_file()); }
  test_support::TempDir dir_{fs::temp_directory_path(), "nupi-place-"};
};

// True when the whole outer frame lies in the first work area, edges included. With a work area of
// 0,40 1920x1000, a window of that same size at 0,40 passes (0+1920 <= 1920, 40+1000 <= 1040), and
// one pixel to the right it fails.
bool inside(const Json& g) {
  const Json& m = g["work"].at(0);
  const int x = g["x"], y = g["y"], w = g["outer_w"], h = g["outer_h"];
  return x >= m["x"].get<int>() && y >= m["y"].get<int>() && x + w <= m["x"].get<int>() + m["w"].get<int>() &&
         y + h <= m["y"].get<int>() + m["h"].get<int>();
}

std::vector<std::string> place_lines(const std::string& err) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = err.find("[window-place]", at)) != std::string::npos) {
    // On a last line without a newline, find gives npos; the length is then huge and substr cuts
    // it at the end of the text.
    out.push_back(err.substr(at, err.find('\n', at) - at));
    // Steps past the start of this match, otherwise find would return the same position for ever.
    at += 1;
  }
  return out;
}

// Uses the outer size, frame included, because the log line is compared character for character
// with this text.
std::string area_text(const Json& g) {
  return "Area { x: " + std::to_string(g["x"].get<int>()) + ", y: " + std::to_string(g["y"].get<int>()) +
         ", w: " + std::to_string(g["outer_w"].get<int>()) + ", h: " + std::to_string(g["outer_h"].get<int>()) + " }";
}
std::string fmt_line(const Json& from, const Json& to) {
  return "[window-place] off screen at " + area_text(from) + "; moved to " + area_text(to);
}

// A panel's worth of the screen top is not usable: the work area the window
// manager publishes is smaller than the screen while the object lives.
class Panel {
 public:
  // The four numbers are x, y, width and height. Declare a Panel before the Program: the program
  // then sees the smaller area from its start, and is destroyed before the area is put back.
  Panel() { test_support::run_shell("xprop -root -f _NET_WORKAREA 32c -set _NET_WORKAREA 0,40,1920,1000"); }
  // Writes a fixed full area of 1920x1080 and not a value read earlier, so the tests depend on a
  // screen of that size.
  ~Panel() { test_support::run_shell("xprop -root -f _NET_WORKAREA 32c -set _NET_WORKAREA 0,0,1920,1080"); }
};

TEST_F(Place, OffScreenMainComesBackWhenShownWithItsFrame) {
  NEEDS_WINDOW_MANAGER();
  Panel panel;
  Program p(dir_.path);
  ASSERT_EQ(p.problem(), "");
  // Confirms that the program itself sees the reduced area; the expected y of 40 further down
  // depends on it.
  ASSERT_EQ(p.geometry()["work"], Json::parse(R"([{"x": 0, "y": 40, "w": 1920, "h": 1000}])"));
  // The window manager's own first placement is left alone.
  EXPECT_TRUE(place_lines(p.stderr_text()).empty()) << p.stderr_text();
  const Json before = p.geometry();
  // With no frame, outer and inner sizes would be equal and the test couldn't tell which of them
  // the program keeps inside the work area.
  ASSERT_GT(before["outer_h"].get<int>(), before["inner_h"].get<int>()) << "a window manager frames the window";
  p.window("move", -3000, 0);
  // Moves go through the window manager and take effect some time after the request, so the
  // position is polled. The geometry read next is the "from" half of the expected log line.
  ASSERT_TRUE(eventually([&] { return p.geometry()["x"].get<int>() < -500; }, 10s)) << p.geometry().dump();
  const Json off = p.geometry();

  EXPECT_EQ(p.invoke("main", "show_window", Json::object()), Json({{"ok", nullptr}}));
  ASSERT_TRUE(eventually([&] { return inside(p.geometry()); }, 10s)) << p.geometry().dump();
  const Json on = p.geometry();
  // Only the place may change, since the window fits as it is. It ends in the top left corner of
  // the work area: x comes up from far below 0 to 0, and y stops at 40, below the panel.
  EXPECT_EQ(on["outer_w"], off["outer_w"]);
  EXPECT_EQ(on["outer_h"], off["outer_h"]);
  EXPECT_EQ(on["inner_w"], off["inner_w"]);
  EXPECT_EQ(on["x"], 0);
  EXPECT_EQ(on["y"], 40);

  const auto lines = place_lines(p.stderr_text());
  // Exactly one line: showing the window corrects it once and logs it once.
  ASSERT_EQ(lines.size(), 1u) << p.stderr_text();
  EXPECT_EQ(lines[0], fmt_line(off, on));
}

TEST_F(Place, OversizedMainShrinksInsideTheFrame) {
  NEEDS_WINDOW_MANAGER();
  Program p(dir_.path);
  ASSERT_EQ(p.problem(), "");
  p.window("resize", 2600, 1600);
  // Waits until the window really is wider than the screen; a show_window sent earlier could find
  // nothing to shrink.
  ASSERT_TRUE(eventually([&] { return p.geometry()["inner_w"].get<int>() > 1920; }, 10s)) << p.geometry().dump();
  const Json big = p.geometry();
  // The frame's thickness is measured, not assumed, because it depends on the window manager. If
  // it adds 2 to the width and 30 to the height, a 1920x1080 work area leaves an inner size of
  // 1918x1050.
  const int frame_w = big["outer_w"].get<int>() - big["inner_w"].get<int>();
  const int frame_h = big["outer_h"].get<int>() - big["inner_h"].get<int>();

  EXPECT_EQ(p.invoke("main", "show_window", Json::object()), Json({{"ok", nullptr}}));
  ASSERT_TRUE(eventually([&] { return inside(p.geometry()); }, 10s)) << p.geometry().dump();
  const Json g = p.geometry();
  const Json& m = g["work"].at(0);
  EXPECT_EQ(g["outer_w"], m["w"]);
  EXPECT_EQ(g["outer_h"], m["h"]);
  EXPECT_EQ(g["inner_w"].get<int>(), m["w"].get<int>() - frame_w);
  EXPECT_EQ(g["inner_h"].get<int>(), m["h"].get<int>() - frame_h);
}

TEST_F(Place, FullScreenMainIsNeverMoved) {
  NEEDS_WINDOW_MANAGER();
  Program p(dir_.path);
  ASSERT_EQ(p.problem(), "");
  p.window("fullscreen");
  ASSERT_TRUE(eventually([&] { return p.geometry()["fullscreen"] == true; }, 10s));
  const Json before = p.geometry();
  EXPECT_EQ(p.invoke("main", "show_window", Json::object()), Json({{"ok", nullptr}}));
  // There is no event to wait for when nothing should happen, so a wrong move gets a fixed time to
  // show itself before the geometry is compared.
  std::this_thread::sleep_for(300ms);
  const Json after = p.geometry();
  EXPECT_EQ(after["x"], before["x"]);
  EXPECT_EQ(after["outer_w"], before["outer_w"]);
  EXPECT_TRUE(place_lines(p.stderr_text()).empty()) << p.stderr_text();
}

TEST_F(Place, SizePlaceAndMaximisedSurviveRestarts) {
  NEEDS_WINDOW_MANAGER();
  {
    // Each block is one run of the program. The stop is checked inside the block, so the next run
    // starts from a state file that the previous one has finished with.
    Program p(dir_.path);
    ASSERT_EQ(p.problem(), "");
    p.window("resize", 900, 600);
    p.window("move", 200, 150);
    ASSERT_TRUE(eventually([&] {
      const Json g = p.geometry();
      // All four values are checked on one snapshot, so a moment when the move has landed but the
      // resize hasn't doesn't pass.
      return g["x"] == 200 && g["y"] == 150 && g["inner_w"] == 900 && g["inner_h"] == 600;
    }, 10s)) << p.geometry().dump();
    ASSERT_TRUE(p.stop());
  }
  ASSERT_TRUE(fs::exists(state_file()));
  struct stat st {};
  ASSERT_EQ(::stat(state_file().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds. What is left must be read and write
  // for the owner and nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    Program p(dir_.path);
    ASSERT_EQ(p.problem(), "");
    const Json g = p.geometry();
    EXPECT_EQ(g["x"], 200);
    EXPECT_EQ(g["y"], 150);
    EXPECT_EQ(g["inner_w"], 900);
    EXPECT_EQ(g["inner_h"], 600);
    EXPECT_EQ(g["maximized"], false);
    // The maximised state is saved on top of the 900x600 at 200,150 from the first run; the third
    // run checks that both survived, not just the flag.
    p.window("maximize");
    ASSERT_TRUE(eventually([&] { return p.geometry()["maximized"] == true; }, 10s));
    ASSERT_TRUE(p.stop());
  }
  {
    Program p(dir_.path);
    ASSERT_EQ(p.problem(), "");
    ASSERT_TRUE(eventually([&] { return p.geometry()["maximized"] == true; }, 10s)) << p.geometry().dump();
    // Un-maximised, it goes back to the size and place it had before.
    p.window("unmaximize");
    ASSERT_TRUE(eventually([&] {
      const Json g = p.geometry();
      return g["maximized"] == false && g["inner_w"] == 900 && g["x"] == 200;
    }, 10s)) << p.geometry().dump();
  }
}

// Replacements of the state file, counted as renames onto its name.
class Writes {
 public:
  // The watch is on the folder, which therefore has to exist first. A watch on the file would stay
  // with the old inode once a rename puts a new file under the name. IN_NONBLOCK lets count()
  // return when the queue is empty instead of waiting for the next event.
  Writes() {
    fs::create_directories(config_dir());
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ::inotify_add_watch(fd_, config_dir().c_str(), IN_MOVED_TO);
  }
  ~Writes() { ::close(fd_); }
  // Drains the events queued so far and returns the running total since construction, not the
  // number since the last call; callers subtract a base.
  int count() {
    // The kernel places inotify_event structs straight into this buffer, so it needs their
    // alignment.
    alignas(inotify_event) char buf[8192];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        // The name is padded with zero bytes that len includes. Building the view from the pointer
        // stops at the first zero, so the comparison sees the bare name.
        if (e->len && std::string_view(e->name) == ".window-state.json") ++count_;
        // Records vary in length: the fixed header plus len bytes of name lead to the next one.
        p += sizeof(inotify_event) + e->len;
      }
    }
    return count_;
  }

 private:
  int fd_ = -1;
  int count_ = 0;
};

TEST_F(Place, ABurstOfMovesWritesOnceAndAPauseWritesAgain) {
  Program p(dir_.path);
  ASSERT_EQ(p.problem(), "");
  std::this_thread::sleep_for(1s);  // the first placement's own save settles
  Writes writes;
  const int base = writes.count();
  for (int i = 0; i < 20; ++i) p.window("move", 100 + 10 * i, 100);
  // The last of the twenty moves has i = 19, so x ends at 100 + 190 = 290.
  ASSERT_TRUE(eventually([&] { return p.geometry()["x"] == 290; }, 10s));
  // Well beyond the 500 ms save delay, so a second save from the same burst would also be counted.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(writes.count() - base, 1);
  const Json kept = Json::parse(slurp(state_file()));
  EXPECT_EQ(kept["main"]["x"], 290);

  p.window("move", 400, 100);
  ASSERT_TRUE(eventually([&] { return p.geometry()["x"] == 400; }, 10s));
  // Just over the 500 ms delay, so the save for 400 lands before the next move. The count then
  // stands at 2: one for the burst, one for this move. The move to 420 makes it 3.
  std::this_thread::sleep_for(600ms);
  const int mid = writes.count() - base;
  p.window("move", 420, 100);
  ASSERT_TRUE(eventually([&] { return p.geometry()["x"] == 420; }, 10s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(mid, 2) << "the first move's save came 500 ms after it";
  EXPECT_EQ(writes.count() - base, 3) << p.stderr_text();
}

TEST_F(Place, TheCloseButtonHidesMainAndSavesAtOnce) {
  Program p(dir_.path);
  ASSERT_EQ(p.problem(), "");
  p.window("move", 333, 222);
  ASSERT_TRUE(eventually([&] { return p.geometry()["x"] == 333; }, 10s));
  // The close runs the handler before it answers: the file is written by then.
  p.window("close");
  const Json kept = Json::parse(slurp(state_file()));
  EXPECT_EQ(kept["main"]["x"], 333);
  EXPECT_EQ(kept["main"]["y"], 222);
  // The program still answers after the close, so the button hid the window and didn't end the
  // process.
  EXPECT_EQ(p.geometry()["visible"], false);
}

TEST_F(Place, AStateOnAMonitorThatIsGoneComesBackOnScreen) {
  fs::create_directories(config_dir());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the program starts. The position lies beyond a 1920x1080 screen, while the size
  // fits and so must come back unchanged.
  std::ofstream(state_file()) << R"({"main": {"x": 4100, "y": 2500, "width": 1000, "height": 700}})";
  Program p(dir_.path);
  ASSERT_EQ(p.problem(), "");
  ASSERT_TRUE(eventually([&] { return inside(p.geometry()); }, 10s)) << p.geometry().dump();
  EXPECT_EQ(p.geometry()["inner_w"], 1000);
  EXPECT_EQ(p.geometry()["inner_h"], 700);
}

TEST_F(Place, ACorruptStateFileIsSetAside) {
  fs::create_directories(config_dir());
  // SetUp removes only the state file itself. Copies set aside by earlier runs would break the
  // count of one below.
  for (const auto& e : fs::directory_iterator(config_dir()))
    if (e.path().filename().string().starts_with(".window-state.json.bad-")) fs::remove(e.path());
  // JSON cut off in the middle of a value, so parsing must fail. The same bytes are expected in
  // the file set aside.
  std::ofstream(state_file()) << "{\"main\": {\"x\": ";
  Program p(dir_.path);
  ASSERT_EQ(p.problem(), "");
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(config_dir()))
    if (e.path().filename().string().starts_with(".window-state.json.bad-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(slurp(aside[0]), "{\"main\": {\"x\": ");
  EXPECT_NE(p.stderr_text().find("set aside as " + aside[0].filename().string()), std::string::npos)
      << p.stderr_text();
  // Start-up went on with the defaults.
  EXPECT_EQ(p.geometry()["inner_w"], 1100);
  EXPECT_EQ(p.geometry()["inner_h"], 720);
}

TEST_F(Place, HelperWindowCommandsActOnTheCallingWindow) {
  Program p(dir_.path);
  ASSERT_EQ(p.problem(), "");
  // Main hears every event it might be told about a helper.
  p.eval("main", R"JS(
    window.__told = [];
    window.__NUPI_IPC__.on('nupi://permission-helper', null, (e) => window.__told.push(e.payload));
    await window.__NUPI_IPC__.invoke('plugin:event|listen', { event: 'nupi://permission-helper' });
    return true;)JS");
  // The helper panel's own page closes its window at once here (Linux never
  // has a subject for it), so a passive page stands in as the caller.
  p.request({{"op", "open_window"}, {"label", "helper-t"}, {"url", "pillGuide.html"}, {"width", 300}, {"height", 100}});
  // The calls below run inside this page, so it must be loaded and have its invoke object first.
  ASSERT_TRUE(p.control.wait_until("helper-t", "return document.readyState === 'complete' && !!window.__NUPI_IPC__", 30s));

  const struct {
    double height;
    int want;
  } heights[] = {{10, 60}, {1000, 320}, {200, 200}};
  // The height is held between 60 and 320: 10 becomes 60, 1000 becomes 320 and 200 stays. The
  // width becomes 440 although the window was opened at 300.
  for (const auto& h : heights) {
    EXPECT_EQ(p.invoke("helper-t", "helper_height", {{"height", h.height}}), Json({{"ok", nullptr}}));
    ASSERT_TRUE(eventually([&] {
      const Json g = p.geometry("helper-t");
      return g["inner_w"] == 440 && g["inner_h"] == h.want;
    }, 10s)) << h.height << ": " << p.geometry("helper-t").dump();
  }
  const Json before = p.geometry("helper-t");
  EXPECT_EQ(p.invoke("helper-t", "helper_tile", {{"x", 0}, {"y", 0}, {"w", 10}, {"h", 10}}), Json({{"ok", nullptr}}));
  // A missing argument is refused with the name of the first absent key, here y. Neither this call
  // nor the complete one before it may move or resize the window, which the geometry below checks.
  EXPECT_EQ(p.invoke("helper-t", "helper_tile", {{"x", 0}}),
            Json({{"err", "invalid args `y` for command `helper_tile`: command helper_tile missing required key y"}}));
  std::this_thread::sleep_for(300ms);
  const Json after = p.geometry("helper-t");
  EXPECT_EQ(after["x"], before["x"]);
  EXPECT_EQ(after["inner_h"], before["inner_h"]);
  EXPECT_EQ(p.invoke("helper-t", "helper_subject", Json::object()), Json({{"ok", nullptr}}));
  EXPECT_EQ(p.invoke("main", "helper_subject", Json::object()), Json({{"ok", nullptr}}));
  const auto shot = fs::path(NUPI_SHOT_DIR) / "helper-window.png";
  EXPECT_TRUE(p.control.screenshot("helper-t", shot.string()).has_value());

  // The close request goes out before the answer, so the page that asked
  // may be gone before the answer reaches it.
  p.eval("helper-t", "window.__NUPI_IPC__.invoke('helper_close', {}); return true;");
  ASSERT_TRUE(eventually([&] {
    auto w = p.control.windows();
    // A failed query says nothing about the window, so it counts as "not yet" and the poll goes
    // on.
    if (!w) return false;
    for (const auto& x : *w)
      if (x["label"] == "helper-t") return false;
    return true;
  }, 10s));
  std::this_thread::sleep_for(300ms);
  // The extra wait gives a late event time to arrive. Main was listening from the start, so an
  // empty list means that none of the helper commands was announced to it.
  EXPECT_EQ(p.eval("main", "return window.__told"), Json::array());
}

// The recorder: writes what it was started with, then lingers so a test can
// see it outlive the program.
void write_recorder(const fs::path& bin, const std::string& name) {
  // The script writes to a .tmp file and renames it when complete, so records() doesn't read half
  // a record. The shell's pid in the name gives each launch its own file. Fields 4 and 6 of /proc
  // stat are the parent and the session; cutting at blanks works because the script's name has
  // none.
  fs::create_directories(bin);
  const auto p = bin / name;
  std::ofstream f(p);
  f << "#!/bin/sh\n"
       "PATH=/usr/bin:/bin\n"
       "o=\"$NUPI_RECORD_DIR/" << name << ".$$\"\n"
       "{ echo \"pid=$$\"; echo \"ppid=$(cut -d' ' -f4 /proc/$$/stat)\"; echo \"sid=$(cut -d' ' -f6 /proc/$$/stat)\";\n"
       "  for a in \"$@\"; do echo \"arg=$a\"; done; env | sed 's/^/env=/'; } > \"$o.tmp\"\n"
       "mv \"$o.tmp\" \"$o\"\n"
       "sleep 8\n";
  f.close();
  // The execute bit is needed for the script to be found and started through PATH.
  fs::permissions(p, fs::perms::owner_all);
}

struct Record {
  std::map<std::string, std::string> one;  // pid, ppid, sid
  std::vector<std::string> args, env;
};

std::vector<Record> records(const fs::path& dir) {
  std::vector<Record> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    // Still being written; the recorder renames it when done.
    if (e.path().extension() == ".tmp") continue;
    Record r;
    std::ifstream in(e.path());
    for (std::string l; std::getline(in, l);) {
      // Splits at the first equals sign only, so "env=PATH=/usr/bin" gives the key env and the
      // value "PATH=/usr/bin". In a line with no equals sign npos + 1 wraps to 0, and the whole
      // line becomes both key and value.
      auto eq = l.find('=');
      auto k = l.substr(0, eq), v = l.substr(eq + 1);
      if (k == "arg") r.args.push_back(v);
      else if (k == "env") r.env.push_back(v);
      else r.one[k] = v;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Gathers the arguments of all launches into one set, so the same address opened twice shows up
// once. Use records() where the number of launches matters.
std::set<std::string> opened(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& r : records(dir))
    for (const auto& a : r.args) out.insert(a);
  return out;
}

// Children of `pid` that are zombies.
int zombies_of(int pid) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    // Only the all-digit entries of /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = slurp(e.path() / "stat");
    // The process name stands in parentheses and may itself contain blanks or a closing one, so
    // the last one is searched for. In "812 (a) b) Z 7", close + 2 lands on the Z, and the state
    // and parent follow.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid && state == "Z") ++n;
  }
  return n;
}

TEST_F(Place, OpenerLaunchesTheUsersProgramsDetached) {
  const auto bin = dir_.path / "bin", out = dir_.path / "records";
  fs::create_directories(out);
  write_recorder(bin, "xdg-open");
  // The recorder's folder comes first in PATH, so it is found before a real xdg-open. GDK_BACKEND
  // stands for a value the user had set, which launched programs must get back.
  Program p(dir_.path, {"PATH=" + bin.string() + ":" + std::getenv("PATH"), "NUPI_RECORD_DIR=" + out.string(),
                        "GDK_BACKEND=wayland"});
  ASSERT_EQ(p.problem(), "");

  EXPECT_EQ(p.invoke("main", "plugin:opener|open_url", {{"url", "https://example.org/direct"}}),
            Json({{"ok", nullptr}}));
  ASSERT_TRUE(eventually([&] { return opened(out).count("https://example.org/direct"); }, 10s));
  {
    const auto rs = records(out);
    ASSERT_EQ(rs.size(), 1u);
    const auto& r = rs[0];
    EXPECT_EQ(r.args, std::vector<std::string>{"https://example.org/direct"});
    // A process whose session id equals its own pid leads its own session, so it is cut off from
    // the program's. The parent check after it shows that it isn't a direct child either.
    EXPECT_EQ(r.one.at("sid"), r.one.at("pid"));
    EXPECT_NE(r.one.at("ppid"), std::to_string(p.pid()));
    std::set<std::string> env(r.env.begin(), r.env.end());
    EXPECT_TRUE(env.count("GDK_BACKEND=wayland")) << "the user's own value comes back";
    for (const auto& e : r.env) {
      EXPECT_FALSE(e.starts_with("NUPI_WINDOW_ENV=")) << e;
      EXPECT_FALSE(e.starts_with("NUPI_LAUNCH_")) << e;
      EXPECT_FALSE(e.starts_with("WEBKIT_DMABUF_RENDERER_FORCE_SHM=")) << e;
    }
  }

  // Refusals: by scope, by the ACL, and unsafe targets; none starts anything.
  const struct {
    std::string window;
    Json args;
    std::string error;
  } refused[] = {
      {"main", {{"url", "file:///etc/passwd"}},
       "Not allowed to open url file:///etc/passwd: the address is outside the allowed scopes"},
      {"main", {{"url", "https://example.org/a\nb"}}, "refusing a URL with control characters"},
      {"main", {{"url", "-https://example.org/"}, {"with", "firefox"}}, "refusing a target that starts with '-'"},
      {"captions", {{"url", "https://example.org/captions"}}, "Command plugin:opener|open_url not allowed by ACL"},
  };
  p.request({{"op", "open_window"}, {"label", "captions"}, {"url", "captions.html"}});
  // The captions window has to be loaded before it can call. Its address would be fine from main,
  // so the refusal depends on the calling window.
  ASSERT_TRUE(p.control.wait_until("captions", "return document.readyState === 'complete' && !!window.__NUPI_IPC__", 30s));
  for (const auto& r : refused)
    EXPECT_EQ(p.invoke(r.window, "plugin:opener|open_url", r.args), Json({{"err", r.error}})) << r.args.dump();
  EXPECT_EQ(p.invoke("main", "plugin:opener|open_path", {{"path", "/etc/passwd"}}),
            Json({{"err", "Command plugin:opener|open_path not allowed by ACL"}}));

  // Revealing: only items inside the served folders, by their folder.
  const auto recordings = data_dir() / "recordings";
  fs::create_directories(recordings);
  std::ofstream(recordings / "a.ogg") << "x";
  EXPECT_EQ(p.invoke("main", "plugin:opener|reveal_item_in_dir", {{"path", (recordings / "a.ogg").string()}}),
            Json({{"ok", nullptr}}));
  EXPECT_EQ(p.invoke("main", "plugin:opener|reveal_item_in_dir", {{"path", "/etc/passwd"}}),
            Json({{"err", "Not allowed to reveal /etc/passwd: the path is outside the served folders"}}));
  // Revealing a file opens its folder, not the file. The expected path is canonical, with symbolic
  // links resolved.
  ASSERT_TRUE(eventually([&] { return opened(out).count(fs::canonical(recordings).string()); }, 10s));

  // Link clicks in the real page: which ones go to the opener.
  const Json clicks = p.eval("main", R"JS(
    const cases = [
      ['blank', 'https://example.org/blank', '_blank', {}],
      ['ctrl', 'https://example.org/ctrl', '', { ctrlKey: true }],
      ['shift', 'https://example.org/shift', '', { shiftKey: true }],
      ['mail', 'mailto:someone@example.org', '_blank', {}],
      ['tel', 'tel:+3591234', '_blank', {}],
      ['plain', 'https://example.org/plain', '', {}],
      ['ftp', 'ftp://example.org/file', '_blank', {}],
      ['alt', 'https://example.org/alt', '_blank', { altKey: true }],
      ['middle', 'https://example.org/middle', '_blank', { button: 1 }],
    ];
    // Whatever the script leaves alone must not navigate the test page away.
    const stop = (e) => e.preventDefault();
    const out = {};
    for (const [name, href, target, extra] of cases) {
      const a = document.createElement('a');
      a.href = href;
      if (target) a.target = target;
      a.textContent = name;
      document.body.appendChild(a);
      const handled = [];
      const look = (e) => { handled.push(e.defaultPrevented); e.preventDefault(); };
      window.addEventListener('click', look);
      a.dispatchEvent(new MouseEvent('click', Object.assign({ bubbles: true, cancelable: true, button: 0 }, extra)));
      window.removeEventListener('click', look);
      out[name] = handled[0];
      a.remove();
    }
    return out;)JS");
  // True means that the page script had already cancelled the click when it reached the listener
  // on window, which is how it takes a link over. Plain clicks, other schemes, Alt and the middle
  // button are left to the page.
  EXPECT_EQ(clicks, Json({{"blank", true}, {"ctrl", true}, {"shift", true}, {"mail", true}, {"tel", true},
                          {"plain", false}, {"ftp", false}, {"alt", false}, {"middle", false}}));
  ASSERT_TRUE(eventually([&] {
    auto o = opened(out);
    return o.count("https://example.org/blank") && o.count("https://example.org/ctrl") &&
           o.count("https://example.org/shift") && o.count("mailto:someone@example.org") && o.count("tel:+3591234");
  }, 10s)) << records(out).size();
  // Gives a wrong launch time to leave its record before the absence checks, which also cover the
  // calls refused earlier.
  std::this_thread::sleep_for(300ms);
  for (const char* never : {"https://example.org/plain", "ftp://example.org/file", "https://example.org/alt",
                            "https://example.org/middle", "https://example.org/captions", "file:///etc/passwd"})
    EXPECT_FALSE(opened(out).count(never)) << never;
  const auto shot = fs::path(NUPI_SHOT_DIR) / "place-main.png";
  EXPECT_TRUE(p.control.screenshot("main", shot.string()).has_value());

  // Nothing of ours is left waiting, and the launched programs outlive us.
  EXPECT_EQ(zombies_of(p.pid()), 0);
  // The pids are collected before the kill. Each recorder lives about 8 seconds, so the steps from
  // the first launch to the check below have to fit in that time.
  std::vector<int> launched;
  for (const auto& r : records(out)) launched.push_back(std::stoi(r.one.at("pid")));
  ::kill(p.pid(), SIGKILL);
  std::this_thread::sleep_for(300ms);
  // Signal 0 sends nothing and only reports whether the process exists. SIGKILL gave the program
  // no chance to act on its children, so they live on through being detached.
  for (int pid : launched) EXPECT_EQ(::kill(pid, 0), 0) << pid << " ended with the program";
  for (int pid : launched) ::kill(pid, SIGTERM);
}

TEST_F(Place, ALauncherSeesNoBackendWhenTheUserHadNone) {
  const auto bin = dir_.path / "bin", out = dir_.path / "records";
  fs::create_directories(out);
  write_recorder(bin, "xdg-open");
  ::unsetenv("GDK_BACKEND");
  // The variable is removed from the test's own environment first and isn't passed here, so the
  // program starts without it. A value it sets for itself would show up in the recorder's
  // environment.
  Program p(dir_.path, {"PATH=" + bin.string() + ":" + std::getenv("PATH"), "NUPI_RECORD_DIR=" + out.string()});
  ASSERT_EQ(p.problem(), "");
  EXPECT_EQ(p.invoke("main", "plugin:opener|open_url", {{"url", "tel:+3591234"}}), Json({{"ok", nullptr}}));
  ASSERT_TRUE(eventually([&] { return !records(out).empty(); }, 10s));
  const auto r = records(out).at(0);
  EXPECT_EQ(r.args, std::vector<std::string>{"tel:+3591234"});
  // These are prefix checks: an entry ending in an equals sign matches one exact variable, while
  // NUPI_LAUNCH_ covers all names that begin so.
  for (const auto& e : r.env)
    for (const char* gone : {"GDK_BACKEND=", "NUPI_WINDOW_ENV=", "NUPI_LAUNCH_", "WEBKIT_DMABUF_RENDERER_FORCE_SHM=",
                             "WEBKIT_DISABLE_DMABUF_RENDERER="})
      EXPECT_FALSE(e.starts_with(gone)) << e;
  ::kill(std::stoi(r.one.at("pid")), SIGTERM);
}

}  // namespace
