// One copy per session, under a private desktop with its own session bus:
// a second start of the real program hands its links to the first and ends;
// events sent before the page listens wait for it; a caller of another user
// is refused; a restart starts the program file anew in the same process.
#include <gtest/gtest.h>
#include <test_support/run.hpp>
#include <test_support/temp_dir.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "program.hpp"
#include "x11_close.hpp"

namespace {

using namespace e2e;
constexpr const char* kName = kSingleInstanceName;

std::string sh(const std::string& line) { return test_support::run_shell(line).out; }

fs::path data_dir() {
  const char* x = std::getenv("XDG_DATA_HOME");
  return fs::path(x ? x : "") / "io.nupi.desktop";
}

TEST(SecondStart, HandsItsLinksToTheRunningCopyAndEnds) {
  const test_support::TempDir dir(fs::temp_directory_path(), "nupi-second-");
  Program first;
  ASSERT_TRUE(first.start({NUPI_PROGRAM}, dir.path).has_value());
  // Hidden to the tray, with a leftover quiet-relaunch marker.
  ASSERT_GE(nupi::testing::ask_windows_to_close(first.child.pid()).value_or(0), 1);
  ASSERT_TRUE(first.wait_visible(false));
  std::ofstream(data_dir() / "come-back-to-tray") << "0.2.302";
  const auto windows_before = first.control.windows()->size();
  // The page listens; early_take comes later. A name nobody took yet waits
  // in the buffer, one the page's own script took arrives as an event.
  first.listen({"nupi://second-copy", "nupi://opened"});

  Child second;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(second.start({NUPI_PROGRAM, "nupi://record?x=1", "--flag", "NUPI://Second"}, {}).has_value());
  auto status = second.wait(20s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(*status, 0);
  std::printf("second start ended after %lld ms\n", static_cast<long long>(took.count()));

  EXPECT_TRUE(first.wait_visible(true)) << "main came forward";
  EXPECT_EQ(first.control.windows()->size(), windows_before);
  EXPECT_FALSE(fs::exists(data_dir() / "come-back-to-tray"));
  EXPECT_EQ(::kill(first.child.pid(), 0), 0);

  // Each name arrives live or waits in the buffer; what the buffer gave
  // is kept across looks.
  Json live, taken_copy = Json::array(), taken_opened = Json::array();
  auto take = [&](const std::string& name, Json& into) {
    const Json taken = first.invoke("early_take", {{"event", name}});
    EXPECT_TRUE(taken.contains("ok")) << taken.dump();
    for (const auto& p : taken.value("ok", Json::array())) into.push_back(p);
  };
  auto arrived = [&](const std::string& name, const Json& taken) {
    Json all = Json::array();
    for (const auto& e : live)
      if (e[0] == name) all.push_back(e[1]);
    for (const auto& p : taken) all.push_back(p);
    return all;
  };
  // The links follow the copy's event; on a slow (sanitized) build they can
  // come later than the window's coming forward.
  const auto until = std::chrono::steady_clock::now() + 10s;
  do {
    std::this_thread::sleep_for(300ms);
    live = first.eval("return window.__got");
    take("nupi://second-copy", taken_copy);
    take("nupi://opened", taken_opened);
  } while (arrived("nupi://opened", taken_opened).size() < 2 && std::chrono::steady_clock::now() < until);
  EXPECT_EQ(arrived("nupi://second-copy", taken_copy), Json::array({""}));
  EXPECT_EQ(arrived("nupi://opened", taken_opened), Json::array({"nupi://record?x=1", "NUPI://Second"}));
  EXPECT_EQ(first.invoke("early_take", {{"event", "nupi://opened"}}), Json({{"ok", Json::array()}}));
  // The links came after the copy event, and in their order.
  if (live.size() == 3) {
    EXPECT_EQ(live[0][0], "nupi://second-copy");
  }
  first.eval("window.__got = []; return true;");

  // Now taken: a bare scheme brings the copy event live and no link.
  Child third;
  ASSERT_TRUE(third.start({NUPI_PROGRAM, "nupi:"}, {}).has_value());
  ASSERT_EQ(third.wait(20s).value_or(-1), 0);
  ASSERT_TRUE(first.control.wait_until("main", "return window.__got.length >= 1", 10s).has_value());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(first.eval("return window.__got"), Json::array({Json::array({"nupi://second-copy", ""})}));
  EXPECT_EQ(first.invoke("early_take", {{"event", "nupi://second-copy"}}), Json({{"ok", Json::array()}}));
}

// A bus of its own that lets every user connect, so a caller of another user
// can reach the running copy.
struct OpenBus {
  Child daemon;
  std::string address;
  explicit OpenBus(const fs::path& dir) {
    const auto conf = dir / "bus.conf";
    address = "unix:abstract=nupi-open-bus-" + std::to_string(::getpid());
    std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>"
                        << address
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow user=\"*\"/><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    (void)daemon.start({"/usr/bin/dbus-daemon", "--config-file=" + conf.string(), "--nofork", "--nopidfile"}, {});
    for (int i = 0; i < 100; ++i) {
      if (sh("DBUS_SESSION_BUS_ADDRESS=" + address + " gdbus call --session --dest org.freedesktop.DBus "
             "--object-path /org/freedesktop/DBus --method org.freedesktop.DBus.GetId 2>/dev/null")
              .find('\'') != std::string::npos)
        break;
      std::this_thread::sleep_for(50ms);
    }
  }
};

TEST(SecondStart, ACallerOfAnotherUserIsRefusedAndNothingHappens) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to call as another user";
  const test_support::TempDir dir(fs::temp_directory_path(), "nupi-foreign-");
  OpenBus bus(dir.path);
  Program first;
  const auto home = dir.path / "home";
  fs::create_directories(home);
  ASSERT_TRUE(first
                  .start({NUPI_PROGRAM}, dir.path,
                         {"DBUS_SESSION_BUS_ADDRESS=" + bus.address, "XDG_DATA_HOME=" + (home / "data").string(),
                          "XDG_CACHE_HOME=" + (home / "cache").string(),
                          "XDG_CONFIG_HOME=" + (home / "config").string()})
                  .has_value());
  first.listen({"nupi://second-copy", "nupi://opened"});
  (void)first.invoke("early_take", {{"event", "nupi://second-copy"}});
  (void)first.invoke("early_take", {{"event", "nupi://opened"}});

  const std::string call = " gdbus call --session --dest " + std::string(kName) +
                           " --object-path /io/nupi/desktop/SingleInstance"
                           " --method org.SingleInstance.DBus.ExecuteCallback \"['/usr/bin/nupi', 'nupi://x']\" / 2>&1";
  const auto foreign = test_support::run_shell("DBUS_SESSION_BUS_ADDRESS=" + bus.address +
                                               " setpriv --reuid 65534 --regid 65534 --clear-groups" + call);
  EXPECT_NE(foreign.code, 0);
  EXPECT_NE(foreign.out.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << foreign.out;
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(first.eval("return window.__got"), Json::array());

  // The same call from our own user goes through.
  const auto own = test_support::run_shell("DBUS_SESSION_BUS_ADDRESS=" + bus.address + call);
  EXPECT_EQ(own.code, 0) << own.out;
  ASSERT_TRUE(first.control.wait_until("main", "return window.__got.length >= 2", 10s).has_value());
  EXPECT_EQ(first.eval("return window.__got"),
            Json::array({Json::array({"nupi://second-copy", ""}), Json::array({"nupi://opened", "nupi://x"})}));
}

TEST(Restart, StartsTheReplacedProgramFileInTheSameProcess) {
  const test_support::TempDir dir(fs::temp_directory_path(), "nupi-restart-");
  const auto bin = dir.path / "bin";
  fs::create_directories(bin);
  const auto exe = bin / "nupi";
  fs::copy_file(NUPI_PROGRAM, exe);
  Program p;
  ASSERT_TRUE(p.start({exe.string()}, dir.path).has_value());
  const pid_t pid = p.child.pid();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The package manager's way: a new file renamed over the old one.
    const auto fresh = bin / "nupi.new";
    fs::copy_file(NUPI_PROGRAM, fresh, fs::copy_options::overwrite_existing);
    fs::rename(fresh, exe);
    const ino_t want = inode_of(exe);
    ASSERT_NE(inode_of(fs::path("/proc") / std::to_string(pid) / "exe"), want);
    // The same process runs the new file; its socket comes up in the old one's place.
    auto up = restart(p, pid, want);
    ASSERT_TRUE(up.has_value()) << up.error();
    EXPECT_EQ(owner_pid(), pid);
    EXPECT_EQ(p.invoke("bundle_replaced"), Json({{"ok", nullptr}})) << "not installed in /usr/bin";
  }
  // The program file is gone: no restart, the program stays.
  fs::remove(exe);
  EXPECT_EQ(p.invoke("request_restart"), Json({{"err", exe.string() + " is no longer there"}}));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_EQ(p.invoke("update_blocked"), Json({{"ok", nullptr}}));
}

}  // namespace

namespace {

// After an idle install the new start comes back into the tray only when the
// marker is fresh and names the running version; the marker never stays.
TEST(QuietRelaunch, AFreshMarkerOfThisVersionKeepsMainHidden) {
  const struct {
    const char* text;
    const char* age;  // for touch -d
    bool hidden;
  } cases[] = {
      {"0.2.302\n", "now", true},
      {"0.2.302", "19 minutes ago", true},
      {"0.2.302", "21 minutes ago", false},
      {"0.2.301", "now", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " " + c.age);
    const test_support::TempDir dir(fs::temp_directory_path(), "nupi-quiet-");
    const auto marker = data_dir() / "come-back-to-tray";
    fs::create_directories(marker.parent_path());
    std::ofstream(marker) << c.text;
    ASSERT_EQ(test_support::run_shell("touch -d '" + std::string(c.age) + "' '" + marker.string() + "'").code, 0);
    Program p;
    ASSERT_TRUE(p.start({NUPI_PROGRAM}, dir.path).has_value());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(p.main_window().value("visible", !c.hidden), !c.hidden);
    EXPECT_FALSE(fs::exists(marker));
    const Json holds = p.invoke("idle_holds");
    EXPECT_EQ(holds["ok"]["window"], c.hidden ? "closed" : "open") << holds.dump();
    EXPECT_EQ(Json::array({"recording", "handover", "window", "rustArmed", "dictation", "sealed"}),
              p.eval("return Object.keys(await window.__NUPI_IPC__.invoke('idle_holds', {}))"));
  }
}

}  // namespace
