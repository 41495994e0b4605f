#pragma once
// The clipboard helper as a test names it in NUPI_TEST_CLIPBOARD: a script
// that runs it in a session of its own (HOME and runtime folder `home`, the
// test's display), as the unprivileged account when the test is root (the
// helper refuses root).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace test_support {

inline std::filesystem::path clipboard_helper(const std::filesystem::path& home, const char* program) {
  std::filesystem::permissions(home, std::filesystem::perms::all);
  if (::geteuid() == 0) {
    EXPECT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  }
  const auto wrapper = home / "nupi-clipboard";
  const char* display = std::getenv("DISPLAY");
  std::ofstream w(wrapper);
  w << "#!/bin/sh\nexec env -i DISPLAY=" << (display ? display : "") << " HOME=" << home.string()
    << " XDG_RUNTIME_DIR=" << home.string() << " PATH=/usr/bin:/bin "
    << (::geteuid() == 0 ? "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups -- " : "") << program
    << "\n";
  w.close();
  ::chmod(wrapper.c_str(), 0755);
  return wrapper;
}

}  // namespace test_support
