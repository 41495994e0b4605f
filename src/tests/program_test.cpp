// The pieces of start-up that need the shell's types but no display.
#include <gtest/gtest.h>

#include "app_context.hpp"
#include "config.hpp"
#include "desktop.hpp"
#include "device_facts.hpp"
#include "shell/folders.hpp"

namespace {

// Pins the options of the main window, so a change to the configuration shows up here. Limits and
// positions that are not configured must stay unset, which differs from being zero.
TEST(Program, MainWindowOptionsFollowTheConfiguration) {
  const auto w = nupi::main_window_options();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Nupi");
  EXPECT_EQ(w.width, 1100);
  EXPECT_EQ(w.height, 720);
  EXPECT_EQ(w.min_width, 720);
  EXPECT_EQ(w.min_height, 520);
  EXPECT_FALSE(w.max_width.has_value());
  EXPECT_FALSE(w.max_height.has_value());
  // Neither a position nor centring is asked for.
  EXPECT_FALSE(w.x.has_value() || w.y.has_value() || w.center);
  ASSERT_TRUE(w.background_color.has_value());
  EXPECT_EQ(w.background_color->r, 0x1c);
  EXPECT_EQ(w.background_color->g, 0x1b);
  EXPECT_EQ(w.background_color->b, 0x19);
  EXPECT_EQ(w.background_color->a, 0xff);
  EXPECT_FALSE(w.background_throttling);
  EXPECT_TRUE(w.drag_drop);
  EXPECT_FALSE(w.zoom_hotkeys);
  EXPECT_TRUE(w.visible && w.decorations && w.resizable && w.closable);
  EXPECT_FALSE(w.devtools.has_value());
}

TEST(Program, DefaultWindowIcon) {
  const auto icon = nupi::default_window_icon();
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  // Four bytes per pixel: 32 × 32 × 4 = 4096.
  EXPECT_EQ(icon.rgba.size(), 4096u);
}

TEST(Program, FoldersComeFromTheIdentifier) {
  // A made-up environment with nothing but HOME. Other variables read as unset, so the folders
  // must come from the usual defaults below the home folder, whatever the machine has set.
  const auto env = [](const char* n) -> std::optional<std::string> {
    if (std::string_view(n) == "HOME") return "/home/u";
    return std::nullopt;
  };
  auto f = shell::folders_for(nupi::config::IDENTIFIER, env);
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(f->local_data, "/home/u/.local/share/io.nupi.desktop");
  // The log folder sits inside the local data folder and not beside it.
  EXPECT_EQ(f->log, "/home/u/.local/share/io.nupi.desktop/logs");
  EXPECT_EQ(f->config, "/home/u/.config/io.nupi.desktop");
  EXPECT_EQ(f->cache, "/home/u/.cache/io.nupi.desktop");
}

// The label must match exactly: another case or a trailing space is refused, and so is an empty
// label.
TEST(Program, WindowStateKeepsMainOnly) {
  EXPECT_TRUE(desktop::window_state_filter("main"));
  for (const char* l : {"Main", "main ", "pill", "captions", "helper-mic", "pill-guide-top", ""})
    EXPECT_FALSE(desktop::window_state_filter(l)) << l;
}

TEST(Program, DeviceFactsPlugin) {
  const auto p = device::init_with({{"linux_session", "x11"}});
  EXPECT_EQ(p.name, "nupidevice");
  ASSERT_EQ(p.init_scripts.size(), 1u);
  // The session was passed in, but cpu_arch was not: the plugin adds it by itself, ahead of the
  // given entry.
  EXPECT_EQ(p.init_scripts[0], R"(window.__NUPI_DEVICE__ = {"cpu_arch":"x86_64","linux_session":"x11"};)");
  // The plugin just injects its script and has no command handler.
  EXPECT_FALSE(static_cast<bool>(p.on_command));
}

}  // namespace
