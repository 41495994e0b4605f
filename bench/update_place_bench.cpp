// bundle_replaced's own cost over a bare `dpkg-query -W`: both ask the same
// scratch dpkg database (the package installed as 0.2.303) N times.
//
//   update_place_bench [N]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "update_place.hpp"

// Times version_for_process and a plain dpkg-query in turn within one loop, so that changes in
// machine load touch both alike. main first builds and installs a tiny package under a temporary
// directory and points dpkg at that database through DPKG_ADMINDIR, which child processes inherit.
// The database must exist before the loop, since every answer is checked against the installed
// version.
extern char** environ;
namespace fs = std::filesystem;

namespace {

// Sorts its own copy and picks the nearest rank; v must not be empty. With 200 values, p50 is
// index 100 and p95 is index 189.
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p / 100 * static_cast<double>(v.size() - 1) + 0.5)];
}

void bare_query() {
  const char* argv[] = {"/usr/bin/dpkg-query", "-W", "-f=${Status}\t${Version}", "nupi", nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Output goes to /dev/null, so printing to a terminal is not part of the cost. The wait for the
  // child makes the time cover its whole life.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (::posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ) == 0) {
    int st;
    ::waitpid(pid, &st, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200;
  char tmpl[] = "/tmp/nupi-upbench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const std::string d = dir.string();
  // The steps are joined by &&, so one failure skips the rest and makes system return non-zero.
  // --admindir and --instdir keep the install inside the scratch directory, and --force-not-root
  // lets an ordinary user run it.
  const std::string setup = "mkdir -p " + d + "/pkg/DEBIAN " + d + "/pkg/usr/bin " + d + "/admin/updates " + d +
                            "/admin/info " + d + "/inst && touch " + d + "/admin/status && printf 'Package: nupi\\n"
                            "Version: 0.2.303\\nArchitecture: all\\nMaintainer: t <t@example.com>\\nDescription: b\\n' > " +
                            d + "/pkg/DEBIAN/control && echo new > " + d + "/pkg/usr/bin/nupi && dpkg-deb -b " + d +
                            "/pkg " + d + "/n.deb >/dev/null && dpkg --admindir=" + d + "/admin --instdir=" + d +
                            "/inst --force-script-chrootless --force-not-root -i " + d + "/n.deb >/dev/null";
  if (std::system(setup.c_str()) != 0) return 1;
  ::setenv("DPKG_ADMINDIR", (dir / "admin").c_str(), 1);
  update_place::linux::Tools tools;
  tools.installed = dir / "inst/usr/bin/nupi";
  // The image holds "old" and the installed file "new", and the call passes 0.2.302 against an
  // installed 0.2.303, so the expected answer is the newer version.
  std::ofstream(dir / "image") << "old";

  std::vector<double> ours, bare;
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = update_place::linux::version_for_process("0.2.302", tools.installed, dir / "image", tools);
    auto t1 = std::chrono::steady_clock::now();
    // Checked every round, so a call that failed or answered otherwise never enters the figures.
    if (!r || *r != "0.2.303") {
      std::fprintf(stderr, "unexpected answer\n");
      return 1;
    }
    bare_query();
    auto t2 = std::chrono::steady_clock::now();
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    bare.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  std::printf("version_for_process: p50 %.2f ms, p95 %.2f ms over %d\n", pct(ours, 50), pct(ours, 95), n);
  std::printf("bare dpkg-query -W:  p50 %.2f ms, p95 %.2f ms over %d\n", pct(bare, 50), pct(bare, 95), n);
  fs::remove_all(dir);
  return 0;
}
