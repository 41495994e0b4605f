// The broker program itself, run as root against the login1 fake on a
// private system bus and over stand-in devices (this machine has no
// /dev/input or /dev/uinput). pkexec is stood in for by the launcher below:
// the broker's parent runs with the desktop user's effective id, as the
// caller of pkexec would, and the broker runs as root.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "fake_devices.hpp"
#include "test_support/login1_fake.hpp"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
constexpr std::uint32_t USER = 4321;

// One run of the broker: the process to reap and the test's ends of its three pipes, all owned
// here. The destructor kills and reaps a process that finish() has not already collected, so a
// failed assertion leaves no child of the test behind.
struct Broker {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
  std::string buffered;

  ~Broker() {
    close_input();
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The broker sees end of input. Setting the descriptor to -1 lets the destructor call this again
  // without closing a number that may since have been reused.
  void close_input() {
    if (in >= 0) ::close(in);
    in = -1;
  }
  // A failed ASSERT marks the test as failed but returns only from this helper; the calling test
  // goes on.
  void write(const std::string& bytes) { ASSERT_EQ(::write(in, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  // The next line, or nothing once `wait` passed or the output ended.
  std::optional<std::string> line(std::chrono::milliseconds wait = 5s) {
    // One deadline covers the whole call, so output that arrives in pieces does not restart the
    // wait.
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      // The buffer comes before the pipe, because one read may bring several lines, such as
      // "suspended" and "lost" together. The later ones are kept for the next calls.
      if (auto lf = buffered.find('\n'); lf != std::string::npos) {
        std::string l = buffered.substr(0, lf);
        buffered.erase(0, lf + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      const ssize_t n = ::read(out, buf, sizeof buf);
      // At end of output, text without a line feed stays in the buffer and is not returned as a
      // line.
      if (n <= 0) return std::nullopt;
      buffered.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Every remaining line and the exit status.
  std::pair<Lines, int> finish() {
    // Output is drained before waiting for the exit, so the broker cannot block on a full pipe.
    // Each line gets its own 10 seconds, and waitpid then blocks until the process ends.
    Lines rest;
    while (auto l = line(10s)) rest.push_back(*l);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The id is reaped and may be given to another process, so the destructor must not signal it.
    pid = -1;
    // Death by a signal becomes 128 plus its number, as shells report it; SIGKILL gives 137.
    return {rest, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
  }
  std::string stderr_text() {
    std::string text;
    char buf[4096];
    // Reads until each write end is closed, so it blocks while the broker or its launcher still
    // runs. Call it after finish().
    for (ssize_t n; (n = ::read(err, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    return text;
  }
};

// Starts the broker with `env` added. With `parent_uid` its parent runs
// with that effective user id (as pkexec's caller does) and the broker as
// root; without, the test process is its parent.
std::unique_ptr<Broker> start(const std::map<std::string, std::optional<std::string>>& env,
                           std::optional<std::uint32_t> parent_uid) {
  int in[2], out[2], err[2];
  // The close-on-exec flag keeps these descriptors out of the executed program. The dup2 copies on
  // 0, 1 and 2 do not inherit the flag and stay open there.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    // Variables named in env are left out here and added below only if they have a value. An entry
    // without one therefore removes the variable from the child's environment.
    if (!env.contains(kv.substr(0, kv.find('=')))) envs.push_back(kv);
  }
  for (const auto& [k, v] : env)
    if (v) envs.push_back(k + "=" + *v);
  // These pointers refer into envs, which must not change from here until execve. Building the
  // array before the fork leaves the child nothing to allocate.
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0), ::dup2(out[1], 1), ::dup2(err[1], 2);
    // The launcher never executes: it must not keep the test's pipe ends.
    ::close_range(3, ~0u, 0);
    char* const argv[] = {const_cast<char*>(NUPI_INPUT_PROGRAM), nullptr};
    // Without a launcher this child becomes the broker itself, so the parent it sees is the test
    // process.
    if (!parent_uid) {
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    // Only the effective id changes. The real and saved ids stay 0, which is what allows the
    // second child to return to root below.
    if (::setresuid(0, *parent_uid, 0) != 0) ::_exit(126);
    ::prctl(PR_SET_DUMPABLE, 1);  // its /proc folder then shows the user
    // The second fork makes the launcher, with the user's effective id, the broker's parent.
    const pid_t broker = ::fork();
    if (broker == 0) {
      if (::setresuid(0, 0, 0) != 0) ::_exit(126);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ::close(0), ::close(1);
    // The launcher has given up its copies of stdin and stdout, so the test sees end of output
    // once the broker is gone. It then passes on the broker's status, because finish() can reap
    // only the launcher.
    int status = 0;
    ::waitpid(broker, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  ::close(in[0]), ::close(out[1]), ::close(err[1]);
  // The child's pipe ends had to be closed in this process first: a write end left open here would
  // keep line() from ever seeing the end of output.
  auto run = std::make_unique<Broker>();
  run->pid = pid, run->in = in[1], run->out = out[0], run->err = err[0];
  return run;
}

// Each case must end with exactly one "failed" line and status 1, never reaching "ready". No
// device folder or session is set up here.
TEST(BrokerStart, RefusesAsTheChecksSay) {
  struct Case {
    const char* what;
    // Nothing leaves PKEXEC_UID unset, while an empty string sets it to empty; the two give
    // different errors.
    std::optional<std::string> uid;
    std::optional<std::uint32_t> parent;
    // Whether NUPI_TEST_INPUT_BROKER names the program under test. If false, the variable is
    // removed, even when the test's own environment has it.
    bool installed;
    std::string text;
  };
  // 4294967296 is one more than 32 bits can hold. The "\xff" "1" literal is split because a hex
  // escape would otherwise take in the 1 as another digit.
  const std::vector<Case> cases = {
      {"no PKEXEC_UID", std::nullopt, std::nullopt, true, "environment variable not found"},
      {"empty", "", std::nullopt, true, "cannot parse integer from empty string"},
      {"a sign", "-1", std::nullopt, true, "invalid digit found in string"},
      {"root", "0", std::nullopt, true, "a desktop user must request input access"},
      {"too large", "4294967296", std::nullopt, true, "number too large to fit in target type"},
      {"not valid unicode", "\xff" "1", std::nullopt, true, "environment variable was not valid unicode: \"\\xff1\""},
      // "+N" is taken as N: the root-owned parent is then another owner.
      {"+N, parent of another owner", "+4321", std::nullopt, true, "input client has another owner"},
      {"a copy elsewhere", "4321", USER, false, "input broker is not the installed executable"},
      {"no login1 session", "4321", USER, true, "is not logged in"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::optional<std::string>> env = {{"PKEXEC_UID", c.uid}};
    if (c.installed) env["NUPI_TEST_INPUT_BROKER"] = NUPI_INPUT_PROGRAM;
    else env["NUPI_TEST_INPUT_BROKER"] = std::nullopt;
    auto run = start(env, c.parent);
    auto [lines, status] = run->finish();
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_EQ(lines[0].rfind("failed ", 0), 0u) << c.what;
    // For this case only part of the message is compared, and stderr is not checked.
    if (std::string(c.what) == "no login1 session") {
      EXPECT_NE(lines[0].find(c.text), std::string::npos) << lines[0];
    } else {
      EXPECT_EQ(lines[0], "failed " + c.text) << c.what;
      EXPECT_EQ(run->stderr_text(), "Nupi input: " + c.text + "\n") << c.what;
    }
    EXPECT_EQ(status, 1) << c.what;
  }
}

// A broker that is allowed to start: a login1 session for USER and a device folder with its uinput
// file. Tests may change either before calling start_broker().
struct BrokerRun : ::testing::Test {
  void SetUp() override {
    // The file must exist beforehand, or the broker would first try to load the uinput module and
    // the log would begin with a modprobe line.
    std::ofstream(devices.path() / "uinput");
    fake.add_session("c1", USER);
    fake.pid_session(0, "c1");
  }
  std::unique_ptr<Broker> start_broker() {
    return start({{"PKEXEC_UID", std::to_string(USER)},
                  {"NUPI_TEST_INPUT_BROKER", NUPI_INPUT_PROGRAM},
                  {"NUPI_TEST_INPUT_DEVICES", devices.path().string()}},
                 USER);
  }
  Lines log() {
    Lines lines;
    std::ifstream in(devices.path() / "uinput.log");
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  test_support::Login1Fake fake;
  fake_input::Folder devices;
};

TEST_F(BrokerRun, AnswersPastesAndEndsWithItsInput) {
  auto run = start_broker();
  EXPECT_EQ(run->line(), "ready");
  run->write("paste 007\n");
  EXPECT_EQ(run->line(), "pasted 007");  // echoed, not re-formatted
  // "paste " and 26 digits make 32 bytes, exactly request_limit. The number is too big for a
  // 64-bit integer, so it must be carried as text.
  run->write("paste " + std::string(26, '1') + "\n");
  EXPECT_EQ(run->line(), "pasted " + std::string(26, '1'));
  run->close_input();
  auto [lines, status] = run->finish();
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(status, 0);
  // The whole log is compared: one keyboard that can send only keys 29 and 47, created once and
  // destroyed at the normal end.
  EXPECT_EQ(log(), (Lines{"UI_SET_EVBIT 1", "UI_SET_KEYBIT 29", "UI_SET_KEYBIT 47", "UI_DEV_CREATE", "UI_DEV_DESTROY"}));
}

TEST_F(BrokerRun, BadRequestsEndIt) {
  struct Case {
    const char* what;
    std::string bytes;
    Lines lines;
    int status;
  };
  // With 27 digits the request is 33 bytes, one over the limit, and counts as end of input: no
  // line, status 0. A complete but unknown request is a failure with status 1.
  const std::vector<Case> cases = {
      {"27 digits end it silently", "paste " + std::string(27, '1') + "\n", {}, 0},
      {"CR LF", "paste 1\r\n", {"failed unknown input operation"}, 1},
      {"another word", "type 1\n", {"failed unknown input operation"}, 1},
      {"an empty line", "\n", {"failed unknown input operation"}, 1},
      {"a last line without its line feed", "paste 1", {}, 0},
  };
  for (const auto& c : cases) {
    auto run = start_broker();
    ASSERT_EQ(run->line(), "ready") << c.what;
    run->write(c.bytes);
    // Without a line feed the broker keeps waiting for more, so only this case closes the input.
    // In the others the broker has to end on its own.
    if (std::string(c.what) == "a last line without its line feed") run->close_input();
    auto [lines, status] = run->finish();
    EXPECT_EQ(lines, c.lines) << c.what;
    EXPECT_EQ(status, c.status) << c.what;
    // The keyboard is gone before the failure line is written.
    EXPECT_EQ(log().back(), "UI_DEV_DESTROY") << c.what;
  }
}

TEST_F(BrokerRun, FollowsTheSession) {
  devices.plug("event0", fake_input::keyboard_caps);
  auto run = start_broker();
  EXPECT_EQ(run->line(), "ready");
  devices.hold("event0", 29, true);
  EXPECT_EQ(run->line(), "mods 1");
  // Ctrl held: the paste is refused.
  run->write("paste 1\n");
  EXPECT_EQ(run->line(), "refused 1");

  // Locking ends the permission and voids the key state, so "lost" follows although no device went
  // away. Pastes are then refused, but the broker keeps running.
  fake.set("c1", "LockedHint", g_variant_new_boolean(TRUE));
  EXPECT_EQ(run->line(), "suspended");
  EXPECT_EQ(run->line(), "lost");
  run->write("paste 2\n");
  EXPECT_EQ(run->line(), "refused 2");

  // The release comes while the session is suspended: no "mods 0" is reported, and the next line
  // is "ready". Without it, paste 3 would be refused for the held Ctrl.
  devices.hold("event0", 29, false);
  fake.set("c1", "LockedHint", g_variant_new_boolean(FALSE));
  EXPECT_EQ(run->line(), "ready");
  run->write("paste 3\n");
  EXPECT_EQ(run->line(), "pasted 3");

  // login1 falls silent: one "unavailable", then the session counts as not
  // allowed.
  fake.answering(false);
  const auto first = run->line();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rfind("unavailable ", 0), 0u) << *first;
  EXPECT_EQ(run->line(), "suspended");
  EXPECT_EQ(run->line(), "lost");
  // Half a second of silence shows that the failure is not reported again while login1 stays
  // silent.
  EXPECT_EQ(run->line(500ms), std::nullopt);
  fake.answering(true);
  EXPECT_EQ(run->line(), "ready");
  // A fresh keyboard at every change to allowed.
  Lines created;
  for (const auto& l : log())
    if (l == "UI_DEV_CREATE") created.push_back(l);
  // One at the start, one after the unlock and one after login1 answers again.
  EXPECT_EQ(created.size(), 3u);
}

// A lock at the start ends the broker with a failure, unlike a lock during a run, which only
// suspends it.
TEST_F(BrokerRun, ALockedSessionAtStartIsRefused) {
  fake.set("c1", "LockedHint", g_variant_new_boolean(TRUE));
  auto run = start_broker();
  auto [lines, status] = run->finish();
  EXPECT_EQ(lines, (Lines{"failed unlock the active local desktop before allowing dictation"}));
  EXPECT_EQ(status, 1);
}

}  // namespace
