// Writes the seed inputs that our own writers produce into tests/fuzz/corpus
// (fuzz_make_seeds CORPUS_DIR DEMO): a day journal, the scan child's
// answers, last-words notes, kept window places, the relaunch marker, the
// live-assist summaries file, the dictation journal, and a short real
// recording with a cut copy.
// The servers' answers and the pages' requests are kept as the fakes and
// the pages send them, written by hand beside these.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <capture/assist/doors.hpp>
#include <capture/day/child.hpp>
#include <capture/day/journal.hpp>
#include <capture/session/last_words.hpp>
#include <dictation/history.hpp>
#include <dictation/list.hpp>
#include <relaunch.hpp>
#include <shell/window_state.hpp>

namespace fs = std::filesystem;

namespace {

// Set once by main before any generator runs; put builds each output path from it.
fs::path root;

// Creates the target's folder on demand and truncates a file of the same name, so a second run
// replaces the seeds instead of adding to them. Binary mode keeps the bytes exactly as the writers
// made them.
void put(std::string_view target, std::string_view name, std::string_view bytes) {
  fs::create_directories(root / target);
  std::ofstream(root / target / name, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Counts instead of drawing random ids, so the journals come out with the same ids on each run:
// "m-seed-1", then "m-seed-2".
struct FixedMint : capture::day_plan::Mint {
  int n = 0;
  std::string mint() override { return "m-seed-" + std::to_string(++n); }
};

// One plan grows through three snapshots, so the order of calls matters: each put serialises only
// what has happened to the plan so far.
void journals() {
  using namespace capture;
  day::Facts facts;
  facts.startedAt = 1766138400.5;
  facts.running = true;
  // Already 3 in the empty-day seed, whose plan holds no pieces yet.
  facts.nextIndex = 3;
  facts.limitSec = 43200;
  day_plan::Plan plan;
  put("day_journal", "empty-day.json", day::journal_text(facts, plan));
  FixedMint mint;
  // Each piece begins at the second the one before it is judged: 1766138400.5 + 300.0 =
  // 1766138700.5. Piece 2 gets no verdict and is still open when the stop comes 99.5 seconds into
  // it.
  plan.began(0, 1766138400.5, 48000);
  plan.judged(0, 1766138700.5, 300.0, day_plan::Verdict::Speech, mint);
  plan.began(1, 1766138700.5, 48000);
  plan.judged(1, 1766139000.5, 300.0, day_plan::Verdict::Silent, mint);
  plan.began(2, 1766139000.5, 44100);
  put("day_journal", "running-day.json", day::journal_text(facts, plan));
  plan.stop("user", 1766139100.0, std::nullopt, mint);
  facts.running = false;
  facts.stoppedAt = 1766139100.0;
  facts.endedBy = "user";
  // The second fault is Cyrillic, so the journal writer also has to handle text outside ASCII.
  facts.faults = {"the speech scan did not answer for piece 2", "нупи"};
  put("day_journal", "stopped-day.json", day::journal_text(facts, plan));
}

void scan_answers() {
  using capture::day_scan::Scanned;
  // The two answers are complements: this one fills the first three fields and leaves the last
  // empty, the failed one does the reverse.
  Scanned good{300.02, std::vector<int>{0, 1, 1, 0, 1}, std::vector<int>{1, 1, 0, 0, 0}, std::nullopt};
  Scanned bad{std::nullopt, std::nullopt, std::nullopt, std::string("not an Ogg Opus file: no OpusHead")};
  put("scan_answer", "answer", capture::day_scan::to_line(good) + "\n");
  put("scan_answer", "failed", capture::day_scan::to_line(bad) + "\n");
  // The second noise line contains an opening brace without being JSON, so a brace alone does not
  // mark the answer.
  put("scan_answer", "noise-then-answer",
      "[scan] loading the model\nwarning: {not an answer\n" + capture::day_scan::to_line(good) + "\n");
}

void notes() {
  capture::last_words::Note n;
  n.pid = 4242;
  n.started_at = 1766138400.25;
  n.alive_at = 1766138460.75;
  n.uptime_sec = 3600.5;
  put("last_words", "alive", capture::last_words::serialise(n));
  // The same note is written again with two entries, one without its optional last field and one
  // with it.
  n.heard.push_back({"sigterm", 1766138461.0, std::nullopt});
  n.heard.push_back({"fault", 1766138462.0, std::string("src/capture.cpp:120")});
  put("last_words", "heard", capture::last_words::serialise(n));
}

void windows() {
  shell::window_state::KeptMap kept;
  kept["main"] = {120, 80, 1100, 760, false, false};
  put("window_state", "one", shell::window_state::to_text(kept));
  // The map keeps "main", so the second seed holds three windows, one of them with a negative
  // coordinate.
  kept["captions"] = {-1920, 0, 640, 120, false, false};
  kept["settings"] = {0, 0, 1920, 1080, true, true};
  put("window_state", "three", shell::window_state::to_text(kept));
}

void marker() {
  // The process id keeps runs going on at the same time out of each other's scratch folder.
  auto dir = fs::temp_directory_path() / ("nupi-seeds-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  relaunch::write(dir / "marker", "0.2.302");
  put("relaunch_marker", "marker", slurp(dir / "marker"));
  auto& a = capture::assist_doors::assist();
  a.set_folder(dir);
  capture::assist_send::Outcome o;
  o.ended = "stopped";
  o.sent_bytes = 64000;
  o.batches = 2;
  o.failure_kinds["timeout"] = 1;
  a.with_summaries(capture::assist_doors::summary("acct-1", "rec-2026-12-19", o, true));
  // The outcome is reused: only its ending changes, while the byte, batch and timeout counts carry
  // over into the second summary.
  o.ended = "revoked";
  a.with_summaries(capture::assist_doors::summary("acct-2", "rec-2026-12-18", o, false));
  put("assist_summaries", "two", slurp(a.file()));
  fs::remove_all(dir);
}

// Dictations around 2023-11-14T22:13:20Z: one settled and measured, one
// still settling, one uploaded, one forgotten, and a torn last line.
void dictations() {
  namespace h = dictation::history;
  auto dir = fs::temp_directory_path() / ("nupi-seeds-dict-" + std::to_string(::getpid()));
  // Records are appended, so a journal left under a reused process id would otherwise end up in
  // the seeds.
  fs::remove_all(dir);
  // A fixed clock in milliseconds keeps the stamps equal from run to run; at(900000) is fifteen
  // minutes earlier, 21:58:20Z.
  constexpr std::uint64_t now = 1700000000000;
  auto at = [&](std::uint64_t ago) { return h::stamp(now - ago); };
  auto add = [&](const h::Record& r) {
    // A failed append ends the run, since the seeds would otherwise be taken from a journal with a
    // record missing.
    if (auto ok = h::append(dir, r); !ok) {
      std::fprintf(stderr, "make_seeds: %s\n", ok.error().c_str());
      std::exit(1);
    }
  };
  const auto old = at(900000), young = at(120000);
  // The quotes and the umlaut make the writer deal with escaping and multi-byte text.
  add(h::Heard{"d-old", old, "hallo \"wörld\"", "de", nlohmann::ordered_json{{"words", 2}}});
  add(h::Said{"d-old", old, "hallo welt", "Hallo Welt.", "de", "Firefox", "firefox.desktop"});
  add(h::Kept{"d-old", old, "dictations/d-old.ogg", 1500, "acct-1"});
  add(h::Became{"d-old", at(899000), "pasted", std::nullopt});
  add(h::MeasuredLine{"d-old", at(898000), {412, "light", std::nullopt, "pasted"}});
  add(h::Heard{"d-young", young, "noch nicht", "de", std::nullopt});
  add(h::Kept{"d-young", young, "dictations/d-young.ogg", 800, "acct-1"});
  add(h::Became{"d-young", young, "copied", "no field"});
  add(h::Said{"d-sent", at(3600000), "sent", "Sent.", "en", std::nullopt, std::nullopt});
  add(h::Kept{"d-sent", at(3600000), "dictations/d-sent.ogg", 0, std::nullopt});
  add(h::Owner{"d-sent", at(3600000), "acct-2"});
  add(h::MeasuredLine{"d-sent", at(3599000), {}});
  add(h::Mark{"d-sent", at(3500000), "uploaded"});
  add(h::Heard{"d-gone", at(7200000), "forget me", "en", std::nullopt});
  add(h::Kept{"d-gone", at(7200000), "dictations/d-gone.ogg", 300, "acct-2"});
  add(h::Mark{"d-gone", at(7100000), "unsent"});
  // These two ids appear in no other record, so a reader meets a mark for a dictation it has never
  // seen.
  add(h::Mark{"d-refused", at(60000), "refused"});
  add(h::Mark{"d-lost", at(50000), "gone"});
  const auto journal = dir / h::FILE_NAME;
  // Taken before forget changes the journal on disk.
  put("dictation_journal", "written", slurp(journal));
  if (auto f = dictation::list::forget(dir, "d-gone", at(1000)); !f) {
    std::fprintf(stderr, "make_seeds: forget: %s\n", f.error().c_str());
    std::exit(1);
  }
  put("dictation_journal", "forgotten", slurp(journal));
  // A line torn by a crash, then the next append after it.
  auto text = slurp(journal);
  // The text is already in memory when trunc empties the file, and the temporary stream closes at
  // the end of this statement, so the next append finds the shortened journal.
  std::ofstream(journal, std::ios::binary | std::ios::trunc) << text.substr(0, text.size() - 30);
  add(h::Heard{"d-next", at(0), "after the tear", "en", std::nullopt});
  put("dictation_journal", "torn", slurp(journal));
  fs::remove_all(dir);
}

void recording(const char* demo) {
  auto dir = fs::temp_directory_path() / ("nupi-seeds-ogg-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto file = dir / "piece.ogg";
  // The single quotes let both paths contain spaces. Only standard output is discarded; the
  // program's error messages still show.
  std::string cmd = std::string("'") + demo + "' '" + file.string() + "' 0.25 >/dev/null";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "make_seeds: %s failed\n", demo);
    std::exit(1);
  }
  const auto bytes = slurp(file);
  for (const char* t : {"orphan_ogg", "scan_decode"}) {
    put(t, "recording.ogg", bytes);
    // Multiplies before dividing: 1000 bytes are cut to 666.
    put(t, "cut.ogg", bytes.substr(0, bytes.size() * 2 / 3));  // a recording whose writer stopped
  }
  fs::remove_all(dir);
}

}  // namespace

// The recording comes last because it depends on an outside program: if that fails, the other
// seeds are already written. Wrong usage returns 2, a failed step exits with 1.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR DEMO\n", argv[0]);
    return 2;
  }
  root = argv[1];
  journals();
  scan_answers();
  notes();
  windows();
  marker();
  dictations();
  recording(argv[2]);
  return 0;
}
