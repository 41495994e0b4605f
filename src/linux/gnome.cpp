// The focus extension inside GNOME Shell: its UUID by shell version, its
// state, and the steps that get it running.
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "device_facts.hpp"
#include "linux/focus.hpp"
#include "linux/gio_util.hpp"

namespace linux_focus {

// Members are destroyed in reverse order, so the GDBusProxy is released before the connection
// under it is closed. Keep `bus` first.
struct Proxy {
  gio::Bus bus;
  gio::Ref<GDBusProxy> proxy;
};

namespace {

// The limit is for one call; a function that makes several calls in a row can take that many
// seconds.
constexpr int SHELL_TIMEOUT_MS = 1000;
constexpr auto POLL = std::chrono::milliseconds(25);
constexpr auto ENABLE_WAIT = std::chrono::seconds(2);

// Users of the header see Proxy only as an incomplete type and could not delete it, so ProxyPtr
// carries this function as its deleter.
void drop_proxy(Proxy* p) { delete p; }

// A property read that asks the shell each time (no cache).
std::expected<gio::Variant, std::string> get_property(Proxy& p, const char* name) {
  GError* err = nullptr;
  // GDBusProxy splits a dotted method name into interface and method, so this call goes to the
  // standard Properties interface and not to the one the proxy was made for.
  GVariant* r = g_dbus_proxy_call_sync(p.proxy.get(), "org.freedesktop.DBus.Properties.Get",
                                       g_variant_new("(ss)", "org.gnome.Shell.Extensions", name),
                                       G_DBUS_CALL_FLAGS_NO_AUTO_START, SHELL_TIMEOUT_MS, nullptr, &err);
  if (r == nullptr) return std::unexpected(gio::take_message(err));
  GVariant* inner = nullptr;
  // "v" unwraps the value and returns a reference of its own, so the outer reply can be released
  // while `inner` lives on.
  g_variant_get(r, "(v)", &inner);
  g_variant_unref(r);
  return gio::Variant(inner);
}

// Keeps "turned off" apart from "did not answer": false is the shell's own answer, while a failed
// call or a value of another type is an error.
std::expected<bool, std::string> user_extensions(Proxy& p) {
  auto v = get_property(p, "UserExtensionsEnabled");
  if (!v) return std::unexpected(v.error());
  if (!g_variant_is_of_type(v->get(), G_VARIANT_TYPE_BOOLEAN))
    return std::unexpected(std::string("GNOME answered UserExtensionsEnabled with another type"));
  return g_variant_get_boolean(v->get()) != FALSE;
}

// GSettings aborts the process on a schema it does not know: look first.
std::expected<gio::Ref<GSettings>, std::string> shell_settings() {
  GSettingsSchemaSource* src = g_settings_schema_source_get_default();
  GSettingsSchema* schema = src ? g_settings_schema_source_lookup(src, "org.gnome.shell", TRUE) : nullptr;
  if (schema == nullptr) return std::unexpected(std::string("the GSettings schema org.gnome.shell is not installed"));
  // Reading a key that the schema lacks aborts as well, so the key is checked too, while the
  // schema reference is still held.
  const bool has_key = g_settings_schema_has_key(schema, "enabled-extensions");
  g_settings_schema_unref(schema);
  if (!has_key) return std::unexpected(std::string("the GSettings schema org.gnome.shell has no enabled-extensions"));
  return gio::Ref<GSettings>(g_settings_new("org.gnome.shell"));
}

std::vector<std::string> enabled_list(GSettings* s) {
  std::vector<std::string> out;
  gchar** list = g_settings_get_strv(s, "enabled-extensions");
  for (gchar** it = list; it && *it; ++it) out.emplace_back(*it);
  g_strfreev(list);
  return out;
}

}  // namespace

bool gnome() { return linux_input::session_type() == "wayland" && desktop_has("gnome"); }

// "45.2" gives 45, "3.38.1" gives 3 and "+46" gives 46; an empty text, ".3" or "4x.1" gives none.
// The total is held in 64 bits and tested after each digit, so 4294967296 is refused before it
// could wrap.
std::optional<std::uint32_t> shell_major(std::string_view version) {
  std::string_view major = version.substr(0, version.find('.'));
  if (major.starts_with('+')) major.remove_prefix(1);
  if (major.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : major) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > 0xffffffffu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

std::expected<std::string, std::string> uuid_for(std::string_view version) {
  const auto major = shell_major(version);
  if (!major) return std::unexpected(std::string(NO_VERSION));
  // "44.9" selects the legacy name and "45.0" the modern one; the text after the major number
  // plays no part.
  return std::string(*major < 45 ? "nupi-focus-legacy" : "nupi-focus-modern") + "@" + std::string(DOMAIN);
}

// The state is read as a double. 1.0 becomes 1 and fractions are dropped; NaN, zero and negative
// values become 0, and large values stop at the 32-bit maximum, because converting a double
// outside the target's range is undefined. A "state" of another type counts as absent.
std::uint32_t state_of(GVariant* info) {
  if (info == nullptr || !g_variant_is_of_type(info, G_VARIANT_TYPE_VARDICT)) return 99;
  gio::Variant v(g_variant_lookup_value(info, "state", G_VARIANT_TYPE_DOUBLE));
  if (!v) return 99;
  const double d = g_variant_get_double(v.get());
  if (std::isnan(d) || d <= 0) return 0;
  if (d >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(d);
}

std::expected<ProxyPtr, std::string> proxy() {
  auto bus = gio::session_bus();
  if (!bus) return std::unexpected(bus.error());
  GError* err = nullptr;
  // The flags keep GIO from loading properties, subscribing to signals or starting the service, so
  // creating the proxy does not prove that the shell supports this interface. The first real call
  // shows that.
  GDBusProxy* p = g_dbus_proxy_new_sync(
      bus->get(),
      static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES | G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS |
                                   G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START),
      nullptr, "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell.Extensions", nullptr, &err);
  if (p == nullptr) return std::unexpected(gio::take_message(err));
  g_dbus_proxy_set_default_timeout(p, SHELL_TIMEOUT_MS);
  return ProxyPtr(new Proxy{std::move(*bus), gio::Ref<GDBusProxy>(p)}, drop_proxy);
}

std::expected<std::string, std::string> extension(Proxy& p) {
  auto v = get_property(p, "ShellVersion");
  if (!v) return std::unexpected(v.error());
  if (!g_variant_is_of_type(v->get(), G_VARIANT_TYPE_STRING)) return std::unexpected(std::string(NO_VERSION));
  return uuid_for(g_variant_get_string(v->get(), nullptr));
}

// A failed call is an error, but a reply of another shape, or a dictionary without "state", is the
// value 99. `enable` and `setup` take 99 to mean that the running shell does not know the
// extension.
std::expected<std::uint32_t, std::string> state(Proxy& p, const std::string& uuid) {
  GError* err = nullptr;
  GVariant* r = g_dbus_proxy_call_sync(p.proxy.get(), "GetExtensionInfo", g_variant_new("(s)", uuid.c_str()),
                                       G_DBUS_CALL_FLAGS_NO_AUTO_START, SHELL_TIMEOUT_MS, nullptr, &err);
  if (r == nullptr) return std::unexpected(gio::take_message(err));
  gio::Variant reply(r);
  if (!g_variant_is_of_type(r, G_VARIANT_TYPE("(a{sv})"))) return 99u;
  gio::Variant info(g_variant_get_child_value(r, 0));
  return state_of(info.get());
}

std::expected<void, std::string> enable_user_extensions() {
  if (!gnome()) return {};
  auto p = proxy();
  if (!p) return std::unexpected(p.error());
  GError* err = nullptr;
  GVariant* r = g_dbus_proxy_call_sync((*p)->proxy.get(), "org.freedesktop.DBus.Properties.Set",
                                       g_variant_new("(ssv)", "org.gnome.Shell.Extensions", "UserExtensionsEnabled",
                                                     g_variant_new_boolean(TRUE)),
                                       G_DBUS_CALL_FLAGS_NO_AUTO_START, SHELL_TIMEOUT_MS, nullptr, &err);
  if (r == nullptr) return std::unexpected(gio::take_message(err));
  g_variant_unref(r);
  return {};
}

// The order matters: the user switch is tested first, then the shell version picks the UUID, then
// the state decides between listing the extension for the next sign-in and enabling it now.
std::expected<void, std::string> enable() {
  if (!gnome()) return {};
  auto p = proxy();
  if (!p) return std::unexpected(p.error());
  auto on = user_extensions(**p);
  if (!on) return std::unexpected(on.error());
  if (!*on) return std::unexpected(std::string(EXTENSIONS_OFF));
  auto uuid = extension(**p);
  if (!uuid) return std::unexpected(uuid.error());
  auto st = state(**p, *uuid);
  if (!st) return std::unexpected(st.error());

  if (*st == 99) {
    auto settings = shell_settings();
    if (!settings) return std::unexpected(settings.error());
    auto list = enabled_list(settings->get());
    // Adding the UUID only when it is missing keeps repeated calls from filling the user's list
    // with duplicates; the existing entries are written back with it.
    if (std::find(list.begin(), list.end(), *uuid) == list.end()) {
      list.push_back(*uuid);
      // The array borrows its pointers from `list`, so `list` must stay unchanged until the write.
      // The null at the end marks its length for GLib.
      std::vector<const gchar*> strv;
      for (const auto& s : list) strv.push_back(s.c_str());
      strv.push_back(nullptr);
      if (!g_settings_set_strv(settings->get(), "enabled-extensions", strv.data()))
        return std::unexpected(std::string("GNOME's enabled-extensions setting could not be written"));
      // GSettings writes in the background; syncing waits for that, so the entry is stored before
      // the user is told to sign out.
      g_settings_sync();
    }
    // This branch ends in an error even when the write succeeded, because the extension is not
    // running yet.
    return std::unexpected(std::string(SIGN_OUT));
  }

  GError* err = nullptr;
  GVariant* r = g_dbus_proxy_call_sync((*p)->proxy.get(), "EnableExtension", g_variant_new("(s)", uuid->c_str()),
                                       G_DBUS_CALL_FLAGS_NO_AUTO_START, SHELL_TIMEOUT_MS, nullptr, &err);
  if (r == nullptr) return std::unexpected(gio::take_message(err));
  g_variant_unref(r);
  // The call's reply is dropped, and success is judged by the state reaching 1. The state is read
  // before the clock, so at least one read happens, and a slow last read can run past the two
  // seconds.
  const auto deadline = std::chrono::steady_clock::now() + ENABLE_WAIT;
  while (true) {
    auto now_state = state(**p, *uuid);
    if (!now_state) return std::unexpected(now_state.error());
    if (*now_state == 1) return {};
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(std::string(NOT_ENABLED));
    std::this_thread::sleep_for(POLL);
  }
}

// Only looks and changes nothing. "signout" needs both signs: the UUID is listed and the shell
// still answers 99. If it is not listed, the answer is "allow", and `enable` is what adds it.
// Unreadable settings count as not listed and are no error.
std::expected<std::string, std::string> setup() {
  if (!gnome()) return std::string("allow");
  auto p = proxy();
  if (!p) return std::unexpected(p.error());
  auto on = user_extensions(**p);
  if (!on) return std::unexpected(on.error());
  if (!*on) return std::string("extensions");
  auto uuid = extension(**p);
  if (!uuid) return std::unexpected(uuid.error());
  bool listed = false;
  if (auto settings = shell_settings()) {
    auto list = enabled_list(settings->get());
    listed = std::find(list.begin(), list.end(), *uuid) != list.end();
  }
  auto st = state(**p, *uuid);
  if (!st) return std::unexpected(st.error());
  return std::string(listed && *st == 99 ? "signout" : "allow");
}

bool focus_ready() {
  if (!gnome()) return true;
  auto p = proxy();
  if (!p) return false;
  auto on = user_extensions(**p);
  if (!on || !*on) return false;
  auto uuid = extension(**p);
  if (!uuid) return false;
  // One read with no waiting: an extension that is still starting counts as not ready.
  auto st = state(**p, *uuid);
  return st && *st == 1;
}

}  // namespace linux_focus
