// The installed-package check against the real dpkg and rpm, each on a
// scratch database of its own.
#include <gtest/gtest.h>
#include <test_support/run.hpp>
#include <test_support/temp_dir.hpp>

#include <cstdlib>
#include <fstream>

#include "update_place.hpp"

namespace {

namespace fs = std::filesystem;
using Found = std::expected<std::optional<std::string>, std::string>;

// Gives each test a temporary folder with two different files, one standing for the installed
// program and one for the running image. The difference makes the check go on to ask a package
// database for the version.
struct PackageDb : ::testing::Test {
  test_support::TempDir dir{fs::temp_directory_path(), "nupi-pkgdb-"};
  update_place::linux::Tools tools;
  fs::path image;

  void SetUp() override {
    // The installed file and the image this process "runs" differ: replaced.
    tools.installed = dir.path / "installed-nupi";
    image = dir.path / "running-image";
    std::ofstream(tools.installed) << "new";
    std::ofstream(image) << "old";
    // Points at a file that does not exist, so a test that sets no rpm of its own cannot reach the
    // one on the machine.
    tools.rpm = dir.path / "no-rpm";
  }
  void TearDown() override {
    ::unsetenv("DPKG_ADMINDIR");
  }
  // 0.2.302 stands for the running version. The packages built below are 0.2.303 and 0.2.304, so
  // an answer can't be mistaken for it.
  Found check() { return update_place::linux::version_for_process("0.2.302", tools.installed, image, tools); }
  // Error output is merged in, so a failing command shows its reason in the test message. A
  // failure is recorded but does not stop the test.
  std::string sh(const std::string& line) {
    auto r = test_support::run_shell(line + " 2>&1");
    EXPECT_EQ(r.code, 0) << line << "\n" << r.out;
    return r.out;
  }
};

TEST_F(PackageDb, DpkgInstalledThenRemovedWithItsConfigFilesLeft) {
  if (!fs::exists("/usr/bin/dpkg-deb")) GTEST_SKIP() << "no dpkg-deb";
  const auto d = dir.path.string();
  // dpkg expects its admin folder to hold a status file and the info and updates folders, so they
  // are made by hand before the first install.
  sh("mkdir -p " + d + "/pkg/DEBIAN " + d + "/pkg/usr/bin " + d + "/pkg/etc " + d + "/admin/updates " + d +
     "/admin/info " + d + "/inst && touch " + d + "/admin/status");
  std::ofstream(dir.path / "pkg/DEBIAN/control")
      << "Package: nupi\nVersion: 0.2.303\nArchitecture: all\nMaintainer: t <t@example.com>\nDescription: test\n";
  // Listing a conffile is what makes dpkg keep the package in the config-files state after -r.
  // Without one, removal would leave no such record to test.
  std::ofstream(dir.path / "pkg/DEBIAN/conffiles") << "/etc/nupi-test.conf\n";
  std::ofstream(dir.path / "pkg/etc/nupi-test.conf") << "x\n";
  fs::copy_file(tools.installed, dir.path / "pkg/usr/bin/nupi");
  // Separate admin and install folders keep the machine's own packages out of it, and the two
  // force options let an ordinary user install.
  const std::string dpkg = "dpkg --admindir=" + d + "/admin --instdir=" + d +
                           "/inst --force-script-chrootless --force-not-root";
  sh("dpkg-deb --root-owner-group -b " + d + "/pkg " + d + "/nupi.deb");
  sh(dpkg + " -i " + d + "/nupi.deb");
  ::setenv("DPKG_ADMINDIR", (dir.path / "admin").c_str(), 1);
  // dpkg-query finds the scratch database through DPKG_ADMINDIR, which was set just above and is
  // unset again in TearDown.
  tools.dpkg_query = "/usr/bin/dpkg-query";
  EXPECT_EQ(check(), Found(std::optional<std::string>("0.2.303")));

  // Removed, config files kept: nothing to offer, and rpm is not asked.
  sh(dpkg + " -r nupi");
  std::ofstream(tools.rpm) << "#!/bin/sh\ntouch " << d << "/rpm-asked\n";
  fs::permissions(tools.rpm, fs::perms::owner_all);
  // Confirms the state the next check relies on: dpkg still knows the package but no longer has it
  // installed.
  EXPECT_EQ(sh("DPKG_ADMINDIR=" + d + "/admin dpkg-query -W -f='${Status}' nupi"), "deinstall ok config-files");
  // An empty optional inside a successful result means no version to report. That differs from the
  // error the rpm test expects for an unknown package.
  EXPECT_EQ(check(), Found(std::optional<std::string>()));
  EXPECT_FALSE(fs::exists(dir.path / "rpm-asked"));
}

TEST_F(PackageDb, RpmAnswersWhenThereIsNoDpkg) {
  if (!fs::exists("/usr/bin/rpm") || !fs::exists("/usr/bin/rpmbuild")) GTEST_SKIP() << "no rpm";
  const auto d = dir.path.string();
  // rpm finds its database through the home folder's macros.
  const char* old_home = std::getenv("HOME");
  // Copied at once, because a later setenv may invalidate the pointer that getenv returned.
  const std::string saved = old_home ? old_home : "";
  fs::create_directories(dir.path / "home");
  std::ofstream(dir.path / "home/.rpmmacros") << "%_dbpath " << d << "/rpmdb\n";
  ::setenv("HOME", (dir.path / "home").c_str(), 1);
  sh("rpm --initdb");
  // With no dpkg-query to run, the check moves on to rpm.
  tools.dpkg_query = dir.path / "no-dpkg-query";
  tools.rpm = "/usr/bin/rpm";
  // The error is rpm's own output, line break included.
  EXPECT_EQ(check(), Found(std::unexpect, "package nupi is not installed\n"));

  fs::create_directories(dir.path / "rb/SPECS");
  std::ofstream(dir.path / "rb/SPECS/nupi.spec") << "Name: nupi\nVersion: 0.2.304\nRelease: 1\nSummary: test\n"
                                                    "License: none\nBuildArch: noarch\n%description\ntest\n%files\n";
  sh("rpmbuild --define '_topdir " + d + "/rb' -bb " + d + "/rb/SPECS/nupi.spec");
  // --justdb records the package without putting files in place, which is enough for a version
  // query.
  sh("rpm -i --justdb --nodeps " + d + "/rb/RPMS/noarch/nupi-0.2.304-1.noarch.rpm");
  EXPECT_EQ(check(), Found(std::optional<std::string>("0.2.304")));
  if (old_home) ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
