// Correction learning, on-screen words and the correction watch, as tables.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "dictation/learn.hpp"
#include "dictation/screen.hpp"
#include "dictation/watch.hpp"

namespace {

using namespace dictation;
using learn::Kind;
using learn::Pair;

// Runs the correction judge, the on-screen word picker and the correction watch over tables of
// inputs and expected answers. The judge tests feed the span that learn::locate finds into
// learn::judge together with the field's later text. The watch tests put a Script in place of the
// field, the focus check, the delivery counter and the clock, so simulated time passes instead of
// real time. The learn functions count offsets in characters, while a reading's caret counts
// UTF-16 units.
struct JudgeCase {
  const char* what;
  std::string base, dictated, now;
  Kind kind;
  std::vector<Pair> pairs = {};
  std::optional<std::size_t> caret = {};  // where the dictation ended, when it occurs twice
};

// Joins n copies with single spaces, so words(401, "a") holds exactly 401 tokens.
std::string words(int n, const char* w) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? " " : "") + std::string(w);
  return s;
}

TEST(Learn, JudgesCorrections) {
  // Several rows sit on either side of a limit: 401 tokens count as Rewritten, while 400 are still
  // aligned. In the rows with caret 13, "go now go now" fits the base at 0 and at 7; the caret
  // picks the copy from 0 to 13 and leaves " go now" as the text that must still follow.
  const JudgeCase cases[] = {
      {"too far apart to be alike", "Hello wrold and more", "wrold", "Hello world and more", Kind::NotAWord},
      {"a name capitalised mid-sentence", "Please send it to jon", "send it to jon", "Please send it to Jon",
       Kind::Learned, {{"jon", "Jon"}}},
      {"a capital at the start is no evidence", "jon will call", "jon will call", "Jon will call", Kind::NotAWord},
      {"two words into one term", "we use post gress daily", "we use post gress daily", "we use PostgreSQL daily",
       Kind::Learned, {{"post gress", "PostgreSQL"}}},
      {"both capitalised", "deploy to Kubernetis now", "deploy to Kubernetis now", "deploy to Kubernetes now",
       Kind::NotAWord},
      {"a cut-off start", "use postgres now", "use postgres now", "use PostgreSQL now", Kind::NotAWord},
      {"only a hyphen added", "send e mail today", "send e mail today", "send e-mail today", Kind::NotAWord},
      {"only numbers differ", "meet in room 12 today", "meet in room 12 today", "meet in room 13 today",
       Kind::NotAWord},
      {"words typed after the dictation", "Note: buy milk", "buy milk", "Note: buy milk and eggs", Kind::Unchanged},
      {"the text before edited", "Hi there, call me", "call me", "Hey there, call me", Kind::Lost},
      {"the text before deleted", "Hi there, call me", "call me", "call me", Kind::Lost},
      {"a cleared field", "Hi there, call me", "call me", "", Kind::Lost},
      {"five of ten replaced", "one two three four five six seven eight nine ten",
       "one two three four five six seven eight nine ten", "one ALPHA three BETA five GAMMA seven DELTA nine EPSILON",
       Kind::Rewritten},
      {"three of three replaced", "aaa bbb ccc", "aaa bbb ccc", "xxx yyy zzz", Kind::NotAWord},
      {"only the first three", "today I told jon and then ana and later bob and also kim about it",
       "today I told jon and then ana and later bob and also kim about it",
       "today I told Jon and then Ana and later Bob and also Kim about it", Kind::Learned,
       {{"jon", "Jon"}, {"ana", "Ana"}, {"bob", "Bob"}}},
      {"401 new tokens", "x", "x", words(401, "a"), Kind::Rewritten},
      {"400 new tokens are aligned", "x", "x", words(400, "a"), Kind::NotAWord},
      {"the dictation holds its own anchor", "go now go now go now", "go now go now", "go now go now go now",
       Kind::Unchanged, {}, 13},
      {"its own anchor, one word fixed", "go now go now go now", "go now go now", "go now go Now go now",
       Kind::Learned, {{"now", "Now"}}, 13},
      {"the anchor after a longer correction", "tell jon go now. Bye", "tell jon go now.",
       "tell Jonathan go now. Bye", Kind::NotAWord},
      {"a name in the middle with the anchor", "Ask dave about it. Thanks", "Ask dave about it.",
       "Ask Dave about it. Thanks", Kind::Learned, {{"dave", "Dave"}}},
      {"the anchor gone", "Ask dave about it. Thanks", "Ask dave about it.", "Ask Dave about it.", Kind::Lost},
      {"non-ASCII name", "we fly to istanbul", "we fly to istanbul", "we fly to \u0130stanbul", Kind::Learned,
       {{"istanbul", "\u0130stanbul"}}},
      {"a repeated pair once", "tell jon and jon again and more words here ok", "tell jon and jon again and more words here ok",
       "tell Jon and Jon again and more words here ok", Kind::Learned, {{"jon", "Jon"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A dictation that occurs twice needs the row's caret here; without a span the ASSERT ends the
    // whole test, not just the row.
    auto span = learn::locate(c.base, c.dictated, c.caret);
    ASSERT_TRUE(span);
    auto v = learn::judge(c.base, span->start, span->end, c.now);
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.pairs, c.pairs);
  }
}

// The end of a span is exclusive: in "go go" the second copy is 3 to 5. The emoji takes four bytes
// but counts as one character, so in the last row "go" starts at 2 and not at 5.
TEST(Learn, Locates) {
  struct Case {
    std::string field, delivered;
    std::optional<std::size_t> caret;
    std::optional<learn::Span> span;
  } cases[] = {
      {"go go", "go", std::nullopt, std::nullopt},  // twice: none
      {"go go", "go", 5, learn::Span{3, 5}},        // the caret decides
      {"go go", "go", 4, std::nullopt},             // a caret that does not end it
      {"a go b", "go", std::nullopt, learn::Span{2, 4}},
      {"go", "", std::nullopt, std::nullopt},
      {"go", "gone", std::nullopt, std::nullopt},
      {"\xF0\x9F\x98\x80 go", "go", 4, learn::Span{2, 4}},  // characters, not bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(learn::locate(c.field, c.delivered, c.caret), c.span);
  }
}

TEST(Learn, UnicodeProperties) {
  // Full lower-casing: İ becomes i and a combining dot above.
  EXPECT_EQ(learn::letters(U"\u0130 X"), U"i\u0307x");
  // No-break space separates tokens and is no letter.
  EXPECT_EQ(learn::tokens(U"a\u00A0b\u2003c  d").size(), 4u);
  EXPECT_EQ(learn::letters(U"a\u00A0b"), U"ab");
  // core cuts punctuation from both ends but keeps a leading #, so "--#tag!" becomes "#tag"; a
  // token of nothing but punctuation comes back empty.
  EXPECT_EQ(learn::core(U"(\u00E9t\u00E9),"), U"\u00E9t\u00E9");
  EXPECT_EQ(learn::core(U"--#tag!"), U"#tag");
  EXPECT_EQ(learn::core(U"..."), U"");
  EXPECT_TRUE(learn::fits(U"ok"));
  EXPECT_FALSE(learn::fits(U" \u00A0"));
  EXPECT_FALSE(learn::fits(U"a,b"));
  EXPECT_FALSE(learn::fits(std::u32string(101, U'a')));
  EXPECT_TRUE(learn::term_like(U"x", U"a.b", false));
  EXPECT_TRUE(learn::term_like(U"x", U"~home", false));
  EXPECT_FALSE(learn::term_like(U"x", U"123", false));
  EXPECT_FALSE(learn::alike(U"", U"a"));
}

TEST(Screen, PicksNamesAndTerms) {
  std::vector<std::string> many;
  std::string fifty;
  // Writes k in base 26, so the fifty names are distinct: 0 gives "Qaa" and 45 gives "Qbt".
  auto name = [](int k) { return std::string("Q") + char('a' + k / 26) + char('a' + k % 26); };
  for (int k = 0; k < 50; ++k) fifty += " and " + name(k);
  // Names 45 to 49 are written a second time, so they count two and lead the wanted list. Names 0
  // to 34 follow in order of appearance, 5 + 35 = 40, and 35 to 44 fall off. The " and " before
  // each name keeps it from standing at the start of a clause.
  for (int k = 45; k < 50; ++k) fifty += " and " + name(k);
  std::vector<std::string> fifty_want;
  for (int k = 45; k < 50; ++k) fifty_want.push_back(name(k));
  for (int k = 0; k < 35; ++k) fifty_want.push_back(name(k));

  struct Case {
    const char* what;
    std::vector<std::string> texts, words;
  } cases[] = {
      {"names in a sentence", {"Meeting with Anna Berg about the Zephyr launch."}, {"Anna", "Berg", "Zephyr"}},
      {"a greeting before a name", {"Hello Anna."}, {"Anna"}},
      {"also seen in lower case", {"We met Apple people. I like apple pie"}, {}},
      {"an inner capital stays", {"the iPhone and the iphone"}, {"iPhone"}},
      {"no lower case or a digit", {"NASA and R2D2 are here"}, {}},
      {"most frequent first", {"we saw Bob then Carl and Carl and Carl"}, {"Carl", "Bob"}},
      {"forty of fifty", {fifty}, fifty_want},
      {"empty", {""}, {}},
      {"no capitals", {"no capitals here"}, {}},
      {"after a clause end", {"It rained. Then we left: Paris was wet"}, {}},
      {"punctuation between", {"said so . Then - Anna came"}, {"Anna"}},
      {"each text starts a clause", {"Anna", "Berg came"}, {}},
      {"common words", {"a note for Dear Mr Smith"}, {"Smith"}},
      {"non-ASCII", {"wir trafen \u00D6zlem und \u00C5sa\u00A0Berg"}, {"\u00D6zlem", "\u00C5sa", "Berg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(screen::pick(c.texts), c.words);
  }
}

TEST(Screen, Plausible) {
  struct Case {
    std::u32string w;
    bool ok;
  } cases[] = {
      {U"Anna", true},      {U"A", false},          {std::u32string(41, U'a'), false}, {U"a/b", false},
      {U"Anna\u0661", false}, {U"ABCDe", false},    {U"ABCd", true},                   {U"Friday", false},
      {U"friday", true},    {U"I'll", false},       {U"e:g", false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(screen::plausible(cases[i].w), cases[i].ok);
  }
  EXPECT_TRUE(screen::inner_capital(U"McKay"));
  EXPECT_FALSE(screen::inner_capital(U"NASA"));
  EXPECT_EQ(screen::bare(U"\u201CAnna,\u201D"), U"Anna");
}

// --- the watch ------------------------------------------------------------------

struct Script {
  // Handed out from the front, one for each read; an empty optional is a failed read. Once the
  // queue is used up, readings_tail answers.
  std::deque<std::optional<field::Reading>> readings;
  // still_here answers in call order; past the end, true.
  std::deque<bool> here;
  std::uint64_t bump_at_ms = 0;  // the counter moves on at this time
  // Starts at 1, the number the test passes to watch_with as its own delivery, so a 2 means that a
  // newer one has begun.
  std::atomic<std::uint64_t> counter{1};
  std::uint64_t now_ms = 0;

  // The probe points at the counter and its lambdas at this object, so the Script has to outlive
  // the watch.
  watch::Probe probe() {
    watch::Probe p;
    p.deliveries = &counter;
    // Moves the simulated time on instead of waiting. The counter is raised inside the sleep, so a
    // newer delivery is already there when the watch wakes; a bump_at_ms of 0 means none comes.
    p.sleep = [this](std::chrono::milliseconds d) {
      now_ms += static_cast<std::uint64_t>(d.count());
      if (bump_at_ms && now_ms >= bump_at_ms) counter = 2;
    };
    p.still_here = [this] {
      if (here.empty()) return true;
      bool h = here.front();
      here.pop_front();
      return h;
    };
    p.read = [this]() -> std::optional<field::Reading> {
      if (readings.empty()) return readings_tail;
      auto r = readings.front();
      readings.pop_front();
      return r;
    };
    return p;
  }
  std::optional<field::Reading> readings_tail;
};

// Places the caret behind the last character, in UTF-16 units: a character above 0xFFFF takes a
// surrogate pair and counts two.
field::Reading at_end(std::string s) {
  std::size_t units = 0;
  for (char32_t c : uni::decode(s)) units += c > 0xFFFF ? 2 : 1;
  return {s, units};
}

// The expected times fit a base reading at 1500 ms and later ones 3000 ms apart: 1500 + 15 * 3000
// = 46500. The base is not counted in reads. answer_ms belongs to the last reading that could be
// judged: when the field is found cleared at 7500, reads is 2 but the answer keeps 4500 and the
// pair found there.
TEST(Watch, Outcomes) {
  const std::string said = "send it to jon";
  const auto base = at_end("Please send it to jon");
  const auto fixed = at_end("Please send it to Jon");
  struct Case {
    const char* what;
    std::function<void(Script&)> setup;
    std::string outcome;
    std::vector<Pair> pairs;
    std::uint32_t reads;
    std::uint64_t answer_ms;
  } cases[] = {
      {"a newer delivery", [](Script& s) { s.bump_at_ms = 1000; }, "next", {}, 0, 1500},
      {"moved away", [](Script& s) { s.here = {false}; }, "moved", {}, 0, 1500},
      {"unreadable", [](Script& s) { s.readings = {std::nullopt}; }, "unreadable", {}, 0, 1500},
      {"moved while read", [&](Script& s) { s.here = {true, false}; s.readings = {base}; }, "unreadable", {}, 0, 1500},
      {"too long", [](Script& s) { s.readings = {at_end(std::string(20001, 'a'))}; }, "too-long", {}, 0, 1500},
      {"not found", [](Script& s) { s.readings = {at_end("something else")}; }, "not-found", {}, 0, 1500},
      {"one correction", [&](Script& s) { s.readings = {base}; s.readings_tail = fixed; }, "learned",
       {{"jon", "Jon"}}, 15, 46500},
      {"nothing changed", [&](Script& s) { s.readings = {base}; s.readings_tail = base; }, "unchanged", {}, 15, 46500},
      {"corrected, then cleared", [&](Script& s) { s.readings = {base, fixed, field::Reading{"", 0}}; },
       "learned", {{"jon", "Jon"}}, 2, 4500},
      {"left after two judged readings",
       [&](Script& s) {
         // The focus is asked before and after each reading, so six true answers cover the base
         // and two judged readings, and the seventh ends the watch. The last judged reading shows
         // the base text again, so the earlier correction no longer counts.
         s.readings = {base, fixed, base};
         s.here = {true, true, true, true, true, true, false};
       },
       "unchanged", {}, 2, 7500},
      {"a newer delivery later", [&](Script& s) { s.readings = {base}; s.readings_tail = fixed; s.bump_at_ms = 8000; },
       "learned", {{"jon", "Jon"}}, 2, 7500},
      {"unreadable later", [&](Script& s) { s.readings = {base, fixed, std::nullopt}; }, "learned", {{"jon", "Jon"}},
       1, 4500},
      {"too long later", [&](Script& s) { s.readings = {base, fixed, at_end(std::string(20001, 'a'))}; }, "learned",
       {{"jon", "Jon"}}, 2, 4500},
      {"a caret inside a surrogate pair",
       [&](Script& s) {
         // The emoji follows 22 units of text and ends at 24, so a caret of 23 falls between its
         // halves. The dictation occurs only once, so it is found without a usable caret.
         s.readings = {field::Reading{"Please send it to jon \xF0\x9F\x98\x80", 23}};
         s.readings_tail = at_end("Please send it to Jon \xF0\x9F\x98\x80");
       },
       "learned", {{"jon", "Jon"}}, 15, 46500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new Script for each row, because the watch uses up its queues and moves its time.
    Script s;
    c.setup(s);
    auto w = watch::watch_with("id-1", said, 1, s.probe());
    EXPECT_EQ(w.id, "id-1");
    EXPECT_EQ(w.outcome, c.outcome);
    EXPECT_EQ(w.pairs, c.pairs);
    EXPECT_EQ(w.reads, c.reads);
    EXPECT_EQ(w.answer_ms, c.answer_ms);
  }
}

TEST(Watch, CaretsAndTheEvent) {
  // Turns a caret in UTF-16 units into a count of characters. With an emoji and an x, unit 2 gives
  // 1 and unit 3 gives 2, while unit 1 would split the pair and gives no answer, like a caret past
  // the end.
  struct Case {
    std::string text;
    std::size_t caret;
    std::optional<std::size_t> chars;
  } cases[] = {
      {"abc", 0, 0},  {"abc", 3, 3}, {"abc", 4, std::nullopt},
      {"\xF0\x9F\x98\x80x", 1, std::nullopt}, {"\xF0\x9F\x98\x80x", 2, 1}, {"\xF0\x9F\x98\x80x", 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caret);
    EXPECT_EQ(watch::chars_before(c.text, c.caret), c.chars);
  }
  watch::Watched w{"h-1", "learned", {{"jon", "Jon"}}, 15, 46500};
  EXPECT_EQ(watch::to_json(w).dump(),
            R"({"id":"h-1","outcome":"learned","pairs":[{"heard":"jon","written":"Jon"}],"reads":15,"answerMs":46500})");
}

}  // namespace
