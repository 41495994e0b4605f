// journal_bench [FOLDER]: prints, for a folder on the file system under test
// (the build folder's by default):
//   - the cost of one history::append, beside a Python loop that opens,
//     appends, fdatasyncs and closes per line on the same file system;
//   - list::read (dictation_history) and upload::read + pending_in
//     (dictation_unsent) on a 50,000-line journal of 10,000 dictations,
//     beside `jq -c . >/dev/null` on the same file.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "dictation/history.hpp"
#include "dictation/list.hpp"
#include "dictation/upload.hpp"

namespace fs = std::filesystem;
namespace history = dictation::history;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double shell_ms(const std::string& cmd) {
  auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
  return ms_since(t0);
}

int main(int argc, char** argv) {
  const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::current_path();
  const fs::path dir = root / "journal-bench";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const int lines = 2000;
  const history::Record rec = history::Heard{"18bcfe5a7b1-d1", history::stamp(1700000000123), std::string(120, 'w'), "en", {}};
  const std::string line = history::line_of(rec);

  // Appends, three rounds each, alternating with the Python loop.
  double ours = 1e18, python = 1e18;
  const std::string py = "/usr/bin/python3 -c 'import os,sys\nline=sys.argv[2].encode()\nfor _ in range(" +
                         std::to_string(lines) +
                         "):\n fd=os.open(sys.argv[1],os.O_WRONLY|os.O_APPEND|os.O_CREAT,0o600)\n os.write(fd,line)\n "
                         "os.fdatasync(fd)\n os.close(fd)' " +
                         (dir / "py.jsonl").string() + " '" + line.substr(0, line.size() - 1) + "\n'";
  for (int round = 0; round < 3; ++round) {
    fs::remove(dir / "dictations.jsonl");
    auto t0 = Clock::now();
    for (int i = 0; i < lines; ++i)
      if (!history::append(dir, rec)) return 1;
    ours = std::min(ours, ms_since(t0) / lines);
    fs::remove(dir / "py.jsonl");
    // The interpreter's start is taken out: an empty loop of the same run.
    const double start = shell_ms("/usr/bin/python3 -c 'pass'");
    python = std::min(python, (shell_ms(py) - start) / lines);
  }
  std::printf("append per line: nupi %.3f ms, python open/append/fdatasync/close %.3f ms (ratio %.2f)\n", ours, python,
              ours / python);

  // 10,000 dictations of five lines each.
  {
    std::ofstream out(dir / "dictations.jsonl", std::ios::binary | std::ios::trunc);
    for (int d = 0; d < 10000; ++d) {
      const std::string id = "18bcfe5a7b1-d" + std::to_string(d);
      const std::string at = history::stamp(1700000000000 + static_cast<std::uint64_t>(d) * 1000);
      out << history::line_of(history::Kept{id, at, history::audio_path(id), 1500, "acct"})
          << history::line_of(history::Heard{id, at, "words heard for dictation " + std::to_string(d), "en", {}})
          << history::line_of(history::Said{id, at, "words said", "Words said.", "en", "Gedit", "org.gnome.gedit"})
          << history::line_of(history::Became{id, at, "pasted", {}})
          << history::line_of(history::MeasuredLine{id, at, {40, "none", {}, "kept"}});
    }
  }
  double hist = 1e18, unsent = 1e18, jq = 1e18;
  for (int round = 0; round < 5; ++round) {
    auto t0 = Clock::now();
    auto l = dictation::list::read(dir);
    if (!l || l->size() != 10000) return 1;
    hist = std::min(hist, ms_since(t0));
    t0 = Clock::now();
    auto text = dictation::upload::read(dir);
    if (!text) return 1;
    auto p = dictation::upload::pending_in(*text, 1800000000000);
    if (p.unsent.size() != 10000) return 1;
    unsent = std::min(unsent, ms_since(t0));
    jq = std::min(jq, shell_ms("jq -c . " + (dir / "dictations.jsonl").string() + " >/dev/null"));
  }
  std::printf("50,000 lines: dictation_history %.1f ms, dictation_unsent %.1f ms, jq -c . %.1f ms\n", hist, unsent, jq);
  fs::remove_all(dir);
  return 0;
}
