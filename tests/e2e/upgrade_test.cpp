// A real upgrade by the package manager, in a mount namespace of its own with
// an overlay on /usr/bin: dpkg installs the program as 0.2.302 at
// /usr/bin/nupi, it runs, dpkg replaces it with 0.2.303; the page learns the
// newer version, restarts start the new file in the same process, and after
// a removal the restart is refused with the program left running.
#include <gtest/gtest.h>
#include <test_support/run.hpp>
#include <test_support/temp_dir.hpp>

#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "program.hpp"

namespace {

using namespace e2e;

std::string sh(const std::string& line) {
  auto r = test_support::run_shell(line + " 2>&1");
  EXPECT_EQ(r.code, 0) << line << "\n" << r.out;
  return r.out;
}

struct Upgrade : ::testing::Test {
  test_support::TempDir dir{fs::temp_directory_path(), "nupi-upgrade-"};
  std::string d = dir.path.string();
  std::string dpkg;

  void SetUp() override {
    sh("mkdir -p " + d + "/upper " + d + "/work " + d + "/admin/updates " + d + "/admin/info && touch " + d +
       "/admin/status");
    // Only this test's namespace sees the overlay; /usr/bin itself is untouched.
    auto m = test_support::run_shell("mount -t overlay overlay -o lowerdir=/usr/bin,upperdir=" + d +
                                     "/upper,workdir=" + d + "/work /usr/bin 2>&1");
    if (m.code != 0) GTEST_SKIP() << "no overlay in a private mount namespace: " << m.out;
    mounted = true;
    dpkg = "dpkg --admindir=" + d + "/admin --instdir=/ --force-script-chrootless --force-not-root";
    ::setenv("DPKG_ADMINDIR", (dir.path / "admin").c_str(), 1);
  }
  void TearDown() override {
    if (mounted) (void)test_support::run_shell("umount -l /usr/bin 2>&1");
  }
  // The built program packaged as `version`.
  std::string deb(const std::string& version) {
    const auto root = d + "/pkg-" + version;
    sh("mkdir -p " + root + "/DEBIAN " + root + "/usr/bin && cp " NUPI_PROGRAM " " + root + "/usr/bin/nupi");
    std::ofstream(root + "/DEBIAN/control") << "Package: nupi\nVersion: " << version
                                            << "\nArchitecture: all\nMaintainer: t <t@example.com>\n"
                                               "Description: test build\n";
    const auto out = d + "/nupi-" + version + ".deb";
    sh("dpkg-deb -Znone --root-owner-group -b " + root + " " + out);
    return out;
  }
  bool mounted = false;
};

TEST_F(Upgrade, ThePageLearnsTheNewerVersionAndRestartStartsTheNewFile) {
  const auto first = deb("0.2.302");
  const auto second = deb("0.2.303");
  sh(dpkg + " -i " + first);
  Program p;
  ASSERT_TRUE(p.start({"/usr/bin/nupi"}, dir.path).has_value());
  const pid_t pid = p.child.pid();
  EXPECT_EQ(p.invoke("bundle_replaced"), Json({{"ok", nullptr}})) << "still the installed file";

  sh(dpkg + " -i " + second);
  EXPECT_EQ(p.invoke("bundle_replaced"), Json({{"ok", "0.2.303"}}));
  const auto link = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe").string();
  EXPECT_TRUE(link.ends_with(" (deleted)")) << link;

  const ino_t fresh = inode_of("/usr/bin/nupi");
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto up = restart(p, pid, fresh);
    ASSERT_TRUE(up.has_value()) << up.error();
    EXPECT_EQ(owner_pid(), pid);
  }
  EXPECT_EQ(p.invoke("bundle_replaced"), Json({{"ok", nullptr}})) << "now running the installed file";

  sh(dpkg + " -r nupi");
  EXPECT_EQ(p.invoke("request_restart"), Json({{"err", "/usr/bin/nupi is no longer there"}}));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_EQ(p.invoke("update_blocked"), Json({{"ok", nullptr}}));
}

}  // namespace
