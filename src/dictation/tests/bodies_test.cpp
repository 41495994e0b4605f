// The Dictation owner's journal commands through the real dispatcher: the
// refusals the page sees, the answers' shapes, and the serial lane that
// keeps the upload loop's commands in order behind a long forget.
#include <gtest/gtest.h>
#include <test_support/temp_dir.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/lane.hpp"
#include "dictation/bodies.hpp"
#include "dictation/field_linux.hpp"
#include "dictation/history.hpp"
#include "dispatch.hpp"

namespace {

namespace fs = std::filesystem;
using nupi::Answer;
using nupi::Dispatcher;
using nupi::Invocation;
using nupi::Json;
using test_support::TempDir;
using namespace std::chrono_literals;

// Binary mode keeps the bytes as they are on disk; a file that cannot be opened reads as an empty
// string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Unix milliseconds for 2023-11-14T22:13:20.000Z, the stamp in the journal lines expected below.
constexpr std::uint64_t NOW = 1700000000000;

// Runs commands against a temporary folder and a fixed clock. The member order matters: the
// dispatcher points at the bodies, whose callback reads the folder, and destruction runs in
// reverse.
struct Journal : ::testing::Test {
  TempDir dir{fs::temp_directory_path(), "dictation-bodies-"};
  dictation::Bodies bodies{[this](const nupi::Call&) -> std::expected<fs::path, std::string> { return dir.path; },
                           [] { return NOW; }};
  Dispatcher d{nupi::svc::Services{.dictation = &bodies}, {}};

  // Suits only commands that respond before dispatch() returns, since the answer lands in a local.
  // A command that stays silent shows up as the error "<no answer>".
  Answer call(const std::string& name, Json args = Json::object()) {
    std::optional<Answer> got;
    Invocation inv;
    inv.name = name;
    inv.payload = std::move(args);
    inv.respond = [&](Answer a) { got = std::move(a); };
    EXPECT_TRUE(d.dispatch(std::move(inv))) << name;
    return got.value_or(std::unexpected(std::string("<no answer>")));
  }
  std::string error(const std::string& name, Json args = Json::object()) {
    auto a = call(name, std::move(args));
    return a ? "<no error>" : a.error();
  }
  // Failures and byte answers come back as marker strings, so a comparison with the expected JSON
  // fails and prints what arrived.
  Json value(const std::string& name, Json args = Json::object()) {
    auto a = call(name, std::move(args));
    if (!a) return "error: " + a.error();
    if (auto* j = std::get_if<Json>(&*a)) return *j;
    return "<bytes>";
  }
  fs::path journal() const { return dir.path / "dictations.jsonl"; }
};

TEST_F(Journal, MarkRefusesAnythingButItsFourKinds) {
  // "owner" and "measured" are kinds that dictation_settled writes itself, yet a mark may not use
  // them. "Uploaded" shows that case counts.
  for (const char* kind : {"deleted", "owner", "Gone", "Uploaded", "measured", ""})
    EXPECT_EQ(error("dictation_mark", {{"id", "a"}, {"kind", kind}}), std::string("not a mark: ") + kind);
  // A refusal must not even create the journal.
  EXPECT_FALSE(fs::exists(journal()));
  // The id is taken as it stands, spaces included; only the kind is checked.
  EXPECT_EQ(value("dictation_mark", {{"id", "any id at all"}, {"kind", "refused"}}), Json(nullptr));
  EXPECT_EQ(slurp(journal()), R"({"id":"any id at all","at":"2023-11-14T22:13:20.000Z","kind":"refused"})" "\n");
}

TEST_F(Journal, SettledWritesOwnerAndMeasuredOrRefuses) {
  EXPECT_EQ(error("dictation_settled", {{"id", "a"}, {"user", " \t "}, {"measured", Json::object()}}),
            "no account to own the dictation");
  EXPECT_EQ(error("dictation_settled", {{"id", "a"}, {"user", "u"}, {"measured", {{"waitMs", -3}}}}),
            "invalid args `measured` for command `dictation_settled`: invalid value: integer `-3`, expected u64");
  EXPECT_EQ(error("dictation_settled", {{"id", "a"}, {"user", "u"}, {"measured", "x"}}),
            "invalid args `measured` for command `dictation_settled`: invalid type: string \"x\", expected struct Measured");
  // Covers the three refusals together: bad measurements must be caught before the owner line is
  // written, or half a settlement would stay behind.
  EXPECT_FALSE(fs::exists(journal()));
  // Measurements may also come as an array, read by position: 4 becomes waitMs, "c" becomes
  // cleanup, and the two left out are written as null. The user keeps its outer spaces.
  EXPECT_EQ(value("dictation_settled", {{"id", "a"}, {"user", " u "}, {"measured", Json::array({4, "c"})}}),
            Json(nullptr));
  EXPECT_EQ(slurp(journal()),
            R"({"id":"a","at":"2023-11-14T22:13:20.000Z","kind":"owner","user":" u "})" "\n"
            R"({"id":"a","at":"2023-11-14T22:13:20.000Z","kind":"measured","waitMs":4,"cleanup":"c","tripped":null,"outcome":null})" "\n");
  // Settled at once: listed, with its measurements.
  Json pending = value("dictation_unsent");
  ASSERT_TRUE(pending.is_object()) << pending.dump();
  EXPECT_EQ(pending["unsent"].size(), 0u) << "no stamp of its own yet";
}

TEST_F(Journal, SoundAnswersBase64OrNullOrRefuses) {
  fs::create_directories(dir.path / "dictations");
  // Five bytes leave a last group of two, so the base64 ends in one "=".
  std::ofstream(dir.path / "dictations" / "a-d1.ogg", std::ios::binary) << "fooba";
  EXPECT_EQ(value("dictation_sound", {{"audio", "dictations/a-d1.ogg"}}), Json("Zm9vYmE="));
  // A well-formed path without a file answers null, not an error.
  EXPECT_EQ(value("dictation_sound", {{"audio", "dictations/b-d1.ogg"}}), Json(nullptr));
  // The last two name the journal itself, once directly and once by way of "..", and must be
  // refused like the paths that leave the folder.
  for (const char* bad : {"", "/x", "a//b", "a/", "../x", "dictations.jsonl", "dictations/../dictations.jsonl"})
    EXPECT_EQ(error("dictation_sound", {{"audio", bad}}), std::string("not a path inside the history: ") + bad);
}

TEST_F(Journal, HistoryAudioAndForgetAnswerThePagesShapes) {
  namespace h = dictation::history;
  // These two lines make up the whole dictation: the first brings the audio path, the 70 ms and
  // the owner, the second the text and the language.
  ASSERT_TRUE(h::append(dir.path, h::Kept{"b-d9", "2023-01-01T00:00:00.000Z", "dictations/b-d9.ogg", 70, "acct"}));
  ASSERT_TRUE(h::append(dir.path, h::Heard{"b-d9", "2023-01-01T00:00:00.000Z", "hi", "en", {}}));
  fs::create_directories(dir.path / "dictations");
  // The explicit length carries the zero byte into the file; built from the bare literal, the
  // string would end after "Ogg".
  std::ofstream(dir.path / "dictations" / "b-d9.ogg", std::ios::binary) << std::string("Ogg\0S", 5);
  // Comparing the dump pins the order of the keys and the nulls for absent values as well as the
  // contents.
  EXPECT_EQ(value("dictation_history").dump(),
            R"([{"id":"b-d9","at":"2023-01-01T00:00:00.000Z","text":"hi","heard":null,"language":"en","app":null,"ms":70,"audio":true}])");
  auto audio = call("dictation_audio", {{"id", "b-d9"}});
  ASSERT_TRUE(audio && std::holds_alternative<nupi::Bytes>(*audio));
  EXPECT_EQ(std::get<nupi::Bytes>(*audio), (nupi::Bytes{'O', 'g', 'g', 0, 'S'}));
  EXPECT_EQ(error("dictation_audio", {{"id", "../x"}}), "not a dictation id");
  // Two lines are the kept and the heard one. The deletion that follows still names "acct", so the
  // owner has to outlive the line that held it.
  EXPECT_EQ(value("dictation_forget", {{"id", "b-d9"}}).dump(), R"({"lines":2,"audio":true})");
  EXPECT_EQ(value("dictation_unsent").dump(),
            R"({"unsent":[],"deletes":[{"id":"b-d9","user":"acct"}],"nextDueMs":null})");
  EXPECT_EQ(value("dictation_history").dump(), "[]");
}

TEST_F(Journal, OwnerIsSetOnlyByAVisibleText) {
  EXPECT_EQ(value("dictation_set_owner", {{"user", " acct "}}), Json(nullptr));
  // Spaces around a visible name are kept, while a name of spaces alone clears the owner just as
  // null does.
  EXPECT_EQ(dictation::OWNER.get(), " acct ");
  EXPECT_EQ(value("dictation_set_owner", {{"user", "  "}}), Json(nullptr));
  EXPECT_EQ(dictation::OWNER.get(), std::nullopt);
  value("dictation_set_owner", {{"user", "x"}});
  EXPECT_EQ(value("dictation_set_owner", {{"user", nullptr}}), Json(nullptr));
  EXPECT_EQ(dictation::OWNER.get(), std::nullopt);
}

// The program's routing: forget on a blocking thread, the upload loop's
// commands on one lane, everything else at once on the calling thread.
TEST(JournalLane, AForgetHoldsNoMainThreadCommandAndTheLaneAnswersAfterIt) {
  TempDir dir{fs::temp_directory_path(), "dictation-lane-"};
  {
    // About 100 MiB of another dictation, and the one to forget.
    std::ofstream out(dir.path / "dictations.jsonl", std::ios::binary);
    // A line has 461 bytes, so the division gives 227,456 of them: enough work to keep the forget
    // busy while the other commands are sent.
    const std::string line = R"({"id":"other-d1","at":"2023-01-01T00:00:00.000Z","heard":")" + std::string(400, 'w') + "\"}\n";
    for (std::size_t n = 0; n < (100u << 20) / line.size(); ++n) out << line;
    // Stands last, behind all the filler. Its user "u" is the owner expected in the deletes at the
    // end.
    out << R"({"id":"gone-d2","at":"2023-01-01T00:00:00.000Z","audio":"dictations/gone-d2.ogg","ms":1,"user":"u"})" "\n";
  }
  dictation::Bodies bodies{[&](const nupi::Call&) -> std::expected<fs::path, std::string> { return dir.path; },
                           [] { return NOW; }};
  base::Lane lane("test-journal");
  // A jthread joins when destroyed, and the vector goes before the bodies declared above it, so no
  // forget outlives what it uses.
  std::vector<std::jthread> blocking;
  Dispatcher d{nupi::svc::Services{.dictation = &bodies}, {}};
  using nupi::commands::Id;
  // dictation_set_owner gets no such route and therefore runs inside dispatch() on the test's own
  // thread.
  d.run_through(Id::dictation_forget, [&](std::function<void()> t) { blocking.emplace_back(std::move(t)); });
  d.run_through(Id::dictation_unsent, [&](std::function<void()> t) { lane.post(std::move(t)); });

  std::promise<Answer> forgot, unsent;
  std::atomic<bool> forget_done{false};
  auto ask = [&](const char* name, Json args, std::function<void(Answer)> respond) {
    Invocation inv;
    inv.name = name;
    inv.payload = std::move(args);
    inv.respond = std::move(respond);
    ASSERT_TRUE(d.dispatch(std::move(inv)));
  };
  ask("dictation_forget", {{"id", "gone-d2"}}, [&](Answer a) {
    // Set before the promise, so the flag is already true by the time the future yields.
    forget_done = true;
    forgot.set_value(std::move(a));
  });
  // Let the forget take the journal's lock first.
  for (int i = 0; i < 200 && dictation::history::LOCK.try_lock(); ++i) {
    // Getting the lock means the forget does not hold it yet, so it is given back at once and
    // tried again after 1 ms, for at most 200 rounds.
    dictation::history::LOCK.unlock();
    std::this_thread::sleep_for(1ms);
  }
  const auto t0 = std::chrono::steady_clock::now();
  ask("dictation_unsent", Json::object(), [&](Answer a) { unsent.set_value(std::move(a)); });
  // A plain bool is enough, as this answer arrives on the test's own thread before ask() returns.
  bool main_answered = false;
  ask("dictation_set_owner", {{"user", "x"}}, [&](Answer a) { main_answered = a.has_value(); });
  const auto main_ms = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_TRUE(main_answered);
  // Without this check the test could pass on a forget that had already ended, which would show
  // nothing about blocking.
  EXPECT_FALSE(forget_done) << "the forget ended before the main-thread command: the journal is too small to show it";
  std::printf("main-thread command answered after %lld us while the forget ran\n",
              static_cast<long long>(main_ms.count()));

  auto f = forgot.get_future().get();
  ASSERT_TRUE(f) << f.error();
  auto u = unsent.get_future().get();
  ASSERT_TRUE(u) << u.error();
  // The deletion of gone-d2 is listed, so the lane's command read the journal after the forget had
  // changed it, although it was sent while the forget ran.
  EXPECT_EQ(std::get<Json>(*u).dump(), R"({"unsent":[],"deletes":[{"id":"gone-d2","user":"u"}],"nextDueMs":null})");
}

// With dictation input not permitted no field is read: the context
// commands answer their shapes with nothing in them, at once.
TEST_F(Journal, ContextCommandsWithoutAFieldAnswerEmptyShapes) {
  dictation::field::Desktop off;
  off.permitted = [] { return false; };
  off.confirmed_unlocked = [] { return std::expected<bool, std::string>(false); };
  dictation::field::set_desktop(off);
  // No text is null rather than an empty string, and the time is exactly 0.
  EXPECT_EQ(value("dictation_before_cursor").dump(), R"({"text":null,"ms":0})");
  EXPECT_EQ(value("dictation_window_words").dump(), R"({"words":null,"ms":0,"nodes":0,"cut":false})");
}

// Without input permission a delivery goes to the card; a missing history id
// is made here and both journal lines carry it.
TEST_F(Journal, DeliverMakesAnIdAndQuoteAnswersFalse) {
  dictation::field::Desktop off;
  off.permitted = [] { return false; };
  off.confirmed_unlocked = [] { return std::expected<bool, std::string>(false); };
  // With no foreground window the answer's app is null, as checked below.
  off.current = [] { return std::optional<linux_focus::Foreground>(); };
  dictation::field::set_desktop(off);
  auto j = value("dictation_deliver",
                 {{"text", "words"}, {"said", "words"}, {"language", "en"}, {"releasedAt", NOW}, {"historyId", nullptr}});
  ASSERT_TRUE(j.is_object()) << j.dump();
  const std::string id = j["id"];
  // 1700000000000 is 18bcfe56800 in hex: 11 digits and a dash, then four more hex digits, 16
  // characters in all. Those four are checked only for being lower-case hex.
  const std::string hex = fmt::format("{:x}-", NOW);
  ASSERT_EQ(id.size(), hex.size() + 4) << id;
  EXPECT_EQ(id.substr(0, hex.size()), hex);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", hex.size()), std::string::npos) << id;
  EXPECT_EQ(j["outcome"], "card");
  EXPECT_EQ(j["method"], "none");
  EXPECT_EQ(j["why"], "allow Linux dictation in Settings");
  EXPECT_TRUE(j["app"].is_null());
  std::istringstream lines(slurp(journal()));
  int n = 0;
  // Counts the lines while checking that each carries the id given in the answer.
  for (std::string l; std::getline(lines, l); ++n) EXPECT_EQ(Json::parse(l)["id"], id) << l;
  EXPECT_EQ(n, 2);
  EXPECT_EQ(value("dictation_quote", {{"on", true}}), Json(false));
  // Leaving out the other arguments must be an error, unlike the explicit null for historyId
  // above.
  EXPECT_NE(error("dictation_deliver", {{"text", "w"}}), "<no error>");
}

}  // namespace
