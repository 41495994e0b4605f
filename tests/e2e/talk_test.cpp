// A voice conversation through the real program: the page opens it, hands
// the voice fake's answer over and talks on the data channel, listening for
// "nupi://linux-talk"; the helper is the real nupi-talk, on loopback only,
// a private sound server and the login1 fake.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>

#include <test_support/eventually.hpp>
#include <test_support/temp_dir.hpp>

#include "program.hpp"
#include "test_support/login1_fake.hpp"

// POSIX leaves this declaration to the program; it passes the test's own environment on to the
// spawned fake.
extern char** environ;

namespace {

using e2e::Json;
using namespace std::chrono_literals;

// The RMS level of a sine with peak 0.25: 0.25 / sqrt(2) is about 0.177, which is about -15.05 dB.
const double TONE_DB = 20 * std::log10(0.25 / std::sqrt(2.0));

// The voice fake on 127.0.0.1, ended by its id.
class VoiceFake {
 public:
  // Starts the fake with its standard output on a pipe and blocks until its first line tells the
  // port. When no line arrives, port_ stays 0, which SetUp() turns into a failure.
  VoiceFake() {
    // Both pipe ends close on exec, so the child keeps only the copy made as descriptor 1, which
    // does not inherit that flag.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) < 0) return;
    posix_spawn_file_actions_t a;
    posix_spawn_file_actions_init(&a);
    posix_spawn_file_actions_adddup2(&a, out[1], 1);
    const char* argv[] = {"/usr/bin/python3", NUPI_SOURCE_DIR "/tests/fakes/fake_server.py", "--routes", "voice",
                          "--port", "0", "--voice-ice", "127.0.0.1", nullptr};
    ::posix_spawn(&pid_, argv[0], &a, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&a);
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    char line[256] = {};
    // The parent has closed its write end by now, so a fake that exits without a word gives end of
    // file here instead of a wait without end.
    if (f && std::fgets(line, sizeof line, f)) port_ = Json::parse(line)["port"].get<int>();
    if (f) std::fclose(f);
  }
  ~VoiceFake() {
    // The guard matters because kill() with -1 would signal every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

class Talk : public ::testing::Test {
 protected:
  // The login session and the voice fake are ready before the program is made, and listening comes
  // last because it needs the running page.
  void SetUp() override {
    fake_.add_session("c1", static_cast<std::uint32_t>(::getuid()));
    fake_.pid_session(0, "c1");
    ASSERT_GT(voice_.port(), 0);
    p_ = std::make_unique<e2e::Program>(
        dir_.path, std::vector<std::string>{"NUPI_TEST_TALK_HELPER=" NUPI_TALK, "NUPI_TEST_TALK_ICE=127.0.0.1"});
    ASSERT_EQ(p_->problem(), "");
    p_->listen({"nupi://linux-talk"});
  }
  // A rejected command comes back as {"error": text} and a resolved one as {"ok": value}, so tests
  // compare either as plain data. dump() turns the name and arguments into JavaScript literals
  // with their quotes escaped.
  Json invoke(const std::string& name, const Json& args) {
    return p_->eval("try { return { ok: await window.__NUPI_IPC__.invoke(" + Json(name).dump() + ", " + args.dump() +
                    ") }; } catch (e) { return { error: String(e) }; }");
  }
  // The events so far, as [kind, data] pairs.
  Json got() {
    // The fallback to an empty array covers a page where nothing has been collected yet.
    return p_->eval("return (window.__got || []).filter(e => e[0] === 'nupi://linux-talk').map(e => e[1]);");
  }
  // Each try reads the full list again, so an event that came before this call counts too.
  bool got_kind(const std::string& kind, std::chrono::seconds within = 15s) {
    return test_support::eventually(
        [&] {
          for (const auto& e : got())
            if (e["kind"] == kind) return true;
          return false;
        },
        within);
  }

  // Members are destroyed in reverse order: the program goes first, then its folder, then the
  // voice fake and the login1 fake it was using.
  test_support::Login1Fake fake_;
  VoiceFake voice_;
  test_support::TempDir dir_{std::filesystem::temp_directory_path(), "nupi-talk-e2e-"};
  std::unique_ptr<e2e::Program> p_;
};

// Takes one conversation from offer to close. The test itself carries the offer to the fake and
// brings the answer back, as the page would.
TEST_F(Talk, ConversationThroughThePage) {
  const Json opened = invoke("linux_talk_open", {{"id", "e2e"}});
  ASSERT_TRUE(opened.contains("ok")) << opened;
  const auto offer = opened["ok"].get<std::string>();
  EXPECT_NE(offer.find("a=rtpmap:111 OPUS/48000/2"), std::string::npos) << offer;
  EXPECT_NE(offer.find("webrtc-datachannel"), std::string::npos) << offer;

  const auto file = dir_.path / "offer.sdp";
  {
    // The unnamed stream is destroyed at the end of this statement, so the offer is flushed and
    // closed before curl reads it.
    std::ofstream(file) << offer;
  }
  // --data-binary sends the file unchanged; curl's plain -d would strip the line breaks that SDP
  // depends on.
  const auto answer = test_support::run_shell("curl -s --data-binary @" + file.string() + " " +
                                              voice_.url("/v1/realtime"));
  ASSERT_NE(answer.out.find("m=audio"), std::string::npos) << answer.out;
  EXPECT_EQ(invoke("linux_talk_answer", {{"id", "e2e"}, {"sdp", answer.out}}), (Json{{"ok", nullptr}}));
  ASSERT_TRUE(got_kind("open"));
  EXPECT_EQ(invoke("linux_talk_send", {{"id", "e2e"}, {"message", "ping"}}), (Json{{"ok", nullptr}}));
  ASSERT_TRUE(got_kind("message"));
  // Leaves time for level events to gather; more than ten are needed below.
  std::this_thread::sleep_for(2s);

  double out_level = 0;
  int levels = 0;
  for (const auto& e : got()) {
    EXPECT_EQ(e["id"], "e2e");
    if (e["kind"] == "message") {
      EXPECT_EQ(e["data"], "echo:ping");
    }
    if (e["kind"] == "level") {
      ++levels;
      // Input levels are only counted. For output the last value wins, so a quiet beginning does
      // not spoil the comparison.
      if (e["data"]["output"] == true) out_level = e["data"]["level"].get<double>();
    }
    // None of these kinds may reach the page as an event.
    for (const char* hidden : {"offer", "answer", "finished", "error"}) EXPECT_NE(e["kind"], hidden) << e;
  }
  EXPECT_GT(levels, 10);
  // Zero has to be ruled out first, since its logarithm is minus infinity.
  ASSERT_GT(out_level, 0);
  // Three decibels either way accepts linear levels from about 0.125 to 0.25.
  EXPECT_NEAR(20 * std::log10(out_level), TONE_DB, 3.0);

  EXPECT_EQ(invoke("linux_talk_close", {{"id", "e2e"}}), (Json{{"ok", nullptr}}));
  ASSERT_TRUE(got_kind("closed"));
  // The helper was reaped: no child of the program is left in any state.
  EXPECT_TRUE(test_support::eventually(
      [&] {
        // A zombie keeps its name, not its command line.
        const auto kids = test_support::run_shell("ps --ppid " + std::to_string(p_->pid()) + " -o comm=").out;
        // The nine letters of "nupi-talk" fit the 15 characters Linux keeps of a process name, so
        // the search sees the whole name.
        return kids.find("nupi-talk") == std::string::npos;
      },
      5s));
}

// A meeting recording ends voice at once and refuses it while it runs.
TEST_F(Talk, ARecordingEndsVoice) {
  // This conversation is opened but never given an answer, so the recording meets it half set up.
  const Json opened = invoke("linux_talk_open", {{"id", "before-meeting"}});
  ASSERT_TRUE(opened.contains("ok")) << opened;
  const Json payload = {{"meetingId", "talk-meeting"}, {"sourceId", nullptr}, {"microphone", true},
                        {"system", true},              {"micUid", nullptr},   {"outputUid", nullptr},
                        {"assist", false},             {"limitSec", nullptr}};
  // How long from the call to the page's "closed", stamped in the page; a
  // speed goal, so printed and not asserted.
  const Json started = p_->eval(
      "window.__closedAt = null; window.__NUPI_IPC__.on('nupi://linux-talk', null, (e) => {"
      " if (e.payload.kind === 'closed' && window.__closedAt === null) window.__closedAt = performance.now(); });"
      " const t0 = performance.now(); try {"
      " const ok = await window.__NUPI_IPC__.invoke('plugin:capture|start_capture', " +
      Json{{"payload", payload}}.dump() +
      "); return { ok, t0, answered: performance.now() - t0 }; } catch (e) { return { error: String(e) }; }");
  ASSERT_TRUE(started.contains("ok")) << started;
  ASSERT_TRUE(got_kind("closed", 5s));
  const Json closed_at = p_->eval("return window.__closedAt;");
  // Still null if the handler that stamps the time has not run; the subtraction below needs a
  // number.
  ASSERT_TRUE(closed_at.is_number()) << closed_at;
  std::printf("start_capture to \"closed\": %.0f ms (start_capture answered after %.0f ms)\n",
              closed_at.get<double>() - started["t0"].get<double>(), started["answered"].get<double>());
  std::vector<std::string> kinds;
  for (const auto& e : got()) kinds.push_back(e["kind"].get<std::string>());
  // An exact list: one "closed" and nothing before or after it.
  EXPECT_EQ(kinds, std::vector<std::string>{"closed"});

  // Asked before stop_capture, because the refusal holds only while the recording runs.
  EXPECT_EQ(invoke("linux_talk_open", {{"id", "during-meeting"}}),
            (Json{{"error", "a meeting or locked session blocks voice"}}));
  (void)invoke("plugin:capture|stop_capture", Json::object());
}

}  // namespace
