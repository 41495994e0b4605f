// The journal under a real kill -9, under strace, and on a full or
// read-only tmpfs in a private mount namespace.
#include <gtest/gtest.h>
#include <test_support/run.hpp>
#include <test_support/temp_dir.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dictation/history.hpp"
#include "dictation/list.hpp"
#include "dictation/upload.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace history = dictation::history;
namespace list = dictation::list;
namespace upload = dictation::upload;
using history::Json;
using test_support::TempDir;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The writer program, its stdout on a pipe.
struct Writer {
  pid_t pid = -1;
  int out = -1;
  std::string head;  // what await_first_report read
  explicit Writer(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<std::string> all{JOURNAL_WRITER};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, JOURNAL_WRITER, &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out = fds[0];
  }
  // Waits, bounded, until it has reported something: a slow start (a
  // sanitized child on a loaded machine) must not use up the time before
  // the kill.
  void await_first_report() {
    pollfd p{out, POLLIN, 0};
    if (::poll(&p, 1, 20000) > 0) {
      char buf[4096];
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n > 0) head.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Everything it wrote, once it has ended.
  std::string finish(bool kill) {
    if (kill && pid > 0) ::kill(pid, SIGKILL);
    std::string text = std::move(head);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(out);
    int st = 0;
    if (pid > 0) ::waitpid(pid, &st, 0);
    return text;
  }
};

// Every line parses with jq but the pieces kills tore: SIGKILL can end a
// write short where it crosses a page, and the next append starts a line of
// its own after the piece, which the readers skip.
void expect_jq_reads(const fs::path& journal, const std::set<std::string>& torn = {}) {
  const std::string text = slurp(journal);
  std::string whole;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a torn last line
    const std::string line = text.substr(at, end - at);
    if (!torn.contains(line)) (whole += line) += '\n';
    at = end + 1;
  }
  const fs::path check = journal.parent_path() / "whole-lines.jsonl";
  put(check, whole);
  auto r = test_support::run_shell("jq -c . <" + check.string() + " >/dev/null 2>&1");
  EXPECT_EQ(r.code, 0) << "jq refused a whole line";
  fs::remove(check);
}

TEST(JournalKill, ReportedLinesSurviveKillNineFromEightThreads) {
  TempDir dir(fs::temp_directory_path(), "journal-kill-");
  const auto journal = dir.path / "dictations.jsonl";
  std::mt19937 rng(34);
  std::map<std::string, int> reported;
  std::set<std::string> torn;
  int marks = 0;
  for (int round = 0; round < 50; ++round) {
    Writer w({"append", dir.path.string(), "8", "100000", "r" + std::to_string(round) + "-"});
    ASSERT_GT(w.pid, 0);
    w.await_first_report();
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(2000, 40000)(rng)));
    const std::string out = w.finish(true);
    list::each_line(out, [&](std::string_view line) {
      if (!line.empty()) ++reported[std::string(line)];
    });
    // Every reported line is in the file exactly once.
    const std::string text = slurp(journal);
    if (!text.empty() && text.back() != '\n') torn.insert(text.substr(text.rfind('\n') + 1));
    std::map<std::string, int> found;
    list::each_line(text, [&](std::string_view line) {
      if (auto l = upload::read_line(line); l && l->heard) ++found[*l->heard];
    });
    for (const auto& [line, n] : reported) {
      ASSERT_EQ(n, 1) << line;
      ASSERT_EQ(found[line], 1) << "round " << round << ": " << line;
    }
    expect_jq_reads(journal, torn);
    // The next append starts on a line of its own.
    ASSERT_TRUE(history::append(dir.path, history::Mark{"m" + std::to_string(round), "t", "gone"}));
    ++marks;
    const std::string after = slurp(journal);
    const std::string mark = "{\"id\":\"m" + std::to_string(round) + "\",\"at\":\"t\",\"kind\":\"gone\"}\n";
    ASSERT_GE(after.size(), mark.size());
    EXPECT_EQ(after.substr(after.size() - mark.size()), mark);
    if (after.size() > mark.size()) {
      EXPECT_EQ(after[after.size() - mark.size() - 1], '\n');
    }
    expect_jq_reads(journal, torn);
  }
  EXPECT_GT(reported.size(), 50u) << "the writer hardly wrote";
  std::printf("kills tore %zu lines\n", torn.size());
  // The readers still answer on what the kills left.
  auto entries = list::read(dir.path);
  ASSERT_TRUE(entries) << entries.error();
  EXPECT_EQ(entries->size(), 8u);
  auto text = upload::read(dir.path);
  ASSERT_TRUE(text);
  (void)upload::pending_in(*text, history::now_ms());
  auto forgot = list::forget(dir.path, "w3", history::stamp(history::now_ms()));
  ASSERT_TRUE(forgot) << forgot.error();
  EXPECT_GT(forgot->lines, 0u);
  EXPECT_EQ(list::read(dir.path)->size(), 7u);
  (void)marks;
}

TEST(JournalKill, AKillDuringAForgetLeavesTheOldOrTheNewJournalWhole) {
  TempDir dir(fs::temp_directory_path(), "journal-forget-kill-");
  const auto journal = dir.path / "dictations.jsonl";
  std::string old;
  for (int i = 0; i < 300000; ++i)
    old += R"({"id":")" + std::string(i % 3 == 0 ? "gone-d1" : "stay-d2") + R"(","at":"2023-01-01T00:00:00.000Z","heard":"line )" +
           std::to_string(i) + "\"}\n";
  // What stays: every line of the other dictation.
  std::string kept;
  list::each_line(old, [&](std::string_view l) {
    if (l.find("stay-d2") != std::string_view::npos) (kept += l) += '\n';
  });
  // One forget to its end says how long a forget takes here; the kills fall
  // anywhere in that time and a little after.
  put(journal, old);
  const auto t0 = std::chrono::steady_clock::now();
  Writer whole({"forget", dir.path.string(), "gone-d1"});
  ASSERT_NE(whole.finish(false).find("\"lines\":100000"), std::string::npos);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  std::mt19937 rng(54);
  int old_seen = 0, new_seen = 0;
  for (int round = 0; round < 10; ++round) {
    put(journal, old);
    Writer w({"forget", dir.path.string(), "gone-d1"});
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<long>(0, took.count() * 6 / 5)(rng)));
    (void)w.finish(true);
    const std::string now = slurp(journal);
    if (now == old) {
      ++old_seen;
      continue;
    }
    ASSERT_TRUE(now.starts_with(kept)) << "round " << round << ": a mixture";
    const std::string rest = now.substr(kept.size());
    EXPECT_TRUE(rest.starts_with(R"({"at":")") && rest.ends_with(R"(","id":"gone-d1","kind":"deleted"})" "\n") &&
                std::count(rest.begin(), rest.end(), '\n') == 1)
        << rest;
    ++new_seen;
  }
  std::printf("forget killed: %d old, %d new journals\n", old_seen, new_seen);
}

TEST(JournalSync, OneFdatasyncPerLine) {
  TempDir dir(fs::temp_directory_path(), "journal-strace-");
  const auto trace = dir.path / "trace.txt";
  // The leak checker cannot run under ptrace; the sanitizer build turns it off here.
  auto r = test_support::run_shell("ASAN_OPTIONS=detect_leaks=0 strace -f -e trace=fdatasync -o " + trace.string() + " " + JOURNAL_WRITER +
                                   " append " + (dir.path / "j").string() + " 2 10 >/dev/null 2>&1");
  ASSERT_EQ(r.code, 0);
  const std::string t = slurp(trace);
  std::size_t calls = 0;
  for (std::size_t at = t.find("fdatasync("); at != std::string::npos; at = t.find("fdatasync(", at + 1)) ++calls;
  EXPECT_EQ(calls, 20u) << t;
}

// ---------------------------------------------------------------- tmpfs

// Runs this program's Inside tests in a private mount namespace on a small
// tmpfs: root ignores file modes, so only a real full or read-only file
// system makes the writes fail.
TEST(JournalTmpfs, FullAndReadOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root in a mount namespace";
  TempDir dir(fs::temp_directory_path(), "journal-tmpfs-");
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  auto r = test_support::run_shell("unshare -m sh -c 'mount --make-rprivate / && mount -t tmpfs -o size=512k tmpfs " +
                                   dir.path.string() + " && NUPI_JOURNAL_TMPFS=" + dir.path.string() + " " + self +
                                   " --gtest_filter=Inside.*' 2>&1");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("[  PASSED  ] 2 tests"), std::string::npos) << r.out;
}

const char* tmpfs_dir() { return std::getenv("NUPI_JOURNAL_TMPFS"); }

std::string journal_of(int lines) {
  std::string out;
  for (int i = 0; i < lines; ++i)
    out += R"({"id":")" + std::string(i % 2 ? "x-d2" : "o-d1") + R"(","at":"2023-01-01T00:00:00.000Z","heard":"line )" +
           std::to_string(i) + "\"}\n";
  return out;
}

TEST(Inside, AFullDiskFailsTheRewriteAndLeavesTheJournal) {
  if (!tmpfs_dir()) GTEST_SKIP() << "run by JournalTmpfs.FullAndReadOnly";
  const fs::path home = fs::path(tmpfs_dir()) / "full";
  const std::string old = journal_of(2000);
  put(home / "dictations.jsonl", old);
  put(home / "dictations" / "x-d2.ogg", "OggS");
  // Fill what is left.
  {
    std::ofstream fill(home / "fill", std::ios::binary);
    const std::string block(4096, 'z');
    for (int i = 0; i < 1000 && fill.good(); ++i) fill.write(block.data(), block.size()), fill.flush();
  }
  auto r = list::forget(home, "x-d2", "2024-01-01T00:00:00.000Z");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "history rewrite: No space left on device");
  EXPECT_EQ(slurp(home / "dictations.jsonl"), old);
  EXPECT_FALSE(fs::exists(home / "dictations.jsonl.forget"));
  EXPECT_FALSE(history::FORGOTTEN.has("x-d2"));
  // A line that finds no room fails as a write; with room again the next
  // one is written, on a line of its own, and the id still takes lines.
  auto w = history::append(home, history::Heard{"x-d2", "t", std::string(65536, 'h'), "en", {}});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "history write: No space left on device");
  fs::remove(home / "fill");
  ASSERT_TRUE(history::append(home, history::Mark{"x-d2", "t", "uploaded"}));
  const std::string now = slurp(home / "dictations.jsonl");
  EXPECT_TRUE(now.ends_with("\n{\"id\":\"x-d2\",\"at\":\"t\",\"kind\":\"uploaded\"}\n"));
  EXPECT_TRUE(now.starts_with(old));
  // The torn line stays where it is; the lines around it still read.
  auto jq = test_support::run_shell("tail -n 1 " + (home / "dictations.jsonl").string() + " | jq -c . >/dev/null 2>&1");
  EXPECT_EQ(jq.code, 0);
}

TEST(Inside, AReadOnlyFileSystemRefusesEveryChange) {
  if (!tmpfs_dir()) GTEST_SKIP() << "run by JournalTmpfs.FullAndReadOnly";
  const fs::path home = fs::path(tmpfs_dir()) / "ro";
  const std::string old = journal_of(10);
  put(home / "dictations.jsonl", old);
  put(home / "dictations" / "x-d2.ogg", "OggS");
  put(home / "other" / "dictations.jsonl", old);
  ASSERT_EQ(std::system(("mount -o remount,ro " + std::string(tmpfs_dir())).c_str()), 0);
  EXPECT_EQ(history::append(home, history::Mark{"x-d2", "t", "gone"}).error(), "history open: Read-only file system");
  EXPECT_EQ(list::forget(home, "x-d2", "t").error(), "audio remove: Read-only file system");
  EXPECT_EQ(list::forget(home / "other", "x-d2", "t").error(), "history rewrite: Read-only file system");
  EXPECT_EQ(list::read(home)->size(), 2u);
  EXPECT_EQ(slurp(home / "dictations.jsonl"), old);
  EXPECT_FALSE(history::FORGOTTEN.has("x-d2"));
  (void)std::system(("mount -o remount,rw " + std::string(tmpfs_dir())).c_str());
}

}  // namespace
