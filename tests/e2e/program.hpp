// The real program under test with its control socket, for the end-to-end
// tests: started at once (`start`) or, with its standard error kept in a
// file, by the constructor that names its folder.
#pragma once

#include <gtest/gtest.h>
#include <test_support/run.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control_client.hpp"

namespace e2e {

using shell::testing::Child;
using shell::testing::ControlClient;
using shell::testing::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline constexpr const char* kSingleInstanceName = "io.nupi.desktop.SingleInstance";

// The program under test with its control socket.
struct Program {
  Child child;
  ControlClient control;
  std::string sock;

  Program() = default;
  // Starts NUPI_PROGRAM at once with its standard error appended to
  // dir/stderr.txt; problem() says what went wrong, if anything.
  explicit Program(const fs::path& dir, std::vector<std::string> env = {}) : err_(dir / "stderr.txt") {
    fs::remove(err_);
    if (auto r = start({"/bin/sh", "-c", "exec \"$0\" 2>>\"$1\"", NUPI_PROGRAM, err_.string()}, dir, std::move(env)); !r)
      problem_ = r.error();
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    control.close();
    child.kill();
  }

  std::expected<void, std::string> start(const std::vector<std::string>& argv, const fs::path& dir,
                                         std::vector<std::string> env = {}) {
    sock = (dir / "control.sock").string();
    env.push_back("NUPI_TEST_SOCKET=" + sock);
    if (auto r = child.start(argv, env); !r) return r;
    return ready();
  }
  std::expected<void, std::string> ready() {
    if (auto c = control.connect(sock, 60s); !c) return c;
    return control.wait_until(
        "main", "return document.readyState === 'complete' && location.pathname === '/index.html' && !!window.__NUPI_IPC__",
        60s);
  }
  const std::string& problem() const { return problem_; }
  int pid() const { return child.pid(); }
  std::string stderr_text() const {
    std::ifstream in(err_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  Json eval(const std::string& js) { return eval("main", js); }
  Json eval(const std::string& label, const std::string& js) {
    auto r = control.eval(label, js, 60s);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : Json();
  }
  // {"ok": value} or {"err": text} of one call through the page's channel.
  Json invoke(const std::string& name, const Json& args = Json::object()) { return invoke("main", name, args); }
  Json invoke(const std::string& label, const std::string& name, const Json& args) {
    return eval(label, "try { return { ok: await window.__NUPI_IPC__.invoke(" + Json(name).dump() + ", " +
                           args.dump() + ") }; } catch (e) { return { err: e }; }");
  }
  Json request(const Json& req) {
    auto r = control.request(req, 30s);
    EXPECT_TRUE(r.has_value()) << req.dump() << ": " << (r ? "" : r.error());
    return r ? *r : Json();
  }
  Json geometry(const std::string& label = "main") { return request({{"op", "geometry"}, {"label", label}}); }
  void window(const std::string& what, int x = 0, int y = 0, const std::string& label = "main") {
    request({{"op", "window"}, {"label", label}, {"do", what}, {"x", x}, {"y", y}});
  }
  // A clean exit, as SIGTERM gives it: the exit hooks run.
  bool stop() {
    control.close();
    ::kill(child.pid(), SIGTERM);
    auto r = child.wait(20s);
    return r.has_value() && *r == 0;
  }
  // Asks without waiting for the answer: a restart or exit may take the page
  // away before its answer is back.
  void fire(const std::string& name) {
    (void)control.eval("main", "window.__NUPI_IPC__.invoke(" + Json(name).dump() + ", {}).catch(() => {}); return true;",
                       10s);
  }
  // The page listens to these names and keeps what arrives in window.__got.
  void listen(const std::vector<std::string>& names) {
    Json list = names;
    eval("window.__got = window.__got || []; for (const ev of " + list.dump() +
         ") { await window.__NUPI_IPC__.invoke('plugin:event|listen', { event: ev });"
         " window.__NUPI_IPC__.on(ev, null, (e) => window.__got.push([e.event, e.payload])); } return true;");
  }
  // The window labelled `label` as the control socket lists it, or null.
  Json window_of(const std::string& label) {
    if (auto w = control.windows())
      for (const auto& x : *w)
        if (x.value("label", "") == label) return x;
    return Json();
  }
  Json main_window() { return window_of("main"); }
  bool wait_visible(bool visible) {
    for (int i = 0; i < 200; ++i) {
      if (main_window().value("visible", !visible) == visible) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  fs::path err_;
  std::string problem_;
};

// What a shell line prints, its trailing white space dropped (its errors
// are not kept).
inline std::string sh(const std::string& line) {
  auto out = test_support::run_shell(line + " 2>/dev/null").out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The X window of a shown window of the program: of the visible ones with
// its title, the one where the control socket's list puts it ("" if none).
inline std::string x_window_of(Program& p, const std::string& label, const std::string& title) {
  const Json w = p.window_of(label);
  if (w.is_null()) return "";
  std::istringstream ids(sh("xdotool search --onlyvisible --name '^" + title + "$'"));
  for (std::string id; std::getline(ids, id);) {
    std::istringstream lines(sh("xdotool getwindowgeometry --shell " + id));
    Json g = Json::object();
    for (std::string l; std::getline(lines, l);)
      if (auto eq = l.find('='); eq != std::string::npos) g[l.substr(0, eq)] = std::atoi(l.c_str() + eq + 1);
    if (g.value("WIDTH", -1) == w.value("width", -2) && g.value("HEIGHT", -1) == w.value("height", -2) &&
        std::abs(g.value("X", -9) - w.value("x", 0)) <= 2 && std::abs(g.value("Y", -9) - w.value("y", 0)) <= 2)
      return id;
  }
  return "";
}

// The window manager's state atoms of X window `id`, as xprop prints them.
inline std::string net_wm_state(const std::string& id) { return sh("xprop -id " + id + " _NET_WM_STATE"); }

// Whether the window manager keeps this window out of the taskbar and the pager.
inline ::testing::AssertionResult skips_taskbar_and_pager(const std::string& id) {
  const auto state = net_wm_state(id);
  if (state.find("_NET_WM_STATE_SKIP_TASKBAR") == std::string::npos ||
      state.find("_NET_WM_STATE_SKIP_PAGER") == std::string::npos)
    return ::testing::AssertionFailure() << state;
  return ::testing::AssertionSuccess();
}

inline ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The process that owns the single-instance name on the session bus.
inline pid_t owner_pid() {
  const auto out = test_support::run_shell(
                       std::string("gdbus call --session --dest org.freedesktop.DBus --object-path "
                                   "/org/freedesktop/DBus --method org.freedesktop.DBus.GetConnectionUnixProcessID ") +
                       kSingleInstanceName + " 2>/dev/null")
                       .out;
  const auto at = out.find("uint32 ");
  return at == std::string::npos ? -1 : static_cast<pid_t>(std::atoi(out.c_str() + at + 7));
}

// Asks for a restart and waits until process `pid` runs the file with inode
// `want` and has made its control socket anew (the old image removes its own
// before it starts the new one).
inline std::expected<void, std::string> restart(Program& p, pid_t pid, ino_t want) {
  const ino_t old_sock = inode_of(p.sock);
  p.fire("request_restart");
  p.control.close();
  const auto exe = fs::path("/proc") / std::to_string(pid) / "exe";
  for (int i = 0; i < 600 && (inode_of(exe) != want || inode_of(p.sock) == old_sock); ++i)
    std::this_thread::sleep_for(50ms);
  if (inode_of(exe) != want) return std::unexpected(std::string("the process does not run the new file"));
  return p.ready();
}

}  // namespace e2e
