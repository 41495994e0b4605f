// Helper child processes, with real children run by /bin/sh.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <variant>

#include "linux_input.hpp"
#include "test_support/eventually.hpp"

namespace {

using linux_input::Lines;
using linux_input::Process;
using namespace std::chrono_literals;

Process run(const std::string& script) {
  auto p = Process::start({"/bin/sh", "-c", script});
  if (!p) throw std::runtime_error(p.error());
  return std::move(*p);
}

// Every line until the reader stops.
std::vector<std::string> all_lines(Process& p) {
  std::vector<std::string> out;
  for (;;) {
    auto got = p.lines().recv_timeout(10s);
    if (auto* line = std::get_if<std::string>(&got)) {
      out.push_back(*line);
      continue;
    }
    EXPECT_TRUE(std::holds_alternative<Lines::Disconnected>(got));
    return out;
  }
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(HelperProcess, LinesAsTheChildPrintsThem) {
  struct Case {
    const char* what;
    std::string script;
    std::vector<std::string> want;
  };
  const std::string a4095(4095, 'a');
  const std::vector<Case> cases = {
      {"CR LF is cut, empty lines arrive", R"(printf 'ready\r\n\nmods 3\n')", {"ready", "", "mods 3"}},
      {"a 4095-byte line arrives", "printf '%s\\n' " + a4095, {a4095}},
      {"a 4095-byte line with CR LF arrives", "printf '%s\\r\\n' " + a4095, {a4095}},
      {"4096 bytes end the reader", "printf 'one\\n%s\\ntwo\\n' " + a4095 + "b", {"one"}},
      {"4096 bytes without a line feed end it too", "printf 'one\\n%s' " + a4095 + "b; sleep 0.2; echo two",
       {"one"}},
      {"a line that is not UTF-8 ends the reader", R"(printf 'one\n\377\ntwo\n')", {"one"}},
      {"a last line without its line feed", "printf 'one\\nlast'", {"one", "last"}},
  };
  for (const auto& c : cases) {
    auto p = run(c.script);
    EXPECT_EQ(all_lines(p), c.want) << c.what;
  }
}

TEST(HelperProcess, SendsLinesAndReportsTheEnd) {
  auto p = run("while read -r l; do echo \"got $l\"; done");
  ASSERT_TRUE(p.send("paste 1"));
  auto got = p.lines().recv_timeout(10s);
  ASSERT_TRUE(std::holds_alternative<std::string>(got));
  EXPECT_EQ(std::get<std::string>(got), "got paste 1");
  EXPECT_TRUE(std::holds_alternative<Lines::Empty>(p.lines().try_recv()));

  auto dead = run("exit 0");
  EXPECT_TRUE(all_lines(dead).empty());
  // Its output ends with its exit; the kernel may release its input a
  // moment after its output, so a write may still land in the pipe first.
  // Then the write's own error, not "helper ended"; and SIGPIPE did not end us.
  std::expected<void, std::string> sent;
  ASSERT_TRUE(test_support::eventually([&] { return !(sent = dead.send("paste 2")); }, 5s));
  EXPECT_NE(sent.error(), "helper ended");
  EXPECT_NE(sent.error().find("Broken pipe"), std::string::npos) << sent.error();
}

TEST(HelperProcess, AMissingProgramGivesTheSpawnError) {
  auto p = Process::start({"/nonexistent/nupi-helper"});
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().find("No such file or directory"), std::string::npos) << p.error();
}

TEST(HelperProcess, TheChildHasOnlyItsThreeStandardStreams) {
  // A descriptor of ours that is not close-on-exec must not leak.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  auto p = run("ls /proc/$$/fd; readlink /proc/$$/fd/2");
  ::close(stray);
  EXPECT_EQ(all_lines(p), (std::vector<std::string>{"0", "1", "2", "/dev/null"}));
}

TEST(HelperProcess, DropEndsOnlyItsOwnChildAndNeverWaits) {
  auto a = run("while read -r l; do echo \"a $l\"; done");
  auto b = run("while read -r l; do echo \"b $l\"; done");
  const pid_t a_pid = a.pid();
  { Process gone = std::move(a); }
  // Reaped by the drop's thread: the pid no longer exists.
  EXPECT_TRUE(test_support::eventually([&] { return !alive(a_pid); }, 10s));
  ASSERT_TRUE(b.send("still here"));
  auto got = b.lines().recv_timeout(10s);
  ASSERT_TRUE(std::holds_alternative<std::string>(got));
  EXPECT_EQ(std::get<std::string>(got), "b still here");

  // A child that ignores the end of its input is left running; the drop
  // returns while it lives.
  auto stubborn = run("trap '' TERM; exec sleep 30");
  const pid_t s_pid = stubborn.pid();
  { Process gone = std::move(stubborn); }
  EXPECT_TRUE(alive(s_pid));
  ::kill(s_pid, SIGKILL);
  EXPECT_TRUE(test_support::eventually([&] { return !alive(s_pid); }, 10s));
}

}  // namespace
