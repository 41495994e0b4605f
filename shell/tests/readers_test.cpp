// The shell's readers of outside text: the page's invoke message and the
// update server's manifest.
#include <gtest/gtest.h>

#include <string>

#include "shell/envelope.hpp"
#include "shell/updater.hpp"

namespace {

using shell::Json;

// Table-driven tests that hand text to envelope::read, envelope::plugin_command and
// updater::read_manifest and compare either the parsed value or the exact error text. Each test
// walks its own array of cases and shares no state with the others, so a case can be added without
// touching the rest. The helper here nests empty arrays, such as [[]] for 2, and the first and
// last tests embed its result to check that very deep input gets the ordinary error.
std::string deep(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

}  // namespace

// The expected token is t1 throughout. Text that is not an object with one string cmd is an
// invalid message, and so is a repeated cmd; a missing, different or non-string token is an
// unknown caller. An empty cmd still reads, and args that are absent or not an object become an
// empty object.
TEST(Envelope, ReadsOnlyTheWindowsOwnMessages) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
    std::string cmd;
    Json args;
  } cases[] = {
      {R"({"cmd":"list","token":"t1","args":{"a":1}})", "", "list", Json{{"a", 1}}},
      {R"({"cmd":"list","token":"t1"})", "", "list", Json::object()},
      {R"({"cmd":"list","token":"t1","args":[1,2]})", "", "list", Json::object()},
      {R"({"cmd":"list","token":"t1","args":null})", "", "list", Json::object()},
      {R"({"cmd":"","token":"t1"})", "", "", Json::object()},
      {"", "invalid message"},
      {"not json", "invalid message"},
      {R"(["list","t1"])", "invalid message"},
      {R"({"token":"t1"})", "invalid message"},
      {R"({"cmd":7,"token":"t1"})", "invalid message"},
      {R"({"cmd":"list","token":"t1","cmd":"other"})", "invalid message"},
      {R"({"cmd":"list","token":"t1","args":)" + deep(300) + "}", "invalid message"},
      {R"({"cmd":"list"})", "refused: unknown caller"},
      {R"({"cmd":"list","token":"t2"})", "refused: unknown caller"},
      {R"({"cmd":"list","token":"t1x"})", "refused: unknown caller"},
      {R"({"cmd":"list","token":1})", "refused: unknown caller"},
  };
  for (const auto& c : cases) {
    auto got = shell::envelope::read(c.text, "t1");
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
      EXPECT_EQ(got->cmd, c.cmd) << c.text;
      EXPECT_EQ(got->args, c.args) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error(), c.error) << c.text;
    }
  }
}

// The split is at the first bar after the prefix, so "plugin:a|b|c" gives plug-in a and command
// "b|c". Without the colon, "plugin" is an ordinary app command; with it, both halves must be
// non-empty.
TEST(Envelope, SplitsPluginCommands) {
  struct Case {
    std::string cmd;
    std::string error;  // empty: splits, or is an app command when plugin is empty
    std::string plugin, command;
  } cases[] = {
      {"list_recordings", "", "", ""},
      {"plugin", "", "", ""},
      {"plugin:event|listen", "", "event", "listen"},
      {"plugin:a|b|c", "", "a", "b|c"},
      {"plugin:|listen", R"(invalid command name "plugin:|listen")"},
      {"plugin:event|", R"(invalid command name "plugin:event|")"},
      {"plugin:event", R"(invalid command name "plugin:event")"},
      {"plugin:", R"(invalid command name "plugin:")"},
      {"plugin:|", R"(invalid command name "plugin:|")"},
  };
  for (const auto& c : cases) {
    // The answer has two layers: an error for a malformed name, and inside it an optional that is
    // empty for an app command.
    auto got = shell::envelope::plugin_command(c.cmd);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.cmd;
      EXPECT_EQ(got.error(), c.error) << c.cmd;
    } else if (c.plugin.empty()) {
      ASSERT_TRUE(got.has_value()) << c.cmd;
      EXPECT_FALSE(got->has_value()) << c.cmd;
    } else {
      ASSERT_TRUE(got.has_value() && got->has_value()) << c.cmd;
      EXPECT_EQ((*got)->plugin, c.plugin);
      EXPECT_EQ((*got)->command, c.command);
    }
  }
}

// Parts compare as numbers: 1.10.0 is newer than 1.9.0, though as text it would sort before it. A
// version string that cannot be read, on either side, means no update rather than an error.
TEST(UpdateManifest, NamesOnlyANewerRelease) {
  constexpr std::string_view NOT_MANIFEST = "the update server's answer is not an update manifest";
  struct Case {
    std::string body;
    // One case builds this with an explicit length of 6 so that the trailing NUL stays in the
    // string.
    std::string current;
    std::string outcome;  // "newer", "none" or the error
  } cases[] = {
      {R"({"version":"1.2.4"})", "1.2.3", "newer"},
      {R"({"version":"v2.0.0-rc1"})", "1.9.9", "newer"},
      {R"({"version":"1.10.0"})", "1.9.0", "newer"},
      {R"({"version":"1.2.3+build"})", "1.2.3", "none"},
      {R"({"version":"1.2.3"})", "1.2.3", "none"},
      {R"({"version":"1.2.2"})", "1.2.3", "none"},
      {R"({"version":"1.2"})", "1.2.3", "none"},
      {R"({"version":"1.2.x"})", "1.2.3", "none"},
      {R"({"version":"99999999999999999999.0.0"})", "1.2.3", "none"},
      {R"({"version":"2.0.0"})", "current", "none"},
      {"{\"version\":\"2.0.0\\u0000\"}", "1.2.3", "none"},
      {"{\"version\":\"2.0.0\"}", std::string("1.2.3\0", 6), "none"},
      {"", "1.2.3", std::string(NOT_MANIFEST)},
      {"<html>", "1.2.3", std::string(NOT_MANIFEST)},
      {R"(["1.2.4"])", "1.2.3", std::string(NOT_MANIFEST)},
      {R"({"version":124})", "1.2.3", std::string(NOT_MANIFEST)},
      {R"({"notes":"x"})", "1.2.3", std::string(NOT_MANIFEST)},
      {R"({"version":"1.2.4","version":"9.9.9"})", "1.2.3", std::string(NOT_MANIFEST)},
      {R"({"version":"1.2.4","notes":)" + deep(1000) + "}", "1.2.3", std::string(NOT_MANIFEST)},
  };
  for (const auto& c : cases) {
    auto got = shell::updater::read_manifest(c.body, c.current);
    if (c.outcome == "newer") {
      ASSERT_TRUE(got.has_value() && got->is_object()) << c.body;
    } else if (c.outcome == "none") {
      ASSERT_TRUE(got.has_value()) << c.body;
      EXPECT_TRUE(got->is_null()) << c.body;
    } else {
      ASSERT_FALSE(got.has_value()) << c.body;
      EXPECT_EQ(got.error(), c.outcome) << c.body;
    }
  }

  // Members the reader does not map, here extra, survive inside rawJson, while pub_date and notes
  // come out as date and body.
  auto full = shell::updater::read_manifest(
      R"({"version":"1.3.0","pub_date":"2026-12-01T00:00:00Z","notes":"Fixes","extra":[1]})", "1.2.3");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full, Json::parse(R"({"currentVersion":"1.2.3","version":"1.3.0","date":"2026-12-01T00:00:00Z",
      "body":"Fixes","rawJson":{"version":"1.3.0","pub_date":"2026-12-01T00:00:00Z","notes":"Fixes","extra":[1]}})"));
  // A version alone is enough for a manifest; date and body then read as null.
  auto bare = shell::updater::read_manifest(R"({"version":"1.3.0"})", "1.2.3");
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE((*bare)["date"].is_null());
  EXPECT_TRUE((*bare)["body"].is_null());
}
