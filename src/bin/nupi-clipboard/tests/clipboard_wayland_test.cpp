// The Wayland clipboard client against a real compositor (headless sway),
// with wl-copy and wl-paste as the other applications.
#include <gtest/gtest.h>
#include <test_support/run.hpp>
#include <test_support/temp_dir.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "wayland_client.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::run_shell;

class WaylandClipboard : public ::testing::Test {
 protected:
  void TearDown() override { run_shell("timeout 5 wl-copy --clear >/dev/null 2>&1"); }

  // Another application copies `bytes` as `type` (wl-copy keeps serving).
  void copy(const std::string& type, const std::string& bytes) {
    const auto file = dir_.path / "copy";
    std::ofstream(file, std::ios::binary) << bytes;
    const auto r = run_shell("timeout 5 wl-copy --type '" + type + "' <'" + file.string() + "' >/dev/null 2>&1");
    ASSERT_EQ(r.code, 0);
  }

  test_support::TempDir dir_{fs::temp_directory_path(), "nupi-wl-"};
};

TEST_F(WaylandClipboard, TheOneSeatAnswersItsName) {
  auto name = clipboard_wayland::seat_name();
  ASSERT_TRUE(name) << name.error();
  EXPECT_EQ(*name, "seat0");
}

TEST_F(WaylandClipboard, ReadsExactlyTheBytesOfTheAskedType) {
  std::string binary("\x89PNG\r\n\x1a\n\0\0\xff", 11);
  for (int i = 0; i < 300000; ++i) binary.push_back(static_cast<char>(i * 7));
  const struct {
    const char* type;
    std::string bytes;
  } cases[] = {
      {"text/plain;charset=utf-8", "dictated text\n  with spaces  "},
      {"image/png", binary},
      {"application/x-empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    copy(c.type, c.bytes);
    auto types = clipboard_wayland::types();
    ASSERT_TRUE(types) << types.error();
    EXPECT_NE(std::find(types->begin(), types->end(), c.type), types->end());
    auto got = clipboard_wayland::read(c.type, c.bytes.size());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.bytes);
  }
}

TEST_F(WaylandClipboard, MoreThanTheLimitIsRefused) {
  copy("application/octet-stream", std::string(70000, 'x'));
  auto over = clipboard_wayland::read("application/octet-stream", 69999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "clipboard is too large to borrow safely");
  auto exact = clipboard_wayland::read("application/octet-stream", 70000);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->size(), 70000u);
}

TEST_F(WaylandClipboard, AnEmptyClipboardHasNoTypes) {
  copy("text/plain", "gone soon");
  run_shell("timeout 5 wl-copy --clear >/dev/null 2>&1");
  auto types = clipboard_wayland::types();
  ASSERT_TRUE(types) << types.error();
  EXPECT_TRUE(types->empty());
  auto got = clipboard_wayland::read("text/plain", 10);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "The clipboard of the requested seat is empty");
}

TEST_F(WaylandClipboard, WithoutACompositorTheClientSaysSo) {
  const std::string was = std::getenv("WAYLAND_DISPLAY");
  setenv("WAYLAND_DISPLAY", "nupi-no-such-display", 1);
  auto name = clipboard_wayland::seat_name();
  auto types = clipboard_wayland::types();
  setenv("WAYLAND_DISPLAY", was.c_str(), 1);
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error(), "Couldn't connect to the Wayland compositor");
  ASSERT_FALSE(types);
  EXPECT_EQ(types.error(), "Couldn't connect to the Wayland compositor");
}

}  // namespace
