// A test build's start marks on a cold start under a private desktop: each
// comes once, and they come in the order the start is built on, up to the
// frame that shows the landing screen.
#include <gtest/gtest.h>
#include <test_support/temp_dir.hpp>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "control_client.hpp"
#include "shell/start_marks.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::testing::Child;

struct Mark {
  std::string name;
  long long at_us = 0;
};

// Reads the whole file afresh on each call. A file that does not exist yet gives an empty list,
// because getline fails at once, so the test can poll before the program has written anything.
std::vector<Mark> read_marks(const fs::path& file) {
  std::vector<Mark> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    // With exceptions turned off, a line that is not JSON becomes a discarded value. The
    // is_object() test then comes first, so such a line fails the check without being indexed.
    auto j = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(j.is_object() && j["mark"].is_string() && j["at_us"].is_number_integer()) << line;
    if (j.is_object()) out.push_back({j.value("mark", ""), j.value("at_us", 0LL)});
  }
  return out;
}

struct Case {
  const char* what;
  const char* api_base;  // empty: the build's own, which names none
  const char* landing;   // the landing screen's name
};

class StartMarks : public ::testing::TestWithParam<Case> {};

TEST_P(StartMarks, ComeOnceAndInOrderUpToTheLandingScreen) {
  const Case& c = GetParam();
  const test_support::TempDir dir(fs::temp_directory_path(), "nupi-marks-");
  const fs::path file = dir.path / "marks.jsonl";
  std::vector<std::string> env{std::string(shell::start_marks::ENV) + "=" + file.string()};
  // The four base directories point into the fresh temporary folder, so the start finds no data,
  // settings or cache from an earlier run.
  for (const char* k : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    fs::create_directories(dir.path / k);
    env.push_back(std::string(k) + "=" + (dir.path / k).string());
  }
  // For an empty base the variable is left unset, not set to an empty string.
  if (*c.api_base) env.push_back(std::string("NUPI_TEST_API_BASE=") + c.api_base);

  // Taken from the wall clock in microseconds before the child exists, as the lower bound for
  // every at_us below.
  const long long before_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  Child child;
  ASSERT_TRUE(child.start({NUPI_PROGRAM}, env));
  const std::string painted = std::string("page:landing-painted:") + c.landing;
  std::vector<Mark> marks;
  // Running out of the 60 s is not reported here: the child is still ended first, and the missing
  // mark then fails further down.
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    marks = read_marks(file);
    if (std::any_of(marks.begin(), marks.end(), [&](const Mark& m) { return m.name == painted; })) break;
    std::this_thread::sleep_for(50ms);
  }
  // Anything late (a second document, a repeated set-up) would show here.
  std::this_thread::sleep_for(1s);
  marks = read_marks(file);
  ::kill(child.pid(), SIGTERM);
  // SIGTERM must lead to an orderly exit with 0; no exit status within 20 s becomes -1 and fails.
  EXPECT_EQ(child.wait(20s).value_or(-1), 0);

  std::map<std::string, long long> at;
  std::string all;
  for (const auto& m : marks) {
    all += m.name + " ";
    // emplace refuses a name it already holds, which is how a repeated mark is found; the first
    // time is kept for the order checks.
    EXPECT_TRUE(at.emplace(m.name, m.at_us).second) << "twice: " << m.name;
    EXPECT_GE(m.at_us, before_us) << m.name << " is older than the start";
  }
  SCOPED_TRACE(all);
  ASSERT_TRUE(at.contains(painted)) << "the landing screen never painted";
  ASSERT_FALSE(marks.empty());
  // This looks at the order of lines in the file, while the chains below compare times.
  EXPECT_EQ(marks.front().name, "process-start");

  // Each chain holds in this order, whatever else runs beside it.
  const std::vector<std::vector<std::string>> chains{
      {"process-start", "context-built", "toolkit-init", "toolkit-ready", "web-context-ready", "runtime-ready",
       "plugin-setup:single-instance", "plugin-setup:capture",
       "plugin-setup-end:capture", "plugin-setup:window-state", "builder-built", "loop-start"},
      {"loop-start", "window-created:main", "setup", "setup-step:updater", "setup-step:tray", "setup-step:main-window",
       "setup-end"},
      {"window-created:main", "web-process-spawn", "load-started:main", "load-committed:main",
       "page:dom-content-loaded", std::string("page:landing-shown:") + c.landing, painted},
      {"page:navigation-start", "page:dom-content-loaded"},
      {"window-created:main", "window-mapped:main"},
  };
  // A mark named in two chains ties them together: "loop-start" ends the first and begins the
  // second. Marks without such a tie, such as "window-mapped:main" and "load-started:main", may
  // come either way round.
  for (const auto& chain : chains) {
    for (std::size_t i = 0; i < chain.size(); ++i) {
      // Presence is settled before at[] is used, since at[] would insert a missing name with time
      // 0.
      ASSERT_TRUE(at.contains(chain[i])) << "no mark " << chain[i];
      if (i > 0) {
        // Equal times pass, as two marks can fall in the same microsecond.
        EXPECT_LE(at[chain[i - 1]], at[chain[i]]) << chain[i - 1] << " after " << chain[i];
      }
    }
  }
}

// The last argument names each case by its what text, so that text must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Landing, StartMarks,
                         ::testing::Values(Case{"not_configured", "", "fatal"},
                                           // Nothing listens there: the sign-in screen needs no server.
                                           Case{"signed_out", "http://127.0.0.1:9", "signin"}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
