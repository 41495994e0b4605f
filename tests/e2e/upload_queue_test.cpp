// The real program's upload queue with rows whose files the native side
// will never send (outside the app's folders, or a path climbing out of
// them), as a moved data folder leaves them: those rows are refused for
// good with their own texts and their files kept, and the recordings behind
// them still go out in the same pass. Against the fake notes service, and
// against the stand-in of `make run` with a freshly recorded meeting.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <test_support/eventually.hpp>
#include <test_support/fake_server.hpp>
#include <test_support/run.hpp>
#include <test_support/temp_dir.hpp>

#include "control_client.hpp"
#include "fake_product.hpp"

namespace {

using shell::testing::Child;
using shell::testing::ControlClient;
using shell::testing::Json;
using test_support::eventually;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string REFUSED = " lies outside the folders of this app";

std::string sha256_of(const fs::path& p) {
  const std::string out = test_support::run_shell("sha256sum '" + p.string() + "' 2>/dev/null").out;
  return out.substr(0, out.find(' '));
}

// Two seconds of stereo Ogg Opus, as the recorder writes them.
bool make_recording(const fs::path& p) {
  fs::create_directories(p.parent_path());
  const fs::path wav = p.string() + ".wav";
  const bool ok = test_support::run_shell("sox -q -n -r 48000 -c 2 -b 16 '" + wav.string() +
                                          "' synth 2 sine 440 sine 660 gain -6 && opusenc --quiet '" + wav.string() + "' '" +
                                          p.string() + "'")
                      .code == 0;
  fs::remove(wav);
  return ok && fs::exists(p);
}

class UploadQueue : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run under with-pulse"; }
  void TearDown() override { child.kill(); }

  // The program with folders of its own, signed in as the server's account.
  void start(const std::string& api_base) {
    const std::string sock = (tmp.path / "control.sock").string();
    std::vector<std::string> env{"NUPI_TEST_SOCKET=" + sock, "NUPI_TEST_API_BASE=" + api_base};
    for (const char* k : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      const fs::path d = tmp.path / k;
      fs::create_directories(d);
      env.push_back(std::string(k) + "=" + d.string());
    }
    recordings = tmp.path / "XDG_DATA_HOME/io.nupi.desktop/recordings";
    fs::create_directories(recordings);
    ASSERT_TRUE(child.start({NUPI_PROGRAM}, env).has_value());
    ASSERT_TRUE(control.connect(sock, 60s).has_value());
    ASSERT_TRUE(ready(false));
    ASSERT_TRUE(reload("localStorage.setItem('nupi.session', JSON.stringify({ token: 'tok-session', user: { id: 'u-me' } }));"));
  }
  // Reloads the page after `before` ran in it; true once it is signed in again.
  bool reload(const std::string& before = "") {
    if (!eval(before + " setTimeout(() => location.reload(), 50); return true").has_value()) return false;
    std::this_thread::sleep_for(1s);
    return ready(true);
  }
  bool ready(bool signed_in) {
    return control
        .wait_until("main", std::string("return document.getElementById('app')?.dataset.ready === 'true'") +
                                (signed_in ? " && !!document.querySelector('[data-testid=record]')" : ""),
                    60s)
        .has_value();
  }
  std::expected<Json, std::string> eval(const std::string& js, std::chrono::milliseconds t = 30s) {
    return control.eval("main", js, t);
  }
  Json value(const std::string& js) {
    auto r = eval(js);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : Json();
  }
  Json rows() { return Json::parse(value("return localStorage.getItem('nupi.pending') ?? '[]'").get<std::string>()); }
  static Json row(const std::string& id, const std::string& audio) {
    return {{"recordingId", id},
            {"capture", {{"audio", audio}, {"mime", "audio/ogg"}, {"fileDurationSec", 2}, {"wallClockSec", 2}}},
            {"at", 0},
            {"startedAt", "2026-12-19T09:00:00.000Z"},
            {"attempts", 0},
            {"user", "u-me"}};
  }
  // Rows as a run before this one left them; the page reads them anew.
  bool plant(Json list) {
    const std::string at = "Date.now() - 60000";
    return reload("const rows = " + list.dump() + "; for (const r of rows) r.at = " + at +
                  "; localStorage.setItem('nupi.pending', JSON.stringify(rows));");
  }
  static const Json* find(const Json& list, const std::string& id) {
    for (const auto& r : list)
      if (r.value("recordingId", "") == id) return &r;
    return nullptr;
  }
  bool holds_bytes(const std::string& base, const std::string& id) {
    return test_support::run_shell("timeout 20 curl -sf -o /dev/null " + base + "/__fake/notes/bytes/" + id).code == 0;
  }

  const test_support::TempDir tmp{fs::temp_directory_path(), "nupi-upload-queue-"};
  fs::path recordings;
  Child child;
  ControlClient control;
};

TEST_F(UploadQueue, RefusedFilesHoldBackNoneOfTheRecordingsBehindThem) {
  test_e2e::FakeServer fake;
  ASSERT_GT(fake.port(), 0) << "the fake server did not start";
  start(fake.base());

  const std::string good1 = "11111111-1111-4111-8111-111111111111";
  const std::string outside = "22222222-2222-4222-8222-222222222222";
  const std::string climbing = "33333333-3333-4333-8333-333333333333";
  const std::string good2 = "44444444-4444-4444-8444-444444444444";
  const std::string good3 = "55555555-5555-4555-8555-555555555555";
  const fs::path good1_file = recordings / (good1 + ".ogg");
  const fs::path good2_file = recordings / (good2 + ".ogg");
  const fs::path outside_file = tmp.path / "old-home/io.nupi.desktop/recordings" / (outside + ".ogg");
  // Climbs from the recordings folder up to the test's own folder.
  const std::string climbing_path = (recordings / ".." / ".." / ".." / "elsewhere" / (climbing + ".ogg")).string();
  const fs::path climbing_file = tmp.path / "elsewhere" / (climbing + ".ogg");
  for (const auto& f : {good1_file, good2_file, outside_file, climbing_file}) ASSERT_TRUE(make_recording(f)) << f;
  const std::string outside_sha = sha256_of(outside_file), climbing_sha = sha256_of(climbing_file);

  ASSERT_TRUE(plant(Json::array({row(good1, good1_file.string()), row(outside, outside_file.string()),
                                 row(climbing, climbing_path), row(good2, good2_file.string())})));
  // The recording flow hands the first row in again (as a stop does): one pass.
  ASSERT_TRUE(eval("const r = JSON.parse(localStorage.getItem('nupi.pending'))[0]; "
                   "window.__nupiMain.flow.deps.enqueue(r.recordingId, r.capture, { startedAt: r.startedAt, title: null }); "
                   "return true")
                  .has_value());
  ASSERT_TRUE(eventually(
      [&] {
        const Json q = rows();
        return q.size() == 2 && q[0].value("terminal", false) && q[1].value("terminal", false);
      },
      60s))
      << rows().dump(1);

  // Both recordings are at the fake and gone from this device.
  EXPECT_TRUE(holds_bytes(fake.base(), good1));
  EXPECT_TRUE(holds_bytes(fake.base(), good2));
  EXPECT_TRUE(eventually([&] { return !fs::exists(good1_file) && !fs::exists(good2_file); }, 10s));

  // The refused rows: tried once, each with its own text, shown as refused.
  const Json q = rows();
  const Json* o = find(q, outside);
  const Json* c = find(q, climbing);
  ASSERT_TRUE(o && c) << q.dump(1);
  EXPECT_EQ(o->value("lastError", ""), outside_file.string() + REFUSED);
  EXPECT_EQ(c->value("lastError", ""), climbing_path + REFUSED);
  EXPECT_EQ(o->value("attempts", 0), 1);
  EXPECT_EQ(c->value("attempts", 0), 1);
  EXPECT_FALSE(o->contains("audioGone"));
  // Their files are untouched, and no meeting was made up for them.
  EXPECT_EQ(sha256_of(outside_file), outside_sha);
  EXPECT_EQ(sha256_of(climbing_file), climbing_sha);
  const Json made = fake.get("/__fake/state")["product"]["recordings"];
  EXPECT_FALSE(made.contains(outside));
  EXPECT_FALSE(made.contains(climbing));

  // A reload revives neither: the next recording's pass leaves them as they are.
  ASSERT_TRUE(reload());
  const fs::path good3_file = recordings / (good3 + ".ogg");
  ASSERT_TRUE(make_recording(good3_file));
  ASSERT_TRUE(eval("window.__nupiMain.flow.deps.enqueue(" + Json(good3).dump() + ", { audio: " +
                   Json(good3_file.string()).dump() +
                   ", mime: 'audio/ogg', fileDurationSec: 2, wallClockSec: 2 }, { startedAt: new Date().toISOString(), "
                   "title: null }); return true")
                  .has_value());
  ASSERT_TRUE(eventually([&] { return holds_bytes(fake.base(), good3) && rows().size() == 2; }, 60s)) << rows().dump(1);
  EXPECT_EQ(rows(), q);
  EXPECT_EQ(sha256_of(outside_file), outside_sha);
  EXPECT_EQ(sha256_of(climbing_file), climbing_sha);
}

// The stand-in of `make run`: a row left outside the folders, then a meeting
// recorded now reaches the stand-in in the pass its stop starts.
TEST_F(UploadQueue, StandInTakesAFreshRecordingBehindARefusedRow) {
  test_support::FakeServer standin(fs::path(NUPI_SOURCE_DIR) / "scripts/standin", {});
  int port = 0;
  try {
    port = Json::parse(standin.line()).value("port", 0);
  } catch (...) {
  }
  ASSERT_GT(port, 0) << "the stand-in did not start";
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  start(base);

  const std::string outside = "66666666-6666-4666-8666-666666666666";
  const fs::path outside_file = tmp.path / "restored-home/recordings" / (outside + ".ogg");
  ASSERT_TRUE(make_recording(outside_file));
  const std::string sha = sha256_of(outside_file);
  ASSERT_TRUE(plant(Json::array({row(outside, outside_file.string())})));

  ASSERT_TRUE(eval("document.querySelector('[data-testid=record]').click(); return true").has_value());
  // Past the first ten seconds, where the screen offers Cancel rather than Stop.
  ASSERT_TRUE(control.wait_until("main", "return window.__nupiMain.flow.state.writtenSec >= 11 && "
                                         "!!document.querySelector('[data-testid=stop]')", 40s).has_value())
      << value("return window.__nupiMain.flow.state").dump();
  const std::string id = value("return window.__nupiMain.flow.state.id").get<std::string>();
  ASSERT_TRUE(eval("document.querySelector('[data-testid=stop]').click(); return true").has_value());

  ASSERT_TRUE(eventually([&] { return holds_bytes(base, id); }, 60s))
      << rows().dump(1) << test_support::run_shell("timeout 20 curl -s " + base + "/__fake/requests").out.substr(0, 3000);
  ASSERT_TRUE(eventually([&] { return rows().size() == 1; }, 20s)) << rows().dump(1);
  const Json left = rows()[0];
  EXPECT_EQ(left.value("recordingId", ""), outside);
  EXPECT_EQ(left.value("terminal", false), true);
  EXPECT_EQ(left.value("attempts", 0), 1) << "the refused row was tried again: the recording waited behind it";
  EXPECT_EQ(left.value("lastError", ""), outside_file.string() + REFUSED);
  EXPECT_EQ(sha256_of(outside_file), sha);
}

}  // namespace
