// The main window's screens in the real program (WebKitGTK) against make
// run's stand-in: without a session it lands on sign-in, with one on the
// meeting list of the demo's meetings, and a screen reader finds the rail's
// places by name; the call sheet offers only the phone to talk on, as the
// web view has no WebRTC. Screenshots go to <build>/screens/.
#include <gtest/gtest.h>
#include <test_support/eventually.hpp>
#include <test_support/fake_server.hpp>
#include <test_support/run.hpp>
#include <test_support/temp_dir.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "a11y.hpp"
#include "program.hpp"

namespace {

using e2e::a11y_count;
using e2e::a11y_text;
using e2e::a11y_tree;
using e2e::Program;
using shell::testing::Json;
using test_support::eventually;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The demo's meetings, as the stand-in seeds them.
const char* const kTitles[] = {"Weekly product sync", "Interview: support lead", "Quarter planning"};

// Text of the page's main area and rail, without markup.
const char* const kText = "return document.getElementById('app')?.innerText ?? ''";

class Screens : public ::testing::Test {
 protected:
  void SetUp() override {
    const Json line = Json::parse(standin_.line(), nullptr, false);
    port_ = line.is_object() ? line.value("port", 0) : 0;
    ASSERT_GT(port_, 0) << "the stand-in did not start";
    ASSERT_TRUE(p_.start({NUPI_PROGRAM}, tmp_.path, {"NUPI_TEST_API_BASE=http://127.0.0.1:" + std::to_string(port_)})
                    .has_value());
    ASSERT_TRUE(p_.control.wait_until("main", "return document.getElementById('app')?.dataset.ready === 'true'", 60s)
                    .has_value());
  }
  void TearDown() override { p_.child.kill(); }

  void shot(const std::string& name) {
    const fs::path dir = fs::path(NUPI_SHOT_DIR) / "screens";
    fs::create_directories(dir);
    EXPECT_TRUE(p_.control.screenshot("main", (dir / name).string()).has_value()) << name;
  }
  bool text_shows(const std::string& what, std::chrono::milliseconds t) {
    return p_.control.wait_until("main", "return (" + std::string(kText).substr(7) + ").includes(" + Json(what).dump() + ")", t)
        .has_value();
  }
  void sign_in_by_storage() {
    // The session the stand-in knows, stored as a finished sign-in stores it.
    ASSERT_TRUE(p_.eval("localStorage.setItem('nupi.session', JSON.stringify({ token: 'tok-session', user: { id: 'u-me' } })); "
                        "setTimeout(() => location.reload(), 50); return true")
                    .is_boolean());
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(p_.control.wait_until("main", "return document.getElementById('app')?.dataset.ready === 'true'", 60s)
                    .has_value());
  }

  // What the stand-in answers to `curl ARGS` on its own origin.
  std::string curl(const std::string& args, const std::string& path) {
    return test_support::run_shell("timeout 20 curl -s " + args + " http://127.0.0.1:" + std::to_string(port_) + path).out;
  }

  test_support::FakeServer standin_{fs::path(NUPI_SOURCE_DIR) / "scripts/standin", {}};
  int port_ = 0;
  const test_support::TempDir tmp_{fs::temp_directory_path(), "nupi-screens-"};
  Program p_;
};

TEST_F(Screens, LandsOnSignInThenOnTheMeetingListWithASession) {
  ASSERT_TRUE(p_.control.wait_until("main", "return !!document.querySelector('[data-testid=screen-signin]')", 30s).has_value())
      << p_.eval(kText).dump();
  EXPECT_TRUE(text_shows("Continue with Google", 10s)) << p_.eval(kText).dump();
  shot("webkit-signin.png");
  sign_in_by_storage();
  for (const char* title : kTitles) EXPECT_TRUE(text_shows(title, 30s)) << title << "\n" << p_.eval(kText).dump();
  EXPECT_EQ(p_.eval("return document.querySelectorAll('[data-testid=meeting-row]').length"), 3);
  shot("webkit-meetings.png");
}

TEST_F(Screens, AScreenReaderNamesTheRailsPlaces) {
  sign_in_by_storage();
  ASSERT_TRUE(text_shows(kTitles[0], 30s)) << p_.eval(kText).dump();
  Json tree;
  // The rail's places and its record dock, as push buttons with their names.
  for (const char* place : {"Meetings", "People", "Scripts", "Settings", "Record"})
    EXPECT_TRUE(eventually([&] { return a11y_count(tree = a11y_tree(p_.child.pid()), place, "push button") == 1; }, 30s))
        << place << "\n" << a11y_text(tree);
  // A listed meeting is named by its time, title and length.
  EXPECT_EQ(e2e::a11y_count_holding(tree, kTitles[0], "push button"), 1) << a11y_text(tree);
}

// The walk a newcomer takes in make run: a meeting with its summary and
// transcript (speaker names from the meeting), the settings and back, the
// people.
TEST_F(Screens, AMeetingShowsItsSummaryAndTranscriptAndTheSettingsOpen) {
  sign_in_by_storage();
  ASSERT_TRUE(text_shows(kTitles[0], 30s)) << p_.eval(kText).dump();
  ASSERT_TRUE(p_.eval("const row = [...document.querySelectorAll('[data-testid=meeting-row]')]"
                      ".find((r) => r.textContent.includes(" + Json(kTitles[0]).dump() + ")); row.click(); return true")
                  .is_boolean());
  ASSERT_TRUE(p_.control.wait_until("main", "return !!document.querySelector('[data-testid=screen-meeting] .md-h')", 30s)
                  .has_value())
      << p_.eval(kText).dump();
  const Json summary = p_.eval("return [...document.querySelectorAll('[data-testid=screen-meeting] .md-h')].map((h) => h.textContent)");
  EXPECT_EQ(summary, Json::array({"Decisions", "Next steps"})) << p_.eval(kText).dump();
  EXPECT_TRUE(text_shows("Grace", 10s));
  shot("webkit-meeting.png");
  ASSERT_TRUE(p_.eval("document.getElementById('tab-transcript').click(); return true").is_boolean());
  ASSERT_TRUE(p_.control.wait_until("main", "return [...document.querySelectorAll('.turn .who')].map((w) => w.textContent)"
                                            ".join('|') === 'Ada|Grace|Ada'", 30s)
                  .has_value())
      << p_.eval(kText).dump();
  shot("webkit-transcript.png");

  ASSERT_TRUE(p_.eval("document.querySelector('.rail [data-place=profile]').click(); return true").is_boolean());
  ASSERT_TRUE(p_.control.wait_until("main", "return !!document.querySelector('[data-testid=screen-settings]')", 30s).has_value())
      << p_.eval(kText).dump();
  shot("webkit-settings.png");
  ASSERT_TRUE(p_.eval("document.querySelector('[data-testid=settings-close]').click(); return true").is_boolean());
  EXPECT_TRUE(p_.control.wait_until("main", "return !document.querySelector('[data-testid=screen-settings]')", 30s).has_value());

  // The people met in the demo's meetings.
  ASSERT_TRUE(p_.eval("document.querySelector('.rail [data-place=people]').click(); return true").is_boolean());
  EXPECT_TRUE(text_shows("Linus", 30s)) << p_.eval(kText).dump();
  shot("webkit-people.png");
}

// Debian's WebKitGTK carries no WebRTC: the page finds no in-app line, so
// the call sheet offers only the phone, and no line ever signs in.
TEST_F(Screens, TheCallSheetOffersOnlyThePhoneWithoutWebRtc) {
  ASSERT_NE(curl("-X POST --data-binary '{\"profiles\": {\"u-me\": {\"callsOpen\": true}}}'", "/__fake/product/config"), "");
  sign_in_by_storage();
  ASSERT_TRUE(text_shows(kTitles[0], 30s)) << p_.eval(kText).dump();
  EXPECT_EQ(p_.eval("return typeof window.RTCPeerConnection"), "undefined");
  ASSERT_TRUE(p_.control.wait_until("main", "return !!document.querySelector('[data-testid=calls-door]')", 30s).has_value())
      << p_.eval(kText).dump();
  ASSERT_TRUE(p_.eval("document.querySelector('[data-testid=calls-door]').click(); return true").is_boolean());
  ASSERT_TRUE(p_.control.wait_until("main", "return document.querySelectorAll('input[name=call-via]').length > 0", 30s)
                  .has_value())
      << p_.eval(kText).dump();
  EXPECT_EQ(p_.eval("return [...document.querySelectorAll('input[name=call-via]')].map((e) => e.value)"),
            Json::array({"phone"}))
      << p_.eval(kText).dump();
  EXPECT_FALSE(p_.eval("return !!document.getElementById('nupi-call-audio')").get<bool>()) << "no line's audio element";
  shot("webkit-calls.png");
  const Json state = Json::parse(curl("", "/__fake/state"), nullptr, false);
  ASSERT_TRUE(state.is_object());
  Json logins = Json::array();
  for (const auto& r : state["product"]["phone"]["phone_requests"])
    if (r.value("path", "") == "/v1/me/phone/login") logins.push_back(r);
  EXPECT_EQ(logins, Json::array()) << "no line signs in";
}

}  // namespace
