// A test program on the real journal writer:
//   journal_writer append FOLDER THREADS COUNT [TAG]   appends Heard lines
//       from THREADS threads and writes each answered line's text to stdout;
//   journal_writer forget FOLDER ID              forgets one dictation;
//   journal_writer mark FOLDER ID                appends one "gone" mark.
// Each prints its error, if any, as "error: ..." and exits 1.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "dictation/history.hpp"
#include "dictation/list.hpp"

namespace history = dictation::history;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: journal_writer append|forget|mark FOLDER ...\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::filesystem::path folder = argv[2];
  if (mode == "append" && (argc == 5 || argc == 6)) {
    const std::string tag = argc == 6 ? argv[5] : "";
    const int threads = std::atoi(argv[3]), count = std::atoi(argv[4]);
    std::mutex out;
    std::vector<std::thread> all;
    bool failed = false;
    for (int t = 0; t < threads; ++t)
      all.emplace_back([&, t] {
        for (int i = 0; i < count; ++i) {
          const std::string text = tag + "t" + std::to_string(t) + "-" + std::to_string(i);
          auto r = history::append(folder, history::Heard{"w" + std::to_string(t), history::stamp(history::now_ms()),
                                                          text, "en", std::nullopt});
          std::lock_guard lock(out);
          if (!r) {
            std::fprintf(stderr, "error: %s\n", r.error().c_str());
            failed = true;
            return;
          }
          // Reported only once the append answered: one whole write, so a
          // kill never leaves half a report.
          (void)base::write_all(1, text + "\n");
        }
      });
    for (auto& t : all) t.join();
    return failed ? 1 : 0;
  }
  if (mode == "forget") {
    auto r = dictation::list::forget(folder, argv[3], history::stamp(history::now_ms()));
    if (!r) {
      std::printf("error: %s\n", r.error().c_str());
      return 1;
    }
    std::printf("%s\n", r->to_json().dump().c_str());
    return 0;
  }
  if (mode == "mark") {
    auto r = history::append(folder, history::Mark{argv[3], history::stamp(history::now_ms()), "gone"});
    if (!r) {
      std::printf("error: %s\n", r.error().c_str());
      return 1;
    }
    std::printf("ok\n");
    return 0;
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
