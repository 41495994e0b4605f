// same_application on real processes in real cgroup-v2 scopes: an app and
// Flatpak's D-Bus proxy in one instance are one application.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "linux/focus.hpp"

// Checks same_application against live processes placed in cgroup v2 scopes made for the run.
// SetUp finds the mount, creates the scope directories and two symlinks to /bin/sleep, and skips
// the test without root or a writable hierarchy. The test then starts two sleepers for each table
// row, moves them into the row's scopes and asks the question in both directions. The sleepers
// have to be gone before TearDown, since the kernel refuses to remove a cgroup that still holds a
// live process.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using linux_focus::process::same_application;

// Where cgroup v2 is mounted, if anywhere.
std::optional<fs::path> unified() {
  // Three fields are split off at white space and getline takes the rest, so each round starts on
  // a new line. A line such as "cgroup2 /sys/fs/cgroup cgroup2 rw 0 0" gives /sys/fs/cgroup, and
  // the first match wins.
  std::ifstream in("/proc/self/mounts");
  std::string dev, at, type, rest;
  while (in >> dev >> at >> type && std::getline(in, rest))
    if (type == "cgroup2") return fs::path(at);
  return std::nullopt;
}

// A sleeping process started as `name`, moved into `scope`.
struct Proc {
  pid_t pid = -1;
  Proc(const fs::path& bin, const fs::path& scope) {
    char* argv[] = {const_cast<char*>(bin.c_str()), const_cast<char*>("60"), nullptr};
    EXPECT_EQ(posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv, environ), 0);
    // Writing a pid to cgroup.procs moves that process. The temporary stream is flushed and closed
    // at the end of the statement, so the write has been issued before the constructor returns.
    std::ofstream(scope / "cgroup.procs") << pid << "\n";
  }
  ~Proc() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  std::uint32_t id() const { return static_cast<std::uint32_t>(pid); }
};

class Flatpak : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = unified();
    if (geteuid() != 0 || !root) GTEST_SKIP() << "needs root and a cgroup v2 mount";
    // The test's pid in the name keeps two runs on one machine apart.
    top = *root / ("nupi-test-" + std::to_string(getpid()));
    for (const char* s : {"app-flatpak-org.example.Notes-4242.scope", "app-flatpak-org.example.Notes-4243.scope",
                          "app-gnome-org.example.Notes-4242.scope"}) {
      std::error_code ec;
      fs::create_directories(top / s, ec);
      if (ec) GTEST_SKIP() << "cgroup v2 is not writable here: " << ec.message();
    }
    bin = fs::temp_directory_path() / ("nupi-flatpak-" + std::to_string(getpid()));
    fs::create_directories(bin);
    // The command name is the file name the process was started from.
    fs::create_symlink("/bin/sleep", bin / "xdg-dbus-proxy");
    fs::create_symlink("/bin/sleep", bin / "notes");
  }
  void TearDown() override {
    std::error_code ec;
    // The kernel's files inside a cgroup cannot be unlinked one by one, so each scope is removed
    // as a directory, children before the parent. A skipped SetUp may have left either path empty.
    if (!top.empty())
      for (const auto& d : fs::directory_iterator(top, ec)) fs::remove(d.path(), ec);
    fs::remove(top, ec);
    fs::remove_all(bin, ec);
  }
  fs::path top, bin;
};

TEST_F(Flatpak, OneInstanceIsOneApplication) {
  struct Case {
    const char* what;
    const char* app_scope;
    const char* other_name;
    const char* other_scope;
    bool same;
  } cases[] = {
      {"app and its proxy, one instance", "app-flatpak-org.example.Notes-4242.scope", "xdg-dbus-proxy",
       "app-flatpak-org.example.Notes-4242.scope", true},
      {"another instance", "app-flatpak-org.example.Notes-4242.scope", "xdg-dbus-proxy",
       "app-flatpak-org.example.Notes-4243.scope", false},
      {"no proxy between them", "app-flatpak-org.example.Notes-4242.scope", "notes",
       "app-flatpak-org.example.Notes-4242.scope", false},
      {"not a Flatpak scope", "app-gnome-org.example.Notes-4242.scope", "xdg-dbus-proxy",
       "app-gnome-org.example.Notes-4242.scope", false},
  };
  for (const auto& c : cases) {
    // Both sleepers live for one row only: their destructors kill and reap them before the next
    // pair starts.
    Proc app(bin / "notes", top / c.app_scope);
    Proc other(bin / c.other_name, top / c.other_scope);
    EXPECT_EQ(same_application(app.id(), other.id()), c.same) << c.what;
    EXPECT_EQ(same_application(other.id(), app.id()), c.same) << c.what << " (reversed)";
  }
}

}  // namespace
