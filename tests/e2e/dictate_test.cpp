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
        std::vector<std::string>{"--routes", "speech", "--tls-cert", (dir_->path / "server.pem").string(),
                                 "--tls-key", (dir_->path / "server.key").string()});
    ASSERT_EQ(fake_->problem(), "");
    port_ = Json::parse(fake_->line())["port"].get<int>();

    home_ = dir_->path / "data" / "io.nupi.desktop";
    p_ = std::make_unique<Program>(dir_->path, std::vector<std::string>{
                                                   "DISPLAY=" + x_.inner(),
                                                   "XDG_DATA_HOME=" + (dir_->path / "data").string(),
                                                   "NUPI_TEST_CA_FILE=" + (dir_->path / "ca.pem").string()});
    ASSERT_EQ(p_->problem(), "") << p_->stderr_text();
    p_->listen({"dictate-state", "dictate-pressed", "dictate-dropped", "dictate-final", "dictate-kept",
                "dictate-failed", "dictate-sound-failed", "dictate-level", "dictate-double-tap"});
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
  int port_ = 0;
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

  const Json ticket = {{"engine", "soniox"},
                       {"transcription", {{"id", 1}}},
                       {"key", "e2e-key"},
                       {"url", "wss://127.0.0.1:" + std::to_string(port_) + "/transcribe-websocket"}};
  Json c = p_->invoke("dictate_connect", {{"id", id}, {"ticket", ticket}, {"fallback", "en"}});
  EXPECT_TRUE(c.contains("ok")) << c.dump();
  std::this_thread::sleep_for(2s);
  type_outer("keyup Super_L keyup Control_L");

  auto final_ = wait_for("dictate-final", [&](const Json& f) { return f.value("id", Json()) == Json(id); });
  ASSERT_TRUE(final_) << got().dump() << p_->stderr_text();
  EXPECT_EQ((*final_)["text"], "Hello there");
  EXPECT_GE((*final_)["heldMs"].get<std::uint64_t>(), 2000u);
  const std::string history_id = (*final_)["historyId"];
  EXPECT_TRUE(history_id.ends_with("-d" + std::to_string(id))) << history_id;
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

}  // namespace
