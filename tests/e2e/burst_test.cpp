// The real program takes a burst of ill-typed calls from its main page, as a
// careless or hostile page would make them, many in flight: every call is
// refused with its own text and the program lives on.
#include <gtest/gtest.h>
#include <test_support/temp_dir.hpp>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include "control_client.hpp"

namespace {

using shell::testing::Child;
using shell::testing::ControlClient;
using shell::testing::Json;
using namespace std::chrono_literals;

// Every app command that takes arguments, each argument given a value of a
// kind it never accepts (a record gets a text, anything else an object), so
// no body runs.
Json hostile_calls() {
  const char* src = std::getenv("NUPI_SOURCE_DIR");
  std::ifstream in(std::filesystem::path(src ? src : ".") / "src" / "commands.def");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  static const std::regex entry(R"(NUPI_CMD\((\w+),[^\n]*\n((?:(?!NUPI_END)[^\n]*\n)*)NUPI_END)");
  static const std::regex arg(R"(NUPI_(ARG|REC)\((\w+),)");
  const std::string text = std::string("ž€😀нупи\"\\\u2028").append(4000, 'x');
  Json calls = Json::array();
  for (auto it = std::sregex_iterator(all.begin(), all.end(), entry); it != std::sregex_iterator(); ++it) {
    std::string body = (*it)[2];
    Json args = Json::object();
    for (auto a = std::sregex_iterator(body.begin(), body.end(), arg); a != std::sregex_iterator(); ++a)
      args[(*a)[2].str()] = (*a)[1] == "REC" ? Json(text) : Json{{"ž", Json::array({text, nullptr, 1.5})}};
    if (!args.empty()) calls.push_back({{"cmd", (*it)[1].str()}, {"args", args}});
  }
  return calls;
}

TEST(Burst, IllTypedCallsAreRefusedAndTheProgramLivesOn) {
  const Json calls = hostile_calls();
  ASSERT_GT(calls.size(), 50u) << "commands.def not found or not understood";

  test_support::TempDir dir(std::filesystem::temp_directory_path(), "nupi-burst-");
  const std::string sock = (dir.path / "control.sock").string();
  Child child;
  ASSERT_TRUE(child.start({NUPI_PROGRAM}, {"NUPI_TEST_SOCKET=" + sock}).has_value());
  ControlClient control;
  ASSERT_TRUE(control.connect(sock, 60s).has_value());
  ASSERT_TRUE(control
                  .wait_until("main",
                              "return document.readyState === 'complete' && location.pathname === '/index.html' && "
                              "!!window.__NUPI_IPC__",
                              60s)
                  .has_value());

  // 40 rounds over the list, 64 calls in flight.
  const std::string js = "const calls = " + calls.dump() + R"JS(;
const rounds = 40, width = 64, total = calls.length * rounds;
let next = 0, refused = 0;
const odd = [];
async function lane() {
  while (next < total) {
    const k = next++;
    const c = calls[k % calls.length];
    try {
      await window.__NUPI_IPC__.invoke(c.cmd, c.args);
      if (odd.length < 20) odd.push(c.cmd + ' answered');
    } catch (e) {
      if (typeof e === 'string' && e.includes(c.cmd)) refused++;
      else if (odd.length < 20) odd.push(c.cmd + ': ' + String(e).slice(0, 160));
    }
  }
}
await Promise.all(Array.from({ length: width }, lane));
return { total, refused, odd };
)JS";
  auto r = control.eval("main", js, 180s);
  ASSERT_TRUE(r.has_value()) << "the program died during the burst: " << r.error();
  EXPECT_EQ((*r)["odd"], Json::array()) << r->dump();
  EXPECT_EQ((*r)["refused"], (*r)["total"]);
  EXPECT_GE((*r)["total"].get<int>(), 2000);

  // It still answers, with the right answer.
  auto after = control.eval("main",
                            "try { await window.__NUPI_IPC__.invoke('set_autostart', {}); return 'answered'; } "
                            "catch (e) { return e; }");
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_EQ(*after, "invalid args `on` for command `set_autostart`: command set_autostart missing required key on");
  EXPECT_EQ(::kill(child.pid(), 0), 0);
}

}  // namespace
