// The foreground lookup's pure rules: Flatpak scopes, the desktop list,
// the shell-version and extension-state tables.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "linux/focus.hpp"

namespace {

using linux_focus::process::flatpak_scope;

// Each row pairs the text of a process's cgroup file with the scope path expected from it. The
// first line that starts with "0::" in column one decides, and a trailing "\n" or "\r\n" is not
// part of the path. The last path component needs the app-flatpak- prefix, a non-empty name, a
// dash, an instance number made only of digits and the .scope suffix: "Notes-12" passes,
// "Notes-12a" and "Notes-" do not.
TEST(FlatpakScope, Table) {
  const std::string app = "/user.slice/user-1000.slice/app.slice/app-flatpak-org.example.Notes-4242.scope";
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"0::" + app + "\n", app},
      {"0::" + app, app},
      {"0::" + app + "\r\n", app},
      {"12:pids:/x\n1:name=systemd:/y\n0::" + app + "\n", app},
      // only the first unified line counts
      {"0::/user.slice/other.scope\n0::" + app + "\n", std::nullopt},
      {"0::app-flatpak-a-1.scope\n", "app-flatpak-a-1.scope"},
      {"1:cpu:" + app + "\n", std::nullopt},
      {"", std::nullopt},
      {"0::/\n", std::nullopt},
      {"0::/a/app-flatpak--12.scope\n", std::nullopt},
      {"0::/a/app-flatpak-org.example.Notes-.scope\n", std::nullopt},
      {"0::/a/app-flatpak-org.example.Notes-12a.scope\n", std::nullopt},
      {"0::/a/app-flatpak-.scope\n", std::nullopt},
      {"0::/a/app-flatpak-x.scope\n", std::nullopt},  // no instance number
      {"0::/a/app-flatpak-org.example.Notes-12.slice\n", std::nullopt},
      {"0::/a/app-gnome-org.example.Notes-12.scope\n", std::nullopt},
      {" 0::" + app + "\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(flatpak_scope(c.text), c.want) << c.text;
}

// Pid 0 matches nothing, itself included, while equal non-zero pids match: 7 and 7 are one
// application although the test never looks whether pid 7 exists.
TEST(SameApplication, OrdinaryProcesses) {
  using linux_focus::process::same_application;
  const auto me = static_cast<std::uint32_t>(::getpid());
  EXPECT_FALSE(same_application(0, 7));
  EXPECT_FALSE(same_application(7, 0));
  EXPECT_FALSE(same_application(0, 0));
  EXPECT_TRUE(same_application(7, 7));
  EXPECT_TRUE(same_application(me, me));
  EXPECT_FALSE(same_application(me, 1));
  // The number is beyond the range of a signed 32-bit pid: converted to one it would turn into
  // -294967296, so it must not be passed on as if it named a process.
  EXPECT_FALSE(same_application(me, 4000000000u));  // no such process
}

// Entries are compared whole and without regard to case: "KDEx" is no match, and ":kde:" matches
// through its middle entry. A byte that cannot occur in UTF-8 spoils the entire value, so
// "\xff:KDE" does not count as KDE.
TEST(DesktopList, SplitAtColonIgnoringCase) {
  struct Case {
    const char* value;  // nullptr: unset
    bool kde, gnome;
  } cases[] = {
      {"KDE", true, false},          {"plasma:KDE", true, false}, {"ubuntu:GNOME", false, true},
      {"sway", false, false},        {"gnome", false, true},      {"", false, false},
      {nullptr, false, false},       {"KDEx", false, false},      {":kde:", true, false},
      {"GNOME-Classic:GNOME", false, true}, {"\xff:KDE", false, false},
  };
  for (const auto& c : cases) {
    if (c.value) setenv("XDG_CURRENT_DESKTOP", c.value, 1);
    else unsetenv("XDG_CURRENT_DESKTOP");
    EXPECT_EQ(linux_focus::desktop_has("kde"), c.kde) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(linux_focus::desktop_has("gnome"), c.gnome) << (c.value ? c.value : "(unset)");
  }
  // Later tests in this process would otherwise inherit the value of the last row.
  unsetenv("XDG_CURRENT_DESKTOP");
}

// The number before the first dot decides: 45 and above take the modern extension, lower ones the
// legacy one. What follows the dot is not examined, so "45.beta" is modern. One leading plus is
// allowed, and the number must fit 32 bits: 4294967295 passes and 4294967296 is refused.
TEST(ShellVersion, PicksTheExtension) {
  const std::string modern = "nupi-focus-modern@nupi.io", legacy = "nupi-focus-legacy@nupi.io";
  struct Case {
    const char* version;
    std::optional<std::string> want;  // none: "GNOME version did not answer"
  } cases[] = {
      {"46.2", modern}, {"45", modern},  {"44.9", legacy}, {"+47.0", modern}, {"43.9", legacy},
      {"3.38.4", legacy}, {"45.beta", modern}, {"", std::nullopt}, {"-1", std::nullopt},
      {"forty", std::nullopt}, {"+", std::nullopt}, {"++45", std::nullopt}, {".45", std::nullopt},
      {"4294967295.1", modern}, {"4294967296", std::nullopt}, {" 45", std::nullopt}, {"45a.1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = linux_focus::uuid_for(c.version);
    if (c.want) {
      EXPECT_EQ(got.value_or("error: " + got.error()), *c.want) << c.version;
    } else {
      ASSERT_FALSE(got.has_value()) << c.version;
      EXPECT_EQ(got.error(), "GNOME version did not answer") << c.version;
    }
  }
}

// The state travels as a double and comes out as a 32-bit number, cut towards zero and held within
// range: 1.9 gives 1, -3.0 gives 0 and 5e12 gives 4294967295. A missing entry or one of another
// type gives 99.
TEST(ExtensionState, Table) {
  struct Case {
    const char* text;  // a{sv} in GVariant text form
    std::uint32_t want;
  } cases[] = {
      {"@a{sv} {}", 99},
      {"{'state': <1.0>}", 1},
      {"{'state': <2.0>}", 2},
      {"{'state': <1.9>}", 1},
      {"{'state': <-3.0>}", 0},
      {"{'state': <5e12>}", 4294967295u},
      {"{'state': <4294967295.0>}", 4294967295u},
      {"{'state': <uint32 1>}", 99},
      {"{'state': <'1'>}", 99},
      {"{'uuid': <'x'>, 'state': <6.0>}", 6},
  };
  for (const auto& c : cases) {
    GError* err = nullptr;
    // No type is passed, so the text must carry it by itself; that is why the empty dictionary is
    // written with the @a{sv} prefix.
    GVariant* v = g_variant_parse(nullptr, c.text, nullptr, nullptr, &err);
    ASSERT_NE(v, nullptr) << c.text << ": " << (err ? err->message : "");
    EXPECT_EQ(linux_focus::state_of(v), c.want) << c.text;
    // g_variant_parse hands out a full reference, which this loop has to release.
    g_variant_unref(v);
  }
}

// Each packaged extension lists exactly the shell versions whose UUID is
// its own, and its folder carries that UUID.
TEST(PackagedExtensions, VersionsMatchTheirUuid) {
  // Without the variable the paths are relative to the working directory.
  const std::string source = std::getenv("NUPI_SOURCE_DIR") ? std::getenv("NUPI_SOURCE_DIR") : ".";
  for (const std::string uuid : {"nupi-focus-legacy@nupi.io", "nupi-focus-modern@nupi.io"}) {
    std::ifstream in(source + "/packaging/focus/" + uuid + "/metadata.json");
    ASSERT_TRUE(in) << uuid;
    const auto meta = nlohmann::json::parse(in);
    EXPECT_EQ(meta.at("uuid"), uuid);
    // With an empty list the loop below would pass without having compared anything.
    ASSERT_FALSE(meta.at("shell-version").empty()) << uuid;
    for (const auto& v : meta.at("shell-version"))
      EXPECT_EQ(linux_focus::uuid_for(v.get<std::string>()).value_or("?"), uuid) << v;
  }
}

}  // namespace
