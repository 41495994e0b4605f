// The two packages as built by CPack from the release tree: both linters
// pass them, the .rpm carries the .deb's files with the same modes, and the
// .deb installs for real with dpkg -i, as root, in a mount namespace of its
// own with overlays on /usr, /var and /etc (dpkg's database and the desktop
// and manual-page triggers write there): every file lands at its place with
// its mode, the installed program and desktop entry work, and dpkg -r takes
// every file away again; and the installed release program shows its
// window on a desktop (tests/harness/with-desktop) and takes a second start
// and a nupi: link opened through xdg-open. Nothing on the machine changes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <test_support/run.hpp>
#include <test_support/temp_dir.hpp>

#include "control_client.hpp"
#include "x11_close.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string DEB = NUPI_DEB;
const std::string RPM = NUPI_RPM;

struct Expected {
  const char* path;
  mode_t mode;
};
// Everything the packages carry; the programs at the paths they are started
// from (the broker runs only as root's /usr/libexec/nupi-input).
constexpr Expected FILES[] = {
    {"/usr/bin/nupi", 0755},
    {"/usr/libexec/nupi-input", 0755},
    {"/usr/libexec/nupi-clipboard", 0755},
    {"/usr/libexec/nupi-talk", 0755},
    {"/usr/libexec/nupi-dnf-update", 0755},
    {"/usr/share/applications/io.nupi.desktop.desktop", 0644},
    {"/usr/share/icons/hicolor/scalable/apps/io.nupi.desktop.svg", 0644},
    {"/usr/share/polkit-1/actions/io.nupi.input.policy", 0644},
    {"/usr/share/nupi/kwin-focus.js", 0644},
    {"/usr/share/gnome-shell/extensions/nupi-focus-legacy@nupi.io/metadata.json", 0644},
    {"/usr/share/gnome-shell/extensions/nupi-focus-legacy@nupi.io/extension.js", 0644},
    {"/usr/share/gnome-shell/extensions/nupi-focus-modern@nupi.io/metadata.json", 0644},
    {"/usr/share/gnome-shell/extensions/nupi-focus-modern@nupi.io/extension.js", 0644},
    {"/usr/lib/systemd/system/dnf-automatic.service.d/nupi-update.conf", 0644},
    {"/usr/lib/systemd/system/dnf-automatic-install.service.d/nupi-update.conf", 0644},
    {"/usr/lib/systemd/system/dnf5-automatic.service.d/nupi-update.conf", 0644},
    {"/usr/share/doc/nupi/copyright", 0644},
    {"/usr/share/doc/nupi/changelog.gz", 0644},
    {"/usr/share/man/man1/nupi.1.gz", 0644},
};

test_support::Ran sh(const std::string& line) { return test_support::run_shell(line + " 2>&1"); }

std::string ok(const std::string& line) {
  auto r = sh(line);
  EXPECT_EQ(r.code, 0) << line << "\n" << r.out;
  return r.out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  std::sort(out.begin(), out.end());
  return out;
}

std::string perms(mode_t m) {
  std::string s = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i)
    if (!(m & (0400 >> i))) s[static_cast<std::size_t>(i)] = '-';
  return s;
}

// "<mode> <owner>/<group> <path>" of each file that is not a folder, as the
// package itself records it.
std::vector<std::string> deb_files() {
  std::vector<std::string> out;
  for (const auto& l : lines(ok("dpkg-deb --fsys-tarfile " + DEB + " | tar -tvf - --numeric-owner"))) {
    if (l[0] == 'd') continue;
    std::istringstream w(l);
    std::string mode, owner, size, date, time, path;
    w >> mode >> owner >> size >> date >> time >> path;
    if (path.starts_with("./")) path.erase(0, 1);
    out.push_back(mode + " " + owner + " " + path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> rpm_files() {
  std::vector<std::string> out;
  for (const auto& l :
       lines(ok("rpm -qp --qf '[%{FILEMODES:perms} %{FILEUSERNAME}/%{FILEGROUPNAME} %{FILENAMES}\\n]' " + RPM)))
    if (l[0] != 'd') out.push_back(l);
  // rpm names the owner, tar the number: root is the only owner either way.
  for (auto& l : out) {
    const auto at = l.find(" root/root ");
    if (at != std::string::npos) l.replace(at, 11, " 0/0 ");
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> expected_files() {
  std::vector<std::string> out;
  for (const auto& f : FILES) out.push_back("-" + perms(f.mode) + " 0/0 " + f.path);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Packages, LintianFindsNothingInTheDeb) {
  // The helpers under /usr/libexec are started by nupi and the system, not
  // typed by a user, so they have no manual page (packaging/CMakeLists.txt).
  ok("lintian --fail-on error,warning --suppress-tags no-manual-page " + DEB);
}

TEST(Packages, RpmlintFindsNothingInTheRpm) {
  // --strict: every warning fails too, but those the settings explain.
  const auto out = ok("rpmlint --strict -c " NUPI_SOURCE_ROOT "/packaging/rpmlint.toml " + RPM);
  EXPECT_NE(out.find(" 0 errors, 0 warnings"), std::string::npos) << out;
}

TEST(Packages, BothCarryTheSameFilesWithTheSameModes) {
  const auto deb = deb_files();
  EXPECT_EQ(deb, expected_files());
  EXPECT_EQ(rpm_files(), deb);
}

TEST(Packages, TheDebNamesItsVersionAndWhatItNeeds) {
  EXPECT_EQ(ok("dpkg-deb -f " + DEB + " Package Version Architecture"),
            "Package: nupi\nVersion: " NUPI_VERSION "\nArchitecture: amd64\n");
  const auto depends = ok("dpkg-deb -f " + DEB + " Depends");
  // Computed from the programs' libraries, and those loaded at run time.
  for (const char* p : {"libc6 (>=", "libgtk-3-0 (>=", "libayatana-appindicator3-1", "gstreamer1.0-plugins-base",
                        "gstreamer1.0-plugins-good", "gstreamer1.0-plugins-bad", "gstreamer1.0-nice", "pkexec"})
    EXPECT_NE(depends.find(p), std::string::npos) << p << " in " << depends;
  EXPECT_EQ(ok("rpm -qp --qf '%{NAME} %{VERSION} %{ARCH}' " + RPM), "nupi " NUPI_VERSION " x86_64");
}

// dpkg -i of the .deb inside the test's overlays.
struct Installed : ::testing::Test {
  test_support::TempDir dir{fs::temp_directory_path(), "nupi-packages-"};
  std::string d = dir.path.string();
  std::vector<std::string> mounted;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "dpkg -i needs root";
    for (const char* place : {"/usr", "/var", "/etc"}) {
      const std::string n = d + "/" + (place + 1);
      ok("mkdir -p " + n + "/upper " + n + "/work");
      auto m = sh("mount -t overlay overlay -o lowerdir=" + std::string(place) + ",upperdir=" + n +
                  "/upper,workdir=" + n + "/work " + place);
      if (m.code != 0) GTEST_SKIP() << "no overlay in a private mount namespace: " << m.out;
      mounted.push_back(place);
    }
  }
  void TearDown() override {
    for (auto it = mounted.rbegin(); it != mounted.rend(); ++it) (void)sh("umount -l " + *it);
  }
  // The user's folders of a fresh account, for the programs run here.
  std::vector<std::string> user_env() {
    const auto home = d + "/home";
    for (const char* sub : {"data", "config", "cache", "state"}) fs::create_directories(home + "/" + sub);
    return {"HOME=" + home, "XDG_DATA_HOME=" + home + "/data", "XDG_CONFIG_HOME=" + home + "/config",
            "XDG_CACHE_HOME=" + home + "/cache", "XDG_STATE_HOME=" + home + "/state"};
  }
  std::string env_line(const std::vector<std::string>& env) {
    std::string line = "env -u XDG_CURRENT_DESKTOP -u XDG_DATA_DIRS -u XDG_CONFIG_DIRS";
    for (const auto& e : env) line += " " + e;
    return line;
  }
};

TEST_F(Installed, DpkgPutsEveryFileInPlaceAndTakesThemAllAway) {
  ASSERT_EQ(sh("dpkg-query -W nupi").code, 1) << "nupi is installed on this machine already";
  ok("dpkg -i " + DEB);
  EXPECT_EQ(ok("dpkg-query -W nupi"), "nupi\t" NUPI_VERSION "\n");

  for (const auto& f : FILES) {
    SCOPED_TRACE(f.path);
    struct stat st {};
    ASSERT_EQ(::lstat(f.path, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, f.mode);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
  }
  // Every path dpkg notes, folders too: nothing another user may change.
  std::set<std::string> listed;
  for (const auto& p : lines(ok("dpkg-query -L nupi"))) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & S_IWOTH, 0u) << p;
    if (!S_ISDIR(st.st_mode)) listed.insert(p);
  }
  std::set<std::string> want;
  for (const auto& f : FILES) want.insert(f.path);
  EXPECT_EQ(listed, want);
  EXPECT_EQ(ok("dpkg-query -W -f='${Conffiles}' nupi"), "");

  EXPECT_EQ(ok("desktop-file-validate /usr/share/applications/io.nupi.desktop.desktop"), "");
  // The desktop database that dpkg's trigger rebuilt names the entry for
  // nupi: links, for a user without choices of their own.
  EXPECT_EQ(ok(env_line(user_env()) + " xdg-mime query default x-scheme-handler/nupi"), "io.nupi.desktop.desktop\n");
  // The scan child's start: no window, no session, status 0.
  ok("env -u DISPLAY -u WAYLAND_DISPLAY /usr/bin/nupi --nupi-scan");

  ok("dpkg -r nupi");
  for (const auto& f : FILES) EXPECT_FALSE(fs::exists(fs::symlink_status(f.path))) << f.path;
  // Without conffiles nothing of it is left for a purge: dpkg forgets it.
  EXPECT_EQ(sh("dpkg-query -W nupi").code, 1);
}

// The nupi processes started with `home` (its HOME=... entry): other tests
// on the machine run copies of their own.
std::vector<int> copies_for(const std::string& home) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream comm(e.path() / "comm"), environ(e.path() / "environ", std::ios::binary);
    std::string c, all((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    std::getline(comm, c);
    all.insert(0, 1, '\0');
    if (c == "nupi" && all.find(std::string(1, '\0') + home + std::string(1, '\0')) != std::string::npos)
      out.push_back(std::stoi(name));
  }
  return out;
}

// The release program as a user starts it from the package: its window
// maps; a second start and a nupi: link through xdg-open hand over to it and
// end with status 0, and it stays the one copy with its one window; a newer
// package installed over it leaves it running, able to see the newer one.
TEST_F(Installed, TheInstalledProgramShowsItsWindowTakesSecondStartsAndOutlivesAnUpgrade) {
  ok("dpkg -i " + DEB);
  const auto env = user_env();
  shell::testing::Child first;
  ASSERT_TRUE(first.start({"/usr/bin/nupi"}, env).has_value());
  std::vector<unsigned long> windows;
  for (auto until = std::chrono::steady_clock::now() + 60s; windows.empty(); std::this_thread::sleep_for(100ms)) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "no window in 60 s";
    ASSERT_FALSE(first.wait(0ms).has_value()) << "/usr/bin/nupi ended before its window showed";
    auto w = nupi::testing::visible_windows(first.pid());
    ASSERT_TRUE(w.has_value()) << w.error();
    windows = *w;
  }
  (void)sh("import -window root " + std::string(::testing::TempDir()) + "nupi-installed.png");

  shell::testing::Child second;
  ASSERT_TRUE(second.start({"/usr/bin/nupi"}, env).has_value());
  EXPECT_EQ(second.wait(30s).value_or(-1), 0);
  // xdg-open finds the entry through the scheme and starts `nupi %u`.
  EXPECT_EQ(sh("timeout 30 " + env_line(env) + " xdg-open nupi://open/settings").code, 0);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(copies_for(env.front()), std::vector<int>{first.pid()}) << "one copy only";
  EXPECT_EQ(nupi::testing::visible_windows(first.pid()).value_or(std::vector<unsigned long>{}), windows);

  // A newer package over the running copy: it keeps running from the
  // replaced file, and what its update check reads (dpkg-query's version,
  // /proc/self/exe against /usr/bin/nupi) now tells of the newer one.
  const std::string newer = NUPI_VERSION ".1";
  ok("dpkg-deb -R " + DEB + " " + d + "/newer && sed -i 's/^Version: .*/Version: " + newer + "/' " + d +
     "/newer/DEBIAN/control && dpkg-deb -Znone -b " + d + "/newer " + d + "/newer.deb && dpkg -i " + d +
     "/newer.deb");
  EXPECT_EQ(ok("dpkg-query -W -f='${Version}' nupi"), newer);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(::kill(first.pid(), 0), 0);
  const auto exe = fs::read_symlink("/proc/" + std::to_string(first.pid()) + "/exe").string();
  EXPECT_EQ(exe, "/usr/bin/nupi (deleted)");

  ::kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.wait(15s).value_or(-1), 0);
}

}  // namespace
