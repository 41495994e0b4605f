// Switching accounts in the real program against make run's stand-in, whose
// demo sign-in reaches a personal and a company account: the rail's account
// control, pressed through the accessible tree as a screen reader's user
// does, moves to the company account and back, the meeting list showing
// each account's own meetings; a meeting recorded from the personal account
// and stopped after the switch reaches the stand-in with the personal
// account's token, which the stand-in checks per recording (it refuses a
// token of another account). Screenshots go to <build>/screens/.
#include <gtest/gtest.h>
#include <test_support/eventually.hpp>
#include <test_support/fake_server.hpp>
#include <test_support/temp_dir.hpp>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "a11y.hpp"
#include "program.hpp"

namespace {

using e2e::a11y_press;
using e2e::a11y_text;
using e2e::a11y_tree;
using e2e::Program;
using shell::testing::Json;
using test_support::eventually;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* const kPersonalMeeting = "Weekly product sync";
const char* const kCompanyMeeting = "Company quarterly review";
const char* const kText = "return document.getElementById('app')?.innerText ?? ''";

class Accounts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run under with-pulse";
    const Json line = Json::parse(standin_.line(), nullptr, false);
    port_ = line.is_object() ? line.value("port", 0) : 0;
    ASSERT_GT(port_, 0) << "the stand-in did not start";
    // Program folders of its own: no recording or page storage of another test.
    std::vector<std::string> env{"NUPI_TEST_API_BASE=" + base()};
    for (const char* k : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      const fs::path d = tmp_.path / k;
      fs::create_directories(d);
      env.push_back(std::string(k) + "=" + d.string());
    }
    ASSERT_TRUE(p_.start({NUPI_PROGRAM}, tmp_.path, env).has_value());
    ASSERT_TRUE(p_.control.wait_until("main", "return document.getElementById('app')?.dataset.ready === 'true'", 60s)
                    .has_value());
    // The demo's session, stored as a finished sign-in stores it.
    ASSERT_TRUE(p_.eval("localStorage.setItem('nupi.session', JSON.stringify({ token: 'tok-session', user: { id: 'u-me', "
                        "name: 'Demo User' } })); setTimeout(() => location.reload(), 50); return true")
                    .is_boolean());
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(p_.control.wait_until("main", "return document.getElementById('app')?.dataset.ready === 'true'", 60s)
                    .has_value());
  }
  void TearDown() override { p_.child.kill(); }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  Json get(const std::string& path) const {
    return Json::parse(test_support::run_shell("timeout 20 curl -s " + base() + path).out, nullptr, false);
  }
  void shot(const std::string& name) {
    const fs::path dir = fs::path(NUPI_SHOT_DIR) / "screens";
    fs::create_directories(dir);
    EXPECT_TRUE(p_.control.screenshot("main", (dir / name).string()).has_value()) << name;
  }
  // The account control, named "Account: <name>, <kind>", shows `account`.
  // WebKitGTK gives a button that opens a menu the combo box role.
  bool shows_control(const std::string& account, std::chrono::milliseconds t) {
    return eventually(
        [&] {
          control_.clear();
          tree_ = a11y_tree(p_.pid());
          for (const auto& o : tree_) {
            const std::string role = o.value("role", "");
            if (o.value("showing", false) && (role == "combo box" || role == "push button") &&
                o.value("name", "").rfind("Account: " + account + " ", 0) == 0) {
              control_ = o.value("name", "");
              control_role_ = role;
            }
          }
          return !control_.empty();
        },
        t);
  }
  // The meeting list holds `title` as a row, and `absent` not.
  bool lists(const std::string& title, const std::string& absent, std::chrono::milliseconds t) {
    return p_.control
        .wait_until("main",
                    "const rows = [...document.querySelectorAll('[data-testid=meeting-row]')].map((r) => r.textContent);"
                    " return rows.some((r) => r.includes(" + Json(title).dump() + ")) && !rows.some((r) => r.includes(" +
                        Json(absent).dump() + "))",
                    t)
        .has_value();
  }
  // Opens the account control and picks `account` from its menu, by the
  // accessible tree alone.
  void switch_to(const std::string& from, const std::string& account) {
    ASSERT_TRUE(shows_control(from, 30s)) << a11y_text(tree_);
    ASSERT_TRUE(a11y_press(p_.pid(), control_, control_role_)) << a11y_text(tree_);
    std::string item;
    ASSERT_TRUE(eventually(
        [&] {
          tree_ = a11y_tree(p_.pid());
          for (const auto& o : tree_)
            if (o.value("showing", false) && o.value("role", "").find("menu item") != std::string::npos &&
                o.value("name", "").find(account) != std::string::npos)
              item = o.value("name", "");
          return !item.empty();
        },
        30s))
        << a11y_text(tree_);
    ASSERT_TRUE(a11y_press(p_.pid(), item)) << item << "\n" << a11y_text(tree_);
  }
  // For failure texts: what the page asked of the accounts, and what it shows.
  std::string accounts_asked() {
    std::string out;
    for (const auto& r : get("/__fake/requests"))
      if (r.value("target", "").find("/v1/accounts") != std::string::npos) out += r.value("method", "") + " " + r.value("target", "") + "\n";
    return out + p_.eval("return document.querySelector('.rail-bottom')?.outerHTML ?? 'no rail'").dump();
  }
  std::string session_user() {
    return p_.eval("return JSON.parse(localStorage.getItem('nupi.session') ?? 'null')?.user?.id ?? null").dump();
  }

  test_support::FakeServer standin_{fs::path(NUPI_SOURCE_DIR) / "scripts/standin", {}};
  int port_ = 0;
  const test_support::TempDir tmp_{fs::temp_directory_path(), "nupi-accounts-"};
  Program p_;
  Json tree_;
  std::string control_, control_role_;
};

TEST_F(Accounts, SwitchesToTheCompanyAndBackAndARecordingKeepsItsAccountsToken) {
  ASSERT_TRUE(lists(kPersonalMeeting, kCompanyMeeting, 60s)) << p_.eval(kText).dump();
  ASSERT_TRUE(shows_control("Demo User", 60s)) << a11y_text(tree_) << accounts_asked();
  EXPECT_NE(control_.find("Personal account"), std::string::npos) << control_;
  shot("accounts-webkit-personal.png");

  // A meeting started in the personal account.
  ASSERT_TRUE(a11y_press(p_.pid(), "Record", "push button")) << a11y_text(a11y_tree(p_.pid()));
  ASSERT_TRUE(p_.control.wait_until("main", "return window.__nupiMain.flow.state.phase === 'recording'", 30s).has_value())
      << p_.eval("return window.__nupiMain.flow.state").dump();
  const std::string id = p_.eval("return window.__nupiMain.flow.state.id").get<std::string>();
  ASSERT_TRUE(eventually([&] { return get("/__fake/state")["product"]["recordings"].contains(id); }, 30s));
  EXPECT_EQ(get("/__fake/state")["product"]["recordings"][id].value("owner", ""), "u-me");

  // To the company account while it records.
  switch_to("Demo User", "Demo Company");
  ASSERT_TRUE(lists(kCompanyMeeting, kPersonalMeeting, 60s)) << p_.eval(kText).dump();
  EXPECT_EQ(session_user(), "\"u-demo-company\"");
  EXPECT_TRUE(p_.control.wait_until("main", "return (document.querySelector('[data-testid=account-note]')?.textContent ?? '')"
                                            ".includes('The running recording stays with Demo User.')", 20s)
                  .has_value())
      << p_.eval(kText).dump();
  EXPECT_TRUE(shows_control("Demo Company", 30s)) << a11y_text(tree_);
  std::this_thread::sleep_for(4s);
  shot("accounts-webkit-company-recording.png");

  // Stopped in the company account: the file goes with the personal token.
  ASSERT_TRUE(a11y_press(p_.pid(), "Stop", "push button")) << a11y_text(a11y_tree(p_.pid()));
  ASSERT_TRUE(eventually(
      [&] {
        return test_support::run_shell("timeout 20 curl -sf -o /dev/null " + base() + "/__fake/notes/bytes/" + id).code == 0;
      },
      90s))
      << get("/__fake/state")["notes"].dump().substr(0, 2000) << "\n" << get("/__fake/state")["demo"].dump();
  EXPECT_EQ(get("/__fake/state")["demo"]["refused"], Json::array()) << "a recording went with another account's token";
  int audio = 0;
  for (const auto& r : get("/__fake/requests")) {
    if (r.value("target", "").rfind("/v1/recordings/" + id + "/audio", 0) != 0) continue;
    ++audio;
    std::string auth;
    for (const auto& h : r["headers"])
      if (h[0].get<std::string>() == "authorization" || h[0].get<std::string>() == "Authorization") auth = h[1];
    EXPECT_EQ(auth, "Bearer tok-session") << r.dump();
  }
  EXPECT_GT(audio, 0);

  // And back: the personal list, with the new meeting in it.
  switch_to("Demo Company", "Demo User");
  ASSERT_TRUE(lists(kPersonalMeeting, kCompanyMeeting, 60s)) << p_.eval(kText).dump();
  EXPECT_EQ(session_user(), "\"u-me\"");
  EXPECT_TRUE(p_.control.wait_until("main", "return [...document.querySelectorAll('[data-testid=meeting-row]')].length === 4",
                                    60s)
                  .has_value())
      << p_.eval(kText).dump();
  shot("accounts-webkit-back.png");
}

// The settings box in the real window at its default size and at the
// smallest it allows: every place reachable inside it.
TEST_F(Accounts, TheSettingsFitTheDefaultAndTheSmallestWindow) {
  ASSERT_TRUE(lists(kPersonalMeeting, kCompanyMeeting, 60s)) << p_.eval(kText).dump();
  for (const auto& [w, h, name] : std::vector<std::tuple<int, int, std::string>>{{1100, 720, "default"}, {720, 520, "smallest"}}) {
    p_.window("resize", w, h);
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(p_.eval("window.__nupiMain.router.toProfile({ place: 'about' }); return true").is_boolean());
    ASSERT_TRUE(p_.control.wait_until("main", "return !!document.querySelector('.set-place[data-place=about]')", 30s).has_value());
    const Json problems = p_.eval(R"(
      const box = document.querySelector('.overlay-box') ?? document.querySelector('.main');
      const b = box.getBoundingClientRect();
      const out = [];
      if (b.bottom > innerHeight + 0.5 || b.right > innerWidth + 0.5 || b.top < 0) out.push('the box leaves the window');
      if (box.scrollHeight > box.clientHeight + 1) out.push('the box scrolls as a whole');
      for (const btn of document.querySelectorAll('.set-place')) {
        btn.scrollIntoView({ block: 'nearest' });
        await new Promise((r) => requestAnimationFrame(r));
        const r = btn.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        if (!hit || !btn.contains(hit))
          out.push(btn.dataset.place + ' cannot be reached: ' + JSON.stringify([r.top, r.bottom, hit?.outerHTML?.slice(0, 80) ?? null]));
      }
      document.querySelector('.settings-places ul').scrollTop = 0;
      return out;)");
    EXPECT_EQ(problems, Json::array()) << name << " " << p_.eval("return [innerWidth, innerHeight]").dump();
    shot("accounts-webkit-settings-" + name + ".png");
    ASSERT_TRUE(p_.eval("window.__nupiMain.router.toList(); return true").is_boolean());
  }
}

}  // namespace
