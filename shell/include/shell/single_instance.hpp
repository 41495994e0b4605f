#pragma once
// One copy per user session: the first start owns a name on the session bus;
// a later start hands its command line and working folder to that copy over
// the bus and ends with status 0.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace shell::single_instance {

inline constexpr std::string_view PLUGIN = "single-instance";
inline constexpr std::string_view INTERFACE = "org.SingleInstance.DBus";
inline constexpr std::string_view METHOD = "ExecuteCallback";
// A second start waits at most this long for the running copy to answer.
inline constexpr int CALL_TIMEOUT_MS = 3000;

// Runs on the main thread of the running copy, with the second start's
// arguments (program path first) and working folder.
using Callback = std::function<void(App&, const std::vector<std::string>& argv, const std::string& cwd)>;

// "io.nupi.desktop" -> "io.nupi.desktop.SingleInstance".
std::string bus_name(std::string_view identifier);
// "io.nupi.desktop" -> "/io/nupi/desktop/SingleInstance".
std::string object_path(std::string_view identifier);

// Only callers of this process's own user are served; any other caller gets
// org.freedesktop.DBus.Error.AccessDenied. Without a session bus single
// instance is off (one line on standard error says so). The name is given up
// first thing on exit, so a restarted image is never taken for a second copy.
Plugin plugin(std::string identifier, Callback callback);

}  // namespace shell::single_instance
