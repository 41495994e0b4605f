/*
 * Checks how the session type, desktop name and input backend are worked out and how they reach a
 * page as script. The deciding functions take the login type and an environment lookup as
 * arguments, so env_of can feed them made-up values without touching the process environment. JSON
 * and script results are compared as exact text, in which key order counts.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "device_facts.hpp"

namespace {

using linux_input::EnvGet;

// Makes a lookup over a fixed map. The lambda holds its own copy, so it can outlive the argument.
// An absent name gives nullopt, which is not the same as a name set to an empty string.
EnvGet env_of(std::map<std::string, std::string> m) {
  return [m](const char* n) -> std::optional<std::string> {
    auto it = m.find(n);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

// The limit of 80 counts kept characters, not input. With 79 letters and -b-c, the first hyphen is
// dropped and b becomes the 80th; cutting the input at 80 first would have lost it. Bad UTF-8
// anywhere empties the whole result instead of costing one byte.
TEST(DeviceFacts, DesktopNameFilter) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"ubuntu:GNOME", "ubuntu:GNOME"},
      {"KDE", "KDE"},
      {"X-Cinnamon", "XCinnamon"},
      {"GNOME;Classic", "GNOMEClassic"},
      {"Unity 7", "Unity7"},
      {"", ""},
      {std::string(100, 'a'), std::string(80, 'a')},
      {std::string(79, 'a') + "-b-c", std::string(79, 'a') + "b"},
      {"caf\xc3\xa9:GNOME", "caf:GNOME"},         // valid UTF-8: the letter is dropped
      {"bad\xff:GNOME", ""},                     // not UTF-8: empty
      {"cut\xc3", ""},                           // a sequence cut short
      {"\xed\xa0\x80", ""},                      // an encoded surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(linux_input::desktop_name(c.in), c.out);
  }
}

// A login type of x11 or wayland settles the answer. With tty the search goes past
// XDG_SESSION_TYPE to the display variables, so DISPLAY gives x11 although XDG_SESSION_TYPE says
// wayland.
TEST(DeviceFacts, SessionType) {
  const std::optional<std::string> none;
  const struct {
    const char* what;
    std::optional<std::string> login1;
    std::map<std::string, std::string> env;
    const char* want;
  } cases[] = {
      {"login1 says x11", "x11", {{"XDG_SESSION_TYPE", "wayland"}}, "x11"},
      {"login1 says wayland", "wayland", {}, "wayland"},
      {"login1 other type skips XDG_SESSION_TYPE", "tty", {{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":0"}}, "x11"},
      {"no login1, XDG_SESSION_TYPE wayland", none, {{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":0"}}, "wayland"},
      {"no login1, XDG_SESSION_TYPE x11", none, {{"XDG_SESSION_TYPE", "x11"}, {"WAYLAND_DISPLAY", "w"}}, "x11"},
      {"capital W is not a type", none, {{"XDG_SESSION_TYPE", "Wayland"}}, "unknown"},
      {"WAYLAND_DISPLAY beats DISPLAY", none, {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, "wayland"},
      {"only DISPLAY", none, {{"DISPLAY", ":0"}}, "x11"},
      {"nothing", none, {}, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(linux_input::session_type_from(c.login1, env_of(c.env)), c.want);
  }
}

TEST(DeviceFacts, ContextRecordAndItsJsonOrder) {
  auto c = linux_input::context_from("wayland", env_of({{"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}}));
  // The record keeps its own key order, with chip last, unlike the sorted keys of facts_json.
  EXPECT_EQ(c, (linux_input::Context{"wayland", "ubuntu:GNOME", "evdev-uinput", "x86_64"}));
  EXPECT_EQ(linux_input::to_json(c).dump(),
            R"({"linux_session":"wayland","linux_desktop":"ubuntu:GNOME","input_backend":"evdev-uinput","chip":"x86_64"})");
  auto x = linux_input::context_from("x11", env_of({}));
  EXPECT_EQ(x.input_backend, "xinput2-xtest");
  EXPECT_EQ(x.linux_desktop, "");
  // An unknown session gets the same backend as x11.
  EXPECT_EQ(linux_input::context_from("unknown", env_of({})).input_backend, "xinput2-xtest");
}

TEST(DeviceFacts, PageGlobalHasSortedKeysAndNoMissingFacts) {
  const std::map<std::string, std::string> linux_facts = {
      {"linux_session", "x11"}, {"linux_desktop", ""}, {"input_backend", "xinput2-xtest"}, {"chip", "x86_64"}};
  // An empty desktop name stays in the object as an empty string, and cpu_arch is added to the
  // facts passed in.
  EXPECT_EQ(device::facts_json(linux_facts),
            R"({"chip":"x86_64","cpu_arch":"x86_64","input_backend":"xinput2-xtest","linux_desktop":"","linux_session":"x11"})");
  EXPECT_EQ(device::init_script(linux_facts),
            R"(window.__NUPI_DEVICE__ = {"chip":"x86_64","cpu_arch":"x86_64","input_backend":"xinput2-xtest","linux_desktop":"","linux_session":"x11"};)");
  // Linux facts win over a fact gathered here; nothing else is invented.
  EXPECT_EQ(device::facts_json({{"cpu_arch", "other"}}), R"({"cpu_arch":"other"})");
  EXPECT_EQ(device::facts_json({}), R"({"cpu_arch":"x86_64"})");
  // A value that cannot be written as JSON gives the empty object.
  EXPECT_EQ(device::facts_json({{"linux_desktop", "\xff"}}), "{}");
}

// Only the keys are compared, because the values depend on the session the test runs in.
TEST(DeviceFacts, DeviceFactsMapCarriesTheFourKeys) {
  auto m = linux_input::device_facts();
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"chip", "input_backend", "linux_desktop", "linux_session"}));
}

// defineProperty without a writable attribute makes the property read-only, which the plain
// assignment used for __NUPI_DEVICE__ does not.
TEST(DeviceFacts, DistributionScriptIsReadOnly) {
  EXPECT_EQ(flavour::init_script(), "Object.defineProperty(window, '__NUPI_DISTRIBUTION__', { value: 'direct' });");
}

}  // namespace
