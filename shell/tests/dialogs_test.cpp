// The native dialogs as GTK's own in-process dialog under Xvfb, driven by
// xdotool the way a user would: Ctrl+L, a path, Return; Escape cancels.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "shell/dialogs.hpp"
#include "test_support/run.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

struct Dir : test_support::TempDir {
  Dir() : TempDir(fs::temp_directory_path(), "dialogs-") {}
};

// Hands work to the main loop, as the app does.
bool post(std::function<void()> fn) {
  auto* f = new std::function<void()>(std::move(fn));
  g_idle_add(
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(data));
        (*f)();
        return G_SOURCE_REMOVE;
      },
      f);
  return true;
}

// Keys for the dialog once it shows: the only visible window of this process.
std::string keys_for_dialog(const std::string& keys) {
  return "w=$(xdotool search --sync --onlyvisible --pid " + std::to_string(::getpid()) +
         " | head -1) && xdotool windowactivate --sync $w && sleep 0.3 && " + keys + " 2>&1";
}

// Runs `ask` on a worker thread (as a blocking-pool task would) while the
// main loop runs here and xdotool drives the dialog.
shell::DialogResult drive(std::function<shell::DialogResult()> ask, const std::string& keys) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  shell::DialogResult result = std::unexpected(std::string("not answered"));
  std::thread asker([&] {
    result = ask();
    post([loop] { g_main_loop_quit(loop); });
  });
  test_support::Ran typed;
  std::thread user([&] { typed = test_support::run_shell(keys_for_dialog(keys)); });
  g_main_loop_run(loop);
  asker.join();
  user.join();
  g_main_loop_unref(loop);
  EXPECT_EQ(typed.code, 0) << typed.out;
  return result;
}

// Where the screens of the dialogs are kept, to be looked at.
fs::path shot(const std::string& name) {
  const char* build = std::getenv("NUPI_BUILD_DIR");
  return fs::path(build ? build : ".") / name;
}

std::string typed_path(const fs::path& p, const std::string& screen = {}) {
  std::string keys = "xdotool key --clearmodifiers ctrl+l && sleep 0.3 && xdotool key ctrl+a && xdotool type --delay 5 '" +
                     p.string() + "' && sleep 0.5";
  if (!screen.empty()) keys += " && import -window root '" + shot(screen).string() + "'";
  return keys + " && xdotool key Return";
}

class Dialogs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
};

TEST_F(Dialogs, OpenAnswersTheTypedPathOrNothingOnEscape) {
  Dir d;
  const fs::path file = d.path / "CLIP.MP4";
  std::ofstream(file) << "x";
  auto chosen = drive([] { return shell::choose_open_file(post, shell::FileFilter{"Meeting files", {"mp4", "m4a"}}); },
                      typed_path(file, "dialogs-open.png"));
  ASSERT_TRUE(chosen) << chosen.error();
  ASSERT_TRUE(chosen->has_value());
  EXPECT_EQ(**chosen, file);

  auto cancelled = drive([] { return shell::choose_open_file(post, std::nullopt); }, "xdotool key Escape");
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_FALSE(cancelled->has_value());
}

TEST_F(Dialogs, SaveOffersTheNameAndAnswersWhereTheUserPointed) {
  Dir d;
  const fs::path target = d.path / "notes from today.txt";
  auto chosen =
      drive([] { return shell::choose_save_file(post, "suggested.txt"); }, typed_path(target, "dialogs-save.png"));
  ASSERT_TRUE(chosen) << chosen.error();
  ASSERT_TRUE(chosen->has_value());
  EXPECT_EQ(**chosen, target);
  EXPECT_FALSE(fs::exists(target));  // the dialog only names the place

  // Return takes the suggested name in the dialog's current folder.
  auto named = drive([] { return shell::choose_save_file(post, "suggested.txt"); }, "xdotool key Return");
  ASSERT_TRUE(named) << named.error();
  ASSERT_TRUE(named->has_value());
  EXPECT_EQ((*named)->filename(), "suggested.txt");

  auto cancelled = drive([] { return shell::choose_save_file(post, "x.txt"); }, "xdotool key Escape");
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_FALSE(cancelled->has_value());
}

TEST_F(Dialogs, AnEndedLoopChoosesNothing) {
  auto r = shell::choose_open_file([](std::function<void()>) { return false; }, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
}

TEST_F(Dialogs, FilterIgnoresTheExtensionsCase) {
  GtkFileFilter* f = gtk_file_filter_new();
  g_object_ref_sink(f);
  for (const char* e : {"mp4", "m4a", "a*b"}) gtk_file_filter_add_pattern(f, shell::any_case_pattern(e).c_str());
  struct Case {
    const char* name;
    bool offered;
  } cases[] = {{"CLIP.MP4", true}, {"clip.mp4", true}, {"Talk.M4a", true}, {"clip.mp3", false},
               {"mp4", false},     {"x.a*b", true},    {"x.aXb", false}};
  for (const auto& c : cases) {
    GtkFileFilterInfo info{};
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = c.name;
    EXPECT_EQ(gtk_file_filter_filter(f, &info) != FALSE, c.offered) << c.name;
  }
  g_object_unref(f);
}

}  // namespace
