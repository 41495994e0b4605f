// The dictation journal's commands through the real program's invoke
// channel: the history list, the kept audio as a Uint8Array, the upload
// loop's four commands and forgetting, on a journal and a real Ogg Opus
// file in the program's own data folder; delivery to the pill's card and
// into a real GTK field with the correction watch, and the card's events.
#include <gtest/gtest.h>
#include <test_support/clipboard_helper.hpp>
#include <test_support/login1_fake.hpp>
#include <test_support/run.hpp>
#include <test_support/temp_dir.hpp>
#include <test_support/text_window.hpp>

#include <fmt/format.h>
#include <glib.h>
#include <openssl/sha.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <test_support/eventually.hpp>

#include "program.hpp"

namespace {

using e2e::Program;
using shell::testing::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string sha256(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  std::string hex;
  for (unsigned char c : d) hex += fmt::format("{:02x}", c);
  return hex;
}

TEST(DictationJournal, CommandsThroughTheRealProgram) {
  const test_support::TempDir dir(fs::temp_directory_path(), "nupi-dictation-");
  const fs::path data = dir.path / "data";
  const fs::path home = data / "io.nupi.desktop";
  fs::create_directories(home / "dictations");
  // A real Ogg Opus file, as the dictation engine keeps one.
  const fs::path ogg = home / "dictations" / "18bcfe5a7b1-d1.ogg";
  auto made = test_support::run_shell("sox -n -r 16000 -c 1 -b 16 " + (dir.path / "a.wav").string() +
                                      " synth 1 sine 440 2>&1 && opusenc --quiet " + (dir.path / "a.wav").string() +
                                      " " + ogg.string() + " 2>&1 && opusinfo " + ogg.string() + " >/dev/null 2>&1");
  ASSERT_EQ(made.code, 0) << made.out;
  const std::string journal =
      R"({"id":"18bcfe5a7b1-d1","at":"2023-11-14T22:13:20.123Z","audio":"dictations/18bcfe5a7b1-d1.ogg","ms":1000,"user":"acct"})" "\n"
      R"({"id":"18bcfe5a7b1-d1","at":"2023-11-14T22:13:21.000Z","said":"hello world","text":"Hello, world.","language":"en","app":"Gedit","bundle":null})" "\n"
      R"({"id":"18bcfe5a7b1-d2","at":"2023-11-14T22:14:00.000Z","heard":"second","language":"en"})" "\n";
  std::ofstream(home / "dictations.jsonl", std::ios::binary) << journal;

  Program p(dir.path, {"XDG_DATA_HOME=" + data.string()});
  ASSERT_EQ(p.problem(), "");

  Json history = p.invoke("dictation_history");
  ASSERT_TRUE(history.contains("ok")) << history.dump();
  EXPECT_EQ(history["ok"].dump(),
            Json::parse(R"([
    {"id":"18bcfe5a7b1-d2","at":"2023-11-14T22:14:00.000Z","text":"second","heard":null,"language":"en","app":null,"ms":null,"audio":false},
    {"id":"18bcfe5a7b1-d1","at":"2023-11-14T22:13:20.123Z","text":"Hello, world.","heard":"hello world","language":"en","app":"Gedit","ms":1000,"audio":true}
  ])").dump());

  // The audio reaches the page as bytes, whole.
  Json audio = p.eval(
      "const a = await window.__NUPI_IPC__.invoke('dictation_audio', { id: '18bcfe5a7b1-d1' });"
      "return { u8: a instanceof Uint8Array, bytes: Array.from(a) };");
  ASSERT_TRUE(audio.value("u8", false)) << audio.dump().substr(0, 200);
  std::string got;
  for (const auto& b : audio["bytes"]) got += static_cast<char>(b.get<int>());
  EXPECT_EQ(sha256(got), sha256(slurp(ogg)));
  EXPECT_EQ(p.invoke("dictation_audio", {{"id", "18bcfe5a7b1-d2"}}).value("err", ""),
            "this dictation has no kept audio");

  // The upload loop's commands.
  Json sound = p.invoke("dictation_sound", {{"audio", "dictations/18bcfe5a7b1-d1.ogg"}});
  EXPECT_EQ(sound.value("ok", ""), p.eval("return btoa(String.fromCharCode(...(" + audio["bytes"].dump() + ")));"));
  EXPECT_EQ(p.invoke("dictation_sound", {{"audio", "webview/x"}}).value("err", ""),
            "not a path inside the history: webview/x");
  EXPECT_EQ(p.invoke("dictation_mark", {{"id", "18bcfe5a7b1-d2"}, {"kind", "owner"}}).value("err", ""),
            "not a mark: owner");
  Json unsent = p.invoke("dictation_unsent");
  ASSERT_TRUE(unsent.contains("ok")) << unsent.dump();
  ASSERT_EQ(unsent["ok"]["unsent"].size(), 1u) << unsent.dump();
  EXPECT_EQ(unsent["ok"]["unsent"][0]["user"], "acct");
  EXPECT_EQ(p.invoke("dictation_settled", {{"id", "18bcfe5a7b1-d2"}, {"user", "acct2"}, {"measured", {{"waitMs", 5}}}})
                .dump(),
            R"({"ok":null})");
  EXPECT_EQ(p.invoke("dictation_mark", {{"id", "18bcfe5a7b1-d1"}, {"kind", "uploaded"}}).dump(), R"({"ok":null})");
  unsent = p.invoke("dictation_unsent");
  ASSERT_EQ(unsent["ok"]["unsent"].size(), 1u) << unsent.dump();
  EXPECT_EQ(unsent["ok"]["unsent"][0]["id"], "18bcfe5a7b1-d2");
  EXPECT_EQ(unsent["ok"]["unsent"][0]["waitMs"], 5);

  // Forgetting: the lines and the audio go, the server's copy is asked for.
  // Its Kept and Said lines and the uploaded mark.
  EXPECT_EQ(p.invoke("dictation_forget", {{"id", "18bcfe5a7b1-d1"}}), Json::parse(R"({"ok":{"lines":3,"audio":true}})"));
  EXPECT_FALSE(fs::exists(ogg));
  EXPECT_EQ(p.invoke("dictation_forget", {{"id", "18bcfe5a7b1-d1"}}).value("err", ""), "no such dictation");
  EXPECT_EQ(p.invoke("dictation_forget", {{"id", "../x"}}).value("err", ""), "not a dictation id");
  unsent = p.invoke("dictation_unsent");
  EXPECT_EQ(unsent["ok"]["deletes"].dump(), R"([{"id":"18bcfe5a7b1-d1","user":"acct"}])");
  // A late line of the forgotten dictation writes nothing.
  const std::string before = slurp(home / "dictations.jsonl");
  EXPECT_EQ(p.invoke("dictation_mark", {{"id", "18bcfe5a7b1-d1"}, {"kind", "gone"}}).dump(), R"({"ok":null})");
  EXPECT_EQ(slurp(home / "dictations.jsonl"), before);
  auto jq = test_support::run_shell("jq -c . " + (home / "dictations.jsonl").string() + " >/dev/null 2>&1");
  EXPECT_EQ(jq.code, 0);
  EXPECT_TRUE(p.stop());
}

// A forget of a 100 MiB journal runs off the main thread: a main-thread
// command answers meanwhile, and the upload loop's next question waits on
// its lane and sees the new journal.
TEST(DictationJournal, ALongForgetHoldsNeitherTheWindowsNorTheOrder) {
  const test_support::TempDir dir(fs::temp_directory_path(), "nupi-dictation-big-");
  const fs::path data = dir.path / "data";
  const fs::path home = data / "io.nupi.desktop";
  fs::create_directories(home);
  {
    std::ofstream out(home / "dictations.jsonl", std::ios::binary);
    const std::string line =
        R"({"id":"other-d1","at":"2023-01-01T00:00:00.000Z","heard":")" + std::string(400, 'w') + "\"}\n";
    for (std::size_t n = 0; n < (100u << 20) / line.size(); ++n) out << line;
    out << R"({"id":"gone-d2","at":"2023-01-01T00:00:00.000Z","audio":"dictations/gone-d2.ogg","ms":1,"user":"u"})"
        << "\n";
  }
  Program p(dir.path, {"XDG_DATA_HOME=" + data.string()});
  ASSERT_EQ(p.problem(), "");
  Json r = p.eval(
      "const ipc = window.__NUPI_IPC__; const t0 = performance.now(); let forgotAt = null;"
      "const forget = ipc.invoke('dictation_forget', { id: 'gone-d2' }).then((v) => { forgotAt = performance.now(); return v; });"
      "await new Promise((r) => setTimeout(r, 20));"
      "const a = performance.now(); await ipc.invoke('autostart_status', {}); const mainMs = performance.now() - a;"
      "const mainBeforeForget = forgotAt === null;"
      "const unsent = await ipc.invoke('dictation_unsent', {});"
      "const forgot = await forget;"
      "return { mainMs, mainBeforeForget, forgot, unsent, forgetMs: forgotAt - t0 };");
  std::printf("main-thread command: %.1f ms while the forget ran (the forget took %.0f ms)\n",
              r.value("mainMs", -1.0), r.value("forgetMs", -1.0));
  EXPECT_TRUE(r.value("mainBeforeForget", false)) << r.dump();
  EXPECT_EQ(r["forgot"], Json::parse(R"({"lines":1,"audio":false})"));
  EXPECT_EQ(r["unsent"]["deletes"], Json::parse(R"([{"id":"gone-d2","user":"u"}])")) << r["unsent"].dump();
  EXPECT_TRUE(p.stop());
}

// Delivery through the real program with no field to paste into: the id it
// makes, the copy cards and their ends through the pill's events, heard by
// the listeners set-up registered.
TEST(DictationDelivery, CardsAndTheirEndsThroughTheRealProgram) {
  const test_support::TempDir dir(fs::temp_directory_path(), "nupi-delivery-");
  const fs::path data = dir.path / "data";
  const fs::path home = data / "io.nupi.desktop";
  Program p(dir.path, {"XDG_DATA_HOME=" + data.string()});
  ASSERT_EQ(p.problem(), "");
  p.listen({"nupi://pill-card", "nupi://dictation-after"});

  auto deliver = [&](const Json& id) {
    return p.invoke("dictation_deliver", {{"text", "kept words"}, {"said", "kept words"}, {"language", "en"},
                                          {"releasedAt", 1700000000000ull}, {"historyId", id}});
  };
  Json first = deliver(nullptr);
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  const std::string id = first["ok"]["id"];
  EXPECT_EQ(id.substr(0, id.find('-')).find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(id.size() - id.find('-'), 5u) << id;
  EXPECT_EQ(first["ok"]["outcome"], "card");
  EXPECT_EQ(first["ok"]["method"], "none");
  Json second = deliver("second-id");
  EXPECT_EQ(second["ok"]["outcome"], "card") << second.dump();
  EXPECT_EQ(p.invoke("dictation_quote", {{"on", true}}).dump(), R"({"ok":false})");
  Json before = p.invoke("dictation_before_cursor");
  EXPECT_TRUE(before["ok"]["text"].is_null()) << before.dump();

  auto closed = [&](const Json& payload) {
    p.eval("await window.__NUPI_IPC__.invoke('plugin:event|emit', { event: 'nupi://pill-card-closed', payload: " +
           payload.dump() + " }); return true;");
  };
  auto afters = [&] {
    return p.eval("return window.__got.filter(e => e[0] === 'nupi://dictation-after').map(e => e[1]);");
  };
  closed({{"id", id}});
  ASSERT_TRUE(test_support::eventually([&] { return afters().size() == 1; }, 10s)) << afters().dump();
  closed(Json::object());
  ASSERT_TRUE(test_support::eventually([&] { return afters().size() == 2; }, 10s)) << afters().dump();
  closed(Json::object());
  ASSERT_TRUE(test_support::eventually([&] { return afters().size() == 3; }, 10s)) << afters().dump();
  EXPECT_EQ(afters().dump(), Json::array({Json{{"id", id}, {"outcome", "closed"}, {"error", nullptr}},
                                          Json{{"id", "second-id"}, {"outcome", "closed"}, {"error", nullptr}},
                                          Json{{"id", nullptr}, {"outcome", "closed"}, {"error", nullptr}}})
                                 .dump());
  Json cards = p.eval("return window.__got.filter(e => e[0] === 'nupi://pill-card').map(e => e[1]);");
  EXPECT_EQ(cards.dump(), Json::array({Json{{"id", id}, {"text", "kept words"}},
                                       Json{{"id", "second-id"}, {"text", "kept words"}}})
                              .dump());

  // Twenty deliveries 100 ms apart all answer, each with its own id.
  Json many = p.eval(
      "const wait = (ms) => new Promise((r) => setTimeout(r, ms)); const calls = [];"
      "for (let i = 0; i < 20; i++) { calls.push(window.__NUPI_IPC__.invoke('dictation_deliver', { text: 'w' + i,"
      " said: 'w' + i, language: 'en', releasedAt: Date.now(), historyId: 'many-' + i })); await wait(100); }"
      "const got = await Promise.all(calls); return got.map((d) => d.id + ' ' + d.outcome);");
  ASSERT_TRUE(many.is_array()) << many.dump();
  ASSERT_EQ(many.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(many[i], "many-" + std::to_string(i) + " card");

  // Said and Became for each delivery, then one "closed" per card with an id.
  std::vector<Json> lines;
  std::istringstream in(slurp(home / "dictations.jsonl"));
  for (std::string l; std::getline(in, l);) lines.push_back(Json::parse(l));
  ASSERT_EQ(lines.size(), 46u) << slurp(home / "dictations.jsonl");
  EXPECT_EQ(lines[0]["id"], id);
  EXPECT_EQ(lines[1]["id"], id);
  EXPECT_EQ(lines[4]["id"], id);
  EXPECT_EQ(lines[4]["outcome"], "closed");
  EXPECT_EQ(lines[5]["id"], "second-id");
  EXPECT_EQ(lines[5]["outcome"], "closed");
  EXPECT_TRUE(p.stop());
}

// A page's card events through the event shim, with no card on show: a
// quotation the clipboard could not take tells the quote strip and ends no
// card; an unreadable payload ends the card it names, none.
TEST(DictationDelivery, TheCopyButtonsFailuresThroughTheRealProgram) {
  const test_support::TempDir dir(fs::temp_directory_path(), "nupi-copy-");
  const fs::path data = dir.path / "data";
  const fs::path home = data / "io.nupi.desktop";
  Program p(dir.path, {"XDG_DATA_HOME=" + data.string()});
  ASSERT_EQ(p.problem(), "");
  p.listen({"dictation-quote", "nupi://dictation-after"});
  auto emit = [&](const std::string& event, const Json& payload) {
    Json r = p.invoke("plugin:event|emit", {{"event", event}, {"payload", payload}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
  };
  auto got = [&] { return p.eval("return window.__got;"); };

  emit("nupi://pill-copy", {{"id", nullptr}, {"text", nullptr}, {"quote", true}});
  ASSERT_TRUE(test_support::eventually([&] { return got().size() == 1; }, 10s)) << got().dump();
  emit("nupi://pill-copy", 5);
  ASSERT_TRUE(test_support::eventually([&] { return got().size() == 2; }, 10s)) << got().dump();
  // Nothing more arrives: the quotation recorded no fate.
  std::this_thread::sleep_for(500ms);
  const Json events = got();
  ASSERT_EQ(events.size(), 2u) << events.dump();
  // As the page has it, keys in the order they were sent.
  EXPECT_EQ(p.eval("return JSON.stringify(window.__got[0]);"),
            R"(["dictation-quote",{"chars":0,"lines":0,"what":"failed","why":"the clipboard refused the copy"}])");
  EXPECT_EQ(events[1][0], "nupi://dictation-after");
  const Json after = events[1][1];
  EXPECT_TRUE(after["id"].is_null()) << after.dump();
  EXPECT_EQ(after["outcome"], "copy-failed");
  EXPECT_TRUE(after["error"].get<std::string>().starts_with("pill-copy payload: ")) << after.dump();
  // No card, no journal line.
  EXPECT_FALSE(fs::exists(home / "dictations.jsonl")) << slurp(home / "dictations.jsonl");
  EXPECT_TRUE(p.stop());
}

// The real program on a desktop as a user's is: a login1 session that is
// active and unlocked, the X foreground window, the accessibility bus, the
// clipboard helper, and the GTK stand-in's text view holding the focus.
class DictationField : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under with-desktop";
    login1_.add_session("c1", static_cast<std::uint32_t>(::getuid()));
    login1_.pid_session(0, "c1");
    const auto helper = test_support::clipboard_helper(helper_home_.path, NUPI_CLIPBOARD_PROGRAM);
    p_ = std::make_unique<Program>(dir_.path, std::vector<std::string>{"XDG_DATA_HOME=" + (dir_.path / "data").string(),
                                                                        "NUPI_TEST_CLIPBOARD=" + helper.string(),
                                                                        "NUPI_INPUT_TRACE=1"});
    ASSERT_EQ(p_->problem(), "") << p_->stderr_text();
  }
  void TearDown() override {
    if (p_) {
      EXPECT_TRUE(p_->stop()) << p_->stderr_text();
    }
  }

  // A stand-in window, once it is the foreground window and its field the
  // one the program reads.
  std::unique_ptr<test_support::TextWindow> window(const std::string& text, int caret) {
    auto w = std::make_unique<test_support::TextWindow>(NUPI_TEXT_WINDOW, "view", text, caret);
    const std::string pid = std::to_string(w->pid);
    EXPECT_TRUE(test_support::eventually([&] { return e2e::sh("xdotool getactivewindow getwindowpid") == pid; }, 10s))
        << "the window never came to the front";
    EXPECT_TRUE(test_support::eventually([&] { return before().is_string(); }, 20s))
        << "the program never read the window's field\n"
        << p_->stderr_text();
    return w;
  }
  Json before() { return p_->invoke("dictation_before_cursor")["ok"]["text"]; }
  Json deliver(const std::string& id, const std::string& text) {
    return p_->invoke("dictation_deliver", {{"text", text}, {"said", text}, {"language", "en"},
                                            {"releasedAt", 1700000000000ull}, {"historyId", id}});
  }

  test_support::Login1Fake login1_;
  test_support::TempDir dir_{fs::temp_directory_path(), "nupi-field-"};
  test_support::TempDir helper_home_{fs::temp_directory_path(), "nupi-field-helper-"};
  std::unique_ptr<Program> p_;
};

// Two deliveries a second apart into the focused text view: each answers
// "pasted" at once, the first one's watch ends with "next", and the second
// one's, about 47 s later, carries the word the user corrected by hand.
TEST_F(DictationField, PastesAndLearnsTheUsersCorrection) {
  auto w = window("Dear team, ", 11);
  p_->listen({"nupi://dictation-learned", "nupi://pill-card"});
  // The payloads as the page has them, keys in the order they were sent.
  auto learned = [&] {
    return p_->eval(
        "return window.__got.filter(e => e[0] === 'nupi://dictation-learned').map(e => JSON.stringify(e[1]));");
  };

  Json first = deliver("d-1", "we meet today.");
  ASSERT_EQ(first["ok"]["outcome"], "pasted") << first.dump() << "\n" << p_->stderr_text();
  EXPECT_EQ(first["ok"]["method"], "field_paste");
  EXPECT_EQ(first["ok"]["app"], "nupi_text_windo");
  // The command answered before its watch: nothing learned yet.
  EXPECT_EQ(learned(), Json::array());
  std::this_thread::sleep_for(1s);
  Json second = deliver("d-2", " Please send it to jon");
  ASSERT_EQ(second["ok"]["outcome"], "pasted") << second.dump() << "\n" << p_->stderr_text();
  const auto pasted = std::chrono::steady_clock::now();
  EXPECT_EQ(w->contents().second, "Dear team, we meet today. Please send it to jon");
  ASSERT_TRUE(test_support::eventually([&] { return learned().size() == 1; }, 10s)) << learned().dump();
  EXPECT_EQ(learned()[0], R"({"id":"d-1","outcome":"next","pairs":[],"reads":0,"answerMs":1500})");

  // The user fixes the name by hand, typing into the window.
  std::this_thread::sleep_until(pasted + 4s);
  ASSERT_EQ(test_support::run_shell("timeout 10 xdotool key --delay 50 BackSpace BackSpace BackSpace"
                                    " type --delay 50 Jon 2>&1")
                .code,
            0);
  ASSERT_TRUE(test_support::eventually([&] { return w->contents().second.ends_with("to Jon"); }, 5s))
      << w->contents().second;

  ASSERT_TRUE(test_support::eventually([&] { return learned().size() == 2; }, 70s)) << learned().dump();
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - pasted);
  EXPECT_EQ(learned()[1],
            R"({"id":"d-2","outcome":"learned","pairs":[{"heard":"jon","written":"Jon"}],"reads":15,"answerMs":46500})");
  EXPECT_GE(took.count(), 45) << "the watch ended early";
  Json cards = p_->eval("return window.__got.filter(e => e[0] === 'nupi://pill-card');");
  EXPECT_EQ(cards, Json::array());
  // Said and Became "pasted" for each; the watch writes no line.
  std::vector<std::string> lines;
  std::istringstream in(slurp(dir_.path / "data" / "io.nupi.desktop" / "dictations.jsonl"));
  for (std::string l; std::getline(in, l);) {
    const Json j = Json::parse(l);
    lines.push_back(j.value("id", "") + " " + (j.contains("said") ? "said" : j.value("outcome", "?")));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"d-1 said", "d-1 pasted", "d-2 said", "d-2 pasted"}));
}

// The text before the caret of the real field, as the page asks for it.
TEST_F(DictationField, TheTextBeforeTheCaret) {
  // 600 characters, not all ASCII: 300 UTF-16 units are neither 300 bytes
  // nor the start of the text.
  std::string text;
  for (int i = 0; i < 600; ++i) text += i % 10 == 9 ? std::string("\xC3\xA9") : std::to_string(i % 10);
  auto chars = [&](std::size_t from, std::size_t n) {
    const gchar* a = g_utf8_offset_to_pointer(text.c_str(), static_cast<glong>(from));
    const gchar* b = g_utf8_offset_to_pointer(a, static_cast<glong>(n));
    return std::string(a, b);
  };
  {
    auto w = window(text, 500);
    EXPECT_EQ(before(), chars(200, 300));
  }
  {
    auto w = window(text, 0);
    EXPECT_TRUE(test_support::eventually([&] { return before() == ""; }, 10s)) << before().dump();
  }
}

// The names the field shows, as the page asks for them.
TEST_F(DictationField, TheWordsOnScreen) {
  auto w = window("Meeting with Anna Berg about the Zephyr launch.", 0);
  Json shown = p_->invoke("dictation_window_words");
  ASSERT_TRUE(shown.contains("ok")) << shown.dump();
  EXPECT_EQ(shown["ok"]["words"], Json::parse(R"(["Anna","Berg","Zephyr"])")) << shown.dump();
  EXPECT_EQ(shown["ok"]["nodes"], 1);
  EXPECT_EQ(shown["ok"]["cut"], false);
}

// The card's bodies wait for the clipboard helper on a lane of their own:
// with the helper stopped, a main-thread command answers while a copy
// waits, and the fates arrive in the order the events were sent.
TEST_F(DictationField, AHungClipboardHoldsNeitherTheWindowsNorTheOrder) {
  p_->listen({"dictation-quote", "nupi://dictation-after"});
  auto emit = [&](const std::string& event, const Json& payload) {
    Json r = p_->invoke("plugin:event|emit", {{"event", event}, {"payload", payload}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
  };
  // A quotation's copy starts the helper and lands on the clipboard, silently.
  emit("nupi://pill-copy", {{"id", nullptr}, {"text", "quoted words"}, {"quote", true}});
  ASSERT_TRUE(test_support::eventually(
      [&] { return e2e::sh("timeout 5 xclip -o -selection clipboard") == "quoted words"; }, 10s));
  const std::string helper = e2e::sh("pgrep -P " + std::to_string(p_->pid()) + " -x nupi-clipboard");
  ASSERT_FALSE(helper.empty());
  ASSERT_EQ(::kill(std::stoi(helper), SIGSTOP), 0);

  Json r = p_->eval(
      "const ipc = window.__NUPI_IPC__; const n = () => window.__got.length;"
      "await ipc.invoke('plugin:event|emit', { event: 'nupi://pill-copy', payload: { id: 'c-1', text: 'x' } });"
      "await ipc.invoke('plugin:event|emit', { event: 'nupi://pill-card-closed', payload: { id: 'c-2' } });"
      "await new Promise((r) => setTimeout(r, 100));"
      "const a = performance.now(); await ipc.invoke('autostart_status', {}); const mainMs = performance.now() - a;"
      "const waiting = n() === 0;"
      "while (n() < 2) await new Promise((r) => setTimeout(r, 50));"
      "return { mainMs, waiting, got: window.__got };");
  ::kill(std::stoi(helper), SIGCONT);
  std::printf("main-thread command: %.1f ms while a copy waited for the stopped helper\n", r.value("mainMs", -1.0));
  EXPECT_TRUE(r.value("waiting", false)) << r.dump();
  EXPECT_EQ(r["got"], Json::parse(R"([
    ["nupi://dictation-after", {"id":"c-1","outcome":"copy-failed","error":"the clipboard refused the copy"}],
    ["nupi://dictation-after", {"id":"c-2","outcome":"closed","error":null}]
  ])")) << r.dump();
}

}  // namespace
