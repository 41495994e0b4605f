// The shell under a real display: a program on it (shell_test_host) driven
// through the test control socket, pages in real WebKitGTK windows.

#include <cairo.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <test_support/eventually.hpp>
#include <test_support/run.hpp>
#include <test_support/temp_dir.hpp>

#include "control_client.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::testing::ControlClient;
using shell::testing::Json;

namespace {

// Drives a host program over its control socket and checks windows, calls, plug-ins, dialogs,
// events and storage from the page's side. Host starts the child with its socket and XDG folders
// in a scratch folder, connects, and waits until main's page is ready. The Display tests share one
// Host through static members; their helpers wrap JavaScript around the event shim and return the
// answers as JSON. Since main and the host's logs outlive each of those tests, a test empties a
// log before relying on it and puts back or destroys the windows it changed. The storage test runs
// its own Hosts instead, two in turn over one folder.
constexpr const char* kReady =
    "return location.origin === 'nupi-app://localhost' && document.readyState === 'complete' && "
    "!!window.__NUPI_IPC__";

// Scratch folders live in the session's runtime folder where there is one.
fs::path scratch_root() {
  const char* base = std::getenv("XDG_RUNTIME_DIR");
  return base ? fs::path(base) : fs::path("/tmp");
}
constexpr const char* kScratch = "shell-test.";

// The URL of the event shim module in the page build.
std::string shim_url() {
  // Only the start and end of the file name are fixed, so the folder is searched. No match gives
  // an empty string, which SetUp reports; a missing assets folder makes the iterator throw.
  fs::path assets = fs::path(NUPI_WEB_DIST_DIR) / "assets";
  for (const auto& e : fs::directory_iterator(assets)) {
    auto name = e.path().filename().string();
    if (name.starts_with("event-") && name.ends_with(".js")) return "/assets/" + name;
  }
  return {};
}

// One child process with the client that talks to it. Members are destroyed in reverse order, so
// child_ is killed and reaped before the client goes. The home folder belongs to the caller and
// must outlive this object.
class Host {
 public:
  explicit Host(fs::path home) : home_(std::move(home)) {}

  // Sets sock_ first because reconnect() reads it. The child need not have created the socket when
  // this goes on to connect, as connecting retries until its timeout.
  std::expected<void, std::string> start() {
    sock_ = (home_ / "ctl.sock").string();
    auto ok = child_.start({SHELL_TEST_HOST}, {"NUPI_TEST_SOCKET=" + sock_, "XDG_DATA_HOME=" + (home_ / "data").string(),
                                               "XDG_CONFIG_HOME=" + (home_ / "config").string(),
                                               "XDG_CACHE_HOME=" + (home_ / "cache").string()});
    if (!ok) return ok;
    return reconnect();
  }
  // Kept apart from start() so that a test can attach again to the same child after the program
  // restarted itself. Connecting and waiting for the page have 30 seconds each, so a failure can
  // take a minute to show.
  std::expected<void, std::string> reconnect() {
    if (auto c = client.connect(sock_, 30s); !c) return c;
    // An accepted connection does not mean the page has loaded. kReady asks for the app origin, a
    // complete document and the __NUPI_IPC__ object that the calls go through.
    return client.wait_until("main", kReady, 30s);
  }
  // On a timeout the child is still running; it ends when this Host is destroyed.
  std::expected<int, std::string> wait_exit() { return child_.wait(30s); }
  int pid() const { return child_.pid(); }

  ControlClient client;

 private:
  fs::path home_;
  std::string sock_;
  shell::testing::Child child_;
};

// Fixture whose host, folder and shim path are made once for the whole suite. Tests therefore see
// the same main window one after another, and a test that leaves it resized or hidden would affect
// the next.
class Display : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shim = shim_url();
    home_dir = new test_support::TempDir(scratch_root(), kScratch);
    home = home_dir->path;
    host = new Host(home);
    auto ok = host->start();
    if (!ok) {
      // The error is kept instead of asserted here, so that SetUp can fail each test with the
      // reason the host did not start.
      fmt_error = ok.error();
      return;
    }
  }
  static void TearDownTestSuite() {
    // The host goes first: its process still has its socket and data inside home_dir, which the
    // next delete removes.
    delete host;
    host = nullptr;
    delete home_dir;
    home_dir = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(fmt_error.empty()) << fmt_error;
    ASSERT_FALSE(shim.empty()) << "no event shim in the page build";
  }

  // Evaluates in a window with the shim imported as `s`.
  static std::expected<Json, std::string> page(const std::string& label, const std::string& body) {
    // eval runs the text as the body of an async function, which is why a top-level await works
    // and why `body` needs its own return to give a value. The import is repeated in each call,
    // but a page loads a module once and then reuses it.
    return host->client.eval(label, "const s = await import('" + shim + "');\n" + body);
  }
  // Records a failure without stopping the test and answers JSON null, so that a caller's
  // comparison fails as well instead of reading a missing value.
  static Json must(const std::string& label, const std::string& body) {
    auto r = page(label, body);
    EXPECT_TRUE(r) << r.error() << "\nin: " << body;
    return r ? *r : Json();
  }
  static Json invoke(const std::string& cmd, const Json& args = Json::object(), const std::string& label = "main") {
    // Dumping the name as JSON quotes and escapes it, which makes it a valid JavaScript string
    // literal whatever characters it holds; the arguments become an object literal the same way.
    return must(label, "return await s.invokeCommand(" + Json(cmd).dump() + ", " + args.dump() + ");");
  }
  // The rejection of a call: its type and value.
  static Json rejection(const std::string& cmd, const Json& args = Json::object(), const std::string& label = "main") {
    // A call that unexpectedly succeeds gives the string 'resolved', which can't equal the [type,
    // value] pair the callers compare with.
    return must(label, "try { await s.invokeCommand(" + Json(cmd).dump() + ", " + args.dump() +
                           "); return 'resolved'; } catch (e) { return [typeof e, e]; }");
  }
  // Returns once the command has answered, which does not say that the page has loaded; tests that
  // run script in the new window wait for kReady first.
  static void open(const std::string& label, const std::string& url = "index.html", bool visible = true) {
    EXPECT_EQ(invoke("test_open", {{"label", label}, {"url", url}, {"visible", visible}}), label);
  }
  static Json window_list() {
    auto w = host->client.windows();
    EXPECT_TRUE(w) << w.error();
    return w ? *w : Json::array();
  }
  static Json window_named(const std::string& label) {
    for (const auto& w : window_list())
      if (w["label"] == label) return w;
    // This converts to JSON null, so callers can tell an unknown label with is_object() or
    // is_null().
    return nullptr;
  }

  // The host's visible X windows.
  static std::set<std::string> visible_windows() {
    // The exit code is not looked at, so a search without a match is simply an empty set. Callers
    // compare the sets taken before and after a step to find a new window.
    auto r = test_support::run_shell("xdotool search --onlyvisible --pid " + std::to_string(host->pid()) +
                                     " 2>/dev/null");
    std::set<std::string> ids;
    std::istringstream in(r.out);
    for (std::string id; std::getline(in, id);)
      if (!id.empty()) ids.insert(id);
    return ids;
  }
  static inline Host* host = nullptr;
  static inline test_support::TempDir* home_dir = nullptr;
  static inline fs::path home;
  static inline std::string shim;
  static inline std::string fmt_error;
};

TEST_F(Display, MainOpensFromTheAppOriginAtItsSize) {
  Json main = window_named("main");
  ASSERT_TRUE(main.is_object());
  EXPECT_EQ(main["url"], "nupi-app://localhost/index.html");
  EXPECT_EQ(main["width"], 1100);
  EXPECT_EQ(main["height"], 720);
  EXPECT_EQ(main["visible"], true);
  EXPECT_EQ(main["scale"], 1.0);
  EXPECT_EQ(host->client.eval("main", "return [document.title, document.documentElement.lang, "
                                      "!!document.querySelector('.titlebar[data-nupi-drag-region]'), "
                                      "document.getElementById('app').tagName]")
                .value_or(Json()),
            Json::array({"Nupi", "en", true, "MAIN"}));

  // The screenshot shows the window's colour where the page paints nothing.
  const char* build = std::getenv("NUPI_BUILD_DIR");
  // Without NUPI_BUILD_DIR the picture goes to the current folder.
  fs::path shot = fs::path(build ? build : ".") / "shell-main.png";
  ASSERT_TRUE(host->client.screenshot("main", shot.string())) << shot;
  cairo_surface_t* s = cairo_image_surface_create_from_png(shot.c_str());
  // Cairo returns a surface in an error state rather than null when the file can't be read, so the
  // status must be checked before size or data are used.
  ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(s), 1100);
  EXPECT_EQ(cairo_image_surface_get_height(s), 720);
  // Cairo requires a flush before the pixel memory is read directly.
  cairo_surface_flush(s);
  const unsigned char* px = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  // Reads one pixel as 0xRRGGBB. Rows are `stride` bytes apart, which need not be width times 4;
  // the copy avoids a misaligned read, and the mask drops the top byte, which is not colour.
  auto pixel = [&](int x, int y) {
    std::uint32_t v;
    std::memcpy(&v, px + y * stride + x * 4, 4);
    return v & 0xffffff;
  };
  // Away from the page's controls the screenshot shows the page's own background.
  Json bg = host->client
                .eval("main",
                      "const c = [document.body, document.documentElement].map((e) => getComputedStyle(e).backgroundColor)"
                      ".find((v) => v !== 'rgba(0, 0, 0, 0)') || 'rgb(28, 27, 25)';"
                      "return c.match(/\\d+/g).slice(0, 3).map(Number);")
                .value_or(Json());
  ASSERT_TRUE(bg.is_array() && bg.size() == 3) << bg.dump();
  // Packed the same way as pixel() returns it: rgb(28, 27, 25) becomes 0x1c1b19.
  const std::uint32_t page = (bg[0].get<std::uint32_t>() << 16) | (bg[1].get<std::uint32_t>() << 8) | bg[2].get<std::uint32_t>();
  // One point in the middle of the 1100 by 720 picture and one near its lower left corner.
  EXPECT_EQ(pixel(550, 360), page);
  EXPECT_EQ(pixel(5, 700), page);
  cairo_surface_destroy(s);
}

TEST_F(Display, MonitorsAndPointerInPhysicalPixels) {
  Json r = invoke("test_monitors");
  ASSERT_EQ(r["monitors"].size(), 1u) << r;
  const char* size = std::getenv("NUPI_DESKTOP_SIZE");
  Json m = r["monitors"][0];
  // The exact geometry is compared only when NUPI_DESKTOP_SIZE is unset; otherwise the desktop may
  // have another size, and just the single monitor, the current flag and the cursor's two numbers
  // are checked.
  if (!size) {
    EXPECT_EQ(m, (Json{{"x", 0}, {"y", 0}, {"w", 1920}, {"h", 1080}, {"wx", 0}, {"wy", 0}, {"ww", 1920}, {"wh", 1080},
                       {"scale", 1.0}}));
  }
  EXPECT_EQ(r["current"], true);
  EXPECT_EQ(r["cursor"].size(), 2u);
}

TEST_F(Display, MainNeverShrinksBelowItsMinimum) {
  Json facts = invoke("test_window", {{"label", "main"}, {"action", "resize"}, {"width", 300}, {"height", 200}});
  // The request is clamped when it is applied; read the size once it settled.
  for (int i = 0; i < 40; ++i) {
    facts = invoke("test_window", {{"label", "main"}});
    // Polls for at most 40 times 50 ms, two seconds. Leaving the loop on any width other than 1100
    // relies on the window having that width when the test starts.
    if (facts.value("width", 0) != 1100) break;
    std::this_thread::sleep_for(50ms);
  }
  // 300 by 200 was asked for, so the limits of 720 and 520 must have won over the request.
  EXPECT_GE(facts.value("width", 0), 720);
  EXPECT_GE(facts.value("height", 0), 520);
  // Puts back the size that this test and the opening test count on.
  invoke("test_window", {{"label", "main"}, {"action", "resize"}, {"width", 1100}, {"height", 720}});
}

TEST_F(Display, InvokeAnswersJsonBytesAndErrors) {
  EXPECT_EQ(invoke("test_sync", {{"a", 1}, {"t", "ü"}}), (Json{{"echo", {{"a", 1}, {"t", "ü"}}}, {"window", "main"}}));
  EXPECT_EQ(invoke("test_async", {{"value", 5}}), (Json{{"async", true}, {"value", 5}}));
  EXPECT_EQ(invoke("test_ping"), nullptr);

  // Bytes arrive as Uint8Array, small ones in the reply, large ones fetched.
  for (int size : {0, 5, 65536, 65537, 3'000'000}) {
    SCOPED_TRACE(size);
    // The sizes include an empty answer, which must still be a Uint8Array, and the pair 65536 and
    // 65537 on either side of the limit for replies. Byte i must be (i * 7 + 3) & 255, so the data
    // starts 3, 10, 17 and wraps to 6 at i = 37; a shifted or cut answer shows up.
    Json r = must("main", "const u = await s.invokeCommand('test_bytes', {size: " + std::to_string(size) +
                              "});\n"
                              "let ok = true; for (let i = 0; i < u.length; i++) if (u[i] !== ((i * 7 + 3) & 255)) { ok = false; break; }\n"
                              "return [u instanceof Uint8Array, u.length, ok];");
    EXPECT_EQ(r, Json::array({true, size, true}));
  }

  // Failures reach the page as plain strings, not Error objects, whether the command returned an
  // error, threw or does not exist. A well-formed name with an unknown plug-in and a name without
  // a bar get different messages.
  EXPECT_EQ(rejection("test_fail"), Json::array({"string", "the test command failed on purpose"}));
  EXPECT_EQ(rejection("test_throw"), Json::array({"string", "thrown inside the command"}));
  EXPECT_EQ(rejection("no_such_command"), Json::array({"string", "command no_such_command not found"}));
  EXPECT_EQ(rejection("plugin:nothing|x"), Json::array({"string", "plugin nothing not found"}));
  EXPECT_EQ(rejection("plugin:first"), Json::array({"string", "invalid command name \"plugin:first\""}));
}

// A burst of calls as a busy page makes them: every kind of answer, many in
// flight, from two windows at once. Each answer must be its own call's.
constexpr const char* kBurst = R"JS(
const calls = N, width = 64;
const me = window.__NUPI_IPC__.label;
const long = 'ž€😀нупи\u2028"\\'.repeat(3000);
const kinds = ['sync', 'async', 'fail', 'bytes', 'fetch', 'missing', 'sync'];
const failures = [];
let good = 0, next = 0;
const same = (u, size, seed) => {
  if (!(u instanceof Uint8Array) || u.length !== size) return false;
  for (let i = 0; i < u.length; i++) if (u[i] !== ((i * 7 + seed) & 255)) return false;
  return true;
};
async function one(k) {
  const kind = kinds[k % kinds.length];
  const text = (k % 5 === 0 ? long : 'ü✓ ') + me + ' #' + k;
  switch (kind) {
    case 'sync': {
      const r = await s.invokeCommand('test_sync', { text, k });
      return r.echo.text === text && r.echo.k === k && r.window === me;
    }
    case 'async': {
      const r = await s.invokeCommand('test_async', { value: text });
      return r.async === true && r.value === text;
    }
    case 'fail':
      try { await s.invokeCommand('test_fail', { text }); return false; }
      catch (e) { return e === 'failed: ' + text; }
    case 'bytes': {
      const size = k % 1000, seed = k % 251;
      return same(await s.invokeCommand('test_bytes', { size, seed }), size, seed);
    }
    case 'fetch': {
      const size = 65537 + (k % 4096) * 16, seed = k % 251;
      return same(await s.invokeCommand('test_bytes', { size, seed }), size, seed);
    }
    case 'missing':
      try { await s.invokeCommand('no_such_' + k, { text }); return false; }
      catch (e) { return e === 'command no_such_' + k + ' not found'; }
  }
}
async function lane() {
  while (next < calls) {
    const k = next++;
    let ok = false;
    try { ok = await one(k); } catch (e) { ok = false; failures.push(k + ': ' + String(e).slice(0, 200)); }
    if (ok) good++; else if (failures.length < 20) failures.push(k + ' answered wrong');
  }
}
await Promise.all(Array.from({ length: width }, lane));
return { good, failures };
)JS";

std::string burst(int calls) {
  // In the script 64 lanes take call numbers from one shared counter; no two get the same number,
  // since nothing is awaited between reading and raising it. The number fixes the kind, text, size
  // and seed: 15 is an async call (15 % 7 = 1) with the long text (15 % 5 = 0), and 10 asks for 10
  // bytes with seed 10. An answer swapped with another call's therefore fails its check.
  std::string js = kBurst;
  // Replaces the 9 characters of the placeholder, so the first line of kBurst must keep exactly
  // that spelling; if it were not found, replace would throw.
  js.replace(js.find("calls = N"), 9, "calls = " + std::to_string(calls));
  return js;
}

TEST_F(Display, BurstOfCallsFromTwoWindowsEachGetsItsOwnAnswer) {
  open("burst");
  ASSERT_TRUE(host->client.wait_until("burst", kReady, 30s));
  // The second window runs its burst in the background while main runs its own.
  must("burst", "window.__burst = (async () => {" + burst(3000) + "})(); return true;");
  // The call before this returned true at once and left its promise in window.__burst, so the two
  // bursts overlap. Awaiting it there would have held up the control request until the first burst
  // was over.
  Json mine = must("main", burst(3000));
  ASSERT_TRUE(mine.is_object()) << "the program died during the burst";
  EXPECT_EQ(mine.value("good", 0), 3000) << mine.dump();
  EXPECT_EQ(mine["failures"], Json::array()) << mine.dump();
  // Awaiting the stored promise works whether that burst is still running or finished long ago.
  Json theirs = must("burst", "return await window.__burst;");
  ASSERT_TRUE(theirs.is_object());
  EXPECT_EQ(theirs.value("good", 0), 3000) << theirs.dump();
  EXPECT_EQ(theirs["failures"], Json::array()) << theirs.dump();

  // Still alive and answering.
  EXPECT_EQ(invoke("test_sync", {{"after", "the burst ✓"}}),
            (Json{{"echo", {{"after", "the burst ✓"}}}, {"window", "main"}}));
  // Signal 0 delivers nothing; it only tells whether the process exists.
  EXPECT_EQ(::kill(host->pid(), 0), 0);
  invoke("test_window", {{"label", "burst"}, {"action", "destroy"}});
}

TEST_F(Display, PluginsRunInRegistrationOrderAndAreChecked) {
  EXPECT_EQ(invoke("plugin:first|order"), Json::array({"first", "second", "setup"}));
  EXPECT_EQ(invoke("plugin:second|echo", {{"k", "v"}}), (Json{{"plugin_args", {{"k", "v"}}}, {"window", "main"}}));
  // The same order seen from the page, where each plug-in's script has added its name.
  EXPECT_EQ(host->client.eval("main", "return window.__TEST_PLUGINS__").value_or(Json()), Json::array({"first", "second"}));

  open("guest-1");
  ASSERT_TRUE(host->client.wait_until("guest-1", kReady));
  // Plug-in commands are granted per window: guest-1 is refused, and the message names plug-in,
  // command and window.
  EXPECT_EQ(rejection("plugin:first|echo", Json::object(), "guest-1"),
            Json::array({"string", "first.echo not allowed on window guest-1"}));
  // App commands are not permission-checked.
  EXPECT_EQ(invoke("test_sync", Json::object(), "guest-1")["window"], "guest-1");
  // There is no window left to describe after destroy, so the answer is null.
  EXPECT_TRUE(invoke("test_window", {{"label", "guest-1"}, {"action", "destroy"}}).is_null());
}

TEST_F(Display, DialogPluginShowsNativeBoxesWhereGranted) {
  // Calls `cmd` from main without waiting, types `keys` into the box it opens
  // (the one new window); its answer.
  const auto answer = [](const std::string& cmd, const Json& args, const std::string& keys,
                         const std::string& screen) -> Json {
    // Taken before the call, because the box is recognised as the window id that was not there
    // yet.
    const auto before = visible_windows();
    // The promise is not awaited: the box stays open until keys arrive, and those are sent only
    // after this eval returns. The outcome is left in window.__box, cleared first so that an
    // earlier answer can't be mistaken for this one.
    EXPECT_EQ(host->client.eval("main", "window.__box = undefined; window.__NUPI_IPC__.invoke(" + Json(cmd).dump() +
                                            ", " + args.dump() + ").then((v) => { window.__box = { ok: v }; }, "
                                            "(e) => { window.__box = { err: String(e) }; }); return true")
                  .value_or(Json()),
              true);
    std::string box;
    EXPECT_TRUE(test_support::eventually(
        [&] {
          for (const auto& w : visible_windows())
            if (!before.contains(w)) box = w;
          return !box.empty();
        },
        20s))
        << "no box opened for " << cmd;
    // The failed expectation above does not leave the lambda, so stop here rather than run xdotool
    // with an empty window id.
    if (box.empty()) return Json();
    std::string line = "xdotool windowactivate --sync " + box + " && sleep 0.3";
    const char* build = std::getenv("NUPI_BUILD_DIR");
    if (!screen.empty() && build) line += " && import -window root '" + std::string(build) + "/" + screen + "'";
    auto typed = test_support::run_shell(line + " && xdotool key " + keys + " 2>&1");
    EXPECT_EQ(typed.code, 0) << typed.out;
    Json got;
    EXPECT_TRUE(test_support::eventually(
        [&] {
          // An undefined __box becomes null, which means no answer yet. An answer whose value is
          // null still ends the wait, as it arrives as the object {"ok": null}.
          got = host->client.eval("main", "return window.__box ?? null").value_or(Json());
          return !got.is_null();
        },
        20s));
    EXPECT_EQ(visible_windows(), before) << "the box stayed after " << cmd;
    return got;
  };
  struct Case {
    const char* cmd;
    Json args;
    const char* keys;
    Json want;
    const char* screen = "";
  };
  // Dismissing a box means different things: Escape on confirm and No on ask give false, while a
  // cancelled open or save gives null, the same value that message gives after Return. Alt with a
  // letter presses the button with that mnemonic.
  const Case cases[] = {
      {"plugin:dialog|confirm", {{"message", "Replace the file?"}, {"title", "Nupi"}}, "alt+o", {{"ok", true}},
       "dialog-confirm.png"},
      {"plugin:dialog|confirm", {{"message", "Replace the file?"}}, "Escape", {{"ok", false}}},
      {"plugin:dialog|ask", {{"message", "Keep it?"}}, "alt+y", {{"ok", true}}},
      {"plugin:dialog|ask", {{"message", "Keep it?"}}, "alt+n", {{"ok", false}}},
      {"plugin:dialog|message", {{"message", "Saved."}}, "Return", {{"ok", nullptr}}},
      {"plugin:dialog|open", {{"filter", {{"name", "Clips"}, {"extensions", {"mp4"}}}}}, "Escape", {{"ok", nullptr}}},
      {"plugin:dialog|save", {{"defaultPath", "../x.txt"}}, "Escape", {{"ok", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.keys);
    EXPECT_EQ(answer(c.cmd, c.args, c.keys, c.screen), c.want);
  }
  // An argument of the wrong type is a rejection that names the argument and the command without
  // its plug-in prefix.
  EXPECT_EQ(rejection("plugin:dialog|confirm", {{"message", 5}}),
            Json::array({"string", "invalid args `message` for command `confirm`"}));

  // The page script sends alert and confirm to the plug-in; confirm answers
  // false at once, whatever the box would say. A refused window opens none.
  open("guest-dialog");
  ASSERT_TRUE(host->client.wait_until("guest-dialog", kReady));
  invoke("test_asked");  // from an empty log
  const auto before = visible_windows();
  // confirm and alert have to return synchronously, so the page gets false and undefined without
  // waiting for the plug-in.
  EXPECT_EQ(host->client.eval("guest-dialog", "return [window.confirm('Sure?'), window.alert('Hi') === undefined]")
                .value_or(Json()),
            Json::array({false, true}));
  EXPECT_EQ(rejection("plugin:dialog|message", {{"message", "x"}}, "guest-dialog"),
            Json::array({"string", "dialog.message not allowed on window guest-dialog"}));
  Json asked = Json::array();
  // Other windows may ask for something in the meantime, so only this window's entries count.
  // Three are expected, from confirm, alert and the direct call, which shows that refused calls
  // are logged too.
  for (const auto& a : invoke("test_asked"))
    if (a.get<std::string>().starts_with("guest-dialog ")) asked.push_back(a);
  EXPECT_EQ(asked, Json::array({"guest-dialog dialog|confirm", "guest-dialog dialog|message",
                                "guest-dialog dialog|message"}));
  // Gives a box time to appear, since checking at once would prove nothing about its absence.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(visible_windows(), before);
  invoke("test_window", {{"label", "guest-dialog"}, {"action", "destroy"}});
}

TEST_F(Display, EventsReachTheWindowsTheyAreSentTo) {
  open("second");
  ASSERT_TRUE(host->client.wait_until("second", kReady));
  // Both windows run this script. Each listens to four names without a target and once more to
  // ev-to with the target 'second', whose entries are marked 'targeted'. The functions that end
  // the listening are kept in window.__un for later.
  const std::string collect =
      "window.__got = []; window.__un = [];\n"
      "for (const name of ['ev-all', 'ev-to', 'ev-order', 'ev-page'])\n"
      "  window.__un.push(await s.listenEvent(name, (e) => window.__got.push([e.event, e.payload])));\n"
      "window.__un.push(await s.listenEvent('ev-to', (e) => window.__got.push(['targeted', e.payload]), 'second'));\n"
      "return true;";
  ASSERT_EQ(must("main", collect), true);
  ASSERT_EQ(must("second", collect), true);

  invoke("test_emit", {{"event", "ev-all"}, {"payload", "hello"}});
  invoke("test_emit", {{"event", "ev-to"}, {"payload", "only second"}, {"target", "second"}});
  invoke("test_emit", {{"event", "ev-order"}, {"count", 300}, {"target", "second"}});
  // The count is 1 broadcast, 2 for ev-to, which reaches both of that window's listeners, and 300
  // ordered events. main expects 2: the broadcast and the targeted entry.
  ASSERT_TRUE(host->client.wait_until("second", "return window.__got.length >= 303"));
  ASSERT_TRUE(host->client.wait_until("main", "return window.__got.length >= 2"));

  Json second = *host->client.eval("second", "return window.__got");
  EXPECT_EQ(second[0], Json::array({"ev-all", "hello"}));
  // The order in which the two listeners of one event run is left open, so either is accepted.
  EXPECT_TRUE((second[1] == Json::array({"ev-to", "only second"}) && second[2] == Json::array({"targeted", "only second"})) ||
              (second[2] == Json::array({"ev-to", "only second"}) && second[1] == Json::array({"targeted", "only second"})));
  // The payload is the event's number, so entry 3 + i must hold i; a lost, repeated or reordered
  // event breaks the match.
  for (int i = 0; i < 300; ++i) EXPECT_EQ(second[3 + i], Json::array({"ev-order", i})) << i;
  // main heard the broadcast, and the emit to "second" only through its
  // listener that names that target.
  Json main = *host->client.eval("main", "return window.__got");
  EXPECT_EQ(main, Json::array({Json::array({"ev-all", "hello"}), Json::array({"targeted", "only second"})}));

  // A page's emit reaches native listeners and pages; emit_to only the one.
  must("main", "await s.emitEvent('page-event', {n: 1}); await s.emitEventTo('second', 'ev-page', 'from main'); return true;");
  ASSERT_TRUE(host->client.wait_until("second", "return window.__got.some((g) => g[0] === 'ev-page')"));
  Json heard = invoke("test_heard");
  ASSERT_EQ(heard.size(), 1u);
  // The page's emit carries the label of its window as source, and a null target because none was
  // named.
  EXPECT_EQ(heard[0], (Json{{"payload", {{"n", 1}}}, {"source", "main"}, {"target", nullptr}}));
  // Leaves time for a stray delivery to main before checking that none came. A failed eval reads
  // as -1 and so can't pass for the expected 0.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(host->client.eval("main", "return window.__got.filter((g) => g[0] === 'ev-page').length").value_or(-1), 0);

  // After unlisten nothing more arrives.
  must("second", "for (const u of window.__un) u(); window.__got = []; return true;");
  invoke("test_emit", {{"event", "ev-all"}, {"payload", "late"}});
  // Sent after the late broadcast as a marker: once main has it, the broadcast has been sent too,
  // and the second window can be checked without a fixed pause.
  invoke("test_emit", {{"event", "ev-order"}, {"count", 1}, {"target", "main"}});
  ASSERT_TRUE(host->client.wait_until("main", "return window.__got.some((g) => g[0] === 'ev-order')"));
  EXPECT_EQ(host->client.eval("second", "return window.__got.length").value_or(-1), 0);
  // main stays open for other tests, so its listeners must be removed; the second window's go with
  // the window.
  must("main", "for (const u of window.__un) u(); return true;");
  invoke("test_window", {{"label", "second"}, {"action", "destroy"}});
}

TEST_F(Display, OnlyOurPagesSpeakToTheNativeSide) {
  open("foreign", "data:text/html,<p>not ours</p>");
  // kReady can't be used here, because it demands the app origin; the page's own paragraph shows
  // that it has loaded.
  ASSERT_TRUE(host->client.wait_until("foreign", "return document.readyState === 'complete' && !!document.querySelector('p')"));
  EXPECT_EQ(host->client.eval("foreign", "return typeof window.__NUPI_IPC__").value_or(Json()), "undefined");
  // Skips the shim and posts to the message handler directly with a made-up token. The two error
  // texts tell the checks apart: the foreign page is stopped by its origin, main by the token.
  const std::string forged =
      "const raw = await window.webkit.messageHandlers.nupi.postMessage("
      "JSON.stringify({cmd: 'test_sync', args: {}, token: 'guess'}));\n"
      "return JSON.parse(raw);";
  EXPECT_EQ(host->client.eval("foreign", forged).value_or(Json()),
            (Json{{"err", "refused: the page is not on the app origin"}}));
  // On our origin a message without the window's own token is refused too
  // (what a frame of another origin inside our page could send).
  EXPECT_EQ(host->client.eval("main", forged).value_or(Json()), (Json{{"err", "refused: unknown caller"}}));
  invoke("test_window", {{"label", "foreign"}, {"action", "destroy"}});
}

TEST_F(Display, NavigationAwayAndNewWindowsAreRefused) {
  // A variable on window is lost when the document is replaced. Finding 42 later proves that the
  // page was never reloaded, which the address alone would not show.
  ASSERT_EQ(host->client.eval("main", "window.__mark = 42; return true").value_or(Json()), true);
  for (const char* target : {"data:text/html,away", "http://127.0.0.1:8443/", "about:blank#x"}) {
    SCOPED_TRACE(target);
    host->client.eval("main", std::string("location.href = ") + Json(target).dump() + "; return true");
    // Navigation starts after the script returns, so wait a little before looking at where the
    // page is.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(host->client.eval("main", "return [location.href, window.__mark]").value_or(Json()),
              Json::array({"nupi-app://localhost/index.html", 42}));
  }
  // window.open gives null when no window was made, even for a page on the app's own origin.
  EXPECT_EQ(host->client.eval("main", "return window.open('nupi-app://localhost/pill.html') === null").value_or(Json()), true);
  EXPECT_EQ(host->client.eval("main", "return window.open('http://127.0.0.1:8443/') === null").value_or(Json()), true);
  std::this_thread::sleep_for(200ms);
  Json labels = invoke("test_labels");
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "main"), 1);
  EXPECT_LE(labels.size(), 2u);  // nothing opened by the page
}

TEST_F(Display, DragRegionAsksToMoveTheWindow) {
  invoke("test_asked");  // start from an empty log
  // Five presses, of which two should count: a single press on the bar starts a drag and a double
  // one toggles maximize. Presses on a button inside the bar, on the page's content, or with
  // button 2 must do nothing. The pause at the end lets the resulting calls reach the host before
  // the log is read.
  const std::string press =
      "const bar = document.querySelector('.titlebar');\n"
      "const b = document.createElement('button'); bar.appendChild(b);\n"
      "const down = (el, detail) => el.dispatchEvent(new MouseEvent('mousedown', {button: 0, detail, bubbles: true}));\n"
      "down(bar, 1); down(b, 1); down(document.getElementById('app'), 1); down(bar, 2);\n"
      "bar.dispatchEvent(new MouseEvent('mousedown', {button: 2, detail: 1, bubbles: true}));\n"
      "b.remove(); await new Promise((r) => setTimeout(r, 200)); return true;";
  ASSERT_EQ(must("main", press), true);
  // The page's own polls (sound sources, capture status) may ask meanwhile;
  // only the window's commands are the drag region's.
  Json asked = Json::array();
  for (const auto& a : invoke("test_asked"))
    if (a.get<std::string>().starts_with("main window|")) asked.push_back(a);
  EXPECT_EQ(asked, Json::array({"main window|start_dragging", "main window|internal_toggle_maximize"}));
}

TEST_F(Display, WindowsAnswerFromAnyThread) {
  // Reading this log also empties it, so the list compared near the end of the test holds only
  // events from here on.
  invoke("test_window_events");  // start from an empty log
  Json facts = invoke("test_window", {{"label", "main"}, {"action", "hide"}});
  EXPECT_EQ(facts["visible"], false);
  EXPECT_EQ(window_named("main")["visible"], false);
  facts = invoke("test_window", {{"label", "main"}, {"action", "show"}});
  EXPECT_EQ(facts["visible"], true);
  EXPECT_EQ(facts["minimized"], false);
  EXPECT_EQ(facts["fullscreen"], false);

  // Closing main is prevented by the program's handler: it only hides.
  facts = invoke("test_window", {{"label", "main"}, {"action", "close"}});
  // The answer still describes a window, now hidden, where a window that really closed would give
  // null.
  EXPECT_EQ(facts["visible"], false);
  // Later tests expect main to be visible.
  invoke("test_window", {{"label", "main"}, {"action", "show"}});

  // Another window closes for real, then answers as gone.
  open("other");
  Json r = invoke("test_window", {{"label", "other"}, {"action", "close"}});
  EXPECT_TRUE(r.is_null()) << r;  // the window went away while answering
  Json labels = invoke("test_labels");
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "other"), 0);
  EXPECT_EQ(rejection("test_window", {{"label", "other"}, {"action", "show"}}),
            Json::array({"string", "window not found: other"}));
  // main was asked and kept; other was asked, then destroyed.
  EXPECT_EQ(invoke("test_window_events"),
            Json::array({"main close-requested", "other close-requested", "other destroyed"}));
  // A label must be unique and well formed; a space is enough to be refused.
  EXPECT_EQ(rejection("test_open", {{"label", "main"}}), Json::array({"string", "a window labelled \"main\" already exists"}));
  EXPECT_EQ(rejection("test_open", {{"label", "bad label"}}), Json::array({"string", "invalid window label \"bad label\""}));
}

TEST_F(Display, WebViewIsLentOnTheMainThread) {
  // Asked from a blocking-pool thread, the view is handed over on the main
  // thread, showing the window's page.
  Json r = invoke("test_web_view", {{"label", "main"}});
  // The defaults passed to value() are wrong answers on purpose, so a missing member fails the
  // comparison instead of throwing.
  EXPECT_EQ(r.value("on_main", false), true) << r;
  EXPECT_EQ(r.value("uri", ""), "nupi-app://localhost/index.html") << r;
  open("lent");
  (void)invoke("test_window", {{"label", "lent"}, {"action", "destroy"}});
  // Asking for the view of a destroyed window must end in a rejection, not leave the call waiting.
  EXPECT_EQ(rejection("test_web_view", {{"label", "lent"}}), Json::array({"string", "window not found: lent"}));
}

TEST_F(Display, RunOnMainFromEightThreads) {
  // 8 threads with 1000 tasks each make 8000; on_main equal to done means that none of them ran on
  // another thread.
  Json r = must("main", "return await s.invokeCommand('test_run_on_main', {threads: 8, each: 1000});");
  EXPECT_EQ(r, (Json{{"done", 8000}, {"on_main", 8000}}));
}

TEST_F(Display, HiddenWindowIsNotThrottled) {
  open("hidden", "index.html", false);
  // The same page with the webview's throttling left on, for contrast.
  EXPECT_EQ(invoke("test_open", {{"label", "throttled"}, {"visible", false}, {"throttle", true}}), "throttled");
  for (const char* label : {"hidden", "throttled"}) {
    ASSERT_TRUE(host->client.wait_until(label, kReady));
    EXPECT_EQ(window_named(label)["visible"], false);
    // Each page counts its own 100 ms timer, started only once the page is ready.
    ASSERT_TRUE(host->client.eval(label, "window.__n = 0; setInterval(() => window.__n++, 100); return true"));
  }
  std::this_thread::sleep_for(20s);
  auto n = host->client.eval("hidden", "return window.__n");
  auto slow = host->client.eval("throttled", "return window.__n");
  ASSERT_TRUE(n) << n.error();
  ASSERT_TRUE(slow) << slow.error();
  // 20 seconds of 100 ms ticks come to about 200, so 180 leaves a tenth for delays. The second
  // check needs the throttled page to fall behind, which shows that the setting makes the
  // difference.
  EXPECT_GE(n->get<int>(), 180);
  EXPECT_LT(slow->get<int>(), n->get<int>());
  for (const char* label : {"hidden", "throttled"}) invoke("test_window", {{"label", label}, {"action", "destroy"}});
}

TEST(DisplayStorage, LocalStorageSurvivesQuitAndRestart) {
  // Declared outside both blocks so that the folder outlives each Host, and the second one finds
  // what the first one stored.
  const test_support::TempDir tmp(scratch_root(), kScratch);
  const fs::path& dir = tmp.path;
  {
    // The block ends the first Host before another process opens the same data folder.
    Host h(dir);
    ASSERT_TRUE(h.start());
    ASSERT_EQ(h.client.eval("main", "localStorage.setItem('nupi.test', 'kept ✓'); return true").value_or(Json()), true);
    // Not awaited, because the program is going away and may never answer the call.
    h.client.eval("main", "window.__NUPI_IPC__.invoke('test_quit', {}); return true");
    auto code = h.wait_exit();
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, 0);
  }
  {
    Host h(dir);
    ASSERT_TRUE(h.start());
    EXPECT_EQ(h.client.eval("main", "return localStorage.getItem('nupi.test')").value_or(Json()), "kept ✓");
    // A second key, written by this process, so that the restart is tested with fresh data as well
    // as with data from the earlier run.
    ASSERT_EQ(h.client.eval("main", "localStorage.setItem('nupi.again', '2'); return true").value_or(Json()), true);
    // restart(): the same process image starts again with the same arguments.
    int pid = h.pid();
    h.client.eval("main", "window.__NUPI_IPC__.invoke('test_restart', {}); return true");
    // Drops the connection to the program as it was before the restart; reconnect() then opens a
    // new one on the same path.
    h.client.close();
    // reconnect() takes whatever accepts on that path, so the old program gets a moment to go away
    // first.
    std::this_thread::sleep_for(300ms);
    auto again = h.reconnect();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(h.pid(), pid);
    EXPECT_EQ(h.client.eval("main", "return [localStorage.getItem('nupi.test'), localStorage.getItem('nupi.again')]")
                  .value_or(Json()),
              Json::array({"kept ✓", "2"}));
    h.client.eval("main", "window.__NUPI_IPC__.invoke('test_quit', {code: 3}); return true");
    // The status comes through the Child that started the program, so the restarted program must
    // still be that same process. It also shows that the code given to test_quit becomes the exit
    // status.
    auto code = h.wait_exit();
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, 3);
  }
  // The one web data folder lives under local data.
  EXPECT_TRUE(fs::is_directory(dir / "data" / "io.nupi.desktop" / "webview"));
}

}  // namespace
