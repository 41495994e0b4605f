// The window environment, fixed in a child process per case so the test's
// own environment stays as it was.
#include <gtest/gtest.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "child_run.hpp"
#include "window_environment.hpp"

namespace {

using nupi::testing::Env;
using nupi::testing::run_child;

const char* PROBE = NUPI_ENV_PROBE;

// Absent and empty are different answers: a missing name gives nullopt, a variable set to nothing
// gives an empty string.
std::optional<std::string> at(const nlohmann::json& env, const char* name) {
  if (!env.contains(name)) return std::nullopt;
  return env[name].get<std::string>();
}

// The environment the probe's window set-up leaves, from the user's own
// (beside PATH) and the WebKit version it reports.
std::optional<nlohmann::json> probe(Env env, const char* webkit) {
  // Replaces a PATH in the case's environment, so the rows never need to give one.
  env["PATH"] = "/usr/bin:/bin";
  auto ran = run_child({PROBE, webkit}, env);
  EXPECT_EQ(ran.status, 0) << ran.err;
  // Output of a failed child is not parsed, since parse would throw on text that is not JSON. The
  // callers' ASSERT_TRUE then ends the test.
  if (ran.status != 0) return std::nullopt;
  return nlohmann::json::parse(ran.out);
}

// Each launch_ field is the expected NUPI_LAUNCH_ copy of the user's own value. With
// GDK_BACKEND=wayland, gdk is "x11" and launch_gdk is "wayland".
struct Case {
  const char* what;
  Env user;            // the user's environment (beside PATH)
  // Rows where the user already chose a renderer or compositing mode pass "none", as their result
  // does not rest on a version.
  const char* webkit;  // the version the probe reports, or "none"
  // expected afterwards; nullopt = absent
  std::optional<std::string> gdk, launch_gdk, force_shm, launch_force_shm, disable_dmabuf, launch_disable_dmabuf;
};

TEST(WindowEnvironment, TableInChildProcesses) {
  // Typed as an optional string so that it can fill the table's columns and be compared with at()
  // directly.
  const std::optional<std::string> none;
  const Case cases[] = {
      {"nothing set, engine 2.44.0: shared-memory renderer", {}, "2.44", "x11", none, "1", none, none, none},
      {"nothing set, engine 2.50", {}, "2.50", "x11", none, "1", none, none, none},
      {"nothing set, engine 3.0", {}, "3.0", "x11", none, "1", none, none, none},
      {"nothing set, engine 2.42: dmabuf renderer off", {}, "2.42", "x11", none, none, none, "1", none},
      {"user GDK_BACKEND kept aside", {{"GDK_BACKEND", "wayland"}}, "2.44", "x11", "wayland", "1", none, none, none},
      {"user compositing choice: the renderer is left alone",
       {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}, "none", "x11", none, none, none, none, none},
      {"user forced shared memory: kept and copied",
       {{"WEBKIT_DMABUF_RENDERER_FORCE_SHM", "0"}}, "none", "x11", none, "0", "0", none, none},
      {"user disabled dmabuf: kept and copied",
       {{"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}}, "none", "x11", none, none, none, "0", "0"},
      {"an empty user value is a set value",
       {{"GDK_BACKEND", ""}, {"WEBKIT_DISABLE_DMABUF_RENDERER", ""}}, "none", "x11", "", none, none, "", ""},
      {"stale launch copies are removed",
       {{"NUPI_LAUNCH_GDK_BACKEND", "old"}, {"NUPI_LAUNCH_WEBKIT_DISABLE_DMABUF_RENDERER", "old"}},
       "2.44", "x11", none, "1", none, none, none},
      {"a remote inspector asked for is not started",
       {{"WEBKIT_INSPECTOR_SERVER", "127.0.0.1:9222"}, {"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:9223"}},
       "2.50", "x11", none, "1", none, none, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = probe(c.user, c.webkit);
    // Stops before the dereference below when the child failed.
    ASSERT_TRUE(got);
    const auto& e = *got;
    // Expected in every row, whatever the user set.
    EXPECT_EQ(at(e, "NUPI_WINDOW_ENV"), std::optional<std::string>("1"));
    EXPECT_EQ(at(e, "GDK_BACKEND"), c.gdk);
    EXPECT_EQ(at(e, "NUPI_LAUNCH_GDK_BACKEND"), c.launch_gdk);
    EXPECT_EQ(at(e, "WEBKIT_DMABUF_RENDERER_FORCE_SHM"), c.force_shm);
    EXPECT_EQ(at(e, "NUPI_LAUNCH_WEBKIT_DMABUF_RENDERER_FORCE_SHM"), c.launch_force_shm);
    EXPECT_EQ(at(e, "WEBKIT_DISABLE_DMABUF_RENDERER"), c.disable_dmabuf);
    EXPECT_EQ(at(e, "NUPI_LAUNCH_WEBKIT_DISABLE_DMABUF_RENDERER"), c.launch_disable_dmabuf);
    // Both inspector variables must be gone even in the row where the user set them.
    for (const char* inspector : {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"})
      EXPECT_EQ(at(e, inspector), none) << inspector;
    // Only the row that sets this variable checks it: the user's value must come through
    // unchanged.
    if (c.user.contains("WEBKIT_DISABLE_COMPOSITING_MODE")) {
      EXPECT_EQ(at(e, "WEBKIT_DISABLE_COMPOSITING_MODE"), c.user.at("WEBKIT_DISABLE_COMPOSITING_MODE"));
    }
  }
}

// Skia's CPU painter: ours from 2.46 on, unless the user picked a renderer;
// a value the user set is kept and its copy goes to launched programs.
TEST(WindowEnvironment, CpuPainterInChildProcesses) {
  const std::optional<std::string> none;
  const struct {
    const char* what;
    Env user;
    const char* webkit;
    // force_shm is checked too because a painter or compositing choice by the user also stops the
    // shared-memory setting. With the painter set to "0", cpu and launch_cpu are both "0" and
    // force_shm is absent.
    std::optional<std::string> cpu, launch_cpu, force_shm;
  } cases[] = {
      {"engine 2.50: CPU painter", {}, "2.50", "1", none, "1"},
      {"engine 2.46: CPU painter", {}, "2.46", "1", none, "1"},
      {"engine 3.0: CPU painter", {}, "3.0", "1", none, "1"},
      {"engine 2.44 paints without Skia: nothing set", {}, "2.44", none, none, "1"},
      {"the user's own painter choice is kept and the renderer left alone",
       {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"}}, "none", "0", "0", none},
      {"the user's compositing choice: no painter either", {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}, "none", none,
       none, none},
      {"a stale launch copy is removed", {{"NUPI_LAUNCH_WEBKIT_SKIA_ENABLE_CPU_RENDERING", "old"}}, "2.50", "1", none,
       "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = probe(c.user, c.webkit);
    ASSERT_TRUE(got);
    const auto& e = *got;
    EXPECT_EQ(at(e, "WEBKIT_SKIA_ENABLE_CPU_RENDERING"), c.cpu);
    EXPECT_EQ(at(e, "NUPI_LAUNCH_WEBKIT_SKIA_ENABLE_CPU_RENDERING"), c.launch_cpu);
    EXPECT_EQ(at(e, "WEBKIT_DMABUF_RENDERER_FORCE_SHM"), c.force_shm);
  }
}

// The plan is a list of changes computed from two callbacks, so nothing in this process's
// environment is touched.
TEST(WindowEnvironment, PlanOrderAndLazyVersion) {
  int asked = 0;
  auto plan = linux_input::window_environment_plan(
      [](const char* n) -> std::optional<std::string> {
        if (std::string_view(n) == "GDK_BACKEND") return "wayland";
        return std::nullopt;
      },
      [&] {
        ++asked;
        // 2.43 lies just below 2.44, so the plan turns the dmabuf renderer off instead of forcing
        // shared memory, and sets no CPU painter.
        return linux_input::WebkitVersion{2, 43};
      });
  // A nullopt value means remove the variable. The launch copies come first, then the marker, then
  // the window's own settings, then the inspector removals.
  const std::vector<linux_input::EnvChange> want = {
      {"NUPI_LAUNCH_GDK_BACKEND", "wayland"},
      {"NUPI_LAUNCH_WEBKIT_DMABUF_RENDERER_FORCE_SHM", std::nullopt},
      {"NUPI_LAUNCH_WEBKIT_DISABLE_DMABUF_RENDERER", std::nullopt},
      {"NUPI_LAUNCH_WEBKIT_SKIA_ENABLE_CPU_RENDERING", std::nullopt},
      {"NUPI_WINDOW_ENV", "1"},
      {"GDK_BACKEND", "x11"},
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
      {"WEBKIT_INSPECTOR_SERVER", std::nullopt},
      {"WEBKIT_INSPECTOR_HTTP_SERVER", std::nullopt},
  };
  // Vector equality also compares positions, so a reordered plan fails even with the same entries.
  EXPECT_EQ(plan, want);
  // The version is asked for once, though more than one setting depends on it.
  EXPECT_EQ(asked, 1);
}

}  // namespace
