#pragma once
// One window of the GTK stand-in (src/dictation/tests/text_window.cpp) in
// "ask" mode: it maps, takes the focus, and answers "caret N text T" for
// every line it is sent, the tests' own read of what the field holds. Links
// glib.

#include <gtest/gtest.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

extern char** environ;

namespace test_support {

class TextWindow {
 public:
  // KIND "view", "entry" or "password"; the title "Nupi " + KIND unless given.
  TextWindow(const char* program, const std::string& kind, const std::string& text, int caret,
             std::string title = "") {
    if (title.empty()) title = "Nupi " + kind;
    int out[2], in[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(in), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    std::string c = std::to_string(caret), ask = "ask";
    char* argv[] = {const_cast<char*>(program), title.data(), const_cast<char*>(kind.c_str()),
                    const_cast<char*>(text.c_str()), c.data(), ask.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid, program, &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(in[0]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    EXPECT_EQ(line(), "ready") << "the window did not map";
  }
  TextWindow(const TextWindow&) = delete;
  TextWindow& operator=(const TextWindow&) = delete;
  ~TextWindow() {
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // The field as the toolkit itself holds it: the text before the caret
  // (the caret counted in characters), and the whole text.
  std::pair<std::string, std::string> contents() {
    std::fputs("?\n", to_);
    std::fflush(to_);
    std::string l = line();
    int caret = 0;
    int used = 0;
    if (std::sscanf(l.c_str(), "caret %d text %n", &caret, &used) < 1 || used == 0) return {"<" + l + ">", ""};
    std::string text = unescape(l.substr(used));
    const gchar* end = g_utf8_offset_to_pointer(text.c_str(), caret);
    return {std::string(text.c_str(), end), text};
  }
  pid_t pid = -1;

 private:
  std::string line() {
    std::string l;
    char buf[4096];
    while (from_ && std::fgets(buf, sizeof buf, from_)) {
      l += buf;
      if (!l.empty() && l.back() == '\n') break;
    }
    if (!l.empty() && l.back() == '\n') l.pop_back();
    return l;
  }
  static std::string unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\' && i + 1 < s.size()) {
        out += s[i + 1] == 'n' ? '\n' : s[i + 1];
        ++i;
      } else {
        out += s[i];
      }
    }
    return out;
  }
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

}  // namespace test_support
