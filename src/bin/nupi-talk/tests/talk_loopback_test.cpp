// A whole conversation of the voice helper with a real webrtcbin peer (the
// voice fake) on loopback only, on a private sound server: negotiation, the
// data channel both ways, the levels of both directions, and what the peer
// heard and the speaker played.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "helper_child.hpp"

namespace {

using talk_test::Helper;
using talk_test::Json;
using namespace std::chrono_literals;

// The fake's tone: a sine of amplitude 0.25, whose rms is 0.25 / sqrt(2).
const double TONE_DB = 20 * std::log10(0.25 / std::sqrt(2.0));

double db(double linear) { return 20 * std::log10(linear); }

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

class Fake {
 public:
  Fake() {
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
    if (f && std::fgets(line, sizeof line, f)) port_ = Json::parse(line)["port"].get<int>();
    if (f) std::fclose(f);
  }
  ~Fake() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  Json state() const { return Json::parse(run("curl -s " + url("/__fake/state")))["voice"]; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(TalkLoopback, Conversation) {
  Fake fake;
  ASSERT_GT(fake.port(), 0);
  Helper h({"NUPI_TEST_TALK_ICE=127.0.0.1"});
  Json offer = h.next();
  ASSERT_EQ(offer["kind"], "offer") << offer;
  const auto sdp = offer["data"].get<std::string>();
  // Loopback is its only address: every candidate names it.
  std::istringstream lines(sdp);
  int candidates = 0;
  for (std::string l; std::getline(lines, l);)
    if (l.starts_with("a=candidate:")) {
      ++candidates;
      EXPECT_NE(l.find(" 127.0.0.1 "), std::string::npos) << l;
    }
  EXPECT_GT(candidates, 0) << sdp;

  const std::string offer_file = ::testing::TempDir() + "/offer.sdp";
  {
    FILE* f = std::fopen(offer_file.c_str(), "w");
    std::fwrite(sdp.data(), 1, sdp.size(), f);
    std::fclose(f);
  }
  const std::string answer =
      run("curl -s --data-binary @" + offer_file + " -H 'Content-Type: application/sdp' " + fake.url("/v1/realtime"));
  ASSERT_NE(answer.find("m=audio"), std::string::npos) << answer;
  h.write("answer", answer);
  EXPECT_EQ(h.next(), (Json{{"data", nullptr}, {"kind", "answer"}}));
  EXPECT_EQ(h.next(), (Json{{"data", nullptr}, {"kind", "open"}}));
  h.write("send", "ping\nwith a line feed");
  EXPECT_EQ(h.next(), (Json{{"data", "echo:ping\nwith a line feed"}, {"kind", "message"}}));

  // Let both directions run a while, and hear the speaker meanwhile.
  // In the sink's own two channels: a server's mix down to one channel would
  // change the level (PipeWire's sums both, 3 dB over the tone). In short
  // fragments: pipewire-pulse's default one is as long as the recording, so
  // at times nothing arrived before the end.
  const std::string played = run(
      "timeout 2 parec -d meeting.monitor --raw --format=s16le --rate=48000 --channels=2 --latency-msec=50");
  std::this_thread::sleep_for(500ms);
  const auto levels = h.levels();
  std::vector<double> out, mic;
  for (const auto& l : levels) (l["output"].get<bool>() ? out : mic).push_back(l["level"].get<double>());
  ASSERT_GT(out.size(), 10u);
  ASSERT_GT(mic.size(), 10u);
  // The far side's level rises to the tone's.
  EXPECT_NEAR(db(out.back()), TONE_DB, 3.0);
  EXPECT_LT(db(out.front()), db(out.back()));

  // The speaker played the tone.
  ASSERT_GT(played.size(), 96000u);
  const auto* s = reinterpret_cast<const int16_t*>(played.data());
  const std::size_t n = played.size() / 4, from = n / 2;
  for (std::size_t c = 0; c < 2; ++c) {
    double sum = 0;
    for (std::size_t i = from; i < n; ++i) sum += (s[2 * i + c] / 32768.0) * (s[2 * i + c] / 32768.0);
    EXPECT_NEAR(db(std::sqrt(sum / double(n - from))), TONE_DB, 3.0) << "channel " << c;
  }

  // The peer got the microphone at the level the helper reported for it.
  const Json state = fake.state();
  EXPECT_EQ(state["messages"], (Json::array({"ping\nwith a line feed"})));
  ASSERT_FALSE(state["heard"].empty()) << state;
  EXPECT_NEAR(state["heard"].back().get<double>(), db(mic.back()), 6.0) << state;

  // The microphone's level follows what is fed to it: quiet noise, then a tone.
  const std::size_t quiet = h.levels().size();
  const std::string tone = ::testing::TempDir() + "/mic.f32";
  run("sox -q -n -t raw -r 48000 -e floating-point -b 32 -c 1 '" + tone + "' synth 3 sine 660 gain -12 2>&1");
  run("pacat --raw --format=float32le --rate=48000 --channels=1 --device=mic_feed '" + tone + "' 2>&1");
  const auto fed = h.levels();
  double quiet_mic = 1, fed_mic = 0;
  for (std::size_t i = 0; i < fed.size(); ++i) {
    if (fed[i]["output"].get<bool>()) continue;
    const double l = fed[i]["level"].get<double>();
    if (i < quiet) quiet_mic = l;
    else fed_mic = std::max(fed_mic, l);
  }
  EXPECT_GT(db(fed_mic), db(quiet_mic) + 20);

  h.close_input();
  EXPECT_EQ(h.rest(), std::vector<std::string>{"finished"});
  EXPECT_EQ(h.status(), 0);
}

}  // namespace
