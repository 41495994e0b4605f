/*
 * Works out which graphical session and desktop the user runs, and hands those facts on as JSON
 * and as scripts for the page. Facts flow from the login1 source or the environment through
 * session_type and context_from into to_json, then device_facts flattens them to a string map, the
 * shape device::init_script takes. A login1 source has to be set before the first session_type
 * call, because that result is kept for the life of the process. The session cache is shared by
 * current_session and confirmed_unlocked, which drops it when a check does not succeed.
 */
#include "device_facts.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <mutex>

#include <fmt/format.h>

namespace linux_input {
namespace {

// Strict check: a stray continuation byte, a truncated sequence or a bad code point fails the
// whole string.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xe0) == 0xc0) { n = 1; cp = c & 0x1f; }
    else if ((c & 0xf0) == 0xe0) { n = 2; cp = c & 0x0f; }
    else if ((c & 0xf8) == 0xf0) { n = 3; cp = c & 0x07; }
    else return false;
    // The last continuation byte sits at i + n, so it must be below size: for the bytes C3 A9, 0 +
    // 1 < 2 passes, while a lone C3 stops here before reading past the end.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Refuses overlong forms, surrogates and values past the Unicode limit; C0 80 decodes to 0,
    // which is under 0x80 and so fails.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n + 1;
  }
  return true;
}

std::mutex SOURCE_MU;
// Guarded by SOURCE_MU; while empty, the environment alone decides the session type.
std::function<std::optional<std::string>()> LOGIN1_TYPE;

// The cached login1 session of this process's user.
std::mutex SESSION_MU;
std::shared_ptr<const session::Session> SESSION;

// Takes ownership of the error: the message is copied out before the error is freed.
std::string take_error(GError* e) {
  std::string out = e && e->message ? e->message : "unknown D-Bus failure";
  if (e) g_error_free(e);
  return out;
}

}  // namespace

// Invalid UTF-8 gives an empty name; otherwise other characters are dropped, so "X-Cinnamon"
// becomes "XCinnamon" and "ubuntu:GNOME" stays whole. The result stops at 80 characters.
std::string desktop_name(std::string_view raw) {
  if (!valid_utf8(raw)) return {};
  std::string out;
  for (char ch : raw) {
    const bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == ':';
    if (!keep) continue;
    out.push_back(ch);
    if (out.size() == 80) break;
  }
  return out;
}

// A login1 answer, even an unusable one such as "tty", keeps XDG_SESSION_TYPE from being
// consulted; only the display variables are then left.
std::string session_type_from(const std::optional<std::string>& login1_type, const EnvGet& get) {
  if (login1_type) {
    if (*login1_type == "x11" || *login1_type == "wayland") return *login1_type;
  } else if (auto t = get("XDG_SESSION_TYPE"); t && (*t == "x11" || *t == "wayland")) {
    return *t;
  }
  // Tested before DISPLAY, since a Wayland session with XWayland sets both.
  if (get("WAYLAND_DISPLAY")) return "wayland";
  if (get("DISPLAY")) return "x11";
  return "unknown";
}

void set_login1_type_source(std::function<std::optional<std::string>()> source) {
  std::lock_guard lock(SOURCE_MU);
  LOGIN1_TYPE = std::move(source);
}

void use_login1_session_type() {
  set_login1_type_source([]() -> std::optional<std::string> {
    auto s = current_session();
    if (!s) return std::nullopt;
    return s->kind();
  });
}

// The lock is held through the lookup, so concurrent callers share one session. A failed lookup is
// not cached, and the next call tries again.
std::shared_ptr<const session::Session> current_session() {
  std::lock_guard lock(SESSION_MU);
  if (!SESSION) {
    auto s = session::Session::for_user(static_cast<std::uint32_t>(::getuid()), static_cast<std::uint32_t>(::getpid()));
    if (!s) return nullptr;
    SESSION = std::make_shared<const session::Session>(std::move(*s));
  }
  return SESSION;
}

std::expected<bool, std::string> confirmed_unlocked() {
  auto s = current_session();
  if (!s) return std::unexpected(std::string("Linux could not identify the active session"));
  auto r = s->check();
  if (!r || !*r) {
    // Looked up afresh next time: the user may have switched sessions.
    std::lock_guard lock(SESSION_MU);
    // The check ran without the lock, so another thread may already have stored a newer session;
    // only the one that failed is dropped.
    if (SESSION == s) SESSION.reset();
  }
  if (!r) return std::unexpected("Linux could not confirm the active session: " + r.error());
  return *r;
}

// Turns the desktop's accessibility flag on, writing only if it reads as off.
std::expected<void, std::string> accessibility() {
  auto bus = session::open_session_bus();
  if (!bus) return std::unexpected(bus.error());
  auto call = [&](const char* method, GVariant* args, const GVariantType* reply) -> std::expected<GVariant*, std::string> {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus->get(), "org.a11y.Bus", "/org/a11y/bus",
                                              "org.freedesktop.DBus.Properties", method, args, reply,
                                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!r) return std::unexpected(take_error(error));
    return r;
  };
  auto got = call("Get", g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"));
  if (!got) return std::unexpected(got.error());
  session::Variant reply(*got);
  GVariant* raw = nullptr;
  g_variant_get(reply.get(), "(v)", &raw);
  session::Variant value(raw);
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN))
    return std::unexpected(fmt::format("accessibility bus IsEnabled has the type {}, not b",
                                       g_variant_get_type_string(value.get())));
  if (g_variant_get_boolean(value.get())) return {};
  auto set = call("Set", g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr);
  if (!set) return std::unexpected(set.error());
  // The reply carries nothing needed, but its reference still has to be released.
  g_variant_unref(*set);
  return {};
}

const std::string& session_type() {
  static const std::string KIND = [] {
    std::function<std::optional<std::string>()> source;
    {
      std::lock_guard lock(SOURCE_MU);
      // Copied so the source runs without SOURCE_MU held.
      source = LOGIN1_TYPE;
    }
    return session_type_from(source ? source() : std::nullopt, getenv_value);
  }();
  return KIND;
}

Context context_from(std::string session, const EnvGet& get) {
  Context c;
  c.linux_desktop = desktop_name(get("XDG_CURRENT_DESKTOP").value_or(""));
  // Must read session before the move below; "unknown" gets the X11 backend too.
  c.input_backend = session == "wayland" ? "evdev-uinput" : "xinput2-xtest";
  c.linux_session = std::move(session);
  c.chip = std::string(CHIP);
  return c;
}

Context linux_input_context() { return context_from(session_type(), getenv_value); }

nlohmann::ordered_json to_json(const Context& c) {
  return {{"linux_session", c.linux_session},
          {"linux_desktop", c.linux_desktop},
          {"input_backend", c.input_backend},
          {"chip", c.chip}};
}

std::map<std::string, std::string> device_facts() {
  std::map<std::string, std::string> out;
  const auto j = to_json(linux_input_context());
  if (!j.is_object()) return out;
  for (const auto& [k, v] : j.items()) out[k] = v.get<std::string>();
  return out;
}

}  // namespace linux_input

namespace device {

std::string facts_json(const std::map<std::string, std::string>& linux_facts) {
  // os, os_version and model have no value on this platform and stay out.
  std::map<std::string, std::string> facts;
  facts["cpu_arch"] = std::string(linux_input::CHIP);
  // Applied after cpu_arch, so a passed fact with the same key wins.
  for (const auto& [k, v] : linux_facts) facts[k] = v;
  try {
    nlohmann::json j = nlohmann::json::object();  // std::map keeps byte order
    for (const auto& [k, v] : facts) j[k] = v;
    std::string out;
    out.reserve(128);
    // Strict handling throws on invalid UTF-8, and the catch then yields an empty object.
    out = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    return out;
  } catch (const std::exception&) {
    return "{}";
  }
}

std::string init_script(const std::map<std::string, std::string>& linux_facts) {
  return "window." + std::string(GLOBAL) + " = " + facts_json(linux_facts) + ";";
}

}  // namespace device

namespace flavour {

std::string init_script() {
  // defineProperty leaves the value read-only by default, unlike the plain assignment in
  // device::init_script.
  return "Object.defineProperty(window, '__NUPI_DISTRIBUTION__', { value: '" + std::string(DISTRIBUTION) + "' });";
}

}  // namespace flavour
