// deliver_bench: run under tests/harness/with-desktop. Prints p50/p95 over
// 50 runs of one delivery of 200 and of 2,000 characters into a GTK text
// view (answer time: lend, Ctrl+V, read-back, clipboard back), beside
// `xdotool type` of the same text confirmed by the same AT-SPI read. The
// delivery's floor is the 150 ms pause before the clipboard is given back.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dictation/deliver.hpp"
#include "dictation/history.hpp"
#include "dictation/paste.hpp"

extern char** environ;

using Clock = std::chrono::steady_clock;
namespace field = dictation::field;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void percentiles(const std::string& what, std::vector<double> t) {
  std::sort(t.begin(), t.end());
  std::printf("%-46s p50 %8.1f ms  p95 %8.1f ms\n", what.c_str(), t[t.size() / 2], t[t.size() * 95 / 100]);
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void clear_field() {
  (void)std::system("xdotool key --clearmodifiers ctrl+a BackSpace");
  for (int i = 0; i < 100; ++i) {
    auto r = field::read();
    if (r && r->text.empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int main() {
  field::Desktop d;
  // No login1 under the harness: the session counts as unlocked; the
  // foreground comes from X11 itself.
  d.confirmed_unlocked = [] { return std::expected<bool, std::string>(true); };
  d.current = [] { return linux_focus::x11(); };
  field::set_desktop(d);
  dictation::paste::Desk k;
  k.keystroke = [](const linux_input::CommitStep& step) {
    return linux_input::paste_x11(step, [] { return std::expected<bool, std::string>(true); });
  };
  dictation::paste::set_desk(k);

  // The helper refuses root: as root it runs as the unprivileged account.
  char tmpl[] = "/tmp/nupi-deliver-bench-XXXXXX";
  const std::filesystem::path home = ::mkdtemp(tmpl);
  std::filesystem::permissions(home, std::filesystem::perms::all);
  if (::geteuid() == 0 && ::chown(home.c_str(), 65534, 65534) != 0) return 1;
  const auto wrapper = home / "nupi-clipboard";
  {
    std::ofstream w(wrapper);
    w << "#!/bin/sh\nexec env -i DISPLAY=" << std::getenv("DISPLAY") << " HOME=" << home.string()
      << " XDG_RUNTIME_DIR=" << home.string() << " PATH=/usr/bin:/bin "
      << (::geteuid() == 0 ? "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups -- " : "")
      << NUPI_CLIPBOARD_PROGRAM << "\n";
  }
  ::chmod(wrapper.c_str(), 0755);
  ::setenv("NUPI_TEST_CLIPBOARD", wrapper.c_str(), 1);

  pid_t pid = -1;
  const char* prog = NUPI_TEXT_WINDOW;
  char* argv[] = {const_cast<char*>(prog), const_cast<char*>("Bench"), const_cast<char*>("view"),
                  const_cast<char*>(""), const_cast<char*>("0"), nullptr};
  posix_spawn(&pid, prog, nullptr, nullptr, argv, environ);
  for (int i = 0; i < 100 && !field::focused(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const std::filesystem::path journal = home / "journal";
  std::filesystem::create_directories(journal);
  int failed = 0;
  for (std::size_t n : {200u, 2000u}) {
    std::string text;
    while (text.size() < n) text += "the quick brown fox jumps over the lazy dog ";
    text.resize(n);
    std::vector<double> ours, typed, typed_default;
    for (int i = 0; i < 50; ++i) {
      clear_field();
      const auto t0 = Clock::now();
      auto r = dictation::deliver({"bench", text, text, "en", dictation::history::now_ms()}, journal, {});
      ours.push_back(ms_since(t0));
      if (r.outcome != "pasted") {
        ++failed;
        std::fprintf(stderr, "delivery %zu/%d: %s\n", n, i, r.why.value_or("?").c_str());
      }
    }
    // xdotool without a pause between keys, and (200 characters only, it
    // takes 2.4 s a run) with its default 12 ms pause.
    auto type = [&](const char* delay, std::vector<double>& into) {
      clear_field();
      const std::string cmd = std::string("xdotool type --delay ") + delay + " --clearmodifiers -- '" + text + "'";
      const auto t0 = Clock::now();
      (void)std::system(cmd.c_str());
      for (int j = 0; j < 3000; ++j) {
        auto r = field::read();
        if (r && ends_with(r->text, text)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      into.push_back(ms_since(t0));
    };
    for (int i = 0; i < 50; ++i) type("0", typed);
    if (n == 200)
      for (int i = 0; i < 50; ++i) type("12", typed_default);
    percentiles("dictation deliver, " + std::to_string(n) + " characters", ours);
    percentiles("xdotool type --delay 0 + AT-SPI read, " + std::to_string(n), typed);
    if (!typed_default.empty()) percentiles("xdotool type (12 ms) + AT-SPI read, " + std::to_string(n), typed_default);
  }
  std::printf("deliveries not pasted: %d of 100\n", failed);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  {
    std::lock_guard lock(dictation::paste::CLIPBOARD.mutex);
    dictation::paste::CLIPBOARD.child.reset();
  }
  std::filesystem::remove_all(home);
  return 0;
}
