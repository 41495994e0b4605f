// The opener: launcher lists, the environment a launched program gets back,
// the Windows forms, and real detached launches of recorder programs placed
// on a scratch PATH.
#include <gtest/gtest.h>
#include <test_support/temp_dir.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "tirvo/tirvo.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tirvo::Command;
using tirvo::EnvChange;

// Builds an in-memory variable lookup, so the command tests don't depend on the real environment.
// The map is moved into the returned function and lives as long as it does. A name missing from
// the map gives nullopt, while a name mapped to "" gives an empty string; the tests below rely on
// that difference.
tirvo::EnvGet env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A target that starts with a dash would be read as an option, so the first three launchers get it
// with "./" in front. kde-open instead gets "--" followed by the unchanged target, so "-x.pdf"
// becomes {"./-x.pdf"} for xdg-open but {"--", "-x.pdf"} for kde-open. An empty target stays
// empty.
TEST(TirvoCommands, LaunchersInOrderWithDashProtection) {
  const auto none = env_of({});
  struct Case {
    std::string target, safe;
  } cases[] = {{"/tmp/a.pdf", "/tmp/a.pdf"}, {"-x.pdf", "./-x.pdf"}, {"https://example.org/?a=1", "https://example.org/?a=1"},
               {"", ""}, {"--", "./--"}};
  for (const auto& c : cases) {
    const auto list = tirvo::unix::commands(c.target, none, false);
    // The comparison covers order as well as content, because the list is tried from the front.
    const std::vector<Command> want = {{"xdg-open", {c.safe}, {}},
                                       {"gio", {"open", c.safe}, {}},
                                       {"gnome-open", {c.safe}, {}},
                                       {"kde-open", {"--", c.target}, {}}};
    EXPECT_EQ(list, want) << c.target;
  }
  const auto wsl = tirvo::unix::commands("/mnt/c", none, true);
  // PowerShell is put ahead of the four usual launchers, which makes five. The size is asserted
  // because the lines below index into the list.
  ASSERT_EQ(wsl.size(), 5u);
  EXPECT_EQ(wsl[0].program, "powershell.exe");
  EXPECT_EQ(wsl[0].args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command",
                                                     "Start-Process -FilePath $env:TIRVO_TARGET"}));
  EXPECT_EQ(wsl[1].program, "xdg-open");
  // The target never reaches PowerShell's command line.
  for (const auto& a : wsl[0].args) EXPECT_EQ(a.find("/mnt/c"), std::string::npos);
}

// A program named by the caller gets the raw target: neither "./" nor "--" is added, even for a
// leading dash.
TEST(TirvoCommands, WithCommandKeepsTheTargetAsItIs) {
  const auto c = tirvo::unix::with_command("-x.pdf", "evince", env_of({}));
  EXPECT_EQ(c, (Command{"evince", {"-x.pdf"}, {}}));
}

// In an EnvChange, nullopt means "remove" and a value means "set". Each of the four display
// variables yields two changes, first its restored value and then the removal of its NUPI_LAUNCH_
// copy, and NUPI_WINDOW_ENV is removed last. A saved copy that is empty restores an empty value
// rather than removing the variable. Only the exact value "1" triggers any of this, so "11" gives
// no changes.
TEST(TirvoEnvironment, UserValuesComeBackOnlyWhenTheWindowEnvironmentWasApplied) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<EnvChange> want;
  } cases[] = {
      {"unset by the user stays unset",
       {{"NUPI_WINDOW_ENV", "1"}, {"GDK_BACKEND", "x11"}, {"WEBKIT_DMABUF_RENDERER_FORCE_SHM", "1"}},
       {{"GDK_BACKEND", std::nullopt},
        {"NUPI_LAUNCH_GDK_BACKEND", std::nullopt},
        {"WEBKIT_DMABUF_RENDERER_FORCE_SHM", std::nullopt},
        {"NUPI_LAUNCH_WEBKIT_DMABUF_RENDERER_FORCE_SHM", std::nullopt},
        {"WEBKIT_DISABLE_DMABUF_RENDERER", std::nullopt},
        {"NUPI_LAUNCH_WEBKIT_DISABLE_DMABUF_RENDERER", std::nullopt},
        {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", std::nullopt},
        {"NUPI_LAUNCH_WEBKIT_SKIA_ENABLE_CPU_RENDERING", std::nullopt},
        {"NUPI_WINDOW_ENV", std::nullopt}}},
      {"the user's own values come back",
       {{"NUPI_WINDOW_ENV", "1"},
        {"GDK_BACKEND", "x11"},
        {"NUPI_LAUNCH_GDK_BACKEND", "wayland"},
        {"NUPI_LAUNCH_WEBKIT_DISABLE_DMABUF_RENDERER", ""}},
       {{"GDK_BACKEND", "wayland"},
        {"NUPI_LAUNCH_GDK_BACKEND", std::nullopt},
        {"WEBKIT_DMABUF_RENDERER_FORCE_SHM", std::nullopt},
        {"NUPI_LAUNCH_WEBKIT_DMABUF_RENDERER_FORCE_SHM", std::nullopt},
        {"WEBKIT_DISABLE_DMABUF_RENDERER", ""},
        {"NUPI_LAUNCH_WEBKIT_DISABLE_DMABUF_RENDERER", std::nullopt},
        {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", std::nullopt},
        {"NUPI_LAUNCH_WEBKIT_SKIA_ENABLE_CPU_RENDERING", std::nullopt},
        {"NUPI_WINDOW_ENV", std::nullopt}}},
      {"0 passes untouched", {{"NUPI_WINDOW_ENV", "0"}, {"NUPI_LAUNCH_GDK_BACKEND", "wayland"}}, {}},
      {"11 passes untouched", {{"NUPI_WINDOW_ENV", "11"}, {"NUPI_LAUNCH_GDK_BACKEND", "wayland"}}, {}},
      {"absent passes untouched", {{"GDK_BACKEND", "x11"}}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tirvo::launch_environment(env_of(c.env)), c.want) << c.name;
    // Every launcher in the list must carry the same changes, since whichever one starts is the
    // one that passes them on.
    for (const auto& cmd : tirvo::unix::commands("x", env_of(c.env), false)) EXPECT_EQ(cmd.env, c.want) << c.name;
  }
  // GDK_BACKEND is dropped, and the old A=1 is replaced by A=2 at the end of the list. AB=3
  // survives, which shows that names are compared whole and not by prefix.
  const Command cmd{"p", {}, {{"GDK_BACKEND", std::nullopt}, {"A", "2"}}};
  EXPECT_EQ(tirvo::environment_of(cmd, {"GDK_BACKEND=x11", "A=1", "AB=3"}),
            (std::vector<std::string>{"AB=3", "A=2"}));
}

// A single letter after /mnt/ is a drive, so "/mnt/d/My Files/a.txt" becomes "D:\My Files\a.txt".
// "/mnt/cd/x" has two letters there and takes the \\wsl$ form under the distribution's name. That
// form needs a non-empty distribution name; without one the path stays as it is. Web addresses,
// relative paths, empty text and bytes that are not valid UTF-8 also pass unchanged.
TEST(TirvoWsl, WindowsForms) {
  const std::optional<std::string> ubuntu = "Ubuntu";
  struct Case {
    std::string target;
    std::optional<std::string> distro;
    std::string want;
  } cases[] = {
      {"/mnt/c", ubuntu, "C:\\"},
      {"/mnt/c/", ubuntu, "C:\\"},
      {"/mnt/d/My Files/a.txt", ubuntu, "D:\\My Files\\a.txt"},
      {"/mnt/cd/x", ubuntu, "\\\\wsl$\\Ubuntu\\mnt\\cd\\x"},
      {"/home/u/a.txt", ubuntu, "\\\\wsl$\\Ubuntu\\home\\u\\a.txt"},
      {"/home/u/a.txt", std::nullopt, "/home/u/a.txt"},
      {"/home/u/a.txt", std::string(), "/home/u/a.txt"},
      {"https://example.org/a/b", ubuntu, "https://example.org/a/b"},
      {"a/b", ubuntu, "a/b"},
      {"", ubuntu, ""},
      {"/mnt/\xff/x", ubuntu, "/mnt/\xff/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(tirvo::wsl::windows_form(c.target, c.distro), c.want) << c.target;

  // Finds the value a command sets for a name. A variable the command removes and one it doesn't
  // mention both give nullopt.
  auto target_env = [](const Command& c, const std::string& name) -> std::optional<std::string> {
    for (const auto& [n, v] : c.env)
      if (n == name) return v;
    return std::nullopt;
  };
  // WSLENV is the colon-separated list of variables that WSL shares with Windows programs.
  // TIRVO_TARGET must be on it for PowerShell to see the target, and entries already there are
  // kept behind it.
  const auto joined = tirvo::wsl::command("/mnt/c", env_of({{"WSLENV", "FOO/u"}}));
  EXPECT_EQ(target_env(joined, "WSLENV"), "TIRVO_TARGET:FOO/u");
  EXPECT_EQ(target_env(joined, "TIRVO_TARGET"), "C:\\");
  // An empty or absent WSLENV gives just the name, with no trailing colon.
  EXPECT_EQ(target_env(tirvo::wsl::command("/x", env_of({{"WSLENV", ""}})), "WSLENV"), "TIRVO_TARGET");
  EXPECT_EQ(target_env(tirvo::wsl::command("/x", env_of({})), "WSLENV"), "TIRVO_TARGET");
  // A distribution name that is not valid text counts as absent.
  EXPECT_EQ(target_env(tirvo::wsl::command("/x", env_of({{"WSL_DISTRO_NAME", "\xc3"}})), "TIRVO_TARGET"), "/x");
}

// Launches through recorder programs on a scratch PATH. Each recorder writes
// what it was started with, then lingers a moment like a real launcher.
class TirvoLaunch : public ::testing::Test {
 protected:
  // PATH is replaced, not extended, so a test finds only the launchers it puts in bin_ itself. The
  // process environment is shared by all tests in this program, so the old values are kept for
  // TearDown.
  void SetUp() override {
    bin_ = dir_.path / "bin";
    out_ = dir_.path / "out";
    fs::create_directories(bin_);
    fs::create_directories(out_);
    // Building a std::string from a null pointer is undefined, so an unset PATH is stored as empty
    // text.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    for (const char* k : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DATA_DIRS", "BROWSER", "XDG_CURRENT_DESKTOP",
                          "DESKTOP_SESSION"})
      saved_.emplace_back(k, tirvo::process_env(k));
    ::setenv("PATH", bin_.c_str(), 1);
    ::setenv("TIRVO_RECORD_DIR", out_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    // These are set by the launch tests and must not carry over into the next one.
    for (const char* n : {"NUPI_WINDOW_ENV", "NUPI_LAUNCH_GDK_BACKEND", "GDK_BACKEND"}) ::unsetenv(n);
    // A variable that was unset before the test is unset again, not left as an empty string.
    for (const auto& [k, v] : saved_)
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
  }
  void recorder(const std::string& name, const std::string& linger = "0.2") { recorder_in(bin_, name, linger); }
  // Writes a shell script that records its process ids, arguments, environment and open
  // descriptors. The script sets its own PATH because the scratch one has no cut, sed or readlink.
  // Fields 4 and 6 of /proc/<pid>/stat are the parent and the session. The record goes to a .tmp
  // file and is then renamed, so a reader never sees half of it; the sleep comes after that.
  void recorder_in(const fs::path& dir, const std::string& name, const std::string& linger = "0.2") {
    fs::create_directories(dir);
    const auto p = dir / name;
    std::ofstream f(p);
    f << "#!/bin/sh\n"
         "PATH=/usr/bin:/bin\n"
         "o=\"$TIRVO_RECORD_DIR/" << name << "\"\n"
         "{ echo \"pid=$$\"; echo \"ppid=$(cut -d' ' -f4 /proc/$$/stat)\"; echo \"sid=$(cut -d' ' -f6 /proc/$$/stat)\";\n"
         "  for a in \"$@\"; do echo \"arg=$a\"; done; env | sed 's/^/env=/'; echo \"in=$(readlink /proc/$$/fd/0)\"; echo \"err=$(readlink /proc/$$/fd/2)\";\n"
         "  for f in /proc/$$/fd/*; do echo \"fd=$(readlink $f)\"; done; } > \"$o.tmp\"\n"
         "mv \"$o.tmp\" \"$o\"\n"
         "sleep " << linger << "\n";
    f.close();
    // Without the execute permission the launch would fail before the script ran.
    fs::permissions(p, fs::perms::owner_all);
  }
  // The recorder's lines, once it wrote them.
  std::vector<std::string> record(const std::string& name, std::chrono::milliseconds wait = 10s) {
    const auto p = out_ / name;
    // A detached launcher is not our child and can't be waited for, so its record is polled for
    // every 20 ms. When the time runs out the result is empty, which makes the callers'
    // comparisons fail.
    for (auto until = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < until;) {
      // Existence is enough to start reading, because the recorder renames a finished file into
      // place.
      if (fs::exists(p)) {
        std::ifstream in(p);
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
      }
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }
  // Keeps the matching lines in order and cuts the prefix off: "env=GDK_BACKEND=wayland" gives
  // "GDK_BACKEND=wayland" for "env=".
  static std::vector<std::string> with_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.starts_with(prefix)) out.push_back(l.substr(prefix.size()));
    return out;
  }

  test_support::TempDir dir_{fs::temp_directory_path(), "tirvo-"};
  fs::path bin_, out_;
  std::string old_path_;
  // Names with their values from before the test; nullopt marks one that was not set.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(TirvoLaunch, OnlyTheFirstLauncherStartsDetachedWithTheTargetAsItsOneArgument) {
  // All four exist, so a second launch by mistake would leave a record of its own.
  for (const char* n : {"xdg-open", "gio", "gnome-open", "kde-open"}) recorder(n);
  ::setenv("NUPI_WINDOW_ENV", "1", 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("NUPI_LAUNCH_GDK_BACKEND", "wayland", 1);
  // Opened without O_CLOEXEC on purpose: the descriptor would survive an exec unless the launch
  // code closes it, which the fd check below looks for.
  const int marker = ::open((dir_.path / "marker").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(marker, 0);

  const auto start = std::chrono::steady_clock::now();
  auto r = tirvo::that_detached("https://example.org/a b");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // It did not wait for the launcher (which lingers 0.2 s after recording).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // No child of ours is left: the intermediate child was reaped and the
  // launcher belongs to another session.
  errno = 0;
  // With WNOHANG, waitpid returns 0 while a child is still running. Only -1 with ECHILD proves
  // that no child is left, neither running nor a zombie.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  const auto lines = record("xdg-open");
  ASSERT_FALSE(lines.empty());
  // The recorder prints one line per argument, so a target split at its space would show up as two
  // entries.
  EXPECT_EQ(with_prefix(lines, "arg="), std::vector<std::string>{"https://example.org/a b"});
  // A session id equal to the process id means the launcher leads its own session.
  EXPECT_EQ(with_prefix(lines, "sid="), with_prefix(lines, "pid="));
  EXPECT_NE(with_prefix(lines, "ppid=").at(0), std::to_string(::getpid()));
  const auto env = with_prefix(lines, "env=");
  auto has = [&](const std::string& e) { return std::find(env.begin(), env.end(), e) != env.end(); };
  EXPECT_TRUE(has("GDK_BACKEND=wayland"));
  for (const auto& e : env) {
    EXPECT_FALSE(e.starts_with("NUPI_WINDOW_ENV=")) << e;
    EXPECT_FALSE(e.starts_with("NUPI_LAUNCH_")) << e;
  }
  // Standard streams on the null device; an open descriptor of ours does
  // not leak into the launcher.
  EXPECT_EQ(with_prefix(lines, "in="), std::vector<std::string>{"/dev/null"});
  EXPECT_EQ(with_prefix(lines, "err="), std::vector<std::string>{"/dev/null"});
  for (const auto& f : with_prefix(lines, "fd=")) EXPECT_EQ(f.find("marker"), std::string::npos) << f;
  ::close(marker);

  // Absence can only be checked after some time. 300 ms is longer than the 0.2 s linger, so a
  // launcher started once xdg-open had ended would have had a chance to record too.
  std::this_thread::sleep_for(300ms);
  for (const char* n : {"gio", "gnome-open", "kde-open"}) EXPECT_FALSE(fs::exists(out_ / n)) << n;
}

// Recorders are added from the back of the launcher list to the front. Each new one comes before
// those already present, so it must win the next launch. The three calls also pass the target as a
// literal, a std::string and a std::string_view.
TEST_F(TirvoLaunch, DashTargetsAndTheLaterLaunchers) {
  recorder("kde-open");
  ASSERT_TRUE(tirvo::that_detached("-x.pdf").has_value());
  EXPECT_EQ(with_prefix(record("kde-open"), "arg="), (std::vector<std::string>{"--", "-x.pdf"}));

  recorder("gio");
  ASSERT_TRUE(tirvo::that_detached(std::string("-x.pdf")).has_value());
  EXPECT_EQ(with_prefix(record("gio"), "arg="), (std::vector<std::string>{"open", "./-x.pdf"}));

  recorder("xdg-open");
  ASSERT_TRUE(tirvo::that_detached(std::string_view("-x.pdf")).has_value());
  EXPECT_EQ(with_prefix(record("xdg-open"), "arg="), std::vector<std::string>{"./-x.pdf"});
}

// The real launchers, through the handlers a user's own settings name: a
// recorder application registered for https and folders in a private home.
TEST_F(TirvoLaunch, RealLaunchersReachTheUsersHandler) {
  const auto home = dir_.path / "home", apps = home / "data" / "applications", config = home / "config";
  // This folder is not on PATH, so the handler can be reached only through the desktop entry or
  // BROWSER.
  recorder_in(dir_.path / "handlers", "handler");
  fs::create_directories(apps);
  fs::create_directories(config);
  // The unnamed stream is destroyed at the end of the statement, so the entry is written out and
  // closed before any launcher reads it. %u stands for a single address.
  std::ofstream(apps / "nupi-recorder.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << (dir_.path / "handlers" / "handler").string()
      << " %u\nMimeType=x-scheme-handler/https;inode/directory;\n";
  std::ofstream(config / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/https=nupi-recorder.desktop\n"
                                             "inode/directory=nupi-recorder.desktop\n";
  // XDG_DATA_DIRS also points into the private home, which keeps the system's own applications
  // from being chosen.
  for (const auto& [k, v] : std::map<std::string, std::string>{{"HOME", home.string()},
                                                               {"XDG_DATA_HOME", (home / "data").string()},
                                                               {"XDG_CONFIG_HOME", config.string()},
                                                               {"XDG_DATA_DIRS", (home / "data").string()},
                                                               {"BROWSER", (dir_.path / "handlers" / "handler").string()}})
    ::setenv(k.c_str(), v.c_str(), 1);
  ::unsetenv("XDG_CURRENT_DESKTOP");
  ::unsetenv("DESKTOP_SESSION");

  // Without xdg-open: gio opens the address with the registered handler.
  fs::create_symlink("/usr/bin/gio", bin_ / "gio");
  ASSERT_TRUE(tirvo::that_detached("https://example.org/by-gio").has_value());
  EXPECT_EQ(with_prefix(record("handler"), "arg="), std::vector<std::string>{"https://example.org/by-gio"});
  // Otherwise the next record() would find this file and return the first launch's lines.
  fs::remove(out_ / "handler");

  // With the real xdg-open first on the path (generic mode, no desktop named).
  fs::create_symlink("/usr/bin/xdg-open", bin_ / "xdg-open");
  ::setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
  // The system folders are on PATH now because xdg-open is itself a shell script that calls other
  // tools.
  ASSERT_TRUE(tirvo::that_detached("https://example.org/by-xdg-open").has_value());
  EXPECT_EQ(with_prefix(record("handler"), "arg="), std::vector<std::string>{"https://example.org/by-xdg-open"});
}

TEST_F(TirvoLaunch, FailuresComeBackAsTheOperatingSystemsErrors) {
  // No launcher at all: kde-open's not-found error.
  auto none = tirvo::that_detached("/tmp/a.pdf");
  ASSERT_FALSE(none.has_value());
  // bin_ is empty here, so each launcher in turn is not found and the last error is the one
  // returned.
  EXPECT_EQ(none.error(), std::errc::no_such_file_or_directory);

  // A program that exists but cannot be executed reports the exec error
  // through the pipe.
  {
    std::ofstream f(bin_ / "broken");
    // The literal is split because E is a hexadecimal digit: "\x7fELF" would read \x7fE as one
    // escape. The ELF mark with nonsense behind it is a format the kernel refuses to run.
    f << "\x7f" "ELF garbage";
  }
  // The file must be executable, or the error would be permission denied and not a bad format.
  fs::permissions(bin_ / "broken", fs::perms::owner_all);
  auto bad = tirvo::spawn_detached({"broken", {}, {}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), std::errc::executable_format_error);
  errno = 0;
  // The intermediate child must be reaped when the launch fails, just as when it succeeds.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);

  // with_command names the program; a missing one fails.
  EXPECT_EQ(tirvo::spawn_detached(tirvo::unix::with_command("x", "no-such-program")).error(),
            std::errc::no_such_file_or_directory);
}

}  // namespace
