/*
 * Gathers what the shell needs at start into one Context: the window options and icon copied out
 * of config, the built-in authority, and the caller's asset table. The work runs on a second
 * thread with a larger stack. A Job on the caller's stack carries the table's address in and the
 * finished context or an error text out, and it is read after the join, so it needs no lock.
 */
#include "app_context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "config.hpp"

namespace nupi {

shell::WindowOptions main_window_options() {
  const auto& c = config::main_window();
  shell::WindowOptions w;
  w.label = std::string(c.label);
  w.url = std::string(c.url);
  w.title = std::string(c.title);
  w.width = c.width;
  w.height = c.height;
  w.min_width = c.min_width;
  w.min_height = c.min_height;
  w.center = c.center;
  w.resizable = c.resizable;
  w.maximizable = c.maximizable;
  w.minimizable = c.minimizable;
  w.closable = c.closable;
  w.fullscreen = c.fullscreen;
  w.maximized = c.maximized;
  w.focus = c.focus;
  w.focusable = c.focusable;
  w.visible = c.visible;
  w.decorations = c.decorations;
  w.transparent = c.transparent;
  w.shadow = c.shadow;
  w.always_on_top = c.always_on_top;
  w.always_on_bottom = c.always_on_bottom;
  w.visible_on_all_workspaces = c.visible_on_all_workspaces;
  w.skip_taskbar = c.skip_taskbar;
  w.background_color = shell::Rgba{c.background.r, c.background.g, c.background.b, c.background.a};
  // Config holds a word and the shell takes a flag: the exact text "disabled" turns throttling
  // off, while an empty or misspelt value leaves it on.
  w.background_throttling = c.background_throttling != "disabled";
  w.drag_drop = c.drag_drop;
  w.zoom_hotkeys = c.zoom_hotkeys;
  return w;
}

shell::Icon default_window_icon() {
  const auto px = config::default_icon();
  return shell::Icon{config::ICON_SIZE, config::ICON_SIZE, std::vector<std::uint8_t>(px.begin(), px.end())};
}

namespace {

struct Job {
  const shell::AssetTable* assets = nullptr;
  std::optional<Context> context;
  std::string error;
};

Context build(const shell::AssetTable& assets) {
#if defined(NUPI_TESTING)
  if (const char* f = std::getenv("NUPI_TEST_CONTEXT_FAIL"); f && std::string_view(f) == "1")
    throw std::runtime_error("forced by NUPI_TEST_CONTEXT_FAIL");
#endif
  Context c;
  c.config.identifier = std::string(config::IDENTIFIER);
  c.config.product_name = std::string(config::PRODUCT_NAME);
  c.config.version = std::string(config::VERSION);
  // Stores the address, not a copy, so the asset table must outlive the returned context.
  c.config.assets = &assets;
  c.config.windows.push_back(main_window_options());
  c.config.default_icon = default_window_icon();
  c.authority = acl::Authority::built_in();
  return c;
}

// An exception that left a thread's start function would terminate the process, so it becomes text
// in the job and the context stays empty.
void* run_job(void* p) {
  auto* job = static_cast<Job*>(p);
  try {
    job->context = build(*job->assets);
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

}  // namespace

Context build_context_on_big_stack(const shell::AssetTable& assets) {
  constexpr std::size_t STACK = 8 * 1024 * 1024;
  Job job;
  job.assets = &assets;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The pthread calls return the error number and do not set errno, which is why rc goes to
  // strerror.
  int rc = pthread_attr_setstacksize(&attr, STACK);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, run_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(101);
  }
  // The thread writes into this stack frame, so the join must come before the job is read or the
  // function returns.
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "[nupi] the generated application context failed during creation: %s\n",
                 job.error.c_str());
    std::exit(101);
  }
  return std::move(*job.context);
}

}  // namespace nupi
