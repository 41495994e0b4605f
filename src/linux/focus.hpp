// Which application owns the foreground window, and the GNOME Shell
// extension that tells it under Wayland.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <glib.h>

namespace linux_focus {

struct Foreground {
  std::uint32_t pid = 0;  // 0 when X11 has no active window
  std::string title;      // UTF-8; empty when X11 has no active window
  bool operator==(const Foreground&) const = default;
};

// Whether the session is confirmed active and unlocked (an error counts as
// not). The login1 session module sets it; until it does, nothing is
// confirmed and every lookup answers none.
using UnlockedCheck = std::function<std::expected<bool, std::string>()>;
void set_unlocked_check(UnlockedCheck check);

// The foreground window, by the desktop's road. Blocking; every failure
// gives none.
std::optional<Foreground> current();

// The roads on their own, without the session check.
std::optional<Foreground> x11();
std::optional<Foreground> gnome_shell();

// XDG_CURRENT_DESKTOP, split at ":", names `name` (ASCII case ignored).
bool desktop_has(std::string_view name);

namespace process {

// Whether two process ids belong to one application (a Flatpak app and its
// D-Bus proxy count as one). Reads /proc.
bool same_application(std::uint32_t a, std::uint32_t b);

// The unified cgroup path of a Flatpak instance, from a cgroup file's text.
std::optional<std::string> flatpak_scope(std::string_view cgroup);

}  // namespace process

// --- GNOME Shell's extension service -------------------------------------

inline constexpr std::string_view DOMAIN = "nupi.io";

// Wayland and a GNOME desktop.
bool gnome();

// The major version of a ShellVersion text, or none.
std::optional<std::uint32_t> shell_major(std::string_view version);
// The extension's UUID for a ShellVersion text.
std::expected<std::string, std::string> uuid_for(std::string_view version);
// The "state" of a GetExtensionInfo answer (a{sv}); 99 when absent.
std::uint32_t state_of(GVariant* info);

// A proxy to org.gnome.Shell.Extensions on a new session connection;
// owned by the caller (a GDBusProxy*, released with g_object_unref).
struct Proxy;
using ProxyPtr = std::unique_ptr<Proxy, void (*)(Proxy*)>;
std::expected<ProxyPtr, std::string> proxy();
std::expected<std::string, std::string> extension(Proxy& p);
std::expected<std::uint32_t, std::string> state(Proxy& p, const std::string& uuid);

std::expected<void, std::string> enable_user_extensions();
std::expected<void, std::string> enable();

// Dictation's focus half: true off GNOME; on GNOME only with user
// extensions on and the packaged extension enabled (state 1). Any bus
// failure counts as false.
bool focus_ready();

// The body of linux_focus_setup: "allow", "extensions" or "signout".
std::expected<std::string, std::string> setup();

inline constexpr std::string_view EXTENSIONS_OFF =
    "GNOME extensions are turned off; use the Enable extensions action in Nupi";
inline constexpr std::string_view SIGN_OUT =
    "Save your work, sign out of Linux once, then sign in and allow dictation in Nupi";
inline constexpr std::string_view NO_VERSION = "GNOME version did not answer";
inline constexpr std::string_view NOT_ENABLED = "GNOME could not enable the packaged Nupi dictation extension";

}  // namespace linux_focus
