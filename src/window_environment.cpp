#include "window_environment.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace linux_input {

std::optional<std::string> getenv_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

namespace {
constexpr const char* kFixed[] = {"GDK_BACKEND", "WEBKIT_DMABUF_RENDERER_FORCE_SHM", "WEBKIT_DISABLE_DMABUF_RENDERER",
                                  "WEBKIT_SKIA_ENABLE_CPU_RENDERING"};
constexpr const char* kInspector[] = {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"};
}

std::vector<EnvChange> window_environment_plan(const EnvGet& get,
                                               const std::function<WebkitVersion()>& webkit) {
  std::vector<EnvChange> plan;
  for (const char* name : kFixed)
    plan.push_back({std::string(LAUNCH_PREFIX) + name, get(name)});
  plan.push_back({"NUPI_WINDOW_ENV", "1"});
  plan.push_back({"GDK_BACKEND", "x11"});
  const bool user_chose = get("WEBKIT_DMABUF_RENDERER_FORCE_SHM") || get("WEBKIT_DISABLE_DMABUF_RENDERER") ||
                          get("WEBKIT_DISABLE_COMPOSITING_MODE") || get("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
  if (!user_chose) {
    const auto v = webkit();
    const bool new_enough = v.major > 2 || (v.major == 2 && v.minor >= 44);
    plan.push_back({new_enough ? "WEBKIT_DMABUF_RENDERER_FORCE_SHM" : "WEBKIT_DISABLE_DMABUF_RENDERER", "1"});
    // Skia (2.46 on) paints tiles through GL by default. Our screens are
    // flat panels, text and icons, and the frames go to shared memory
    // anyway: its CPU painter draws them the same, without compiling GL
    // programs for the first frames, which on a software GL (no GPU, a VM,
    // a remote desktop) more than doubled the time to the first screen.
    // Compositing stays on, so transparent windows and animations are as
    // before.
    if (v.major > 2 || (v.major == 2 && v.minor >= 46)) plan.push_back({"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"});
  }
  // The web engine's remote inspector would serve our pages, bridge and all,
  // on a TCP port any local user can reach, whatever the devtools setting.
  for (const char* name : kInspector) plan.push_back({name, std::nullopt});
  return plan;
}

void window_environment(const std::function<WebkitVersion()>& webkit) {
  for (const auto& c : window_environment_plan(getenv_value, webkit)) {
    const int rc = c.value ? ::setenv(c.name.c_str(), c.value->c_str(), 1) : ::unsetenv(c.name.c_str());
    if (rc != 0) {
      std::fprintf(stderr, "[nupi] could not set %s in the environment: %s\n", c.name.c_str(),
                   std::strerror(errno));
      std::exit(101);
    }
  }
}

}  // namespace linux_input
