// Delivery into real GTK windows on a real X display (Xvfb, openbox, the
// AT-SPI launcher and registry): the real clipboard helper lends the text,
// XTest types Ctrl+V, the field is read back over AT-SPI, and the user's
// clipboard, in several formats, is there again afterwards. Each window
// reports its own text and caret, the independent read of what landed.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "dictation/deliver.hpp"
#include "dictation/history.hpp"
#include "dictation/paste.hpp"
#include "dictation/pill_card.hpp"
#include "linux_broker.hpp"
#include "test_support/chromium.hpp"
#include "test_support/clipboard_helper.hpp"
#include "test_support/eventually.hpp"
#include "test_support/run.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/text_window.hpp"

// Delivers dictated text into live windows and checks the result against the returned outcome, the
// window's own text, the journal lines and the clipboard. The suite swaps the lock check, the
// foreground lookup and the keystroke for ones that work on a bare X display, and each test begins
// without a clipboard helper, so its first paste starts one. Where a paste is expected, the test
// first waits until the field has the focus on the accessibility bus. Where none is possible, it
// expects the card and an untouched field.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace dictation;
using Json = nlohmann::ordered_json;
using test_support::run_shell;

// A missing file reads as an empty string, so journal() then returns no lines.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One stand-in window of the named kind.
class Window : public test_support::TextWindow {
 public:
  Window(const std::string& kind, const std::string& text, int caret)
      : TextWindow(NUPI_TEXT_WINDOW, kind, text, caret) {}
};

// The user's clipboard in three formats, held by an Xlib owner of its own
// until the helper takes it.
class UserClipboard {
 public:
  // Writes the three formats to files and lets the fixture own the clipboard from them. The image
  // is the 8-byte PNG signature with 5000 bytes behind it that step by 31, an odd number, so every
  // byte value occurs, zero among them; a copy cut at a zero or re-encoded as text would differ.
  explicit UserClipboard(const std::filesystem::path& dir) {
    std::ofstream(dir / "utf8", std::ios::binary) << "user clip";
    std::ofstream(dir / "html", std::ios::binary) << "<b>user clip</b>";
    std::string png("\x89PNG\r\n\x1a\n", 8);
    for (int i = 0; i < 5000; ++i) png.push_back(static_cast<char>(i * 31));
    std::ofstream(dir / "png", std::ios::binary) << png;
    // exec puts the fixture in the shell's place, so the pipe belongs to it directly, and 2>&1
    // brings an error message into the line read below.
    out_ = ::popen(("exec " NUPI_X_FIXTURE " own UTF8_STRING 8 " + (dir / "utf8").string() + " text/html 8 " +
                    (dir / "html").string() + " image/png 8 " + (dir / "png").string() + " 2>&1")
                       .c_str(),
                   "r");
    // fgets blocks until the fixture reports, so the constructor returns only once the clipboard
    // is held or the attempt has failed.
    char line[64] = {};
    owned = out_ && std::fgets(line, sizeof line, out_) && std::string(line) == "owned\n";
  }
  ~UserClipboard() {
    // pclose waits for the owner to end, so the clipboard is taken away from it first.
    run_shell("xsel -b -c 2>/dev/null");
    if (out_) ::pclose(out_);
  }
  // Every format as the clipboard serves it now.
  static std::string formats() {
    // Errors go into the result too, and the types are read in a fixed order, so two calls can be
    // compared as whole strings. The timeout ends a read that the owner does not answer.
    std::string all;
    for (const char* t : {"UTF8_STRING", "text/html", "image/png"})
      all += run_shell(std::string("timeout 5 " NUPI_X_FIXTURE " read ") + t + " 2>&1").out;
    return all;
  }
  bool owned = false;

 private:
  FILE* out_ = nullptr;
};

// Gives an empty string when the clipboard is empty or its owner does not answer within five
// seconds.
std::string clip() { return run_shell("timeout 5 xclip -o -selection clipboard 2>/dev/null").out; }

struct Pages {
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
  // The returned function points back at this object, so Pages has to outlive it; the lock covers
  // events that come from another thread.
  Emit emit() {
    return [this](const std::string& e, const Json& p) {
      std::lock_guard lock(mu);
      events.emplace_back(e, p);
    };
  }
};

class Delivery : public ::testing::Test {
 protected:
  // Runs once for the suite. The settings outlast a test, so one that installs its own Desktop
  // calls this again to put these back.
  static void SetUpTestSuite() {
    // No login1 on this display: the session counts as unlocked, and the
    // foreground comes from X11 itself, which the unlocked check gates.
    field::Desktop d;
    d.confirmed_unlocked = [] { return std::expected<bool, std::string>(true); };
    d.current = [] { return linux_focus::x11(); };
    field::set_desktop(d);
    paste::Desk k;
    k.keystroke = [](const linux_input::CommitStep& step) {
      return linux_input::paste_x11(step, [] { return std::expected<bool, std::string>(true); });
    };
    paste::set_desk(k);
  }

  void SetUp() override {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "runs under with-desktop";
    run_shell("xsel -b -c 2>/dev/null");
    // The helper refuses root, as it would in any user's session.
    const auto wrapper = test_support::clipboard_helper(home.path, NUPI_CLIPBOARD_PROGRAM);
    ::setenv("NUPI_TEST_CLIPBOARD", wrapper.c_str(), 1);
    // Drops a helper that an earlier test may have left, under the lock that guards it, so that
    // the next paste starts one through the wrapper just set.
    std::lock_guard lock(paste::CLIPBOARD.mutex);
    paste::CLIPBOARD.child.reset();
  }
  void TearDown() override {
    // Drops the helper while the temporary home it was started from still exists; the fixture's
    // members are destroyed only after TearDown.
    std::lock_guard lock(paste::CLIPBOARD.mutex);
    paste::CLIPBOARD.child.reset();
  }

  // Waits until the window's field is the focused one on the bus.
  static void focused(const Window& w) {
    ASSERT_TRUE(test_support::eventually(
        [&] {
          // The bus may lag behind the window manager and still name an earlier window, so the
          // process id has to match; a focus alone is not enough.
          auto o = field::focused();
          auto id = o ? field::identity(*o) : std::nullopt;
          return id && id->pid == static_cast<std::uint32_t>(w.pid);
        },
        10s))
        << "the window's field never had the focus";
  }

  Delivered deliver_now(const std::string& id, const std::string& text, const Route& route = {}) {
    return deliver({id, text, text, "en", history::now_ms()}, dir.path, pages.emit(), route);
  }

  std::vector<Json> journal() {
    std::vector<Json> out;
    std::istringstream in(slurp(dir.path / "dictations.jsonl"));
    for (std::string l; std::getline(in, l);) out.push_back(Json::parse(l));
    return out;
  }

  test_support::TempDir home{std::filesystem::temp_directory_path(), "nupi-paste-home-"};
  test_support::TempDir dir{std::filesystem::temp_directory_path(), "nupi-paste-journal-"};
  Pages pages;
};

TEST_F(Delivery, PastesIntoATextViewAndGivesEveryFormatBack) {
  UserClipboard user(dir.path);
  ASSERT_TRUE(user.owned);
  // Taken before the delivery, for the comparison at the end. The check below makes sure that real
  // data was read, as two equal error messages would match as well.
  const std::string before = UserClipboard::formats();
  ASSERT_NE(before.find("UTF8_STRING 8 "), std::string::npos) << before;
  Window w("view", "Dear team, ", 11);
  focused(w);
  const std::string words = "dictated words \xF0\x9F\x99\x82";
  auto d = deliver_now("p-0001", words);
  auto j = d.to_json();
  EXPECT_EQ(j["outcome"], "pasted") << j.dump();
  EXPECT_EQ(j["method"], "field_paste");
  EXPECT_EQ(j["role"], "editable text");
  EXPECT_TRUE(j["why"].is_null());
  // Linux keeps only 15 characters of a process name, which is why this one ends in "windo".
  EXPECT_EQ(j["app"], "nupi_text_windo");
  EXPECT_TRUE(j["pasteMs"].is_number_unsigned());
  EXPECT_TRUE(d.field);
  const auto landed = w.contents();
  EXPECT_EQ(landed.first, "Dear team, " + words);
  EXPECT_EQ(landed.second, "Dear team, " + words);
  auto lines = journal();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["said"], words);
  EXPECT_EQ(lines[0]["app"], "nupi_text_windo");
  EXPECT_EQ(lines[1]["outcome"], "pasted");
  EXPECT_TRUE(pages.events.empty());
  // The helper gave the user's clipboard back, every format byte for byte.
  EXPECT_TRUE(test_support::eventually([&] { return UserClipboard::formats() == before; }, 3s))
      << UserClipboard::formats();
  EXPECT_EQ(clip(), "user clip");
}

TEST_F(Delivery, UnsafeOrMissingFieldsGoToTheCard) {
  ASSERT_EQ(run_shell("printf 'user clip' | timeout 5 xclip -i -selection clipboard >/dev/null 2>&1").code, 0);
  for (const char* kind : {"entry", "password"}) {
    SCOPED_TRACE(kind);
    // Both rounds share one Pages, so the earlier card's event has to go before the count below.
    pages.events.clear();
    Window w(kind, "secret", 6);
    std::this_thread::sleep_for(1500ms);  // long enough for its tree to be announced
    auto d = deliver_now(std::string("c-") + kind, "spoken words");
    EXPECT_EQ(d.outcome, "card");
    EXPECT_EQ(d.method, "none");
    EXPECT_EQ(d.why, NO_FIELD);
    EXPECT_FALSE(d.paste_ms);
    EXPECT_EQ(ON_CARD.get(), std::string("c-") + kind);
    ASSERT_EQ(pages.events.size(), 1u);
    EXPECT_EQ(pages.events[0].first, "nupi://pill-card");
    EXPECT_EQ(pages.events[0].second.dump(), Json({{"id", std::string("c-") + kind}, {"text", "spoken words"}}).dump());
    EXPECT_EQ(w.contents().second, "secret");
    EXPECT_EQ(clip(), "user clip");
  }
}

TEST_F(Delivery, RefusedBeforeAnythingIsLent) {
  ASSERT_EQ(run_shell("printf 'user clip' | timeout 5 xclip -i -selection clipboard >/dev/null 2>&1").code, 0);
  {
    SCOPED_TRACE("input not permitted: a Wayland session without the input broker");
    field::Desktop d;
    d.confirmed_unlocked = [] { return std::expected<bool, std::string>(true); };
    d.current = [] { return linux_focus::x11(); };
    // Asks as a Wayland session would while the windows stay on X, so only the permission differs
    // from the suite's settings.
    d.permitted = [] { return linux_input::permitted_from(true, linux_input::input_ready("wayland")); };
    field::set_desktop(d);
    Window w("view", "kept", 4);
    std::this_thread::sleep_for(1000ms);
    auto r = deliver_now("n-1", "words");
    // Puts the suite's Desktop back, as the next block and later tests need input to be permitted.
    SetUpTestSuite();
    EXPECT_EQ(r.outcome, "card");
    EXPECT_EQ(r.method, "none");
    EXPECT_FALSE(r.role);
    EXPECT_EQ(r.why, NOT_PERMITTED);
    EXPECT_EQ(w.contents().second, "kept");
  }
  {
    SCOPED_TRACE("a field holding 20,001 characters");
    Window w("view", std::string(20001, 'a'), 20001);
    focused(w);
    auto r = deliver_now("n-2", "words");
    EXPECT_EQ(r.outcome, "card");
    // Here the field itself was found, so the method is field_paste, unlike the refusal above,
    // which gives none.
    EXPECT_EQ(r.method, "field_paste");
    EXPECT_EQ(r.why, paste::UNREADABLE);
    EXPECT_EQ(w.contents().second.size(), 20001u);
  }
  EXPECT_EQ(clip(), "user clip");
}

TEST_F(Delivery, FocusMovedToAnotherApplicationBeforeTheSearch) {
  Window first("view", "first", 5);
  focused(first);
  std::unique_ptr<Window> second;
  Route r;
  r.front = [&] {
    // Takes the foreground first, then opens the second window and returns the older answer. The
    // delivery thus goes by the first window while X and the bus both already name the second; the
    // other order would leave no difference to detect. Both are waited for, since they can switch
    // at different moments.
    auto f = front();
    // Another application comes forward after the Said line.
    second = std::make_unique<Window>("view", "second", 6);
    EXPECT_TRUE(test_support::eventually(
        [&] {
          auto fg = linux_focus::x11();
          return fg && fg->pid == static_cast<std::uint32_t>(second->pid);
        },
        10s));
    focused(*second);
    return f;
  };
  auto d = deliver_now("f-1", "words", r);
  EXPECT_EQ(d.outcome, "card");
  EXPECT_EQ(d.method, "none");
  EXPECT_EQ(d.why, NO_FIELD);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->contents().second, "second");
  EXPECT_EQ(first.contents().second, "first");
  auto lines = journal();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["app"], "nupi_text_windo");
}

TEST_F(Delivery, AKilledHelperGivesTheCardAndTheNextDeliveryAFreshOne) {
  Window w("view", "", 0);
  focused(w);
  ASSERT_EQ(deliver_now("k-1", "one").outcome, "pasted");
  pid_t pid = -1;
  {
    // The block gives the lock back before the next delivery, which works with the same helper.
    std::lock_guard lock(paste::CLIPBOARD.mutex);
    ASSERT_TRUE(paste::CLIPBOARD.child);
    pid = paste::CLIPBOARD.child->pid();
  }
  // The wrapper execs the helper, so the child's pid is the helper's.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Gives the kill time to take effect, so that the next delivery meets a dead helper.
  std::this_thread::sleep_for(200ms);
  auto d = deliver_now("k-2", " two");
  EXPECT_EQ(d.outcome, "card");
  ASSERT_TRUE(d.why);
  // Which reason appears depends on how the loss is noticed: the helper is found ended, a write to
  // it fails, or no answer comes.
  EXPECT_TRUE(*d.why == "helper ended" || *d.why == "Broken pipe" || *d.why == paste::NO_ANSWER) << *d.why;
  EXPECT_EQ(w.contents().second, "one");
  auto again = deliver_now("k-3", " three");
  EXPECT_EQ(again.outcome, "pasted") << again.why.value_or("");
  // The text holds no trace of " two", so the failed delivery typed nothing; the leading space in
  // " three" joins it to "one".
  EXPECT_EQ(w.contents().second, "one three");
}

// The card's copy button leaves the text on the real clipboard and ends the
// card in the journal.
TEST_F(Delivery, TheCardsCopyButton) {
  // Marks a card as showing without a delivery, which is why the journal ends up with one outcome
  // line and no Said line.
  ON_CARD.id = "card-1";
  CardHooks hooks;
  hooks.copy = [](const std::string& text) { return paste::put(text); };
  hooks.after = [this](const std::string& outcome, std::optional<std::string> id, std::optional<std::string> error) {
    after(dir.path, pages.emit(), outcome, std::move(id), std::move(error));
  };
  hooks.emit = pages.emit();
  on_copy(hooks, Json{{"id", "card-1"}, {"text", "copied words"}});
  EXPECT_EQ(clip(), "copied words");
  EXPECT_FALSE(ON_CARD.get());
  ASSERT_EQ(pages.events.size(), 1u);
  EXPECT_EQ(pages.events[0].second.dump(), R"({"id":"card-1","outcome":"copied","error":null})");
  auto lines = journal();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["outcome"], "copied");
}

// Chromium's textarea (role ENTRY) is read and takes the paste; its password
// input (PASSWORD_TEXT) beside it, focused by the keyboard, is never read.
// The page writes the textarea's value and caret into its title after every
// change, and "password" while that input has the focus: the independent
// read, through the window manager.
TEST_F(Delivery, ChromiumsTextareaTakesThePasteItsPasswordIsNeverRead) {
  if (!test_support::Chromium::present()) GTEST_SKIP() << "no chromium";
  ASSERT_EQ(run_shell("printf 'user clip' | timeout 5 xclip -i -selection clipboard >/dev/null 2>&1").code, 0);
  const auto page = dir.path / "page.html";
  // The password input stands before the textarea, so Shift+Tab from the textarea reaches it and
  // Tab goes back. Each focus of the textarea puts the caret at the end, which makes both readings
  // 11, the length of "Dear team, ".
  std::ofstream(page) << "<!doctype html><meta charset=utf-8><title>start</title>"
                         "<input id=p type=password value='hunter2 secret'>"
                         "<textarea id=t rows=5 cols=40>Dear team, </textarea><script>"
                         "const t = document.getElementById('t'), p = document.getElementById('p');"
                         "const show = () => { document.title = JSON.stringify([t.value.slice(0, t.selectionStart), t.value]); };"
                         "t.addEventListener('input', show);"
                         "t.addEventListener('focus', () => { t.setSelectionRange(t.value.length, t.value.length); show(); });"
                         "p.addEventListener('focus', () => { document.title = 'password'; });"
                         "t.focus();</script>";
  test_support::Chromium chromium(page, dir.path / "profile");
  ASSERT_GT(chromium.pid, 0);
  auto title = [] {
    auto fg = linux_focus::x11();
    return fg ? fg->title : std::string();
  };
  // Only the start is compared, because the browser adds its own name behind the page title.
  ASSERT_TRUE(test_support::eventually([&] { return title().starts_with("[\"Dear team, \""); }, 30s)) << title();
  ASSERT_TRUE(test_support::eventually(
      [&] {
        auto o = field::focused();
        return o && field::identity(*o).has_value();
      },
      30s))
      << "chromium's textarea never answered on the accessibility bus";
  auto r = field::read();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (field::Reading{"Dear team, ", 11}));

  // The tree is live: with the password input focused, the search finds the
  // focused object and refuses it, every time, and its text is in no answer.
  ASSERT_EQ(run_shell("xdotool key --clearmodifiers shift+Tab").code, 0);
  ASSERT_TRUE(test_support::eventually([&] { return title() == "password"; }, 5s)) << title();
  EXPECT_TRUE(test_support::eventually([&] { return !field::focused(); }, 5s)) << "the textarea stayed focused";
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(field::focused());
    auto got = field::read();
    EXPECT_FALSE(got) << got->text;
    auto walk = field::window_text(150ms, 4000, 60000);
    EXPECT_FALSE(walk) << walk->texts.size();
  }
  // Shows that the password input still has the focus after the five rounds, so the refusals were
  // about that input and not about an absent focus.
  EXPECT_EQ(title(), "password");

  ASSERT_EQ(run_shell("xdotool key --clearmodifiers Tab").code, 0);
  ASSERT_TRUE(test_support::eventually([&] { return title().starts_with("[\"Dear team, \""); }, 5s)) << title();
  ASSERT_TRUE(test_support::eventually([&] { return (r = field::read()).has_value(); }, 5s));
  EXPECT_EQ(*r, (field::Reading{"Dear team, ", 11}));

  const std::string words = "dictated words \xF0\x9F\x99\x82";
  auto d = deliver_now("ch-1", words);
  EXPECT_EQ(d.outcome, "pasted") << d.why.value_or("");
  EXPECT_EQ(d.method, "field_paste");
  // dump writes no blank after the comma and leaves the emoji unescaped, the same form that
  // JSON.stringify puts into the title.
  const Json want = Json::array({"Dear team, " + words, "Dear team, " + words});
  EXPECT_TRUE(test_support::eventually([&] { return title().starts_with(want.dump()); }, 3s)) << title();
  EXPECT_TRUE(test_support::eventually([&] { return clip() == "user clip"; }, 3s)) << clip();
}

// A Qt 5 QLineEdit (role TEXT, no attributes) takes the paste; its title
// carries the field's own text and caret.
TEST_F(Delivery, AQtLineEditTakesThePaste) {
  if (run_shell("/usr/bin/python3 -c 'import PyQt5.QtWidgets' 2>/dev/null").code != 0) GTEST_SKIP() << "no PyQt5";
  ASSERT_EQ(run_shell("printf 'user clip' | timeout 5 xclip -i -selection clipboard >/dev/null 2>&1").code, 0);
  ::setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  pid_t pid = -1;
  std::string prog = "/usr/bin/python3", script = NUPI_QT_LINE, text = "Dear team, ";
  // posix_spawn takes argv as writable char pointers, so the strings are variables that live until
  // the end of the test.
  char* argv[] = {prog.data(), script.data(), text.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // environ hands the two Qt variables set above to the child, along with DISPLAY.
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // Kills the child and collects it on each way out, also when an assertion returns early.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  auto title = [] {
    auto fg = linux_focus::x11();
    return fg ? fg->title : std::string();
  };
  ASSERT_TRUE(test_support::eventually([&] { return title() == R"(["Dear team, ", "Dear team, "])"; }, 20s)) << title();
  // The title shows that the window is up; the bus may learn of it later, and only then can a
  // delivery find the field.
  ASSERT_TRUE(test_support::eventually(
      [&] {
        auto o = field::focused();
        auto id = o ? field::identity(*o) : std::nullopt;
        return id && id->pid == static_cast<std::uint32_t>(pid);
      },
      20s))
      << "the line edit never answered on the accessibility bus";
  const std::string words = "dictated words \xF0\x9F\x99\x82";
  auto d = deliver_now("qt-1", words);
  EXPECT_EQ(d.outcome, "pasted") << d.why.value_or("");
  // Written out by hand, because this title has a blank after the comma that dump would leave out.
  const std::string want = "[\"Dear team, " + words + "\", \"Dear team, " + words + "\"]";
  EXPECT_TRUE(test_support::eventually([&] { return title() == want; }, 3s)) << title();
  EXPECT_TRUE(test_support::eventually([&] { return clip() == "user clip"; }, 3s)) << clip();
}

}  // namespace
