// The clipboard paste's conversation with a scripted helper (a real child
// process speaking the helper's lines) around a field and keystroke of our
// own, and the delivery's card, journal and card fates on a real journal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "dictation/deliver.hpp"
#include "dictation/history.hpp"
#include "dictation/paste.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using namespace dictation;
using Json = nlohmann::ordered_json;

// A file that does not exist reads as empty text, since nothing is streamed from an unopened file.
// The checks that expect no requests at all rely on this, because the helper makes its log only at
// the first request.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The newline that ends the text adds no empty last entry, so the number of lines is the number of
// records written.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// The ops the helper received, in order.
std::vector<std::string> ops(const std::filesystem::path& log) {
  std::vector<std::string> out;
  // A line that is not JSON or has no op throws here and fails the running test, so a garbled
  // request cannot pass unnoticed.
  for (const auto& l : lines_of(slurp(log))) out.push_back(nlohmann::json::parse(l).at("op").get<std::string>());
  return out;
}

// A helper that logs every request and answers each op with the given shell
// commands (default: ready).
class Helper {
 public:
  // Writes a shell script into a folder of its own and points NUPI_TEST_CLIPBOARD at it. Each
  // answer is pasted into the script as shell code, so a test can make the helper print several
  // lines, sleep or exit.
  explicit Helper(std::map<std::string, std::string> answers = {}) : dir_("/tmp", "nupi-paste-") {
    log = dir_.path / "requests";
    script_ = dir_.path / "helper";
    std::ofstream s(script_);
    // IFS= and read -r keep blanks and backslashes as they came, and printf adds no escapes of its
    // own, so the log holds the request's exact JSON. The logging comes before the answer, so an
    // op that is never answered still shows up in ops().
    s << "#!/bin/sh\nwhile IFS= read -r line; do\n  printf '%s\\n' \"$line\" >> '" << log.string() << "'\n"
      << "  case \"$line\" in\n";
    for (const char* op : {"borrow", "commit", "confirmed", "finish", "copy"}) {
      auto a = answers.find(op);
      // The op is found by matching its JSON text anywhere in the line. Dictated words cannot
      // trigger it by accident, because quotes inside the text field arrive escaped with a
      // backslash.
      s << "    *'\"op\":\"" << op << "\"'*) " << (a != answers.end() ? a->second : "echo '{\"event\":\"ready\"}'")
        << ";;\n";
    }
    s << "  esac\ndone\n";
    // Closed before the script is run, since text still in the stream's buffer would be missing
    // from it.
    s.close();
    ::chmod(script_.c_str(), 0755);
    ::setenv("NUPI_TEST_CLIPBOARD", script_.c_str(), 1);
    // The clipboard child is shared by the whole process and outlives a paste. One left by an
    // earlier test would go on answering from its old script, so it is dropped and the next paste
    // has to start this one.
    std::lock_guard lock(paste::CLIPBOARD.mutex);
    paste::CLIPBOARD.child.reset();
  }
  // The body runs before dir_ is destroyed, so the child is let go while its script and log still
  // have their folder.
  ~Helper() {
    std::lock_guard lock(paste::CLIPBOARD.mutex);
    paste::CLIPBOARD.child.reset();
  }
  // Gives -1 when no child is held, so a positive pid means that the helper was kept.
  pid_t pid() {
    std::lock_guard lock(paste::CLIPBOARD.mutex);
    return paste::CLIPBOARD.child ? paste::CLIPBOARD.child->pid() : -1;
  }
  std::filesystem::path log;

 private:
  test_support::TempDir dir_;
  std::filesystem::path script_;
};

// A field of our own: its text and caret, and what a keystroke does to it.
struct Field {
  std::mutex mu;
  field::Reading now;
  // When false, read gives no reading at all, which is how a field that cannot be read looks to
  // the paste.
  bool readable = true;
  bool keystrokes = false;
  // Counts only the keystrokes whose commit step agreed; a refused commit leaves it as it was.
  int sent = 0;
  // Runs inside the keystroke with mu already held. It may change the field directly but must not
  // lock mu again, or the test would hang.
  std::function<void(Field&)> on_paste;
  // The installed desk's functions point at this Field, so the desk is replaced before the Field
  // goes away.
  ~Field() { paste::set_desk({}); }

  void install() {
    paste::Desk d;
    // The focus check passes every time, so a refusal in these tests has to come from the helper
    // or from what the field shows.
    d.still_here = [](const field::Obj&) { return true; };
    d.read = [this](const field::Obj&, std::size_t) -> std::optional<field::Reading> {
      std::lock_guard lock(mu);
      if (!readable) return std::nullopt;
      return now;
    };
    d.keystroke = [this](const linux_input::CommitStep& commit) -> std::expected<void, std::string> {
      // The commit step runs before the keystroke is counted and before mu is taken, so a commit
      // that reads the field cannot block on it. The message is this desk's own, and the refusal
      // tests expect to get it back from the paste.
      if (!commit()) return std::unexpected(std::string("the desktop locked or focus changed before paste"));
      std::lock_guard lock(mu);
      ++sent;
      if (on_paste) on_paste(*this);
      return {};
    };
    paste::set_desk(d);
  }
};

// The paste lands: the text is inserted at the caret.
void lands(Field& f, const std::string& text, std::size_t units) {
  // The text goes to the end, which is the caret's place only while the caret stands at the end,
  // as it does in the tests that use this. The units come from the caller because a caret does not
  // count bytes. Both are captured by value, as the function runs long after this call.
  f.on_paste = [text, units](Field& g) {
    g.now.text += text;
    g.now.caret += units;
  };
}

TEST(Paste, RequestLine) {
  // The expiry is the given time plus 1800, so 5000 becomes 6800. The exact text is compared,
  // which also fixes the order of the keys.
  EXPECT_EQ(paste::request_line("copy", "abc", 5000), R"({"expires":6800,"op":"copy","text":"abc"})");
  // A request without text still carries the key, as null.
  EXPECT_EQ(paste::request_line("commit", std::nullopt, 0), R"({"expires":1800,"op":"commit","text":null})");
  // Quotes and newlines are escaped, while the emoji stays as its raw UTF-8 bytes.
  EXPECT_EQ(paste::request_line("borrow", "\"a\"\n\xF0\x9F\x99\x82", 1),
            "{\"expires\":1801,\"op\":\"borrow\",\"text\":\"\\\"a\\\"\\n\xF0\x9F\x99\x82\"}");
}

TEST(Paste, AnswersOfTheHelper) {
  struct Case {
    const char* what;
    std::string answer;
    std::string why;  // empty: ready
    // Tells a helper that replied, even with a refusal, from one that stayed silent or ended.
    bool answered;
  } cases[] = {
      {"other lines before ready", "echo '{\"event\":\"expired\"}'; echo '[1]'; echo '{\"event\":\"ready\"}'", "", true},
      {"failed with its why", "echo '{\"event\":\"failed\",\"why\":\"clipboard lease expired\"}'", "clipboard lease expired",
       true},
      {"failed without a why", "echo '{\"event\":\"failed\",\"why\":5}'", "clipboard failed", true},
      {"not JSON", "echo 'nope'", "", true},
      {"only expired lines until the deadline", "echo '{\"event\":\"expired\"}'", paste::NO_ANSWER, false},
      {"the helper ends", "exit 0", paste::NO_ANSWER, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Helper h({{"copy", c.answer}});
    // The process is started here and not taken from CLIPBOARD, so request() and answer() are
    // tested without the paste around them.
    auto child = linux_input::Process::start(paste::helper_command());
    ASSERT_TRUE(child);
    ASSERT_TRUE(paste::request(*child, "copy", "x"));
    const auto t0 = std::chrono::steady_clock::now();
    auto r = paste::answer(*child);
    const auto took = std::chrono::steady_clock::now() - t0;
    // This row has no why although it must fail, so it is handled before the check that reads an
    // empty why as ready. Only the presence of a reason is checked, not its wording.
    if (c.what == std::string("not JSON")) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().answered);
      EXPECT_FALSE(r.error().why.empty());
      continue;
    }
    if (c.why.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().why, c.why);
      EXPECT_EQ(r.error().answered, c.answered);
    }
    if (c.what == std::string("only expired lines until the deadline")) {
      // An expired line must not end the wait. An answer() that returned at the first such line
      // would come back far sooner than this.
      EXPECT_GE(took, 1900ms);
    }
  }
}

TEST(Paste, ConfirmedPasteGivesTheClipboardBack) {
  Helper h;
  Field f;
  const std::string text = "dictated words \xF0\x9F\x99\x82";
  // The caret stands after all seven characters. Landing moves it to 7 + 17 = 24, while the text
  // grows by 19 bytes, so a check that mixed up bytes and caret units would not confirm this
  // paste.
  f.now = {"before ", 7};
  lands(f, text, 17);  // the emoji counts two units
  f.install();
  auto r = paste::paste(text, field::Obj{});
  EXPECT_TRUE(r) << (r ? "" : r.error());
  EXPECT_EQ(f.sent, 1);
  // The whole list is compared, so a finish sent after confirmed would fail the test too.
  EXPECT_EQ(ops(h.log), (std::vector<std::string>{"borrow", "commit", "confirmed"}));
  auto first = lines_of(slurp(h.log)).front();
  EXPECT_EQ(nlohmann::json::parse(first).at("text"), text);
  // The child stays for the next dictation.
  const pid_t pid = h.pid();
  EXPECT_GT(pid, 0);
  EXPECT_TRUE(paste::put("copied"));
  EXPECT_EQ(h.pid(), pid);
}

TEST(Paste, Refusals) {
  // The rows follow one pattern: once the clipboard is borrowed, a paste that is not confirmed
  // ends with finish, unless the helper has stopped answering. The helper is dropped when it
  // refuses the borrow or the closing request, or leaves the commit unanswered.
  struct Case {
    const char* what;
    std::map<std::string, std::string> answers;
    std::function<void(Field&, const std::string&)> field;
    std::string why;
    std::vector<std::string> ops;
    int keystrokes;
    bool child_kept;
  } cases[] = {
      {"too long to read: nothing lent",
       {},
       [](Field& f, const std::string&) { f.readable = false; },
       paste::UNREADABLE,
       {},
       0,
       true},
      {"borrow refused",
       {{"borrow", "echo '{\"event\":\"failed\",\"why\":\"clipboard is too large to borrow safely\"}'"}},
       [](Field& f, const std::string& t) { lands(f, t, t.size()); },
       "clipboard is too large to borrow safely",
       {"borrow"},
       0,
       false},
      {"commit refused: no keystroke, finish sent",
       {{"commit", "echo '{\"event\":\"failed\",\"why\":\"clipboard lease changed or expired\"}'"}},
       [](Field& f, const std::string& t) { lands(f, t, t.size()); },
       "the desktop locked or focus changed before paste",
       {"borrow", "commit", "finish"},
       0,
       true},
      {"commit unanswered: no keystroke, no finish, helper dropped",
       {{"commit", "sleep 3; echo '{\"event\":\"ready\"}'"}},
       [](Field& f, const std::string& t) { lands(f, t, t.size()); },
       "the desktop locked or focus changed before paste",
       {"borrow", "commit"},
       0,
       false},
      {"text never seen",
       {},
       [](Field&, const std::string&) {},
       paste::UNCONFIRMED,
       {"borrow", "commit", "finish"},
       1,
       true},
      {"old text already ending with the words is no proof",
       {},
       [](Field& f, const std::string& t) {
         // The field holds "x new words" with the caret at 2 + 9 = 11, and the keystroke changes
         // nothing. The words do stand before the caret, but they stood there before the paste as
         // well.
         f.now = {"x " + t, 2 + t.size()};
         f.on_paste = [](Field&) {};
       },
       paste::UNCONFIRMED,
       {"borrow", "commit", "finish"},
       1,
       true},
      {"pasted elsewhere than before the caret",
       {},
       [](Field& f, const std::string& t) {
         // The field becomes "new wordsabc" with the caret at 12. The words are new in the text,
         // yet what stands right before the caret is still "abc".
         f.on_paste = [t](Field& g) {
           g.now.text = t + g.now.text;
           g.now.caret = g.now.text.size();
         };
       },
       paste::UNCONFIRMED,
       {"borrow", "commit", "finish"},
       1,
       true},
      {"closing answer fails after a confirmed paste",
       {{"confirmed", "echo '{\"event\":\"failed\",\"why\":\"clipboard lease expired\"}'"}},
       [](Field& f, const std::string& t) { lands(f, t, t.size()); },
       "clipboard lease expired",
       {"borrow", "commit", "confirmed"},
       1,
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Helper h(c.answers);
    Field f;
    f.now = {"abc", 3};
    const std::string text = "new words";
    // Runs after the default "abc" is set, so a row can replace the starting text, and before
    // install(), so nothing reads the field while it changes.
    c.field(f, text);
    f.install();
    auto r = paste::paste(text, field::Obj{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.why);
    EXPECT_EQ(f.sent, c.keystrokes);
    EXPECT_EQ(ops(h.log), c.ops);
    EXPECT_EQ(h.pid() > 0, c.child_kept);
  }
}

TEST(Paste, ANewHelperAfterOneWasDropped) {
  // Three seconds is longer than the paste waits for an answer, so the commit counts as unanswered
  // and the child is dropped.
  Helper h(std::map<std::string, std::string>{{"commit", "sleep 3; echo '{\"event\":\"ready\"}'"}});
  Field f;
  f.now = {"", 0};
  lands(f, "w", 1);
  f.install();
  ASSERT_FALSE(paste::paste("w", field::Obj{}));
  EXPECT_EQ(h.pid(), -1);
  // The late answer of the dropped child can never reach the next request.
  EXPECT_TRUE(paste::put("later"));
  EXPECT_GT(h.pid(), 0);
}

TEST(Paste, AHelperThatCannotStart) {
  ::setenv("NUPI_TEST_CLIPBOARD", "/nonexistent/nupi-clipboard", 1);
  {
    // A child still running would be used again, and the path that cannot be started would never
    // be tried.
    std::lock_guard lock(paste::CLIPBOARD.mutex);
    paste::CLIPBOARD.child.reset();
  }
  Field f;
  f.install();
  auto r = paste::paste("w", field::Obj{});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_FALSE(paste::put("w"));
  std::lock_guard lock(paste::CLIPBOARD.mutex);
  // A failed start must leave no half-made child behind for the next request to find.
  EXPECT_FALSE(paste::CLIPBOARD.child);
}

// --- the delivery on a real journal, its desktop steps given ---

struct Pages {
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
  // The function keeps a pointer to this Pages, so the Pages has to outlive whatever it was handed
  // to.
  Emit emit() {
    return [this](const std::string& e, const Json& p) {
      std::lock_guard lock(mu);
      events.emplace_back(e, p);
    };
  }
};

Route no_field(std::string why, std::optional<Front> fg = Front{"gedit", "gedit", 42}) {
  Route r;
  r.front = [fg] { return fg; };
  r.target = [why](const std::optional<Front>&) { return Target{Target::Nothing{why}}; };
  r.paste = [](const std::string&, const field::Obj&) -> std::expected<void, std::string> {
    // ADD_FAILURE is used because the fatal FAIL returns without a value, which does not compile
    // in a function that returns one. The success returned after it only lets the delivery finish.
    ADD_FAILURE() << "no paste without a field";
    return {};
  };
  return r;
}

// Json keeps its keys in the order they were read, so dumping a line also checks the order in
// which its keys were written.
std::vector<Json> journal(const std::filesystem::path& dir) {
  std::vector<Json> out;
  for (const auto& l : lines_of(slurp(dir / "dictations.jsonl"))) out.push_back(Json::parse(l));
  return out;
}

TEST(Deliver, ToTheCard) {
  test_support::TempDir dir("/tmp", "nupi-deliver-");
  Pages pages;
  // The id on the card is shared by the whole process, so each test sets its own starting state.
  ON_CARD.id.reset();
  // A moment one minute ahead has not come yet, so the wait is reported as exactly 0 and not as a
  // small number that changes from run to run.
  const auto future = history::now_ms() + 60'000;
  auto d = deliver({"a1-0001", "final text", "said text", "en", future}, dir.path, pages.emit(), no_field(NOT_PERMITTED));
  // The time spent on the target is copied from the result because it varies. The paste time is
  // null, not 0, as no paste was tried.
  const Json want = {{"id", "a1-0001"}, {"outcome", "card"},          {"waitMs", 0},
                     {"targetMs", d.target_ms}, {"pasteMs", nullptr}, {"app", "gedit"},
                     {"role", nullptr},         {"why", NOT_PERMITTED}, {"method", "none"},
                     {"woke", nullptr},         {"notAllowed", false}, {"historyError", nullptr}};
  EXPECT_EQ(d.to_json().dump(), want.dump());
  EXPECT_EQ(ON_CARD.get(), "a1-0001");
  ASSERT_EQ(pages.events.size(), 1u);
  EXPECT_EQ(pages.events[0].first, "nupi://pill-card");
  EXPECT_EQ(pages.events[0].second.dump(), R"({"id":"a1-0001","text":"final text"})");
  auto j = journal(dir.path);
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["said"], "said text");
  EXPECT_EQ(j[0]["text"], "final text");
  EXPECT_EQ(j[0]["app"], "gedit");
  EXPECT_EQ(j[0]["bundle"], "gedit");
  EXPECT_EQ(j[0]["at"], history::stamp(future));
  // The time of the second line is taken from the line itself, since it comes from the clock; the
  // rest must match exactly.
  const Json became = {{"id", "a1-0001"}, {"at", j[1]["at"]}, {"outcome", "card"}, {"why", NOT_PERMITTED}};
  EXPECT_EQ(j[1].dump(), became.dump());
}

TEST(Deliver, PastedLeavesTheCardAlone) {
  test_support::TempDir dir("/tmp", "nupi-deliver-");
  Pages pages;
  // An id from before shows whether a delivery touched the card: a paste that worked must leave
  // it, and the failed one further down must replace it.
  ON_CARD.id = "earlier";
  Route r;
  r.front = [] { return Front{"nupi_text_windo", "nupi_text_windo", 7}; };
  r.target = [](const std::optional<Front>&) {
    return Target{Target::Field{7, field::Obj{3, nullptr, ":1.5", "/org/a11y/atspi/accessible/9"}}};
  };
  r.paste = [](const std::string&, const field::Obj&) -> std::expected<void, std::string> { return {}; };
  auto d = deliver({"b", "t", "t", "de", 0}, dir.path, pages.emit(), r);
  auto j = d.to_json();
  EXPECT_EQ(j["outcome"], "pasted");
  EXPECT_EQ(j["method"], "field_paste");
  EXPECT_EQ(j["role"], "editable text");
  EXPECT_TRUE(j["why"].is_null());
  EXPECT_TRUE(j["pasteMs"].is_number_unsigned());
  ASSERT_TRUE(d.field);
  EXPECT_EQ(d.field->path, "/org/a11y/atspi/accessible/9");
  EXPECT_EQ(ON_CARD.get(), "earlier");
  EXPECT_TRUE(pages.events.empty());
  // A failed paste goes to the card with its reason.
  r.paste = [](const std::string&, const field::Obj&) -> std::expected<void, std::string> {
    return std::unexpected(std::string(paste::UNCONFIRMED));
  };
  d = deliver({"c", "t", "t", "de", 0}, dir.path, pages.emit(), r);
  EXPECT_EQ(d.outcome, "card");
  EXPECT_EQ(d.method, "field_paste");
  EXPECT_EQ(d.role, "editable text");
  EXPECT_EQ(d.why, paste::UNCONFIRMED);
  EXPECT_TRUE(d.paste_ms);
  // The method, role and paste time describe the attempt and stay after a failure, but the field
  // is handed back only when the paste went through.
  EXPECT_FALSE(d.field);
  EXPECT_EQ(ON_CARD.get(), "c");
}

TEST(Deliver, JournalErrorsDoNotStopIt) {
  Pages pages;
  // The folder is itself an error here. The delivery carries that text along as its history error
  // and still puts the words on the card.
  const Folder missing = std::unexpected(std::string("no local data folder: not known"));
  auto d = deliver({"x", "t", "t", "en", 0}, missing, pages.emit(), no_field(NO_FIELD, std::nullopt));
  EXPECT_EQ(d.history_error, "no local data folder: not known");
  EXPECT_FALSE(d.app);
  EXPECT_EQ(d.outcome, "card");
  // A journal that cannot be written: the Said line's error is the one kept.
  test_support::TempDir dir("/tmp", "nupi-deliver-");
  // A folder with the journal's name cannot be opened as a file for writing, whatever rights the
  // test runs with.
  std::filesystem::create_directory(dir.path / "dictations.jsonl");
  d = deliver({"y", "t", "t", "en", 0}, dir.path, pages.emit(), no_field(NO_FIELD));
  ASSERT_TRUE(d.history_error);
  // rfind from position 0 is a test for the beginning of the text; what follows is the system's
  // wording and is left open.
  EXPECT_EQ(d.history_error->rfind("history open: ", 0), 0u) << *d.history_error;
}

TEST(Deliver, CardFates) {
  test_support::TempDir dir("/tmp", "nupi-deliver-");
  Pages pages;
  ON_CARD.id.reset();
  deliver({"first", "one", "one", "en", 0}, dir.path, pages.emit(), no_field(NO_FIELD));
  deliver({"second", "two", "two", "en", 0}, dir.path, pages.emit(), no_field(NO_FIELD));
  EXPECT_EQ(ON_CARD.get(), "second");
  pages.events.clear();
  // The first card was already replaced by the second, so closing it late is reported under its
  // own id but must not clear the card now shown.
  after(dir.path, pages.emit(), "closed", "first", std::nullopt);
  EXPECT_EQ(ON_CARD.get(), "second");
  // Without an id the fate belongs to the card now shown, so this is reported for "second" and
  // empties the card.
  after(dir.path, pages.emit(), "copied", std::nullopt, std::nullopt);
  EXPECT_FALSE(ON_CARD.get());
  // With no id and no card, the page still gets its event, with a null id, but the journal gets no
  // line. That is why three events go with only two new lines.
  after(dir.path, pages.emit(), "closed", std::nullopt, std::nullopt);
  ASSERT_EQ(pages.events.size(), 3u);
  EXPECT_EQ(pages.events[0].second.dump(), R"({"id":"first","outcome":"closed","error":null})");
  EXPECT_EQ(pages.events[1].second.dump(), R"({"id":"second","outcome":"copied","error":null})");
  EXPECT_EQ(pages.events[2].second.dump(), R"({"id":null,"outcome":"closed","error":null})");
  for (const auto& e : pages.events) EXPECT_EQ(e.first, "nupi://dictation-after");
  auto j = journal(dir.path);
  ASSERT_EQ(j.size(), 6u);  // two Said and Became pairs, then one line per card with an id
  EXPECT_EQ(j[4]["id"], "first");
  EXPECT_EQ(j[4]["outcome"], "closed");
  EXPECT_TRUE(j[4]["why"].is_null());
  EXPECT_EQ(j[5]["id"], "second");
  EXPECT_EQ(j[5]["outcome"], "copied");
  // A journal that cannot be found: its text is the error, unless one was given.
  const Folder missing = std::unexpected(std::string("no local data folder: not known"));
  pages.events.clear();
  after(missing, pages.emit(), "copied", "z", std::nullopt);
  // An error handed in by the caller wins over the one from the journal, so the page hears why the
  // copy failed.
  after(missing, pages.emit(), "copy-failed", "z", "the clipboard refused the copy");
  EXPECT_EQ(pages.events[0].second["error"], "no local data folder: not known");
  EXPECT_EQ(pages.events[1].second["error"], "the clipboard refused the copy");
}

}  // namespace
