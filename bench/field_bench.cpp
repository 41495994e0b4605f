// field_bench: run under tests/harness/with-desktop. Prints
//   - field::focused p50/p95 with six GTK text windows and chromium open,
//     the focus in chromium's textarea (started last), beside libatspi
//     (python3-gi) finding the same field on the same desktop;
//   - learn::judge at 400 new tokens;
//   - screen::pick on 60,000 characters.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dictation/field_linux.hpp"
#include "dictation/learn.hpp"
#include "dictation/screen.hpp"
#include "test_support/chromium.hpp"
#include "test_support/temp_dir.hpp"

extern char** environ;

using Clock = std::chrono::steady_clock;
namespace field = dictation::field;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

pid_t window(const std::string& title) {
  pid_t pid = -1;
  const char* prog = NUPI_TEXT_WINDOW;
  std::string text = "Notes of " + title;
  char* argv[] = {const_cast<char*>(prog), const_cast<char*>(title.c_str()), const_cast<char*>("view"), text.data(),
                  const_cast<char*>("0"), nullptr};
  posix_spawn(&pid, prog, nullptr, nullptr, argv, environ);
  return pid;
}

void percentiles(const char* what, std::vector<double> t) {
  std::sort(t.begin(), t.end());
  std::printf("%-44s p50 %7.2f ms  p95 %7.2f ms\n", what, t[t.size() / 2], t[t.size() * 95 / 100]);
}

// The search with the focus in chromium, the last of seven applications,
// then libatspi's walk of the same desktop; everything started here ends here.
int focused_bench() {
  struct Windows {
    std::vector<pid_t> pids;
    ~Windows() {
      for (pid_t p : pids) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
      }
    }
  } gtk;
  for (int i = 0; i < 6; ++i) {
    gtk.pids.push_back(window("Window " + std::to_string(i)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  if (!test_support::Chromium::present()) {
    std::printf("no chromium\n");
    return 1;
  }
  // A page of some size, as a mail or document page is: the search walks
  // chromium's whole window down to the textarea.
  test_support::TempDir dir(std::filesystem::temp_directory_path(), "field_bench.");
  {
    std::ofstream page(dir.path / "page.html");
    page << "<!doctype html><meta charset=utf-8><title>Compose</title><h1>Compose</h1><nav>";
    for (int i = 0; i < 10; ++i) page << "<a href='#" << i << "'>Folder " << i << "</a> ";
    page << "</nav><main>";
    for (int i = 0; i < 20; ++i) page << "<p>Paragraph " << i << " of the thread, with <b>some</b> words.</p>";
    page << "<label>To <input value='anna@example.com'></label><label>Password <input type=password></label>"
            "<textarea id=t rows=8 cols=60>Dear team, </textarea></main>"
            "<script>const t = document.getElementById('t'); t.focus();"
            "t.setSelectionRange(t.value.length, t.value.length);</script>";
  }
  test_support::Chromium chromium(dir.path / "page.html", dir.path / "profile");
  auto in_chromium = [&] {
    auto o = field::focused();
    auto id = o ? field::identity(*o) : std::nullopt;
    return id && id->pid == static_cast<std::uint32_t>(chromium.pid);
  };
  bool up = false;
  for (int i = 0; i < 300 && !(up = in_chromium()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!up) {
    std::printf("chromium's textarea never answered on the accessibility bus\n");
    return 1;
  }
  std::vector<double> t;
  int found = 0;
  for (int i = 0; i < 200; ++i) {
    auto t0 = Clock::now();
    auto o = field::focused();
    t.push_back(ms_since(t0));
    auto id = o ? field::identity(*o) : std::nullopt;
    found += id && id->pid == static_cast<std::uint32_t>(chromium.pid);
  }
  percentiles("field::focused, 6 GTK windows + chromium", t);
  std::printf("  found chromium's textarea %d of 200\n", found);
  std::fflush(stdout);
  std::system((std::string("/usr/bin/python3 ") + NUPI_ATSPI_WALK + " 200 " + std::to_string(chromium.pid) +
               " | sed '1s/^/libatspi walk (python3-gi)                   /'")
                  .c_str());
  return 0;
}

int main() {
  field::Desktop d;
  // No login1 under the harness: the session counts as unlocked; the
  // foreground comes from X11 itself.
  d.confirmed_unlocked = [] { return std::expected<bool, std::string>(true); };
  d.current = [] { return linux_focus::x11(); };
  field::set_desktop(d);

  if (int rc = focused_bench()) return rc;

  // 400 dictated tokens, every tenth corrected.
  std::string base, now;
  for (int i = 0; i < 400; ++i) {
    std::string w = "word" + std::string(1, char('a' + i % 26));
    base += w + " ";
    now += (i % 10 == 0 ? "Word" + std::string(1, char('a' + i % 26)) : w) + " ";
  }
  std::vector<double> t;
  for (int i = 0; i < 200; ++i) {
    auto t0 = Clock::now();
    auto v = dictation::learn::judge(base, 0, base.size(), now);
    t.push_back(ms_since(t0));
    if (v.kind == dictation::learn::Kind::Lost) std::printf("lost?\n");
  }
  percentiles("learn::judge, 400 new tokens", t);

  std::string text;
  const char* words[] = {"Meeting", "with", "Anna", "Berg", "about", "the", "Zephyr", "launch.", "iPhone", "and"};
  for (int i = 0; text.size() < 60000; ++i) text += std::string(words[i % 10]) + " ";
  text.resize(60000);
  t.clear();
  for (int i = 0; i < 100; ++i) {
    auto t0 = Clock::now();
    auto w = dictation::screen::pick({text});
    t.push_back(ms_since(t0));
  }
  percentiles("screen::pick, 60,000 characters", t);
}
