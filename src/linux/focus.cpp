/*
 * Finds the process and title behind the foreground window, and tells whether two process ids are
 * one application. `current` asks the stored session check first, then takes one road: X11, KWin
 * or the GNOME Shell extension's D-Bus object. A road that fails gives none, and no other is tried
 * after it. The `process` half reads /proc and pairs a Flatpak application with its bus proxy by
 * their shared cgroup.
 */
#include "focus.hpp"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "device_facts.hpp"
#include "linux/gio_util.hpp"
#include "linux/kwin.hpp"

namespace linux_focus {
namespace {

std::mutex CHECK_MU;
UnlockedCheck CHECK;

bool unlocked() {
  // The function is copied under the lock and run outside it, so a slow check does not hold up
  // `set_unlocked_check`, and a check that calls it cannot deadlock.
  UnlockedCheck check;
  {
    std::lock_guard lock(CHECK_MU);
    check = CHECK;
  }
  if (!check) return false;
  auto r = check();
  return r && *r;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// xcb allocates replies with malloc, so they go back through free, not delete. A null reply needs
// no test here, since free ignores null.
template <typename T>
struct Freed {
  T* p = nullptr;
  ~Freed() { std::free(p); }
};

// The 1 asks for an existing atom only: an unknown name gives XCB_ATOM_NONE instead of creating an
// atom, and so does a failed request.
xcb_atom_t atom(xcb_connection_t* c, std::string_view name) {
  auto cookie = xcb_intern_atom(c, 1, static_cast<std::uint16_t>(name.size()), name.data());
  Freed<xcb_intern_atom_reply_t> r{xcb_intern_atom_reply(c, cookie, nullptr)};
  return r.p ? r.p->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

void trace(const std::string& outcome) {
  if (std::getenv("NUPI_INPUT_TRACE") != nullptr) std::fprintf(stderr, "Linux foreground: %s\n", outcome.c_str());
}

std::optional<std::string> read_text(const std::string& path);

// A process's command name, trimmed; empty when it cannot be read.
std::string comm_of(std::uint32_t pid) {
  const auto s = read_text(fmt::format("/proc/{}/comm", pid)).value_or("");
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// Linux cuts command names to 15 bytes; this one has 14, so the whole name can be compared.
bool is_proxy(std::uint32_t pid) { return comm_of(pid) == "xdg-dbus-proxy"; }

bool owned_by_me(std::uint32_t pid) {
  struct stat st {};
  if (::stat(fmt::format("/proc/{}", pid).c_str(), &st) != 0) return false;
  return st.st_uid == ::geteuid();
}

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

void set_unlocked_check(UnlockedCheck check) {
  std::lock_guard lock(CHECK_MU);
  CHECK = std::move(check);
}

bool desktop_has(std::string_view name) {
  const char* raw = std::getenv("XDG_CURRENT_DESKTOP");
  if (raw == nullptr) return false;
  std::string_view v(raw);
  if (!g_utf8_validate(v.data(), static_cast<gssize>(v.size()), nullptr)) return false;
  std::size_t start = 0;
  // With "ubuntu:GNOME" and the name "gnome", the first pass compares "ubuntu", the second starts
  // at 7 and matches "GNOME". The last entry has no colon after it and ends the loop.
  while (true) {
    const auto end = v.find(':', start);
    if (ascii_iequal(v.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start), name))
      return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

std::optional<Foreground> current() {
  if (!unlocked()) return std::nullopt;
  if (linux_input::session_type() != "wayland") return x11();
  if (desktop_has("kde")) return kwin::current();
  return gnome_shell();
}

std::optional<Foreground> x11() {
  int screen_no = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen_no);
  if (c == nullptr) return std::nullopt;
  struct Closer {
    xcb_connection_t* c;
    ~Closer() { xcb_disconnect(c); }
  } closer{c};
  // xcb_connect returns an object even when it fails, and that object must be released too, so the
  // test comes after the closer is in place.
  if (xcb_connection_has_error(c)) return std::nullopt;

  xcb_screen_t* screen = nullptr;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; it.rem > 0; xcb_screen_next(&it), ++i) {
    if (i == screen_no) {
      screen = it.data;
      break;
    }
  }
  if (screen == nullptr) return std::nullopt;

  const xcb_atom_t active = atom(c, "_NET_ACTIVE_WINDOW");
  if (active == XCB_ATOM_NONE) return std::nullopt;
  // The length 1 counts 32-bit units: four bytes, one window id. The checks on format and length
  // keep the read below inside the reply.
  Freed<xcb_get_property_reply_t> prop{
      xcb_get_property_reply(c, xcb_get_property(c, 0, screen->root, active, XCB_ATOM_WINDOW, 0, 1), nullptr)};
  if (prop.p == nullptr || prop.p->format != 32 || xcb_get_property_value_length(prop.p) < 4) return std::nullopt;
  const xcb_window_t window = *static_cast<const xcb_window_t*>(xcb_get_property_value(prop.p));
  if (window == XCB_WINDOW_NONE) return Foreground{};

  // The X server is asked, through the XRes extension, for the client's process id, so a property
  // written by the client itself is not relied on. When the server gives no local id, the lookup
  // gives none.
  xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  Freed<xcb_res_query_client_ids_reply_t> ids{
      xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &spec), nullptr)};
  if (ids.p == nullptr) return std::nullopt;
  std::optional<std::uint32_t> pid;
  for (auto v = xcb_res_query_client_ids_ids_iterator(ids.p); v.rem > 0; xcb_res_client_id_value_next(&v)) {
    if (v.data->spec.mask == XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID && xcb_res_client_id_value_value_length(v.data) > 0) {
      pid = *xcb_res_client_id_value_value(v.data);
      break;
    }
  }
  if (!pid) return std::nullopt;

  const xcb_atom_t name = atom(c, "_NET_WM_NAME");
  if (name == XCB_ATOM_NONE) return std::nullopt;
  // 1024 units are 4096 bytes. A longer title leaves bytes_after above zero and the whole lookup
  // gives none, so a cut title is never returned.
  Freed<xcb_get_property_reply_t> title{
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr)};
  if (title.p == nullptr || title.p->format != 8 || title.p->bytes_after != 0) return std::nullopt;
  const auto* bytes = static_cast<const char*>(xcb_get_property_value(title.p));
  const auto len = static_cast<std::size_t>(xcb_get_property_value_length(title.p));
  if (!g_utf8_validate(bytes, static_cast<gssize>(len), nullptr)) return std::nullopt;
  return Foreground{*pid, std::string(bytes, len)};
}

std::optional<Foreground> gnome_shell() {
  auto bus = gio::session_bus();
  if (!bus) {
    trace("error=" + bus.error());
    return std::nullopt;
  }
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus->get(), "org.gnome.Shell", "/io/nupi/Focus", "io.nupi.Focus",
                                                "Foreground", nullptr, G_VARIANT_TYPE("(us)"),
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, 150, nullptr, &err);
  if (reply == nullptr) {
    trace("error=" + gio::take_message(err));
    return std::nullopt;
  }
  guint32 pid = 0;
  const gchar* title = nullptr;
  // "&s" borrows the text from the reply, so Foreground must copy it before the unref below.
  g_variant_get(reply, "(u&s)", &pid, &title);
  Foreground f{pid, title};
  g_variant_unref(reply);
  trace(fmt::format("pid={} title_bytes={}", f.pid, f.title.size()));
  return f;
}

namespace process {

// Equal non-zero ids match at once; 0 matches nothing, not even 0, because it stands for no
// window. Different ids need at least one D-Bus proxy, both processes owned by this user, and the
// same Flatpak scope. Anything unreadable, such as a process that has ended, counts as no match.
bool same_application(std::uint32_t a, std::uint32_t b) {
  if (a == 0 || b == 0) return false;
  if (a == b) return true;
  if (!is_proxy(a) && !is_proxy(b)) return false;
  if (!owned_by_me(a) || !owned_by_me(b)) return false;
  const auto ca = read_text(fmt::format("/proc/{}/cgroup", a));
  const auto cb = read_text(fmt::format("/proc/{}/cgroup", b));
  if (!ca || !cb) return false;
  const auto sa = flatpak_scope(*ca);
  const auto sb = flatpak_scope(*cb);
  return sa && sb && *sa == *sb;
}

// For "0::/a/app-flatpak-org.example.App-1234.scope" the last path part is checked, its middle is
// "org.example.App-1234", and the text after the last dash must be digits. Taking the last dash
// lets the application id contain dashes itself.
std::optional<std::string> flatpak_scope(std::string_view text) {
  std::optional<std::string_view> path;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("0::")) {
      path = line.substr(3);
      break;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!path) return std::nullopt;
  const auto slash = path->rfind('/');
  const std::string_view last = slash == std::string_view::npos ? *path : path->substr(slash + 1);
  constexpr std::string_view HEAD = "app-flatpak-";
  constexpr std::string_view TAIL = ".scope";
  // 18 is the length of both fixed ends, 12 + 6, so the subtraction for the middle cannot wrap
  // around.
  if (last.size() < 18 || !last.starts_with(HEAD) || !last.ends_with(TAIL)) return std::nullopt;
  const std::string_view middle = last.substr(HEAD.size(), last.size() - HEAD.size() - TAIL.size());
  const auto dash = middle.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  if (!all_digits(middle.substr(dash + 1))) return std::nullopt;
  // The whole path is returned, not just its last part, so equal scope names under different
  // parents stay different.
  return std::string(*path);
}

}  // namespace process

}  // namespace linux_focus
