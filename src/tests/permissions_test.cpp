// The permission commands through the dispatcher with the Linux bodies.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "desktop_bodies.hpp"
#include "dispatch.hpp"
#include "linux/permissions.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using nupi::Answer;
using nupi::Dispatcher;
using nupi::Invocation;
using nupi::Json;

struct Pools {
  // The runners used, in order. A command that passes through neither runner leaves this empty.
  std::vector<std::string> ran;
};

// Sends one command from the main window and returns its answer, or nullopt if none came. The
// answer is written to a local by reference, so the runners given to the dispatcher must finish
// the task before they return.
std::optional<Answer> call(Dispatcher& d, std::string name, Json payload) {
  std::optional<Answer> out;
  Invocation inv;
  inv.name = std::move(name);
  inv.payload = std::move(payload);
  inv.window = "main";
  inv.respond = [&](Answer a) { out = std::move(a); };
  EXPECT_TRUE(d.dispatch(std::move(inv)));
  return out;
}

TEST(Permissions, EveryCommandAnswersItsFixedValue) {
  nupi::LinuxFacts linux_bodies;
  Pools pools;
  // Both runners note their name and then run the task on the spot, so the answer is there when
  // dispatch returns and the test needs no waiting.
  Dispatcher d{nupi::svc::Services{.integration = &linux_bodies},
               [&](std::function<void()> t) { pools.ran.push_back("task"); t(); },
               [&](std::function<void()> t) { pools.ran.push_back("blocking"); t(); }};
  d.block_on(nupi::commands::Owner::Linux);
  // The same command appears with several payloads to show that the answer doesn't depend on them:
  // permissions_fix says "failed" for an empty key as well as for mic. A nullptr answer stands for
  // JSON null.
  const struct {
    const char* name;
    Json payload;
    Json answer;
    const char* pool;  // "" when it runs inside the dispatcher
  } cases[] = {
      {"permissions_mic_check", Json::object(), nullptr, "blocking"},
      {"permissions_mic_check", Json{{"micUid", nullptr}}, nullptr, "blocking"},
      {"permissions_mic_check", Json{{"micUid", "alsa_input.usb-mic"}}, nullptr, "blocking"},
      {"permissions_mic_switch", Json::object(), nullptr, ""},
      {"permissions_fix", Json{{"key", ""}}, "failed", "blocking"},
      {"permissions_fix", Json{{"key", "mic"}}, "failed", "blocking"},
      {"permissions_open", Json{{"key", "mic"}}, nullptr, "blocking"},
      {"permissions_open", Json{{"key", "sound"}}, nullptr, "blocking"},
      {"permissions_open", Json{{"key", ""}}, nullptr, "blocking"},
      {"permissions_open", Json{{"key", "settings"}}, nullptr, "blocking"},
      {"permissions_read", Json::object(), nullptr, "blocking"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.payload.dump());
    // Cleared for each row so that the runner list below belongs to this command alone.
    pools.ran.clear();
    auto a = call(d, c.name, c.payload);
    // Checks both layers, that an answer came and that it is not an error, before the code below
    // reads through them.
    ASSERT_TRUE(a && a->has_value()) << (a ? a->error() : "no answer");
    ASSERT_TRUE(std::holds_alternative<Json>(**a));
    EXPECT_EQ(std::get<Json>(**a), c.answer);
    // Looks at the first character: an empty text turns into an empty list, any other into a list
    // of one. The comparison then also catches a task handed over twice or to the wrong runner.
    const std::vector<std::string> pool = *c.pool ? std::vector<std::string>{c.pool} : std::vector<std::string>{};
    EXPECT_EQ(pools.ran, pool);
  }
  // A key that is missing or not text is refused before any body runs.
  for (const Json& bad : {Json::object(), Json{{"key", 3}}}) {
    auto a = call(d, "permissions_open", bad);
    ASSERT_TRUE(a && !a->has_value());
    // Just the name of the bad argument is checked, not the full wording, since the two payloads
    // fail for different reasons.
    EXPECT_NE(a->error().find("`key`"), std::string::npos) << a->error();
  }
}

TEST(Permissions, OpenStartsNoDesktopOpener) {
  // Every launcher the opener would try, each leaving a mark when run.
  test_support::TempDir dir(std::filesystem::temp_directory_path(), "nupi-perm-");
  // The launchers append to this file, so its absence means that none of them was run.
  const auto mark = dir.path / "opened";
  for (const char* name : {"xdg-open", "gio", "gnome-open", "kde-open"}) {
    const auto p = dir.path / name;
    // The mark's path is written into the script now, while $0 and $* are filled in when it runs,
    // so the file would show which launcher was called and with what.
    std::ofstream(p) << "#!/bin/sh\necho \"$0 $*\" >> '" << mark.string() << "'\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
  ::setenv("PATH", (dir.path.string() + ":/usr/bin:/bin").c_str(), 1);
  nupi::LinuxFacts linux_bodies;
  Dispatcher d{nupi::svc::Services{.integration = &linux_bodies}, [](std::function<void()> t) { t(); }};
  for (const char* key : {"mic", "sound"}) {
    auto a = call(d, "permissions_open", Json{{"key", key}});
    ASSERT_TRUE(a && a->has_value());
    EXPECT_EQ(std::get<Json>(**a), nullptr);
  }
  // A launcher might be started without being waited for. The pause gives such a process time to
  // leave its mark before the test concludes that there is none.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(std::filesystem::exists(mark));
  // The trap itself works: a launcher found on this PATH leaves its mark.
  ASSERT_EQ(std::system("xdg-open probe"), 0);
  EXPECT_TRUE(std::filesystem::exists(mark));
}

// The JSON keeps keys in the order they were added and the expected texts depend on it, so moving
// a field in to_json breaks this test.
TEST(Permissions, RecordsKeepTheirKeysInOrder) {
  permissions::Read r;
  // One name is set and the rest are not. The unset ones must appear as null and not be dropped,
  // so a reader finds the same keys each time.
  r.names.microphone = "Microphone";
  const auto j = permissions::to_json(r);
  std::vector<std::string> keys;
  for (const auto& [k, _] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"mic", "accessibility", "input", "names", "otherCopy", "copy", "canReset"}));
  EXPECT_EQ(j.at("names").dump(),
            R"({"settings":null,"privacy":null,"microphone":"Microphone","screenAndAudio":null,"audioOnly":null,)"
            R"("accessibility":null,"inputMonitoring":null,"notifications":null})");
  // A default-built check has a null switch, meaning no value, while the other fields are plain
  // false.
  EXPECT_EQ(permissions::to_json(permissions::MicCheck{}).dump(),
            R"({"switch":null,"listened":false,"device":false,"muted":false,"opened":false,"sound":false})");
}

}  // namespace
