// The real program records a meeting through the main page's record screen:
// the page pushes live chunks to the fake notes service while it records,
// and after Stop the upload queue hands the rest over and deletes the local
// file once the fake holds it.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <test_support/run.hpp>
#include <test_support/temp_dir.hpp>

#include "control_client.hpp"
#include "fake_product.hpp"

namespace {

using shell::testing::Child;
using shell::testing::ControlClient;
using shell::testing::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test_e2e::FakeServer;
using test_e2e::TOKEN;

// Records through the real page and compares three views of the same meeting: the page's flow
// state and localStorage, read over the control socket; the files on the device; and what the fake
// services hold and were asked, read over HTTP. SetUp brings up the fake, the program and the
// control connection in that order, signs in, reloads and then hooks the page's queue; a reload
// drops that hook, so it has to come last. The recording's id ties the three views together.
std::string run(const std::string& cmd) { return test_support::run_shell(cmd).out; }

// Turns the length line of opusinfo into seconds. For "0m:14.920s" the minutes are the text
// between the label and "m:", 0, and the rest gives 14.92; "1m:02.500s" would give 62.5.
double duration_of(const std::string& info) {
  // "Playback length: 0m:14.920s"
  const auto at = info.find("Playback length: ");
  // A negative length cannot come close to a real duration, so output without the line fails the
  // caller's comparison.
  if (at == std::string::npos) return -1;
  const auto m = info.find("m:", at);
  // The label with its closing space is 17 characters long, so the minutes start at at + 17.
  const int minutes = std::stoi(info.substr(at + 17, m - at - 17));
  // stod stops at the "s", so the unit and the lines after it need no trimming.
  return minutes * 60 + std::stod(info.substr(m + 2));
}

// Holds one fake, one program and one control connection for each test. The tests share nothing
// but the sound server named in the environment.
class MainRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run under with-pulse";
    ASSERT_GT(fake.port(), 0) << "the fake server did not start";
    const std::string sock = (tmp.path / "control.sock").string();
    // Each test has its own program folders, so no recording or page
    // storage of one is seen by the next.
    std::vector<std::string> env{"NUPI_TEST_SOCKET=" + sock, "NUPI_TEST_API_BASE=" + fake.base()};
    // Data, settings and cache are redirected together; leaving one out would let that part fall
    // back to the user's own folder.
    for (const char* k : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      const fs::path d = tmp.path / k;
      fs::create_directories(d);
      env.push_back(std::string(k) + "=" + d.string());
    }
    ASSERT_TRUE(child.start({NUPI_PROGRAM}, env).has_value());
    // The program needs time before it listens on the socket, so connecting has a limit of 60
    // seconds.
    ASSERT_TRUE(control.connect(sock, 60s).has_value());
    ASSERT_TRUE(control.wait_until("main", "return document.getElementById('app')?.dataset.ready === 'true'", 60s).has_value());
    // Signed in as the fake's account, then the page starts again with it.
    ASSERT_TRUE(eval("localStorage.setItem('nupi.session', JSON.stringify({ token: 'tok-session', user: { id: 'u-me' } })); "
                     "setTimeout(() => location.reload(), 50); return true")
                    .has_value());
    // The reload starts 50 ms after the script has answered. The old page still carries the ready
    // mark, so a wait begun at once could succeed on the page about to go.
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(control.wait_until("main", "return document.getElementById('app')?.dataset.ready === 'true' && "
                                           "!!document.querySelector('[data-testid=record]')", 60s)
                    .has_value());
    // Every capture record the page queues, as it queued it.
    ASSERT_TRUE(eval("const f = window.__nupiMain.flow; window.__queued = []; const q = f.deps.enqueue; "
                     "f.deps.enqueue = (id, c, o) => { window.__queued.push([id, c]); return q(id, c, o); }; return true")
                    .has_value());
  }
  // GoogleTest also runs this after a failed assertion, so the program ends while the fake it
  // talks to is still up.
  void TearDown() override { child.kill(); }

  std::expected<Json, std::string> eval(const std::string& js, std::chrono::milliseconds t = 30s) {
    return control.eval("main", js, t);
  }
  // A failed script is recorded as a failure but does not stop the test; the caller goes on with
  // null.
  Json value(const std::string& js) {
    auto r = eval(js);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : Json();
  }
  // The assertion ends this helper and not the calling test. A click that failed is therefore
  // followed by the caller's own wait, which then runs into its time limit.
  void click(const std::string& id) {
    ASSERT_TRUE(eval("document.querySelector('[data-testid=" + id + "]').click(); return true").has_value()) << id;
  }

  // Declared first and so destroyed last, after the program and the fake. The control connection,
  // declared last, goes first.
  const test_support::TempDir tmp{fs::temp_directory_path(), "nupi-main-record-"};
  FakeServer fake;
  Child child;
  ControlClient control;
};

// The full path of a good recording: live pushes while it runs, one entry in the queue, the whole
// file at the fake and nothing left on the device.
TEST_F(MainRecord, RecordPushStopUploadsAndFreesTheDevice) {
  click("record");
  // The id and the path are read next, so the test first waits until the recording is really under
  // way.
  ASSERT_TRUE(control.wait_until("main", "return window.__nupiMain.flow.state.phase === 'recording'", 20s).has_value())
      << value("return window.__nupiMain.flow.state").dump();
  const std::string id = value("return window.__nupiMain.flow.state.id").get<std::string>();
  // Asked for while the capture runs and kept, because the end of the test has to check that this
  // very file is gone.
  const std::string path =
      value("return (await window.__NUPI_IPC__.invoke('plugin:capture|capture_status', {})).path").get<std::string>();
  ASSERT_TRUE(fs::exists(path)) << path;

  // Gives the file at least 12 seconds of sound. The length check further down does not use this
  // number but the one the page queued.
  ASSERT_TRUE(control.wait_until("main", "return window.__nupiMain.flow.state.writtenSec >= 12", 40s).has_value());
  EXPECT_EQ(value("return document.querySelector('[data-testid=stop]')?.textContent ?? null"), "Stop");
  (void)control.screenshot("main", (tmp.path / "record.png").string());

  // Hiding and showing the window pushes what the file holds so far.
  ASSERT_TRUE(control.request({{"op", "window"}, {"label", "main"}, {"do", "close"}}).has_value());
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(eval("await window.__NUPI_IPC__.invoke('show_window', {}); return true").has_value());
  bool pushed = false;
  // Polls up to 40 times with 250 ms between, about 10 seconds, and stops at the first chunk filed
  // under this id.
  for (int i = 0; i < 40 && !pushed; ++i) {
    const Json s = fake.get("/__fake/state");
    pushed = s["notes"]["chunks"].contains(id);
    if (!pushed) std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(pushed) << fake.get("/__fake/state").dump();

  click("stop");
  // Both halves are needed: nothing is pending before the recording is queued either, so an empty
  // list alone could pass too early. Dumping the file name as JSON makes it a quoted JavaScript
  // string.
  ASSERT_TRUE(control.wait_until("main", "return localStorage.getItem('nupi.pending') === null && "
                                         "(localStorage.getItem('nupi.uploaded') ?? '').includes(" +
                                             Json(fs::path(path).filename().string()).dump() + ")",
                                 60s)
                  .has_value())
      << value("return [localStorage.getItem('nupi.pending'), localStorage.getItem('nupi.uploaded')]").dump();
  // SetUp's hook stored a pair for each call, the id and the capture record. Exactly one pair
  // means that Stop did not queue the meeting twice.
  const Json queued = value("return window.__queued");
  ASSERT_EQ(queued.size(), 1u) << queued.dump();
  EXPECT_EQ(queued[0][0], id);
  const double seconds = queued[0][1].value("fileDurationSec", 0.0);

  // The fake's bytes decode as the whole recording.
  const std::string got = (tmp.path / "got.ogg").string();
  // With -f curl fails on an HTTP error, so an error page is not saved and decoded as if it were
  // the recording.
  ASSERT_EQ(test_support::run_shell("timeout 20 curl -sf -o '" + got + "' " + fake.base() + "/__fake/notes/bytes/" + id).code, 0);
  const std::string info = run("opusinfo '" + got + "' 2>&1");
  EXPECT_NE(info.find("Channels: 2"), std::string::npos) << info;
  // A missing or doubled piece would move the decoded length away from the queued one; a tenth of
  // a second is allowed for rounding and padding.
  EXPECT_NEAR(duration_of(info), seconds, 0.1) << info;

  // The device holds nothing of it any more.
  for (int i = 0; i < 20 && fs::exists(path); ++i) std::this_thread::sleep_for(250ms);
  EXPECT_FALSE(fs::exists(path));
  // The segments folder is named after the file without its extension: for "a.ogg" it is
  // "segments/a" in the same place.
  EXPECT_FALSE(fs::exists(fs::path(path).parent_path() / "segments" / fs::path(path).stem()));

  // Every upload went with the session's token; the meeting was made under the same id.
  const Json state = fake.get("/__fake/state");
  EXPECT_TRUE(state["product"]["recordings"].contains(id)) << state["product"]["recordings"].dump();
  const Json requests = fake.get("/__fake/requests");
  int uploads = 0;
  // Looks at two kinds of request, audio sent for this id and the POST that makes the meeting.
  // Others, such as the test's own questions to the fake, are passed over.
  for (const auto& r : requests) {
    const std::string target = r.value("target", "");
    // rfind with position 0 tests the start of the text and does not search further.
    const bool mine = target.rfind("/v1/recordings/" + id + "/audio", 0) == 0;
    const bool made = r.value("method", "") == "POST" && target == "/v1/recordings";
    if (!mine && !made) continue;
    uploads += mine ? 1 : 0;
    std::string auth;
    for (const auto& h : r["headers"]) {
      std::string k = h[0].get<std::string>();
      // Header names may come in either case. The cast to unsigned char is needed because tolower
      // is undefined for negative values.
      for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (k == "authorization") auth = h[1].get<std::string>();
    }
    // A request without the header leaves auth empty and fails here too.
    EXPECT_EQ(auth, std::string("Bearer ") + TOKEN) << target;
  }
  // Without this the loop would also pass if no audio request had been seen at all.
  EXPECT_GT(uploads, 0);
}

// For a missing file the output is empty, find gives npos and the result is an empty string, so
// callers compare it with a digest known not to be empty.
std::string sha256_of(const std::string& path) {
  const std::string out = run("sha256sum '" + path + "' 2>/dev/null");
  return out.substr(0, out.find(' '));
}

// Counts requests that hand over the recording itself. For id "a", /v1/recordings/a/audio counts
// and so does /v1/recordings/a/audio/chunks/join, while /v1/recordings/a/audio/chunks does not.
int audio_requests(const FakeServer& fake, const std::string& id) {
  int n = 0;
  for (const auto& r : fake.get("/__fake/requests")) {
    const std::string target = r.value("target", "");
    const std::string method = r.value("method", "");
    if (target.rfind("/v1/recordings/" + id + "/audio", 0) != 0) continue;
    // Live chunks and their questions are not uploads of the file.
    if (target.find("/audio/chunks") != std::string::npos && target.find("/join") == std::string::npos) continue;
    ++n;
  }
  return n;
}

// When the service cannot decode what it received, the local file may be the last good copy. The
// test checks that it stays unchanged and that the page does not send it again, even after a
// restart.
TEST_F(MainRecord, UndecodableRecordingStaysOnTheDevice) {
  // Set before the recording starts, so the first answer about it is already the bad one.
  ASSERT_EQ(test_support::run_shell("timeout 20 curl -sf -X POST -d '{\"status\": \"undecodable\"}' " + fake.base() +
                                    "/__fake/notes/config >/dev/null").code,
            0);
  click("record");
  ASSERT_TRUE(control.wait_until("main", "return window.__nupiMain.flow.state.writtenSec >= 11", 40s).has_value())
      << value("return window.__nupiMain.flow.state").dump();
  const std::string id = value("return window.__nupiMain.flow.state.id").get<std::string>();
  click("stop");
  // In the good case the pending entry disappears; here it stays and is marked terminal.
  ASSERT_TRUE(control.wait_until("main", "return (localStorage.getItem('nupi.pending') ?? '').includes('\"terminal\":true')", 60s)
                  .has_value())
      << value("return localStorage.getItem('nupi.pending')").dump();
  const Json queued = value("return window.__queued");
  ASSERT_EQ(queued.size(), 1u);
  // The path comes from the queued record this time, since the capture has already ended.
  const std::string path = queued[0][1].value("audio", "");
  ASSERT_TRUE(fs::exists(path)) << path;
  // What the fake received of it, by whichever road it came.
  const Json notes = fake.get("/__fake/state").value("notes", Json::object());
  // The bytes may have arrived as one object or as joined chunks. A join of more than one stream
  // is not taken, so sent stays empty and the check below fails.
  std::string sent;
  if (notes["objects"].contains(id + "/0")) sent = notes["objects"][id + "/0"].value("sha256", "");
  else if (notes["chunkJoins"].contains(id) && notes["chunkJoins"][id]["streams"].size() == 1)
    sent = notes["chunkJoins"][id]["streams"][0].value("sha256", "");
  // Taken before the reload and used twice: against what the fake received, and against the file
  // after the restart.
  const std::string at_stop = sha256_of(path);
  // The storage is new for this test and one recording was queued, so the first row is this one.
  const Json row = value("return JSON.parse(localStorage.getItem('nupi.pending'))[0]");
  EXPECT_EQ(row.value("lastError", ""), "the server could not decode the recording: undecodable") << row.dump();
  EXPECT_FALSE(row.contains("audioGone"));
  EXPECT_FALSE(sent.empty()) << notes.dump().substr(0, 2000);
  EXPECT_EQ(at_stop, sent);

  // The count so far is the base line. Requests made before the reload are allowed; one more
  // afterwards is not.
  const int before = audio_requests(fake, id);
  ASSERT_TRUE(eval("setTimeout(() => location.reload(), 50); return true").has_value());
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(control.wait_until("main", "return document.getElementById('app')?.dataset.ready === 'true'", 60s).has_value());
  // Gives the restarted page three seconds in which a retry would show up.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(audio_requests(fake, id), before);
  EXPECT_EQ(sha256_of(path), at_stop);
  // The mark has to survive the reload, or a later start could take the entry up again.
  EXPECT_EQ(value("return JSON.parse(localStorage.getItem('nupi.pending'))[0].terminal"), true);
}

// A meeting application that starts a call is offered; while nothing about
// the desktop's sound changes, the page does not ask the program again.
TEST_F(MainRecord, ACallIsOfferedWhenItStartsAndNothingIsAskedWhileNothingChanges) {
  // The page's source reads, counted on the bridge's channel (the bridge
  // itself is frozen).
  ASSERT_TRUE(eval("const ch = window.webkit.messageHandlers.nupi; const post = ch.postMessage.bind(ch); window.__reads = 0; "
                   "ch.postMessage = (m) => { try { if (JSON.parse(m).cmd === 'plugin:capture|list_sources') window.__reads++; } "
                   "catch (e) {} return post(m); }; return true")
                  .has_value());
  // Lets the reads made around the start of the page die down before the count is taken.
  std::this_thread::sleep_for(6s);
  const int settled = value("return window.__reads").get<int>();
  // A repeated read with a period shorter than 13 seconds would raise the count in this time.
  std::this_thread::sleep_for(13s);
  EXPECT_EQ(value("return window.__reads").get<int>(), settled) << "asked again with nothing changed";

  const std::string offered =
      "return (localStorage.getItem('nupi.ph.queue') ?? '').includes('call_offer_shown')";
  // Shows that the offer was not there beforehand, so finding it later can be put down to the
  // stream started below.
  ASSERT_EQ(value(offered), false);
  {
    // Not a child of the program's, so its stream counts as another application's.
    Child zoom;
    // pacat records into /dev/null and the PULSE_PROP values label its stream with another process
    // and the name zoom, so no real meeting program is needed.
    ASSERT_TRUE(zoom.start({"/usr/bin/pacat", "--record", "--latency-msec=50", "/dev/null"},
                           {"PULSE_PROP=application.process.id=1 application.process.binary=zoom"})
                    .has_value());
    // Kept and not asserted, because the event may leave the local queue before a poll sees it. In
    // that case it must be among the posts the fake received.
    const bool shown = control.wait_until("main", offered, 15s).has_value();
    bool posted = false;
    // Held whole: a range over part of a temporary outlives it.
    const Json posts = fake.get("/__fake/state")["product"]["usage_posts"];
    if (posts.is_array())
      for (const auto& p : posts) posted = posted || p.value("raw", "").find("call_offer_shown") != std::string::npos;
    EXPECT_TRUE(shown || posted) << value("return localStorage.getItem('nupi.ph.queue')").dump();
    // The new stream has to cause a fresh read, which shows that the quiet before was not a page
    // that had stopped looking.
    EXPECT_GT(value("return window.__reads").get<int>(), settled);
    zoom.kill();
  }
}

// Cancels early and checks each place that could keep a trace: the file, its segments, the pending
// list, the requests and the meeting at the product service.
TEST_F(MainRecord, CancelAtThreeSecondsLeavesNothing) {
  click("record");
  ASSERT_TRUE(control.wait_until("main", "return window.__nupiMain.flow.state.writtenSec >= 3", 30s).has_value())
      << value("return window.__nupiMain.flow.state").dump();
  // Id and path are read before the cancel, while the recording is still running, because the
  // checks afterwards need both.
  const std::string id = value("return window.__nupiMain.flow.state.id").get<std::string>();
  const std::string path =
      value("return (await window.__NUPI_IPC__.invoke('plugin:capture|capture_status', {})).path").get<std::string>();
  click("cancel");
  ASSERT_TRUE(control.wait_until("main", "return window.__nupiMain.flow.state.phase === 'cancelled'", 30s).has_value())
      << value("return window.__nupiMain.flow.state").dump();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(fs::path(path).parent_path() / "segments" / fs::path(path).stem()));
  EXPECT_EQ(value("return localStorage.getItem('nupi.pending')"), nullptr);
  // Live chunks sent before the cancel are not counted by this helper; a hand-over of the file
  // would be.
  EXPECT_EQ(audio_requests(fake, id), 0);
  // The meeting's absence alone would also hold if it had never been made, so the DELETE itself is
  // looked for. Nothing polls here: the request has to be finished by the time the phase reads
  // 'cancelled'.
  bool deleted = false;
  for (const auto& r : fake.get("/__fake/requests"))
    deleted = deleted || (r.value("method", "") == "DELETE" && r.value("target", "") == "/v1/recordings/" + id);
  EXPECT_TRUE(deleted);
  EXPECT_FALSE(fake.get("/__fake/state")["product"]["recordings"].contains(id));
}

}  // namespace
