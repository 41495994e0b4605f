// The real program streams a recorded meeting to the fake notes service over
// TLS while it records: start_capture with `assist`, a tone into the meeting
// output, stop_capture. The fake's audio is the tone and as long as the file;
// the session's summary is taken, survives a restart and is acknowledged
// away; the token is never written to standard error or the data folders.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <test_support/eventually.hpp>
#include <test_support/fake_server.hpp>
#include <test_support/run.hpp>
#include <test_support/temp_dir.hpp>

#include "control_client.hpp"

namespace {

using shell::testing::Child;
using shell::testing::ControlClient;
using shell::testing::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path SOURCE = NUPI_SOURCE_DIR;

std::string run(const std::string& cmd) { return test_support::run_shell(cmd).out; }

// Takes the first "data" in the file as the chunk's name, skips those 4 bytes and the 4 of its
// size, and reads to the end of the file as samples. This suits a file whose data chunk comes
// last; without the name the result is empty.
std::vector<int16_t> wav_samples(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<int16_t> out;
  auto data = bytes.find("data");
  if (data == std::string::npos) return out;
  // Low byte first: 0x34 0x12 gives 0x1234. The unsigned casts keep a low byte such as 0xFF from
  // spreading its sign over the high one, and an odd last byte is dropped.
  for (size_t i = data + 8; i + 1 < bytes.size(); i += 2)
    out.push_back(static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
  return out;
}

// Share of the signal's power at `hz` (Goertzel over the whole signal).
double tone_share(const std::vector<int16_t>& x, double hz, double rate) {
  const double w = 2 * M_PI * hz / rate, c = 2 * std::cos(w);
  double s1 = 0, s2 = 0, total = 0;
  for (auto v : x) {
    const double s = v + c * s1 - s2;
    s2 = s1;
    s1 = s;
    total += double(v) * v;
  }
  const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  // A sine of amplitude A over N samples has power (A*N/2)^2 and total A^2*N/2, so the quotient is
  // about 1. Silence and an empty signal give 0 instead of a division by zero.
  return total > 0 ? 2 * power / (total * x.size()) : 0;
}

struct Program {
  Child child;
  ControlClient control;
  bool start(const fs::path& dir, const std::vector<std::string>& env, const fs::path& log) {
    const std::string sock = (dir / "control.sock").string();
    // Both starts of the test use the same folder, so a socket file left by the killed program has
    // to go before the next one opens its own.
    fs::remove(sock);
    std::vector<std::string> all = env;
    all.push_back("NUPI_TEST_SOCKET=" + sock);
    // exec puts the program in the shell's place, so child.kill reaches the program itself, and >>
    // keeps the first run's log when the second starts.
    if (!child.start({"/bin/sh", "-c", "exec '" NUPI_PROGRAM "' 2>>'" + log.string() + "'"}, all)) return false;
    if (!control.connect(sock, 60s)) return false;
    return control.wait_until("main", "return document.readyState === 'complete' && !!window.__NUPI_IPC__", 60s)
        .has_value();
  }
  // A command that throws in the page comes back as {err: text}, so callers look for "ok". A
  // failure of the control connection itself fails the test and gives a null Json. Dumping the
  // name and arguments turns them into JavaScript literals.
  Json invoke(const std::string& name, const Json& args) {
    auto r = control.eval("main", "try { return { ok: await window.__NUPI_IPC__.invoke(" + Json(name).dump() + ", " +
                                      args.dump() + ") }; } catch (e) { return { err: String(e) }; }",
                          30s);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : Json();
  }
};

TEST(Assist, AMeetingStreamsWhileItRecords) {
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run under with-pulse";
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under with-desktop";
  const test_support::TempDir tmp(fs::temp_directory_path(), "nupi-assist-");
  const fs::path& dir = tmp.path;
  const fs::path certs = dir / "certs";
  ASSERT_EQ(test_support::run_shell((SOURCE / "tests/fakes/make_test_ca.sh").string() + " '" + certs.string() + "' 2>&1").code, 0);

  std::random_device rd;
  // New on each run, so a hit in the log or the data folders below comes from this run and not
  // from an older one.
  const std::string token = "canary-" + std::to_string(rd()) + std::to_string(rd());
  test_support::FakeServer fake(SOURCE / "tests/fakes/fake_server.py",
                                {"--routes", "assist", "--assist-token", token, "--tls-cert",
                                 (certs / "server.pem").string(), "--tls-key", (certs / "server.key").string()});
  ASSERT_EQ(fake.problem(), "");
  const int port = Json::parse(fake.line())["port"].get<int>();
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  const std::string curl = "timeout 30 curl -s --cacert '" + (certs / "ca.pem").string() + "' ";
  run(curl + "-X POST --data-binary '{\"from_record\":true}' " + base + "/__fake/assist/config");

  const fs::path log = dir / "nupi.stderr";
  const std::vector<std::string> env{"NUPI_TEST_CA_FILE=" + (certs / "ca.pem").string()};
  auto program = std::make_unique<Program>();
  ASSERT_TRUE(program->start(dir, env, log));

  // The account has to match the one in take and ack below, and the meeting comes back as the
  // summary's recording_id.
  const Json assist = {{"api", base}, {"account", "acc-e2e"}, {"meeting", "e2e-assist"}, {"token", token}, {"at", 1}};
  const Json payload = {{"meetingId", "e2e-assist"}, {"microphone", true}, {"system", true}, {"assist", assist}};
  const Json started = program->invoke("plugin:capture|start_capture", {{"payload", payload}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  {
    const std::string raw = (dir / "tone.f32").string();
    // Raw audio has no header, so the rate, sample format and channel count here must agree with
    // pacat's options below.
    run("sox -q -n -t raw -r 48000 -e floating-point -b 32 -c 1 '" + raw + "' synth 20 sine 550 gain -12 2>&1");
    Child tone;
    ASSERT_TRUE(tone.start({"/usr/bin/pacat", "--raw", "--format=float32le", "--rate=48000", "--channels=1",
                            "--device=meeting", raw},
                           {})
                    .has_value());
    // Playback has to finish before stop_capture, or the file would miss the end of the 20 s tone
    // and could fall short of the 19 s checked below.
    ASSERT_TRUE(tone.wait(60s).has_value());
  }
  const Json stopped = program->invoke("plugin:capture|stop_capture", Json::object());
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  const double file_sec = stopped["ok"].value("fileDurationSec", 0.0);
  EXPECT_GT(file_sec, 19.0) << stopped.dump();

  // The session ends by itself once the copy has ended and all is acknowledged.
  const Json take = {{"payload", {{"take", true}, {"account", "acc-e2e"}}}};
  Json took;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        // Taking is not expected to remove a summary: after the restart the same one must come
        // back, until it is acknowledged.
        took = program->invoke("plugin:capture|live_assist", take);
        return took.contains("ok") && !took["ok"]["summaries"].empty();
      },
      30s))
      << took.dump();
  ASSERT_EQ(took["ok"]["summaries"].size(), 1u) << took.dump();
  const Json summary = took["ok"]["summaries"][0];
  EXPECT_EQ(summary["ended"], "stop") << summary.dump();
  EXPECT_EQ(summary["recording_id"], "e2e-assist");
  EXPECT_EQ(summary["failures"], 0) << summary.dump();
  std::fprintf(stderr, "summary: %s\n", summary.dump().c_str());

  // The fake's audio is the tone, and as long as the file.
  const fs::path wav = dir / "fake.wav";
  run(curl + "-X POST --data-binary '{\"path\":\"" + wav.string() + "\"}' " + base + "/__fake/assist/wav");
  const auto samples = wav_samples(wav);
  // One channel at 16000 samples a second: 320000 samples are 20 s, and the 0.1 s allowed below is
  // 1600 samples.
  const double wav_sec = static_cast<double>(samples.size()) / 16000;
  std::fprintf(stderr, "file %.3f s, streamed %.3f s\n", file_sec, wav_sec);
  EXPECT_NEAR(wav_sec, file_sec, 0.1);
  // Seconds 2 to 17 of the audio, away from its start and end. Both bounds are capped at the
  // sample count, so a stream under 2 s gives an empty vector, a share of 0 and a failed check
  // instead of a read past the end.
  std::vector<int16_t> middle(samples.begin() + std::min<size_t>(samples.size(), 32000),
                              samples.begin() + std::min<size_t>(samples.size(), 32000 + 16000 * 15));
  EXPECT_GT(tone_share(middle, 550, 16000), 0.5);
  const Json state = Json::parse(run(curl + base + "/__fake/state"));
  EXPECT_EQ(state["assist"]["violations"], Json::array()) << state.dump();
  EXPECT_EQ(summary["sent_bytes"], state["assist"]["bytes"]);

  // The summaries file is the user's own and outlives the program.
  const fs::path data = fs::path(std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME")
                                                               : std::string(std::getenv("HOME")) + "/.local/share") /
                        "io.nupi.desktop";
  const fs::path file = data / "live-assist-summaries.json";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Killed, not closed, so the summary has to be in the file already for the next program to find
  // it.
  program->child.kill();
  program = std::make_unique<Program>();
  ASSERT_TRUE(program->start(dir, env, log));
  const Json again = program->invoke("plugin:capture|live_assist", take);
  ASSERT_TRUE(again.contains("ok")) << again.dump();
  ASSERT_EQ(again["ok"]["summaries"].size(), 1u) << again.dump();
  EXPECT_EQ(again["ok"]["summaries"][0]["id"], summary["id"]);
  const Json acked = program->invoke(
      "plugin:capture|live_assist", {{"payload", {{"account", "acc-e2e"}, {"ack", {summary["id"]}}}}});
  EXPECT_EQ(acked["ok"].dump(), R"({"summaries":[]})") << acked.dump();
  EXPECT_EQ(program->invoke("plugin:capture|live_assist", take)["ok"]["summaries"], Json::array());
  // Stopped before the search, so that the log and the folders are read after the program's last
  // writes.
  program->child.kill();

  // The token went to the service only.
  std::ifstream in(log);
  std::string line;
  size_t lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    EXPECT_EQ(line.find(token), std::string::npos) << line;
  }
  std::fprintf(stderr, "%zu lines of standard error looked at\n", lines);
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
    const char* folder = std::getenv(var);
    if (!folder || !fs::exists(folder)) continue;
    // -F takes the token as plain text and -l prints the names of matching files, so the output is
    // expected to be empty.
    const auto hits = test_support::run_shell("grep -rlF '" + token + "' '" + folder + "' 2>/dev/null");
    EXPECT_EQ(hits.out, "") << var;
  }
}

}  // namespace
