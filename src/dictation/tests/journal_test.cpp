// The dictation journal: its stamps, its line kinds as bytes, the forgotten
// ids, the torn-line mend, the history list, the forgetting and the fold.
#include <gtest/gtest.h>
#include <test_support/run.hpp>
#include <test_support/temp_dir.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dictation/history.hpp"
#include "dictation/list.hpp"
#include "dictation/upload.hpp"

namespace {

namespace fs = std::filesystem;
namespace history = dictation::history;
namespace list = dictation::list;
namespace upload = dictation::upload;
using history::Json;
using test_support::TempDir;

// Reads the raw bytes, so torn lines and bytes that are not UTF-8 compare as they stand on disk. A
// file that cannot be opened gives an empty string rather than an error, so a test that cares
// whether the file exists has to ask separately.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// Replaces whatever the file held and makes the folders above it first. The stream is a temporary,
// so it is closed and its bytes are written out by the end of the statement, before the code under
// test opens the file.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// Gives the nine permission bits alone, without the file type. A failed stat gives 0, which
// matches neither 0700 nor 0600, so a missing path fails those checks.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The order of the members matters: home is built from dir.path, so dir has to be declared first.
// Nothing here creates home on disk; it appears through put or through the first append, and the
// tests for a missing journal rely on that.
struct Folder {
  TempDir dir{fs::temp_directory_path(), "journal-"};
  fs::path home = dir.path / "data";
  fs::path journal() const { return home / "dictations.jsonl"; }
  fs::path audio(const std::string& id) const { return home / "dictations" / (id + ".ogg"); }
  void keep_audio(const std::string& id, const std::string& bytes = "OggS") const { put(audio(id), bytes); }
};

// ---------------------------------------------------------------- stamps

TEST(Stamp, MatchesTheCalendar) {
  // The rows sit on edges of the calendar: the epoch itself, the leap day of 2000 (a century year
  // that has one because 400 divides it), a stamp with milliseconds, and the last millisecond of
  // year 9999 followed by the first of year 10000, where the year grows to five digits.
  struct Case {
    std::uint64_t ms;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
      {1700000000123, "2023-11-14T22:13:20.123Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {253402300800000, "10000-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(history::stamp(c.ms), c.text);
    // Four-digit years give 24 characters, and those rows must survive the way back through
    // parse_stamp. The year 10000 row has 25 and is only checked in the writing direction.
    if (std::string(c.text).size() == 24) {
      EXPECT_EQ(upload::parse_stamp(c.text), c.ms) << c.text;
    }
  }
}

TEST(Stamp, ParseTakesSignsAndAnySeparatorButNothingElse) {
  // The six separators are x here and the value is still 1700000000123, so the fields are found by
  // position. The closing Z is different: the first stamp in the list of bad ones lacks only that.
  EXPECT_EQ(upload::parse_stamp("2023x11x14x22x13x20x123Z"), 1700000000123u);
  // The three characters of the millisecond field are "+23", read as a signed 23, so the result
  // ends in 023 and not in 123 or 230.
  EXPECT_EQ(upload::parse_stamp("2023-11-14T22:13:20.+23Z"), 1700000000023u);
  // Each of these breaks one thing: no text, no Z, a trailing blank, a letter among digits, a sign
  // with blanks after it, a time before the epoch, and a sign in the middle of a field. The one
  // with blanks still has 24 characters, so the length alone does not decide.
  for (const char* bad : {"", "2023-11-14T22:13:20.123", "2023-11-14T22:13:20.123Z ", "2023-11-14T22:13:2a.123Z",
                          "2023-11-14T22:13:20.+  Z", "1969-12-31T23:59:59.999Z", "2023-11-14T22:13:20.1-3Z"})
    EXPECT_FALSE(upload::parse_stamp(bad).has_value()) << bad;
}

// ---------------------------------------------------------------- lines

TEST(Append, EveryLineKindAsBytes) {
  Folder f;
  const std::string at = "2023-11-14T22:13:20.123Z";
  // Most kinds come twice, without and with their optional fields, because they treat absence
  // differently. Said and MeasuredLine write null for a missing value, while Heard, Kept and
  // Became leave the key out. The owner " u " shows that blanks around a user are kept.
  const history::Record records[] = {
      history::Said{"a-d1", at, "hallo", "Hallo.", "de", std::nullopt, std::nullopt},
      history::Said{"a-d1", at, "s", "t", "en", "Firefox", "firefox.desktop"},
      history::Heard{"a-d1", at, "hallo \"wörld\"", "de", std::nullopt},
      history::Heard{"a-d1", at, "h", "de", Json{{"words", 2}}},
      history::Kept{"a-d1", at, "dictations/a-d1.ogg", 1500, std::nullopt},
      history::Kept{"a-d1", at, "dictations/a-d1.ogg", 0, "acct-1"},
      history::Mark{"a-d1", at, "uploaded"},
      history::Owner{"a-d1", at, " u "},
      history::Became{"a-d1", at, "pasted", std::nullopt},
      history::Became{"a-d1", at, "copied", "no field"},
      history::MeasuredLine{"a-d1", at, {}},
      history::MeasuredLine{"a-d1", at, {12, "none", "x", "kept"}},
  };
  for (const auto& r : records) ASSERT_TRUE(history::append(f.home, r));
  // The part shared by the twelve expected lines: id comes first, then at. The bytes are compared
  // whole, so a change in key order or spacing fails here even if the JSON means the same.
  const std::string a = R"("id":"a-d1","at":"2023-11-14T22:13:20.123Z")";
  EXPECT_EQ(slurp(f.journal()),
            "{" + a + R"(,"said":"hallo","text":"Hallo.","language":"de","app":null,"bundle":null})" "\n"
            "{" + a + R"(,"said":"s","text":"t","language":"en","app":"Firefox","bundle":"firefox.desktop"})" "\n"
            "{" + a + R"(,"heard":"hallo \"wörld\"","language":"de"})" "\n"
            "{" + a + R"(,"heard":"h","language":"de","transcription":{"words":2}})" "\n"
            "{" + a + R"(,"audio":"dictations/a-d1.ogg","ms":1500})" "\n"
            "{" + a + R"(,"audio":"dictations/a-d1.ogg","ms":0,"user":"acct-1"})" "\n"
            "{" + a + R"(,"kind":"uploaded"})" "\n"
            "{" + a + R"(,"kind":"owner","user":" u "})" "\n"
            "{" + a + R"(,"outcome":"pasted"})" "\n"
            "{" + a + R"(,"outcome":"copied","why":"no field"})" "\n"
            "{" + a + R"(,"kind":"measured","waitMs":null,"cleanup":null,"tripped":null,"outcome":null})" "\n"
            "{" + a + R"(,"kind":"measured","waitMs":12,"cleanup":"none","tripped":"x","outcome":"kept"})" "\n");
  // The first append made the folder and the file, both the user's only.
  EXPECT_EQ(mode_of(f.home), 0700u);
  // Both modes come from append itself, since this test did not call put or keep_audio and nothing
  // had made the folder before.
  EXPECT_EQ(mode_of(f.journal()), 0600u);
  // jq, an independent reader, takes every line.
  auto jq = test_support::run_shell("jq -c .id " + f.journal().string() + " 2>&1 | sort -u");
  EXPECT_EQ(jq.code, 0);
  // sort -u folds the twelve equal ids into one line, and 2>&1 sends jq's complaints down the same
  // pipe. A line jq cannot read, or one with another id, would therefore show up as extra output
  // here.
  EXPECT_EQ(jq.out, "\"a-d1\"\n");
}

TEST(Append, ATornLastLineIsEndedFirst) {
  Folder f;
  // The text stops inside a string and has no newline, as after a write that was cut short. The
  // first append must put a newline before its own line, or y would be glued to the broken line
  // and lost with it. The second append finds the file properly ended and adds no blank line.
  put(f.journal(), "{\"id\":\"x\",\"at\":\"2023");
  ASSERT_TRUE(history::append(f.home, history::Mark{"y", "t", "gone"}));
  ASSERT_TRUE(history::append(f.home, history::Mark{"z", "t", "gone"}));
  EXPECT_EQ(slurp(f.journal()),
            "{\"id\":\"x\",\"at\":\"2023\n"
            "{\"id\":\"y\",\"at\":\"t\",\"kind\":\"gone\"}\n"
            "{\"id\":\"z\",\"at\":\"t\",\"kind\":\"gone\"}\n");
}

TEST(Append, AForgottenIdWritesOnlyWhatTheServersDeletionNeeds) {
  Folder f;
  const std::string id = "18bcf-d7";
  // The set takes an id and no folder, so the mark is not bound to this test's temporary folder.
  // The id is one that no other test here uses, which keeps their appends from being dropped.
  history::FORGOTTEN.add(id);
  const std::string at = "2023-11-14T22:13:20.123Z";
  const history::Record dropped[] = {
      history::Kept{id, at, "dictations/" + id + ".ogg", 10, "u"},
      history::Said{id, at, "s", "t", "en", {}, {}},
      history::Heard{id, at, "h", "en", {}},
      history::Became{id, at, "pasted", {}},
      history::MeasuredLine{id, at, {}},
      history::Mark{id, at, "gone"},
      history::Mark{id, at, "refused"},
      history::Mark{id, at, "uploaded"},
  };
  for (const auto& r : dropped) {
    // Put back on every round, because the append before it removed the file. Without this only
    // the first record would prove anything about the deletion.
    f.keep_audio(id);
    ASSERT_TRUE(history::append(f.home, r));
    EXPECT_FALSE(fs::exists(f.audio(id))) << history::line_of(r);
  }
  // The appends above returned success though they wrote nothing: a dropped record is not an error
  // to the caller, and it does not even create an empty journal.
  EXPECT_FALSE(fs::exists(f.journal()));
  // Owner and the "unsent" mark pass where the other marks, "gone", "refused" and "uploaded", were
  // dropped, so the filter looks at the word in a Mark and not just at the type of record.
  ASSERT_TRUE(history::append(f.home, history::Owner{id, at, "u"}));
  ASSERT_TRUE(history::append(f.home, history::Mark{id, at, "unsent"}));
  EXPECT_EQ(slurp(f.journal()), "{\"id\":\"" + id + "\",\"at\":\"" + at + "\",\"kind\":\"owner\",\"user\":\"u\"}\n" +
                                    "{\"id\":\"" + id + "\",\"at\":\"" + at + "\",\"kind\":\"unsent\"}\n");

  // An id that may not name a file deletes none.
  const std::string long_id(65, 'a');
  // The id is 65 characters long, a length that list::audio and list::forget refuse as not a
  // dictation id. The append still succeeds for it, but the file that carries its name has to
  // stay.
  history::FORGOTTEN.add(long_id);
  put(f.home / "dictations" / (long_id + ".ogg"), "x");
  ASSERT_TRUE(history::append(f.home, history::Kept{long_id, at, "a", 1, {}}));
  EXPECT_TRUE(fs::exists(f.home / "dictations" / (long_id + ".ogg")));
}

TEST(Append, TwoThreadsNeverInterleave) {
  Folder f;
  // A long line makes a write in several pieces, or one without a lock, likely to show as mixed
  // text.
  const std::string big(20000, 'w');
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      // ASSERT_TRUE returns only from this thread's lambda, not from the test. A failed append
      // therefore ends that thread early and also shows as a count below 100.
      for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(history::append(f.home, history::Heard{"t" + std::to_string(t), "at", big, "en", {}}));
    });
  // The threads hold references to f and big, and the journal is complete only once both have
  // ended, so the join has to come before the reading.
  for (auto& t : threads) t.join();
  const std::string text = slurp(f.journal());
  int lines = 0;
  list::each_line(text, [&](std::string_view line) {
    ++lines;
    EXPECT_TRUE(Json::accept(line)) << line.substr(0, 80);
  });
  // Two threads times 50 appends. The count catches lines run together or lost, which the JSON
  // check alone could miss, and shows that the newline at the end yields no extra empty line.
  EXPECT_EQ(lines, 100);
}

TEST(Append, FailuresNameTheirStep) {
  Folder f;
  // A plain file at home makes it impossible to create a folder below it, so append fails at its
  // first step, before it tries to open a journal.
  put(f.home, "a file where the folder should be");
  auto r = history::append(f.home / "below", history::Mark{"x", "t", "gone"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "history folder: Not a directory");
  fs::remove(f.home);
  // A folder in the journal's place lets the folder step pass and makes the open fail. The plain
  // file must be removed first, or home could not become a folder.
  fs::create_directories(f.journal());
  r = history::append(f.home, history::Mark{"x", "t", "gone"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "history open: Is a directory");
}

TEST(Measured, ReadsObjectsAndTheArrayForm) {
  using M = history::Measured;
  struct Ok {
    const char* json;
    M want;
  } ok[] = {
      {R"({})", M{}},
      {R"({"waitMs":null,"cleanup":null,"other":[1]})", M{}},
      {R"({"waitMs":5,"cleanup":"a","tripped":"b","outcome":"c"})", M{5, "a", "b", "c"}},
      {R"([7,"a"])", M{7, "a", {}, {}}},
      {R"([null,null,null,"o"])", M{{}, {}, {}, "o"}},
  };
  for (const auto& c : ok) {
    auto m = history::read_measured_text(c.json);
    ASSERT_TRUE(m) << c.json << ": " << m.error();
    EXPECT_EQ(*m, c.want) << c.json;
  }
  struct Bad {
    const char* json;
    const char* error;
  } bad[] = {
      {R"({"waitMs":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"waitMs":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"cleanup":3})", "invalid type: integer `3`, expected a string"},
      {R"({"outcome":"a","outcome":"b"})", "duplicate field `outcome`"},
      {R"([1,"a","b","c","d"])", "invalid length 5, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct Measured"},
  };
  for (const auto& c : bad) {
    auto m = history::read_measured_text(c.json);
    ASSERT_FALSE(m) << c.json;
    EXPECT_EQ(m.error(), c.error) << c.json;
  }
}

// ---------------------------------------------------------------- the list

TEST(HistoryList, FoldsNewestFirstAndSkipsWhatDoesNotRead) {
  Folder f;
  f.keep_audio("b-d2");
  f.keep_audio("c-d3");
  // Nested past the reader's limit: skipped like a line that does not read.
  const std::string deep =
      R"({"id":"i-d9","at":"2023-01-08T00:00:00.000Z","heard":"deep","x":)" + std::string(300, '[') + std::string(300, ']') + "}\n";
  // The line with the bad byte is an ordinary literal because \xFF would not be an escape inside a
  // raw string. The last two lines change nothing: the "gone" mark leaves a-d1 at its first stamp
  // and place, and g-d7 is torn off without a newline.
  put(f.journal(), std::string(
      // Only a Heard line: its text is what was heard.
      R"({"id":"a-d1","at":"2023-01-01T00:00:00.000Z","heard":"only heard","language":"de"})" "\n"
      // Delivered with the said text differing only by white space.
      R"({"id":"b-d2","at":"2023-01-02T00:00:00.000Z","audio":"dictations/b-d2.ogg","ms":900})" "\n"
      R"({"id":"b-d2","at":"2023-01-02T00:00:01.000Z","said":" same ","text":"same","language":"en","app":"Gedit","bundle":null})" "\n"
      // Delivered with another said text; its Kept line names another path.
      R"({"id":"c-d3","at":"2023-01-03T00:00:00.000Z","said":"raw words","text":"Raw words.","language":"en","app":null})" "\n"
      R"({"id":"c-d3","at":"2023-01-03T00:00:00.000Z","audio":"elsewhere/c-d3.ogg","ms":-4})" "\n"
      // Same stamp as c-d3: the greater id first.
      R"({"id":"d-d4","at":"2023-01-03T00:00:00.000Z","heard":"d"})" "\n"
      // A bad byte costs only its own line.
      "{\"id\":\"e-d5\",\"at\":\"2023-01-05T00:00:00.000Z\",\"heard\":\"bad \xFF byte\"}\n"
      "not json\n[1,2]\n{\"id\":7,\"heard\":\"x\"}\n\r\n"
      R"({"id":"f-d6","at":"","heard":"no stamp"})" "\n"
      // An id given twice names no dictation.
      R"({"id":"h-d8","id":"b-d2","at":"2023-01-08T00:00:00.000Z","heard":"twice"})" "\n") + deep +
      R"({"id":"a-d1","at":"2023-01-09T00:00:00.000Z","kind":"gone"})" "\n"
      R"({"id":"g-d7","at":"2023-01-07T00:00:0)");
  auto entries = list::read(f.home);
  ASSERT_TRUE(entries) << entries.error();
  // The byte 0xFF comes back as the replacement character, which the strict dump needs. b-d2 shows
  // the stamp of its first line, 00:00:00, not the later 00:00:01. c-d3 has audio false though its
  // file is on disk, and its ms of -4 does not appear. f-d6 has an empty stamp and so sorts last.
  EXPECT_EQ(list::to_json(*entries).dump(),
            Json::parse(R"([
    {"id":"e-d5","at":"2023-01-05T00:00:00.000Z","text":"bad � byte","heard":null,"language":null,"app":null,"ms":null,"audio":false},
    {"id":"d-d4","at":"2023-01-03T00:00:00.000Z","text":"d","heard":null,"language":null,"app":null,"ms":null,"audio":false},
    {"id":"c-d3","at":"2023-01-03T00:00:00.000Z","text":"Raw words.","heard":"raw words","language":"en","app":null,"ms":null,"audio":false},
    {"id":"b-d2","at":"2023-01-02T00:00:00.000Z","text":"same","heard":null,"language":"en","app":"Gedit","ms":900,"audio":true},
    {"id":"a-d1","at":"2023-01-01T00:00:00.000Z","text":"only heard","heard":null,"language":"de","app":null,"ms":null,"audio":false},
    {"id":"f-d6","at":"","text":"no stamp","heard":null,"language":null,"app":null,"ms":null,"audio":false}
  ])").dump());
  EXPECT_EQ(*list::audio(f.home, "b-d2"), "OggS");
  EXPECT_EQ(list::audio(f.home, "c-d3").error(), "this dictation has no kept audio");
  // "zz" has the form of an id but no dictation, so it gets the same answer as one without sound.
  // The two calls after it fail earlier, on the form of the id.
  EXPECT_EQ(list::audio(f.home, "zz").error(), "this dictation has no kept audio");
  EXPECT_EQ(list::audio(f.home, std::string(65, 'a')).error(), "not a dictation id");
  EXPECT_EQ(list::audio(f.home, "").error(), "not a dictation id");
  fs::remove(f.audio("b-d2"));
  // Entry 3 is b-d2, after e-d5, d-d4 and c-d3. Its journal line is unchanged, so the flag follows
  // the file's presence at the time of the read.
  EXPECT_FALSE(list::read(f.home)->at(3).audio);
  EXPECT_EQ(list::audio(f.home, "b-d2").error(), "this dictation has no kept audio");
}

TEST(HistoryList, ADeletedLineRemovesTheIdWhereverItStands) {
  Folder f;
  f.keep_audio("a-d1");
  // The deleted line comes first and has "at" before "id", so neither the order of lines nor of
  // keys may matter. The Kept line after it must not bring the dictation back.
  put(f.journal(), R"({"at":"2023-01-01T00:00:00.000Z","id":"a-d1","kind":"deleted"})" "\n"
                   R"({"id":"a-d1","at":"2023-01-02T00:00:00.000Z","audio":"dictations/a-d1.ogg","ms":1})" "\n");
  EXPECT_TRUE(list::read(f.home)->empty());
  // Reading the list has a side effect: it also removes the kept audio of an id marked as deleted.
  // This check depends on the read above it.
  EXPECT_FALSE(fs::exists(f.audio("a-d1")));
}

TEST(HistoryList, NoJournalIsAnEmptyListAndAnUnreadableOneAnError) {
  Folder f;
  EXPECT_TRUE(list::read(f.home)->empty());
  EXPECT_EQ(list::audio(f.home, "a-d1").error(), "this dictation has no kept audio");
  // A missing journal is the normal state before the first dictation; a folder under its name
  // exists but cannot be read, and that must not pass for an empty history.
  fs::create_directories(f.journal());
  EXPECT_EQ(list::read(f.home).error(), "history read: Is a directory");
}

// ---------------------------------------------------------------- forgetting

const char* const FORGET_JOURNAL =
    R"({"id":"o-d1","at":"2023-01-01T00:00:00.000Z","heard":"other","language":"en"})" "\n"
    R"({"id":"x-d2","at":"2023-01-02T00:00:00.000Z","said":"s","text":"t","language":"en","app":null,"bundle":null})" "\n"
    R"({"id":"x-d2","at":"2023-01-02T00:00:00.000Z","heard":"h","language":"en"})" "\n"
    "\n"
    R"({"id":"x-d2","at":"2023-01-02T00:00:00.000Z","audio":"dictations/x-d2.ogg","ms":5,"user":"acct"})" "\n"
    R"({"id":"x-d2-more","at":"2023-01-02T00:00:00.000Z","heard":"prefix id"})" "\n"
    R"({"id":"x-d2","at":"2023-01-02T00:00:02.000Z","outcome":"pasted"})" "\n"
    "{\"id\":\"o-d1\",\"at\":\"2023-01-03T00:00:00.000Z\",\"heard\":\"bad \xFF kept as it was\"}\n"
    R"({"id":"x-d2","at":"2023-01-02T00:00:03.000Z","kind":"measured","waitMs":1,"cleanup":null,"tripped":null,"outcome":null})" "\n"
    R"({"id":"x-d2","at":"2023-01-02T00:00:04.000Z","kind":"unsent"})" "\n"
    R"({"id":"x-d2","at":"2023-01-02T00:00:0)" "\n"
    R"({"id":"o-d1","at":"2023-01-02T00:00:0)" "\n";

TEST(Forget, RewritesTheJournalToItsGoldenBytes) {
  Folder f;
  put(f.journal(), FORGET_JOURNAL);
  f.keep_audio("x-d2");
  auto r = list::forget(f.home, "x-d2", "2024-05-06T07:08:09.010Z");
  ASSERT_TRUE(r) << r.error();
  // The six are the Said, Heard, Kept, outcome and measured lines of x-d2 and its torn line, which
  // is not valid JSON but still begins with that id. The blank line goes too and is not counted.
  // x-d2-more stays, as the whole id has to match.
  EXPECT_EQ(r->to_json().dump(), R"({"lines":6,"audio":true})");
  // Lines that stay keep their bytes, even the 0xFF and the torn line of o-d1. The Kept line was
  // the only one naming the user "acct", so a new owner line carries that name on before the
  // deleted line; the fold needs it to say whose dictation to delete.
  EXPECT_EQ(slurp(f.journal()),
            R"({"id":"o-d1","at":"2023-01-01T00:00:00.000Z","heard":"other","language":"en"})" "\n"
            R"({"id":"x-d2-more","at":"2023-01-02T00:00:00.000Z","heard":"prefix id"})" "\n"
            "{\"id\":\"o-d1\",\"at\":\"2023-01-03T00:00:00.000Z\",\"heard\":\"bad \xFF kept as it was\"}\n"
            R"({"id":"x-d2","at":"2023-01-02T00:00:04.000Z","kind":"unsent"})" "\n"
            R"({"id":"o-d1","at":"2023-01-02T00:00:0)" "\n"
            R"({"id":"x-d2","at":"2024-05-06T07:08:09.010Z","kind":"owner","user":"acct"})" "\n"
            R"({"at":"2024-05-06T07:08:09.010Z","id":"x-d2","kind":"deleted"})" "\n");
  EXPECT_FALSE(fs::exists(f.audio("x-d2")));
  EXPECT_FALSE(fs::exists(f.home / "dictations.jsonl.forget"));
  // put made the journal with the default mode, so 0600 here comes from the rewrite.
  EXPECT_EQ(mode_of(f.journal()), 0600u);
  // From here on a late append for x-d2 is held to the rule for forgotten ids, so it cannot write
  // the words back.
  EXPECT_TRUE(history::FORGOTTEN.has("x-d2"));
  // Only the kept lines are left: a second forget finds nothing to remove.
  EXPECT_EQ(list::forget(f.home, "x-d2", "t").error(), "no such dictation");
}

TEST(Forget, AnExistingOwnerLineStaysAndNoAudioIsNoError) {
  Folder f;
  // The journal already has an owner line, so no second one is added although the Kept line names
  // "acct". Only that Kept line is removed, hence the count of 1, and the missing .ogg file just
  // makes audio false.
  put(f.journal(), R"({"id":"y-d3","at":"a","kind":"owner","user":"first"})" "\n"
                   R"({"id":"y-d3","at":"b","audio":"dictations/y-d3.ogg","ms":5,"user":"acct"})" "\n");
  auto r = list::forget(f.home, "y-d3", "c");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->to_json().dump(), R"({"lines":1,"audio":false})");
  EXPECT_EQ(slurp(f.journal()), R"({"id":"y-d3","at":"a","kind":"owner","user":"first"})" "\n"
                                R"({"at":"c","id":"y-d3","kind":"deleted"})" "\n");
}

TEST(Forget, RefusalsTouchNothing) {
  Folder f;
  // There is no journal yet, and still the error is about the id: its form is checked before the
  // file is read. A well-formed id then gets as far as the read error.
  for (const std::string& id : {std::string(65, 'a'), std::string(), std::string("a.b"), std::string("a/b")})
    EXPECT_EQ(list::forget(f.home, id, "t").error(), "not a dictation id") << id;
  EXPECT_EQ(list::forget(f.home, "a-d1", "t").error(), "history read: No such file or directory");
  put(f.journal(), R"({"id":"o","at":"a","heard":"h"})" "\n");
  EXPECT_EQ(list::forget(f.home, "a-d1", "t").error(), "no such dictation");
  EXPECT_EQ(slurp(f.journal()), R"({"id":"o","at":"a","heard":"h"})" "\n");
  // A forget that fails must not mark the id, or later records of a dictation that still exists
  // would be dropped by append.
  EXPECT_FALSE(history::FORGOTTEN.has("a-d1"));
}

// ---------------------------------------------------------------- the fold

constexpr std::uint64_t NOW = 1700000000000;  // 2023-11-14T22:13:20.000Z
// The subtraction is unsigned, so ms must not exceed NOW or it would wrap. The largest value used
// here is eleven minutes.
std::string ago(std::uint64_t ms) { return history::stamp(NOW - ms); }

// Passes a fixed NOW, so what is due does not depend on the clock of the machine running the test.
Json fold(const std::string& text) { return upload::pending_in(text, NOW).to_json(); }

TEST(Fold, ListsWhatIsDueInFirstAppearanceOrder) {
  // The wait is ten minutes, 600000 ms. The four ages fall inside it, past it, exactly on it, and
  // far inside it at one second, where only a measured line can make the dictation due.
  const std::string young = ago(5 * 60000), old = ago(11 * 60000), cutoff = ago(600000), fresh = ago(1000);
  const std::string text =
      // Settling: owned, no measured line, five minutes old.
      R"({"id":"young","at":")" + young + R"(","said":"s","text":"t","language":"en","app":null,"bundle":null})" "\n"
      R"({"id":"young","at":")" + young + R"(","audio":"dictations/young.ogg","ms":3,"user":"u1"})" "\n"
      // Owned through its Kept line, eleven minutes old: due, measured null.
      R"({"id":"old","at":")" + old + R"(","heard":"first heard","language":"de","transcription":{"a":1}})" "\n"
      R"({"id":"old","at":")" + old + R"(","audio":"dictations/old.ogg","ms":4,"user":"u2"})" "\n"
      // Exactly at the cutoff: due.
      R"({"id":"edge","at":")" + cutoff + R"(","heard":"e","language":null})" "\n"
      R"({"id":"edge","at":"x","kind":"owner","user":"u3"})" "\n"
      // Settled a second ago: due at once; the Said line's said wins over Heard.
      R"({"id":"settled","at":")" + fresh + R"(","heard":"h"})" "\n"
      R"({"id":"settled","at":")" + fresh + R"(","said":"said it","text":"Said it."})" "\n"
      R"({"id":"settled","at":"x","kind":"owner","user":"u4"})" "\n"
      R"({"id":"settled","at":"x","kind":"measured","waitMs":9,"cleanup":"c","tripped":null,"outcome":"o"})" "\n"
      // A later line of "old" does not move it.
      R"({"id":"old","at":"x","kind":"owner","user":"u2b"})" "\n";
  // young is owned but still waiting, so it appears only through nextDueMs: NOW - 300000 + 600000,
  // which is 1700000300000. The last owner line wins, so old goes from u2 to u2b, while saidAt
  // stays with the first line and is not replaced by a later "x".
  EXPECT_EQ(fold(text).dump(), Json::parse(R"({"unsent":[
      {"id":"old","user":"u2b","saidAt":")" + old + R"(","heard":"first heard","pasted":null,"language":"de","transcription":{"a":1},"ms":4,"audio":"dictations/old.ogg","waitMs":null,"cleanup":null,"tripped":null,"outcome":null},
      {"id":"edge","user":"u3","saidAt":")" + cutoff + R"(","heard":"e","pasted":null,"language":null,"transcription":null,"ms":null,"audio":null,"waitMs":null,"cleanup":null,"tripped":null,"outcome":null},
      {"id":"settled","user":"u4","saidAt":")" + fresh + R"(","heard":"said it","pasted":"Said it.","language":null,"transcription":null,"ms":null,"audio":null,"waitMs":9,"cleanup":"c","tripped":null,"outcome":"o"}
    ],"deletes":[],"nextDueMs":)" + std::to_string(NOW - 5 * 60000 + 600000) + "}").dump());
}

TEST(Fold, OwnersMarksAndDeletions) {
  // Past the ten minutes, so whether a case lists its dictation depends on owner and marks alone,
  // and nextDueMs is null throughout.
  const std::string old = ago(11 * 60000);
  auto kept = [&](const std::string& id, const std::string& user) {
    return R"({"id":")" + id + R"(","at":")" + old + R"(","audio":"a","ms":1,"user":")" + user + "\"}\n";
  };
  auto kind = [](const std::string& id, const std::string& k) {
    return R"({"id":")" + id + R"(","at":"x","kind":")" + k + "\"}\n";
  };
  // The order of marks decides. "unsent" after "deleted" takes the id out of deletes without
  // listing it for upload again, while "deleted" after "unsent" or "uploaded" asks for the
  // deletion. An owner of null clears the user from the Kept line, and a deletion with no known
  // owner is still listed, with user null.
  struct Case {
    std::string journal, want;
  } cases[] = {
      {"", R"({"unsent":[],"deletes":[],"nextDueMs":null})"},
      {kept("a", "u") + R"({"id":"a","at":"x","kind":"owner","user":null})" "\n",
       R"({"unsent":[],"deletes":[],"nextDueMs":null})"},
      {kept("a", "u") + kind("a", "uploaded"), R"({"unsent":[],"deletes":[],"nextDueMs":null})"},
      {kept("a", "u") + kind("a", "deleted") + kind("a", "unsent"), R"({"unsent":[],"deletes":[],"nextDueMs":null})"},
      {kept("a", "u") + kind("a", "unsent") + kind("a", "deleted"),
       R"({"unsent":[],"deletes":[{"id":"a","user":"u"}],"nextDueMs":null})"},
      {kept("a", "u") + kind("a", "uploaded") + kind("a", "deleted"),
       R"({"unsent":[],"deletes":[{"id":"a","user":"u"}],"nextDueMs":null})"},
      {kind("b", "deleted"), R"({"unsent":[],"deletes":[{"id":"b","user":null}],"nextDueMs":null})"},
      // Lines that do not read, or name no id, change nothing.
      {"nope\n[1]\n" + kind("", "deleted") + R"({"kind":"deleted"})" "\n",
       R"({"unsent":[],"deletes":[],"nextDueMs":null})"},
      // A key given twice skips its line; null counts as absent.
      {kept("a", "u") + R"({"id":"a","at":"x","kind":"owner","user":"v","user":null})" "\n" +
           R"({"id":"a","at":null,"kind":null,"language":"fi","ms":null})" "\n",
       R"({"unsent":[{"id":"a","user":"u","saidAt":")" + old +
           R"(","heard":null,"pasted":null,"language":"fi","transcription":null,"ms":1,"audio":"a","waitMs":null,"cleanup":null,"tripped":null,"outcome":null}],"deletes":[],"nextDueMs":null})"},
      // A value of the wrong type skips its line.
      {kept("a", "u") + R"({"id":"a","at":"x","kind":"gone","ms":"9"})" "\n",
       R"({"unsent":[{"id":"a","user":"u","saidAt":")" + old +
           R"(","heard":null,"pasted":null,"language":null,"transcription":null,"ms":1,"audio":"a","waitMs":null,"cleanup":null,"tripped":null,"outcome":null}],"deletes":[],"nextDueMs":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(fold(c.journal).dump(), Json::parse(c.want).dump()) << c.journal;
}

TEST(Fold, ReadAnswersEmptyWithoutAJournal) {
  Folder f;
  // A missing journal reads as empty text, which the fold turns into empty lists. The text is
  // passed on unchecked, as "abc" shows; judging the lines is left to the fold.
  EXPECT_EQ(*upload::read(f.home), "");
  put(f.journal(), "abc");
  EXPECT_EQ(*upload::read(f.home), "abc");
}

TEST(Sound, ServesOnlyKeptAudio) {
  Folder f;
  f.keep_audio("a-d1", "fooba");
  // Makes the journal exist, so refusing "dictations.jsonl" below is a decision about the path and
  // not just a file that was not found.
  put(f.journal(), "secret");
  // Base64 of five bytes: "foo" gives Zm9v, and the two bytes left over give YmE and one = as
  // padding.
  EXPECT_EQ(*upload::sound_in(f.home, "dictations/a-d1.ogg"), "Zm9vYmE=");
  // A well-formed path without a file is a success holding no value, so a caller can tell audio
  // that is gone from a path that is refused.
  EXPECT_EQ(*upload::sound_in(f.home, "dictations/b-d2.ogg"), std::nullopt);
  // Being inside the history folder is not enough: the journal is refused as well. Also refused
  // are an empty name before .ogg, a second dot, another folder, a doubled slash and any step
  // through "..", even where the path would end up inside again.
  for (const char* bad : {"", "/x", "a//b", "a/", "../x", "dictations.jsonl", "dictations/../dictations.jsonl",
                          "dictations/.ogg", "dictations/a.b.ogg", "webview/x.ogg", "dictations//a-d1.ogg"}) {
    auto r = upload::sound_in(f.home, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), std::string("not a path inside the history: ") + bad);
  }
  // The file has to go before a folder can take its name. That folder exists but cannot be read,
  // so it gives an error and not the empty answer for missing audio.
  fs::remove(f.audio("a-d1"));
  fs::create_directories(f.audio("a-d1"));
  EXPECT_EQ(upload::sound_in(f.home, "dictations/a-d1.ogg").error(), "sound read: Is a directory");
}

}  // namespace
