// How a recording ends when nobody stops it properly: killed outright, the
// session ending with SIGTERM or SIGHUP, or its length limit reached. The
// real program records from the sound server; the files are judged with
// opusinfo and opusdec, and a restarted program offers what was left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <random>
#include <optional>
#include <regex>
#include <unistd.h>

#include <test_support/temp_dir.hpp>

#include "program.hpp"

namespace {

using e2e::Json;
using e2e::Program;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string shell(const std::string& cmd) { return test_support::run_shell(cmd).out; }

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// opusinfo's "Playback length: 0m:12.345s".
double opusinfo_length(const std::string& path, std::string* info = nullptr) {
  std::string out = shell("opusinfo '" + path + "' 2>&1");
  if (info) *info = out;
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(Playback length: (\d+)m:([0-9.]+)s)"))) return -1;
  return std::stod(m[1]) * 60 + std::stod(m[2]);
}

double decoded_length(const std::string& path, const fs::path& out) {
  shell("opusdec --quiet --rate 48000 --float '" + path + "' '" + out.string() + "' 2>&1");
  std::error_code ec;
  auto bytes = fs::file_size(out, ec);
  fs::remove(out, ec);
  return ec ? -1 : static_cast<double>(bytes) / 8 / 48000;
}

// A busy machine: a busy loop on every core at the lowest priority, so the
// program (at the ordinary one) is slowed, not starved. Stopped by PID.
class Hogs {
 public:
  Hogs() {
    const long cores = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    for (long i = 0; i < cores; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        const int niced = ::nice(19);
        (void)niced;
        volatile unsigned long n = 0;
        for (;;) n = n + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Hogs() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  Hogs(const Hogs&) = delete;
  Hogs& operator=(const Hogs&) = delete;
  size_t count() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

struct Ending : ::testing::Test {
  test_support::TempDir tmp{fs::temp_directory_path(), "nupi-ending-"};
  Program program;
  std::string start_recording_folder_;

  void SetUp() override {
    ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run under with-pulse";
  }
  void start_program() {
    auto r = program.start({NUPI_PROGRAM}, tmp.path);
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  std::string start_recording(const std::string& id, Json limit = nullptr) {
    const Json payload = {{"meetingId", id},      {"sourceId", nullptr}, {"microphone", true}, {"system", true},
                          {"micUid", nullptr},    {"outputUid", nullptr}, {"assist", false},   {"limitSec", limit}};
    Json started = program.invoke("plugin:capture|start_capture", {{"payload", payload}});
    EXPECT_TRUE(started.contains("ok")) << started.dump();
    std::string path = started.contains("ok") ? started["ok"].value("path", "") : "";
    if (!path.empty()) start_recording_folder_ = fs::path(path).parent_path().string();
    return path;
  }
  Json status() { return program.invoke("plugin:capture|capture_status")["ok"]; }
  // Polls the status until `sec` seconds have passed; answers the last
  // elapsedSec seen.
  double record_for(double sec) {
    double elapsed = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(sec);
    while (std::chrono::steady_clock::now() < until) {
      elapsed = status().value("elapsedSec", elapsed);
      std::this_thread::sleep_for(200ms);
    }
    return elapsed;
  }
  // The orphan scan once the fresh files are old enough.
  Json orphans() {
    Json scan;
    for (int i = 0; i < 4; ++i) {
      scan = program.invoke("plugin:capture|orphan_recordings");
      EXPECT_TRUE(scan.contains("ok")) << scan.dump();
      if (!scan.contains("ok") || scan["ok"]["retryInMs"].is_null()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(scan["ok"]["retryInMs"].get<uint64_t>()));
    }
    return scan.value("ok", Json());
  }
};

// Killed at random moments, half the rounds on a busy machine: the file
// keeps all but about the last second (pages close every second and the
// audio is encoded 200 ms behind the slower half), and the next start
// offers it unsealed.
TEST_F(Ending, KilledOutrightTheFileHoldsAllButTheLastSecondsAndIsOfferedAgain) {
  const char* seed_text = std::getenv("NUPI_KILL_SEED");
  const unsigned seed = seed_text ? static_cast<unsigned>(std::stoul(seed_text)) : std::random_device{}();
  std::fprintf(stderr, "kill seed %u (NUPI_KILL_SEED repeats it)\n", seed);
  std::mt19937 rng(seed);
  // The benchmark of the loss asks for more rounds, for earlier kills
  // (NUPI_KILL_LATEST seconds), or for one kind only (NUPI_KILL_LOAD "busy"
  // or "idle").
  const char* latest_text = std::getenv("NUPI_KILL_LATEST");
  const double latest = latest_text ? std::max(4.0, std::atof(latest_text)) : 30.0;
  std::uniform_real_distribution<double> moment(3.0, latest);
  const char* rounds_text = std::getenv("NUPI_KILL_ROUNDS");
  const int rounds = rounds_text ? std::max(1, std::atoi(rounds_text)) : 6;
  const std::string load = std::getenv("NUPI_KILL_LOAD") ? std::getenv("NUPI_KILL_LOAD") : "";
  for (int round = 1; round <= rounds; ++round) {
    const bool busy = load == "busy" || (load != "idle" && round % 2 == 0);
    SCOPED_TRACE("round " + std::to_string(round) + (busy ? " (busy)" : " (idle)"));
    start_program();
    if (round > 1) {
      // The last round's file, judged by this process.
      Json scan = orphans();
      bool seen = false;
      for (const auto& f : scan["files"]) seen = seen || f["name"] == "kill-" + std::to_string(round - 1);
      EXPECT_TRUE(seen) << scan.dump();
    }
    std::optional<Hogs> hogs;
    if (busy) hogs.emplace();
    const std::string id = "kill-" + std::to_string(round);
    const std::string path = start_recording(id);
    ASSERT_FALSE(path.empty());
    const double at = moment(rng);
    const double elapsed = record_for(at);
    const double killed_at = wall_now();
    program.control.close();
    program.child.kill();
    hogs.reset();

    const double decoded = decoded_length(path, tmp.path / "decoded.f32");
    std::fprintf(stderr, "killed %.1f s in: %.2f s of status, %.2f s in the file%s\n", at, elapsed, decoded,
                 busy ? " (busy)" : "");
    EXPECT_GE(decoded, elapsed - 2.0);
    std::string info;
    // A file of its two header pages has no playback length for opusinfo.
    const double length = std::max(opusinfo_length(path, &info), 0.0);
    if (round == 1) std::fprintf(stderr, "%s\n", info.c_str());

    start_program();
    Json scan = orphans();
    Json found;
    for (const auto& f : scan["files"])
      if (f["name"] == id) found = f;
    ASSERT_TRUE(found.is_object()) << scan.dump();
    EXPECT_EQ(found["sealed"], false) << found.dump();
    ASSERT_TRUE(found["durationSec"].is_number()) << found.dump();
    EXPECT_NEAR(found["durationSec"].get<double>(), length, 0.05) << found.dump();
    ASSERT_TRUE(found.contains("ended")) << found.dump();
    const Json& ended = found["ended"];
    EXPECT_EQ(ended["cause"], "unknown") << found.dump();
    EXPECT_FALSE(ended.contains("detail")) << found.dump();
    EXPECT_EQ(ended["duringStop"], false) << found.dump();
    const double alive = ended["aliveAt"].get<double>();
    EXPECT_LE(alive, killed_at + 0.5) << found.dump();
    EXPECT_GE(alive, killed_at - 5.5) << found.dump();
    program.control.close();
    program.child.kill();
  }
}

TEST_F(Ending, SessionEndingSignalsFinishTheFileAndEndTheProgram) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGHUP");
    start_program();
    const std::string id = sig == SIGTERM ? "term" : "hup";
    const std::string path = start_recording(id);
    ASSERT_FALSE(path.empty());
    const double elapsed = record_for(10.0);
    ::kill(program.child.pid(), sig);
    auto ended = program.child.wait(6s);
    ASSERT_TRUE(ended.has_value()) << "still running 6 s after the signal";
    program.control.close();

    std::string info;
    const double length = opusinfo_length(path, &info);
    // Sealed: opusinfo finds no error and the end-of-stream page.
    EXPECT_EQ(info.find("ERROR"), std::string::npos) << info;
    EXPECT_EQ(info.find("EOS"), std::string::npos) << info;
    EXPECT_GE(decoded_length(path, tmp.path / "decoded.f32"), elapsed - 0.2) << info;
    EXPECT_GT(length, 0);
    EXPECT_FALSE(fs::exists(fs::path(path).parent_path() / "last-words" / (id + ".json")));
  }

  // Without a recording nothing is written: the notes folder holds what it
  // held (the killed recordings' notes, when that test ran first).
  const fs::path notes = fs::path(start_recording_folder_) / "last-words";
  auto listing = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(notes, ec); !ec && it != fs::directory_iterator(); ++it)
      names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = listing();
  for (const char* id : {"term", "hup"})
    EXPECT_EQ(std::count(before.begin(), before.end(), std::string(id) + ".json"), 0) << id;
  start_program();
  ::kill(program.child.pid(), SIGTERM);
  ASSERT_TRUE(program.child.wait(6s).has_value());
  program.control.close();
  EXPECT_EQ(listing(), before);
}

TEST_F(Ending, TheLimitClosesTheRecordingAndThePageGetsTheKeptAnswer) {
  start_program();
  const std::string path = start_recording("limited", 4);
  ASSERT_FALSE(path.empty());
  Json st;
  for (int i = 0; i < 300; ++i) {
    st = status();
    if (st.value("stoppedBy", "") == "limit") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(st.value("recording", true), false) << st.dump();
  EXPECT_EQ(st.value("pendingStop", false), true) << st.dump();
  EXPECT_EQ(st.value("stoppedBy", ""), "limit") << st.dump();

  Json kept = program.invoke("plugin:capture|stop_capture");
  ASSERT_TRUE(kept.contains("ok")) << kept.dump();
  EXPECT_EQ(kept["ok"]["path"], path);
  Json again = program.invoke("plugin:capture|stop_capture");
  EXPECT_EQ(again.value("err", Json()), "nothing is recording") << again.dump();

  std::string info;
  const double length = opusinfo_length(path, &info);
  EXPECT_EQ(info.find("ERROR"), std::string::npos) << info;
  EXPECT_EQ(info.find("EOS"), std::string::npos) << info;
  EXPECT_GE(length, 4.0) << info;
  EXPECT_LE(length, 4.6) << info;
  program.control.close();
  program.child.kill();
}

}  // namespace
