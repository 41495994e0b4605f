// One dictation through the real program: the page arms the engine, a
// Ctrl+Super hold typed with xdotool on the outer display reaches the
// program inside a nested Xephyr (raw events of xdotool's own XTest device
// are dropped by the listener, so the keys must come from Xephyr's
// keyboard), the page's ticket for the local speech fake brings the text,
// its journal line and the kept audio, which opusdec decodes.
#include <gtest/gtest.h>
#include <test_support/eventually.hpp>
#include <test_support/fake_server.hpp>
#include <test_support/login1_fake.hpp>
#include <test_support/nested_x.hpp>
#include <test_support/run.hpp>
#include <test_support/temp_dir.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program.hpp"

namespace {

using e2e::Program;
using shell::testing::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path SOURCE = NUPI_SOURCE_DIR;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Dictation : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto problem = x_.start("1024x768");
    ASSERT_EQ(problem, "");

    login1_.add_session("c1", static_cast<std::uint32_t>(::getuid()));
    login1_.pid_session(0, "c1");

    dir_ = std::make_unique<test_support::TempDir>(fs::temp_directory_path(), "nupi-dictate-");
    auto ca = test_support::run_shell((SOURCE / "tests/fakes/make_test_ca.sh").string() + " '" +
                                      dir_->path.string() + "' 2>&1");
    ASSERT_EQ(ca.code, 0) << ca.out;
    fake_ = std::make_unique<test_support::FakeServer>(
        SOURCE / "tests/fakes/fake_server.py",
        std::vector<std::string>{"--routes", "speech,product", "--tls-cert", (dir_->path / "server.pem").string(),
                                 "--tls-key", (dir_->path / "server.key").string()});
    ASSERT_EQ(fake_->problem(), "");
    port_ = Json::parse(fake_->line())["port"].get<int>();
    // The page's own API calls go to a plain-HTTP product fake: its web view
    // trusts no test CA. The speech fake above stays on TLS for the engine.
    product_ = std::make_unique<test_support::FakeServer>(SOURCE / "tests/fakes/fake_server.py",
                                                          std::vector<std::string>{"--routes", "product"});
    ASSERT_EQ(product_->problem(), "");
    product_port_ = Json::parse(product_->line())["port"].get<int>();

    home_ = dir_->path / "data" / "io.nupi.desktop";
    p_ = std::make_unique<Program>(dir_->path, std::vector<std::string>{
                                                   "DISPLAY=" + x_.inner(),
                                                   "XDG_DATA_HOME=" + (dir_->path / "data").string(),
                                                   "NUPI_TEST_CA_FILE=" + (dir_->path / "ca.pem").string(),
                                                   "NUPI_TEST_API_BASE=" + product_url("")});
    ASSERT_EQ(p_->problem(), "") << p_->stderr_text();
    listen_all();
  }
  void TearDown() override {
    if (p_) {
      (void)p_->invoke("dictate_arm", {{"on", false}});
      EXPECT_TRUE(p_->stop()) << p_->stderr_text();
      p_.reset();
    }
    x_.stop();
  }
  std::string outer(const std::string& args) const {
    return "DISPLAY=" + x_.outer() + " timeout 10 xdotool " + args + " 2>&1";
  }
  void type_outer(const std::string& args) { test_support::run_shell(outer(args)); }
  // xdotool on the inner display: XTest keystrokes, as our own paste makes.
  void type_inner(const std::string& args) {
    test_support::run_shell("DISPLAY=" + x_.inner() + " timeout 10 xdotool " + args + " 2>&1");
  }
  // What a page of the program emits, as the pill does.
  void emit_from_page(const std::string& event, const Json& payload) {
    Json r = p_->invoke("plugin:event|emit", {{"event", event}, {"payload", payload}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
  }
  std::size_t count(const std::string& name) {
    std::size_t n = 0;
    for (const auto& e : got()) n += e[0] == name;
    return n;
  }

  // The events the page has had, as [name, payload] pairs.
  Json got() { return p_->eval("return window.__got;"); }
  std::optional<Json> wait_for(const std::string& name, const std::function<bool(const Json&)>& fits,
                               std::chrono::milliseconds within = 20s) {
    std::optional<Json> found;
    test_support::eventually(
        [&] {
          for (const auto& e : got())
            if (e[0] == name && fits(e[1])) {
              found = e[1];
              return true;
            }
          return false;
        },
        within);
    return found;
  }
  // The "dictate-state" states of press `id`, in order: only "opening"
  // names its press, the states after it are that press's until the next.
  std::vector<std::string> states(std::uint64_t id) {
    std::vector<std::string> out;
    bool ours = false;
    for (const auto& e : got()) {
      if (e[0] != "dictate-state") continue;
      if (e[1]["state"] == "opening") ours = e[1].value("id", Json()) == Json(id);
      if (ours) out.push_back(e[1]["state"]);
    }
    return out;
  }
  std::string curl(const std::string& args) {
    return test_support::run_shell("timeout 30 curl -s --cacert '" + (dir_->path / "ca.pem").string() + "' " + args +
                                   " 2>&1")
        .out;
  }
  std::string fake_url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  std::string plan(const Json& replies) {
    auto r = test_support::run_shell("timeout 30 curl -s --cacert '" + (dir_->path / "ca.pem").string() +
                                     "' -X POST --data-binary '" +
                                     Json({{"plans", Json::array({{{"replies", replies}}})}}).dump() +
                                     "' https://127.0.0.1:" + std::to_string(port_) + "/__fake/speech/script");
    return r.out;
  }
  Json soniox_ticket(int transcription) const {
    return {{"engine", "soniox"},
            {"transcription", {{"id", transcription}}},
            {"key", "e2e-key"},
            {"url", "wss://127.0.0.1:" + std::to_string(port_) + "/transcribe-websocket"}};
  }
  // Until press `id` has been in `state`.
  bool reaches(std::uint64_t id, const std::string& state, std::chrono::milliseconds within) {
    return test_support::eventually(
        [&] {
          const auto s = states(id);
          return std::find(s.begin(), s.end(), state) != s.end();
        },
        within);
  }
  // Every event these cases look at, kept in window.__got.
  void listen_all() {
    p_->listen({"dictate-state", "dictate-pressed", "dictate-dropped", "dictate-final", "dictate-kept",
                "dictate-failed", "dictate-sound-failed", "dictate-level", "dictate-double-tap", "hey-nupi-key",
                "hey-nupi-release"});
    // What the page reports goes to its console: kept for the failure texts.
    p_->eval("if (!window.__said) { window.__said = []; for (const k of ['error', 'warn']) { const f = console[k].bind(console);"
             " console[k] = (...a) => { window.__said.push(a.map(String).join(' ')); f(...a); }; } } return true;");
  }
  // The page's console failures, for a failure's message.
  std::string page_said() {
    return p_->eval("return [window.__said || [], localStorage.getItem('nupi.session')];").dump() +
           curl(product_url("/__fake/requests"));
  }
  std::string product_url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(product_port_) + path;
  }
  // The page signed in as the product fake's account, whose dictation key
  // answers `ticket`: the page itself fetches it at each press and hands it
  // to the engine, as for a user.
  void page_takes_part(const Json& ticket) {
    const std::string config = Json({{"dictation_ticket", ticket}}).dump();
    if (!ticket.is_null()) curl("-X POST --data-binary '" + config + "' " + product_url("/__fake/product/config"));
    ASSERT_TRUE(p_->eval("localStorage.setItem('nupi.session', JSON.stringify({ token: 'tok-session', user: { id: "
                         "'u-me' } })); setTimeout(() => location.reload(), 50); return true")
                    .is_boolean());
    std::this_thread::sleep_for(1s);
    // Signed in and started: the page before the reload was ready too.
    ASSERT_TRUE(p_->control
                    .wait_until("main", "return document.getElementById('app')?.dataset.ready === 'true' && "
                                        "!!document.querySelector('[data-testid=record]')", 60s)
                    .has_value());
    listen_all();
  }
  // The page signed in, its dictation key left unanswered: the press stays
  // the test's to connect, as a page on a slow network leaves it a while.
  void page_waits_for_its_key() {
    const Json rules = {{"rules", Json::array({{{"method", "POST"},
                                                {"path", "^/v1/dictation/key$"},
                                                {"responses", Json::array({{{"hang", true}}, {{"hang", true}},
                                                                           {{"hang", true}}, {{"hang", true}},
                                                                           {{"hang", true}}, {{"hang", true}}})}}})}};
    curl("-X POST --data-binary '" + rules.dump() + "' " + product_url("/__fake/script"));
    page_takes_part(nullptr);
  }
  // Until the page's key request for the press is with the product fake: the
  // page then waits on it and has not given the press up.
  bool page_asked_its_key() {
    return test_support::eventually(
        [&] { return curl(product_url("/__fake/requests")).find("\"target\": \"/v1/dictation/key\"") != std::string::npos; },
        10s);
  }
  // One press of the chord, held `held` and released; its "dictate-pressed".
  std::optional<Json> press(std::chrono::milliseconds held = 100ms) {
    const std::size_t before = count("dictate-pressed");
    type_outer("keydown Control_L keydown Super_L");
    std::optional<Json> pressed;
    test_support::eventually(
        [&] {
          const auto all = got();
          std::size_t seen = 0;
          for (const auto& e : all)
            if (e[0] == "dictate-pressed" && ++seen > before) pressed = e[1];
          return pressed.has_value();
        },
        5s);
    std::this_thread::sleep_for(held);
    type_outer("keyup Super_L keyup Control_L");
    return pressed;
  }
  void arm() {
    Json a = p_->invoke("dictate_arm", {{"on", true}});
    ASSERT_TRUE(a.contains("ok")) << a.dump() << p_->stderr_text();
    // The listener's first session check runs as it starts.
    std::this_thread::sleep_for(300ms);
  }

  test_support::Login1Fake login1_;
  test_support::NestedX x_;
  std::unique_ptr<test_support::TempDir> dir_;
  std::unique_ptr<test_support::FakeServer> fake_;
  std::unique_ptr<test_support::FakeServer> product_;
  int port_ = 0;
  int product_port_ = 0;
  fs::path home_;
  std::unique_ptr<Program> p_;
};

TEST_F(Dictation, AHeldChordGivesTextJournalAndAudio) {
  plan(Json::array({{{"on", "finalize"},
                     {"json", {{"tokens", {{{"text", "Hello there"}, {"is_final", true}},
                                           {{"text", "<fin>"}, {"is_final", true}}}}}}}}));
  // Speech into the fake microphone while the chord is held.
  const fs::path wav = dir_->path / "speech.wav";
  auto made = test_support::run_shell("espeak-ng -w '" + wav.string() + ".one.wav' 'please write this down for me' && sox '" +
                                      wav.string() + ".one.wav' -r 48000 -c 1 '" + wav.string() +
                                      "' repeat 3 trim 0 4 2>&1");
  ASSERT_EQ(made.code, 0) << made.out;
  const Json ticket = {{"engine", "soniox"},
                       {"transcription", {{"id", 1}}},
                       {"key", "e2e-key"},
                       {"url", "wss://127.0.0.1:" + std::to_string(port_) + "/transcribe-websocket"}};
  page_takes_part(ticket);
  arm();
  shell::testing::Child voice;
  ASSERT_TRUE(voice.start({"/usr/bin/paplay", "--device=mic_feed", wav.string()}, {}).has_value());
  std::this_thread::sleep_for(300ms);
  type_outer("keydown Control_L keydown Super_L");
  auto pressed = wait_for("dictate-pressed", [](const Json&) { return true; }, 5s);
  ASSERT_TRUE(pressed) << got().dump() << p_->stderr_text();
  EXPECT_EQ((*pressed)["source"], "ctrl-super");
  EXPECT_EQ((*pressed)["device"], "Fake microphone");
  const auto id = (*pressed)["id"].get<std::uint64_t>();
  EXPECT_EQ(states(id), (std::vector<std::string>{"opening", "listening"}));
  std::this_thread::sleep_for(2s);
  const auto wall_ms = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  const std::uint64_t before_release = wall_ms();
  type_outer("keyup Super_L keyup Control_L");

  auto final_ = wait_for("dictate-final", [&](const Json& f) { return f.value("id", Json()) == Json(id); });
  const std::uint64_t after_final = wall_ms();
  ASSERT_TRUE(final_) << got().dump() << page_said() << p_->stderr_text();
  EXPECT_EQ((*final_)["text"], "Hello there");
  EXPECT_GE((*final_)["heldMs"].get<std::uint64_t>(), 2000u);
  const std::string history_id = (*final_)["historyId"];
  // The whole id: the release's own wall time in lower-case hex without
  // leading zeros, "-d", the decimal id; the release fell inside the wait.
  const auto released = (*final_)["releasedAt"].get<std::uint64_t>();
  EXPECT_GE(released, before_release) << final_->dump();
  EXPECT_LE(released, after_final) << final_->dump();
  std::ostringstream want_id;
  want_id << std::hex << std::nouppercase << released << "-d" << std::dec << id;
  EXPECT_EQ(history_id, want_id.str()) << final_->dump();
  auto states_now = states(id);
  ASSERT_GE(states_now.size(), 3u) << got().dump();
  EXPECT_EQ(states_now[2], "writing") << got().dump();

  auto kept = wait_for("dictate-kept", [&](const Json& k) { return k.value("historyId", "") == history_id; });
  ASSERT_TRUE(kept) << got().dump();

  // The speech reached the service as the held audio, in 100 ms frames, and
  // the page saw its levels.
  double loudest = 0;
  for (const auto& e : got())
    if (e[0] == "dictate-level") loudest = std::max(loudest, e[1].value("level", 0.0));
  EXPECT_GT(loudest, 0.0);
  Json conns = Json::parse(curl(fake_url("/__fake/state")), nullptr, false)["speech"]["connections"];
  ASSERT_EQ(conns.size(), 1u) << conns.dump();
  std::size_t frames = 0, bytes = 0;
  for (const auto& m : conns[0]["received"])
    if (m.is_object() && m.contains("binary") && m["binary"].get<std::size_t>() > 0) {
      ++frames;
      bytes += m["binary"].get<std::size_t>();
    }
  EXPECT_GE(frames, 19u);
  EXPECT_LE(frames, 23u);
  // 16 kHz 16-bit mono: the service heard as much as was kept.
  EXPECT_NEAR(static_cast<double>(bytes) / 32.0, (*kept)["ms"].get<double>(), 120.0) << kept->dump();
  const fs::path heard_wav = dir_->path / "heard.wav";
  curl("-o '" + heard_wav.string() + "' " + fake_url("/__fake/speech/audio/0"));
  auto peak = test_support::run_shell("sox '" + heard_wav.string() + "' -n stat 2>&1 | awk '/Maximum amplitude/ {print $3}'");
  // Quiet noise stays far below this; speech does not.
  EXPECT_GT(std::atof(peak.out.c_str()), 0.1) << peak.out;

  // The journal holds the text heard and the kept audio under the same id.
  bool heard = false, audio = false;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        std::istringstream lines(slurp(home_ / "dictations.jsonl"));
        heard = audio = false;
        for (std::string line; std::getline(lines, line);) {
          Json j = Json::parse(line, nullptr, false);
          if (j.value("id", "") != history_id) continue;
          heard |= j.value("heard", "") == "Hello there";
          audio |= j.value("audio", "") == "dictations/" + history_id + ".ogg";
        }
        return heard && audio;
      },
      5s))
      << slurp(home_ / "dictations.jsonl");

  const fs::path ogg = home_ / "dictations" / (history_id + ".ogg");
  ASSERT_TRUE(fs::exists(ogg));
  auto dec = test_support::run_shell("opusdec --quiet '" + ogg.string() + "' '" + (dir_->path / "out.wav").string() +
                                     "' 2>&1");
  EXPECT_EQ(dec.code, 0) << dec.out;
  // It plays for as long as the kept record says, and at least the 2 s held.
  auto secs = test_support::run_shell("soxi -D '" + (dir_->path / "out.wav").string() + "' 2>&1");
  ASSERT_EQ(secs.code, 0) << secs.out;
  const double played = std::stod(secs.out);
  EXPECT_GE(played, 1.9) << secs.out;
  EXPECT_NEAR(played, (*kept)["ms"].get<double>() / 1000.0, 0.1) << kept->dump();
}

TEST_F(Dictation, AReleaseTooShortIsDropped) {
  arm();
  type_outer("keydown Control_L keydown Super_L");
  auto pressed = wait_for("dictate-pressed", [](const Json&) { return true; }, 5s);
  ASSERT_TRUE(pressed) << got().dump() << p_->stderr_text();
  const auto id = (*pressed)["id"].get<std::uint64_t>();
  type_outer("keyup Super_L keyup Control_L");

  auto dropped = wait_for("dictate-dropped", [&](const Json& d) { return d.value("id", Json()) == Json(id); });
  ASSERT_TRUE(dropped) << got().dump();
  EXPECT_EQ((*dropped)["why"], "short");
  EXPECT_LT((*dropped)["heldMs"].get<std::uint64_t>(), 500u);
  ASSERT_TRUE(test_support::eventually([&] { return !states(id).empty() && states(id).back() == "idle"; }, 5s))
      << got().dump();
  // The page's ticket for the dropped press comes too late: nothing starts.
  const Json ticket = {{"engine", "soniox"},
                       {"transcription", {{"id", 2}}},
                       {"key", "e2e-key"},
                       {"url", fake_url("/transcribe-websocket")}};
  EXPECT_EQ(p_->invoke("dictate_connect", {{"id", id}, {"ticket", ticket}, {"fallback", "en"}}).dump(),
            R"({"ok":null})");
  // Nothing reached the journal or the service, and no audio was kept.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Json::parse(curl(fake_url("/__fake/state")), nullptr, false)["speech"]["connections"].size(), 0u);
  EXPECT_FALSE(fs::exists(home_ / "dictations.jsonl")) << slurp(home_ / "dictations.jsonl");
  for (const auto& e : got()) EXPECT_NE(e[0], "dictate-kept") << e.dump();
}

// Two quick taps of the chord ask for a hands-free conversation.
TEST_F(Dictation, ADoubleTapAsksForAHandsFreeConversation) {
  arm();
  type_outer("keydown Control_L keydown Super_L keyup Super_L keyup Control_L sleep 0.1 "
             "keydown Control_L keydown Super_L keyup Super_L keyup Control_L");
  auto tap = wait_for("dictate-double-tap", [](const Json&) { return true; }, 5s);
  ASSERT_TRUE(tap) << got().dump();
  EXPECT_EQ((*tap)["talk"], "hands_free");
  EXPECT_EQ((*tap)["language"], nullptr);
  // The second tap opens no dictation of its own.
  std::this_thread::sleep_for(500ms);
  int pressed = 0;
  for (const auto& e : got()) pressed += e[0] == "dictate-pressed";
  EXPECT_LE(pressed, 1) << got().dump();
}

// While the page reports a voice conversation, a press is the conversation's
// key: "hey-nupi-key" and nothing of a dictation, press or release.
TEST_F(Dictation, APressDuringACallOnlyGivesTheCallKey) {
  arm();
  ASSERT_EQ(p_->invoke("dictate_conversation", {{"call", 5}, {"on", true}}).dump(), R"({"ok":null})");
  type_outer("keydown Control_L keydown Super_L");
  ASSERT_TRUE(test_support::eventually([&] { return count("hey-nupi-key") == 1; }, 5s)) << got().dump();
  std::this_thread::sleep_for(700ms);
  type_outer("keyup Super_L keyup Control_L");
  std::this_thread::sleep_for(700ms);
  for (const auto& e : got()) EXPECT_EQ(e[0], "hey-nupi-key") << got().dump();
  EXPECT_EQ(got()[0][1], nullptr);

  // Once the call has ended the same chord dictates again.
  ASSERT_EQ(p_->invoke("dictate_conversation", {{"call", 5}, {"on", false}}).dump(), R"({"ok":null})");
  auto pressed = press();
  ASSERT_TRUE(pressed) << got().dump();
  EXPECT_EQ((*pressed)["source"], "ctrl-super");
  EXPECT_EQ(count("hey-nupi-key"), 1u);
}

// A release the raw events never showed (here a key let go through XTest,
// whose raw events the listener drops) ends the press from the keyboard
// map, not at the later release of the real keys.
TEST_F(Dictation, AReleaseOnlyTheKeymapShowsEndsThePress) {
  plan(Json::array({{{"on", "finalize"},
                     {"json", {{"tokens", {{{"text", "Missed release"}, {"is_final", true}},
                                           {{"text", "<fin>"}, {"is_final", true}}}}}}}}));
  page_waits_for_its_key();
  arm();
  type_outer("keydown Control_L keydown Super_L");
  auto pressed = wait_for("dictate-pressed", [](const Json&) { return true; }, 5s);
  ASSERT_TRUE(pressed) << got().dump() << p_->stderr_text();
  const auto id = (*pressed)["id"].get<std::uint64_t>();
  const auto pressed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(page_asked_its_key()) << got().dump();
  Json c = p_->invoke("dictate_connect", {{"id", id}, {"ticket", soniox_ticket(3)}, {"fallback", "en"}});
  EXPECT_TRUE(c.contains("ok")) << c.dump();
  std::this_thread::sleep_for(800ms);
  type_inner("keyup Super_L");
  const auto keymap_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pressed_at).count());
  ASSERT_TRUE(reaches(id, "writing", 2s)) << got().dump();
  // The real keys come up well after; they end nothing more.
  std::this_thread::sleep_for(2s);
  type_outer("keyup Super_L keyup Control_L");

  auto final_ = wait_for("dictate-final", [&](const Json& f) { return f.value("id", Json()) == Json(id); });
  ASSERT_TRUE(final_) << got().dump() << p_->stderr_text() << curl(fake_url("/__fake/state")).substr(0, 1500);
  EXPECT_EQ((*final_)["text"], "Missed release");
  const auto held = (*final_)["heldMs"].get<std::uint64_t>();
  EXPECT_GE(held, 800u);
  // The real keys come up 2 s after the keymap's release.
  EXPECT_LT(held, keymap_ms + 1500) << "the press ended at the real keys' release, not at the keymap's";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count("dictate-pressed"), 1u) << got().dump();
  EXPECT_EQ(count("dictate-dropped"), 0u) << got().dump();
}

// Locking the desktop while the chord is held drops the press as lost and
// keeps its audio; keys on the locked screen start nothing, and after the
// unlock the chord dictates again.
TEST_F(Dictation, LockingTheSessionWhileHeldDropsThePress) {
  page_waits_for_its_key();
  arm();
  type_outer("keydown Control_L keydown Super_L");
  auto pressed = wait_for("dictate-pressed", [](const Json&) { return true; }, 5s);
  ASSERT_TRUE(pressed) << got().dump() << p_->stderr_text();
  const auto id = (*pressed)["id"].get<std::uint64_t>();
  std::this_thread::sleep_for(700ms);
  login1_.set("c1", "LockedHint", g_variant_new_boolean(TRUE));

  auto dropped = wait_for("dictate-dropped", [&](const Json& d) { return d.value("id", Json()) == Json(id); }, 5s);
  ASSERT_TRUE(dropped) << got().dump();
  EXPECT_EQ((*dropped)["why"], "lost");
  EXPECT_GE((*dropped)["heldMs"].get<std::uint64_t>(), 700u);
  ASSERT_TRUE(wait_for("dictate-kept", [](const Json&) { return true; }, 10s)) << got().dump();
  // The engine goes idle; what the page's rescue of the lost press shows
  // after that is the page's.
  ASSERT_TRUE(reaches(id, "idle", 5s)) << got().dump();

  type_outer("keyup Super_L keyup Control_L");
  type_outer("keydown Control_L keydown Super_L sleep 0.6 keyup Super_L keyup Control_L");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(count("dictate-pressed"), 1u) << got().dump();

  login1_.set("c1", "LockedHint", g_variant_new_boolean(FALSE));
  std::this_thread::sleep_for(500ms);
  auto again = press();
  ASSERT_TRUE(again) << got().dump();
  EXPECT_GT((*again)["id"].get<std::uint64_t>(), id);
}

// The pill's language and microphone choices, emitted by a page: each
// payload either changes what the next press or double tap carries or is
// ignored whole.
TEST_F(Dictation, ThePillsChoicesReachTheNextPress) {
  arm();
  const auto double_tap = [&]() -> Json {
    const std::size_t before = count("dictate-double-tap");
    type_outer("keydown Control_L keydown Super_L keyup Super_L keyup Control_L sleep 0.1 "
               "keydown Control_L keydown Super_L keyup Super_L keyup Control_L");
    Json last;
    test_support::eventually(
        [&] {
          std::size_t seen = 0;
          for (const auto& e : got())
            if (e[0] == "dictate-double-tap" && ++seen > before) last = e[1];
          return !last.is_null();
        },
        5s);
    // Past the double-tap window before the next one.
    std::this_thread::sleep_for(1200ms);
    return last;
  };
  struct Step {
    std::vector<Json> payloads;
    Json language;  // of the next double tap
  };
  const std::vector<Step> languages = {
      {{{{"code", "de"}}}, "de"},
      // A region code, upper case, blank, a number, no code: all ignored.
      {{{{"code", "en-US"}}, {{"code", "DE"}}, {{"code", ""}}, {{"code", 5}}, Json::object(), "fr"}, "de"},
      {{{{"code", "auto"}}}, "auto"},
  };
  for (const auto& step : languages) {
    for (const auto& pl : step.payloads) emit_from_page("nupi://pill-language", pl);
    const Json tap = double_tap();
    ASSERT_FALSE(tap.is_null()) << got().dump();
    EXPECT_EQ(tap["language"], step.language) << Json(step.payloads).dump();
  }

  const std::vector<Step> mics = {
      // Spaces are kept; no input has that name, so the default opens.
      {{{{"name", " Webcam Mic "}}}, " Webcam Mic "},
      {{{{"name", "   "}}, {{"name", 7}}, Json::object()}, " Webcam Mic "},
      {{{{"name", nullptr}}}, nullptr},
  };
  for (const auto& step : mics) {
    for (const auto& pl : step.payloads) emit_from_page("nupi://pill-mic", pl);
    // Let the payloads land before the press reads them.
    std::this_thread::sleep_for(200ms);
    auto pressed = press();
    ASSERT_TRUE(pressed) << got().dump();
    EXPECT_EQ((*pressed)["wanted"], step.language) << Json(step.payloads).dump();
    EXPECT_EQ((*pressed)["device"], "Fake microphone");
    EXPECT_EQ((*pressed)["fellBack"], !step.language.is_null()) << pressed->dump();
    std::this_thread::sleep_for(1200ms);
  }
}

}  // namespace
