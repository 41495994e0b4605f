#pragma once
// Chromium showing one local page as an app window, its renderer's tree on
// the accessibility bus (it joins once IsEnabled is set, as nupi sets it).
// The browser process owns the window, so `pid` is the foreground's pid.
// Ended with SIGTERM and reaped when the value goes.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace test_support {

inline constexpr const char* CHROMIUM = "/usr/bin/chromium";

class Chromium {
 public:
  // PROFILE a fresh folder of its own; the page is shown as a file:// URL.
  Chromium(const std::filesystem::path& page, const std::filesystem::path& profile) {
    std::vector<std::string> args = {CHROMIUM,
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--force-renderer-accessibility",
                                     "--user-data-dir=" + profile.string(),
                                     "--app=file://" + page.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::setenv("ACCESSIBILITY_ENABLED", "1", 1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;
  ~Chromium() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  static bool present() { return std::filesystem::exists(CHROMIUM); }
  pid_t pid = -1;
};

}  // namespace test_support
