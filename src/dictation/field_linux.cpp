#include "dictation/field_linux.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "device_facts.hpp"
#include "linux_broker.hpp"

namespace dictation::field {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* ACCESSIBLE = "org.a11y.atspi.Accessible";
constexpr const char* TEXT = "org.a11y.atspi.Text";
constexpr auto BUDGET = 400ms;
constexpr auto LAST_ATTEMPT = 380ms;
constexpr auto PAUSE = 20ms;
constexpr std::uint64_t MAX_VISITS = 2048;
constexpr std::size_t MAX_APPS = 64, MAX_WINDOWS = 32, MAX_CHILDREN = 256;

void trace(const std::string& line) {
  if (std::getenv("NUPI_INPUT_TRACE") != nullptr) std::fprintf(stderr, "%s\n", line.c_str());
}

std::string opt_pid(std::optional<std::uint32_t> p) { return p ? fmt::format("Some({})", *p) : "None"; }

std::mutex desktop_mutex;
Desktop installed;
bool have_installed = false;

Desktop desk() {
  std::lock_guard lock(desktop_mutex);
  if (!have_installed) {
    installed = real_desktop();
    have_installed = true;
  }
  return installed;
}

Connection share(GDBusConnection* c) {
  return Connection(c, [](GDBusConnection* p) {
    gio::close(p);
    g_object_unref(p);
  });
}

// Whether a question can go to the object at all (of_bus: a question about
// it asked of the bus itself); a question that cannot has its arguments released.
bool askable(const Obj& o, bool of_bus, GVariant* args) {
  if (o.connection && g_dbus_is_name(o.bus_name.c_str()) && (of_bus || g_variant_is_object_path(o.path.c_str())))
    return true;
  if (args) g_variant_unref(g_variant_ref_sink(args));
  return false;
}

// A question that got no answer: a closed connection is noted, so that the
// next search connects anew.
void unanswered(GError* err, std::uint64_t generation) {
  if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CLOSED)) bus::CLOSED.store(generation);
  g_clear_error(&err);
}

// Where a question goes: the object itself, or the bus that knows about it.
const char* dest_of(const Obj& o, bool of_bus) { return of_bus ? "org.freedesktop.DBus" : o.bus_name.c_str(); }
const char* path_of(const Obj& o, bool of_bus) { return of_bus ? "/org/freedesktop/DBus" : o.path.c_str(); }

// One call with the accessibility time limit, to the object or about it.
gio::Variant call(const Obj& o, bool of_bus, const char* iface, const char* method, GVariant* args, const char* reply) {
  if (!askable(o, of_bus, args)) return {};
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(o.connection.get(), dest_of(o, of_bus), path_of(o, of_bus), iface, method,
                                            args, reply ? G_VARIANT_TYPE(reply) : nullptr,
                                            G_DBUS_CALL_FLAGS_NO_AUTO_START, ATSPI_CALL_MS, nullptr, &err);
  if (!r) {
    unanswered(err, o.generation);
    return {};
  }
  return gio::Variant(r);
}

gio::Variant method(const Obj& o, const char* iface, const char* name, GVariant* args, const char* reply) {
  return call(o, false, iface, name, args, reply);
}

// A property's value (the variant inside the Get answer).
gio::Variant property(const Obj& o, const char* iface, const char* name) {
  auto r = method(o, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name), "(v)");
  if (!r) return {};
  GVariant* inner = nullptr;
  g_variant_get(r.get(), "(v)", &inner);
  return gio::Variant(inner);
}

std::optional<std::int32_t> int_property(const Obj& o, const char* iface, const char* name) {
  auto v = property(o, iface, name);
  if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_INT32)) return std::nullopt;
  return g_variant_get_int32(v.get());
}

// Questions sent together on one connection, their answers collected in
// order: one round trip for a whole child list instead of several for each
// child. Each question keeps its own call limit; a failed one answers empty.
struct Ask {
  const Obj* o;
  const char* iface;
  const char* method;
  GVariant* args;
  const char* reply;
  // A question about the object asked of the bus itself.
  bool of_bus = false;
};

// At most this many questions stand open at once: each has its own call
// limit from when it is sent, and an application answers one at a time, so
// a long list asked all at once would run the last ones past their limit.
constexpr std::size_t OPEN_AT_ONCE = 32;

struct Batch {
  const std::vector<Ask>& asks;
  std::vector<gio::Variant> out;
  std::size_t next = 0;
  std::size_t open = 0;
};

struct Pending {
  Batch* batch;
  std::size_t index;
  std::uint64_t generation;
};

void send_more(Batch& b);

void answered(GObject* source, GAsyncResult* res, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
  if (r) p->batch->out[p->index] = gio::Variant(r);
  else unanswered(err, p->generation);
  Batch& b = *p->batch;
  delete p;
  --b.open;
  send_more(b);
}

void send_more(Batch& b) {
  while (b.open < OPEN_AT_ONCE && b.next < b.asks.size()) {
    const std::size_t i = b.next++;
    const Ask& a = b.asks[i];
    if (!askable(*a.o, a.of_bus, a.args)) continue;
    ++b.open;
    g_dbus_connection_call(a.o->connection.get(), dest_of(*a.o, a.of_bus), path_of(*a.o, a.of_bus), a.iface, a.method, a.args,
                           G_VARIANT_TYPE(a.reply), G_DBUS_CALL_FLAGS_NO_AUTO_START, ATSPI_CALL_MS, nullptr, answered,
                           new Pending{&b, i, a.o->generation});
  }
}

std::vector<gio::Variant> ask_all(const std::vector<Ask>& asks) {
  Batch b{asks, std::vector<gio::Variant>(asks.size())};
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  send_more(b);
  while (b.open > 0) g_main_context_iteration(ctx, TRUE);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  return std::move(b.out);
}

std::vector<std::uint32_t> states_from(GVariant* r) {
  std::vector<std::uint32_t> words;
  GVariantIter* it = nullptr;
  g_variant_get(r, "(au)", &it);
  std::uint32_t w = 0;
  while (g_variant_iter_next(it, "u", &w)) words.push_back(w);
  g_variant_iter_free(it);
  return words;
}

std::map<std::string, std::string> attributes_from(GVariant* r) {
  std::map<std::string, std::string> out;
  GVariantIter* it = nullptr;
  g_variant_get(r, "(a{ss})", &it);
  const char* k = nullptr;
  const char* v = nullptr;
  while (g_variant_iter_next(it, "{&s&s}", &k, &v)) out.emplace(k, v);
  g_variant_iter_free(it);
  return out;
}

// The children of a GetChildren answer, at most LIMIT entries of it.
std::vector<Obj> children_from(const Obj& parent, GVariant* list, std::size_t limit) {
  std::vector<Obj> out;
  GVariantIter* it = nullptr;
  g_variant_get(list, "(a(so))", &it);
  const char* name = nullptr;
  const char* path = nullptr;
  std::size_t seen = 0;
  while (seen < limit && g_variant_iter_next(it, "(&s&o)", &name, &path)) {
    ++seen;
    if (std::string_view(name) == ":0.0" || std::string_view(path) == "/org/a11y/atspi/null") continue;
    out.push_back(Obj{parent.generation, parent.connection, name, path});
  }
  g_variant_iter_free(it);
  return out;
}

// An object of the search with its state set and children, asked ahead.
struct Seen {
  Obj o;
  std::optional<std::vector<std::uint32_t>> states;
  std::vector<Obj> children;
  // The children looked at already, with another object's round trip.
  std::optional<std::vector<Seen>> looked;
};

// The state sets and child lists of several objects in one round trip. The
// list's own length stands for the child count here, one question less per
// object: a list longer than the limit still counts as empty.
std::vector<Seen> look(std::vector<Obj> objs, std::size_t limit) {
  std::vector<Ask> asks;
  asks.reserve(objs.size() * 2);
  for (const auto& o : objs) {
    asks.push_back({&o, ACCESSIBLE, "GetState", nullptr, "(au)"});
    asks.push_back({&o, ACCESSIBLE, "GetChildren", nullptr, "(a(so))"});
  }
  auto got = ask_all(asks);
  std::vector<Seen> out;
  out.reserve(objs.size());
  for (std::size_t i = 0; i < objs.size(); ++i) {
    out.push_back(Seen{std::move(objs[i]), std::nullopt, {}, std::nullopt});
    if (auto& st = got[2 * i]) out[i].states = states_from(st.get());
    if (auto& list = got[2 * i + 1]) {
      gio::Variant entries(g_variant_get_child_value(list.get(), 0));
      if (g_variant_n_children(entries.get()) <= limit) out[i].children = children_from(out[i].o, list.get(), limit);
    }
  }
  return out;
}

std::optional<std::string> read_comm(std::uint32_t pid) {
  std::ifstream in(fmt::format("/proc/{}/comm", pid));
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string s = ss.str();
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return std::string();
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

bool shell_process(const std::string& n) {
  return n == "gdm" || n == "kwin_x11" || n == "gnome-shell" || n == "plasmashell" || n == "kwin_wayland";
}

bool unlocked(const Desktop& d) {
  auto u = d.confirmed_unlocked();
  return u && *u;
}

}  // namespace

Desktop real_desktop() {
  Desktop d;
  d.permitted = [] { return linux_input::permitted(); };
  d.confirmed_unlocked = [] { return linux_input::confirmed_unlocked(); };
  d.accessibility = [] { return linux_input::accessibility(); };
  d.session_type = [] { return linux_input::session_type(); };
  d.current = [] { return linux_focus::current(); };
  d.gnome = [] { return linux_focus::gnome(); };
  d.same_application = [](std::uint32_t a, std::uint32_t b) { return linux_focus::process::same_application(a, b); };
  d.process_name = read_comm;
  return d;
}

Desktop desktop() { return desk(); }

void set_desktop(Desktop d) {
  Desktop r = real_desktop();
  if (!d.permitted) d.permitted = r.permitted;
  if (!d.confirmed_unlocked) d.confirmed_unlocked = r.confirmed_unlocked;
  if (!d.accessibility) d.accessibility = r.accessibility;
  if (!d.session_type) d.session_type = r.session_type;
  if (!d.current) d.current = r.current;
  if (!d.gnome) d.gnome = r.gnome;
  if (!d.same_application) d.same_application = r.same_application;
  if (!d.process_name) d.process_name = r.process_name;
  std::lock_guard lock(desktop_mutex);
  installed = std::move(d);
  have_installed = true;
}

// --- the connection ----------------------------------------------------------

std::optional<Bus> connection() {
  std::lock_guard lock(BUS.mutex);
  if (BUS.bus &&
      (g_dbus_connection_is_closed(BUS.bus->connection.get()) || bus::CLOSED.load() == BUS.bus->generation))
    BUS.bus.reset();
  if (BUS.bus) return BUS.bus;
  if (!desk().accessibility()) return std::nullopt;
  auto session = gio::session_bus();
  if (!session) return std::nullopt;
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(session->get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                            "GetAddress", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                            SESSION_CALL_MS, nullptr, &err);
  if (!r) {
    g_clear_error(&err);
    return std::nullopt;
  }
  gio::Variant answer(r);
  const char* address = nullptr;
  g_variant_get(answer.get(), "(&s)", &address);
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!c) {
    g_clear_error(&err);
    return std::nullopt;
  }
  // Our own connection: the process must not end when the peer closes it.
  g_dbus_connection_set_exit_on_close(c, FALSE);
  BUS.bus = Bus{share(c), bus::NEXT.fetch_add(1) + 1};
  return BUS.bus;
}

// --- one object ----------------------------------------------------------------

gio::Ref<GDBusProxy> Obj::proxy(const char* interface) const {
  if (!connection || !g_dbus_is_name(bus_name.c_str()) || !g_variant_is_object_path(path.c_str())) return {};
  GError* err = nullptr;
  GDBusProxy* p = g_dbus_proxy_new_sync(
      connection.get(),
      static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES | G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS |
                                   G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START),
      nullptr, bus_name.c_str(), path.c_str(), interface, nullptr, &err);
  if (!p) {
    g_clear_error(&err);
    return {};
  }
  g_dbus_proxy_set_default_timeout(p, ATSPI_CALL_MS);
  return gio::Ref<GDBusProxy>(p);
}

std::optional<std::vector<std::uint32_t>> Obj::states() const {
  auto r = method(*this, ACCESSIBLE, "GetState", nullptr, "(au)");
  if (!r) return std::nullopt;
  return states_from(r.get());
}

std::optional<std::map<std::string, std::string>> Obj::attributes() const {
  auto r = method(*this, ACCESSIBLE, "GetAttributes", nullptr, "(a{ss})");
  if (!r) return std::nullopt;
  return attributes_from(r.get());
}

std::optional<std::uint32_t> Obj::role() const {
  auto r = method(*this, ACCESSIBLE, "GetRole", nullptr, "(u)");
  if (!r) return std::nullopt;
  std::uint32_t v = 0;
  g_variant_get(r.get(), "(u)", &v);
  return v;
}

std::optional<std::uint32_t> Obj::pid() const {
  auto r = call(*this, true, "org.freedesktop.DBus", "GetConnectionUnixProcessID", g_variant_new("(s)", bus_name.c_str()),
                "(u)");
  if (!r) return std::nullopt;
  std::uint32_t v = 0;
  g_variant_get(r.get(), "(u)", &v);
  return v;
}

std::optional<std::string> Obj::name() const {
  auto v = property(*this, ACCESSIBLE, "Name");
  if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING)) return std::nullopt;
  return std::string(g_variant_get_string(v.get(), nullptr));
}

std::vector<Obj> Obj::children(std::size_t limit) const {
  auto count = int_property(*this, ACCESSIBLE, "ChildCount");
  if (!count || *count < 0 || static_cast<std::size_t>(*count) > limit) return {};
  auto r = method(*this, ACCESSIBLE, "GetChildren", nullptr, "(a(so))");
  if (!r) return {};
  return children_from(*this, r.get(), limit);
}

// --- the rules ------------------------------------------------------------------

bool safe_from(const std::vector<std::uint32_t>& states, std::uint32_t role,
               const std::map<std::string, std::string>& attributes) {
  if (states.empty()) return false;
  auto has = [&](std::uint32_t bit) { return (states[0] >> bit) & 1u; };
  if (!has(EDITABLE) || !has(FOCUSED) || has(DEFUNCT)) return false;
  if (role != ROLE_TEXT && role != ROLE_PARAGRAPH && role != ROLE_EDITBAR && role != ROLE_ENTRY) return false;
  if (attributes.empty()) return true;
  if (role == ROLE_TEXT) {
    auto t = attributes.find("toolkit");
    if (t != attributes.end() && t->second.size() == 3 && g_ascii_strcasecmp(t->second.c_str(), "gtk") == 0 &&
        !has(MULTI_LINE))
      return false;
  }
  for (const char* key : {"text-input-type", "type", "input-type"}) {
    auto a = attributes.find(key);
    if (a == attributes.end()) continue;
    if (a->second == "number" || a->second == "numeric" || a->second == "password") return false;
  }
  return true;
}

bool safe(const Obj& o) {
  // The three questions in one round trip, judged in their order.
  auto got = ask_all({{&o, ACCESSIBLE, "GetState", nullptr, "(au)"},
                      {&o, ACCESSIBLE, "GetRole", nullptr, "(u)"},
                      {&o, ACCESSIBLE, "GetAttributes", nullptr, "(a{ss})"}});
  if (!got[0]) return false;
  auto st = states_from(got[0].get());
  if (st.empty()) return false;
  std::uint32_t w = st[0];
  if (!((w >> EDITABLE) & 1u) || !((w >> FOCUSED) & 1u) || ((w >> DEFUNCT) & 1u)) return false;
  if (!got[1] || !got[2]) return false;
  std::uint32_t role = 0;
  g_variant_get(got[1].get(), "(u)", &role);
  return safe_from(st, role, attributes_from(got[2].get()));
}

std::size_t utf16_caret(std::string_view text, std::size_t chars) {
  std::size_t units = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  for (std::size_t i = 0; i < chars && p < end; ++i) {
    gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      // Not UTF-8 here: one unit per byte, as a replacement would count.
      ++units;
      ++p;
      continue;
    }
    units += c > 0xFFFF ? 2 : 1;
    p = g_utf8_next_char(p);
  }
  return units;
}

bool allowed() {
  Desktop d = desk();
  return d.permitted() && unlocked(d);
}

// --- the search -------------------------------------------------------------------

std::optional<Obj> focused() {
  Desktop d = desk();
  bool permitted = d.permitted();
  bool open = unlocked(d);
  if (!permitted || !open) {
    trace(fmt::format("Linux field blocked: permitted={} unlocked={}", permitted, open));
    return std::nullopt;
  }
  auto b = connection();
  if (!b) {
    trace("Linux field: accessibility bus unavailable");
    return std::nullopt;
  }
  Obj root{b->generation, b->connection, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"};
  const auto start = Clock::now();
  auto listed = root.children(MAX_APPS);
  if (listed.empty() && bus::CLOSED.load() == b->generation) {
    // Found closed by this very call: once more on a new connection.
    b = connection();
    if (!b) {
      trace("Linux field: accessibility bus unavailable");
      return std::nullopt;
    }
    root = Obj{b->generation, b->connection, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"};
    listed = root.children(MAX_APPS);
  }
  auto late = [&](std::chrono::milliseconds limit) { return Clock::now() - start > limit; };

  auto fg = d.current();
  if (!fg) {
    if (!(d.session_type() == "wayland" && !d.gnome())) return std::nullopt;
    if (linux_focus::desktop_has("kde")) return std::nullopt;
  }

  // Every application's pid in one round trip to the bus.
  std::vector<Ask> asks;
  for (const auto& app : listed)
    asks.push_back({&app, "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                    g_variant_new("(s)", app.bus_name.c_str()), "(u)", true});
  auto pids = ask_all(asks);
  std::vector<Obj> apps;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    auto& app = listed[i];
    if (late(BUDGET)) return std::nullopt;
    std::optional<std::uint32_t> pid;
    if (pids[i]) {
      std::uint32_t v = 0;
      g_variant_get(pids[i].get(), "(u)", &v);
      pid = v;
    }
    trace(fmt::format("Linux AT-SPI candidate pid={} native={}", opt_pid(pid),
                      opt_pid(fg ? std::optional(fg->pid) : std::nullopt)));
    if (fg && !(pid && d.same_application(fg->pid, *pid))) continue;
    if (pid) {
      auto n = d.process_name(*pid);
      if (n && shell_process(*n)) continue;
    }
    apps.push_back(std::move(app));
  }
  if (apps.empty()) return std::nullopt;

  std::uint64_t visits = 0;
  std::vector<Seen> stack;
  for (;;) {
    stack.clear();
    std::vector<Obj> pushed;
    for (const auto& app : apps) {
      if (late(BUDGET)) return std::nullopt;
      auto windows = app.children(MAX_WINDOWS);
      std::vector<std::optional<std::string>> names;
      std::size_t matched = 0;
      for (const auto& w : windows) {
        if (late(BUDGET)) return std::nullopt;
        names.push_back(w.name());
        if (fg && names.back() && *names.back() == fg->title) ++matched;
      }
      for (std::size_t i = 0; i < windows.size(); ++i) {
        bool push = false;
        if (!fg) {
          auto st = windows[i].states();
          push = st && !st->empty() && (((*st)[0] >> ACTIVE) & 1u);
        } else {
          push = windows.size() == 1 || (matched == 1 && names[i] && *names[i] == fg->title);
        }
        if (!push) continue;
        // Asked once before the walk: some toolkits fill their tree on it.
        (void)windows[i].attributes();
        pushed.push_back(windows[i]);
      }
    }
    // Each object's states and children come with its parent's expansion,
    // the whole child list in one round trip; examined in the same order.
    for (auto& s : look(std::move(pushed), MAX_CHILDREN)) stack.push_back(std::move(s));
    while (!stack.empty()) {
      Seen s = std::move(stack.back());
      stack.pop_back();
      if (visits >= MAX_VISITS) return std::nullopt;
      ++visits;
      if (late(BUDGET)) return std::nullopt;
      if (s.states && !s.states->empty() && (((*s.states)[0] >> FOCUSED) & 1u)) {
        if (safe(s.o)) return s.o;
        stack.clear();
        break;
      }
      std::vector<Seen> kids;
      if (s.looked) {
        kids = std::move(*s.looked);
      } else if (!s.children.empty()) {
        // The next object on the stack is looked at in the same round trip:
        // the walk comes to it next unless it ends below this one.
        Seen* next = nullptr;
        if (!stack.empty() && !stack.back().looked && !stack.back().children.empty()) next = &stack.back();
        std::vector<Obj> objs = std::move(s.children);
        const std::size_t own = objs.size();
        if (next) objs.insert(objs.end(), next->children.begin(), next->children.end());
        kids = look(std::move(objs), MAX_CHILDREN);
        if (next)
          next->looked.emplace(std::make_move_iterator(kids.begin() + static_cast<std::ptrdiff_t>(own)),
                               std::make_move_iterator(kids.end()));
        kids.resize(own);
      }
      for (auto& c : kids) stack.push_back(std::move(c));
    }
    if (Clock::now() - start >= LAST_ATTEMPT) return std::nullopt;
    std::this_thread::sleep_for(PAUSE);
  }
}

// --- reading -------------------------------------------------------------------

std::optional<Reading> read_of(const Obj& o, std::size_t limit) {
  Desktop d = desk();
  if (!d.permitted() || !unlocked(d) || !safe(o)) return std::nullopt;
  auto count = int_property(o, TEXT, "CharacterCount");
  if (!count) return std::nullopt;
  auto caret = int_property(o, TEXT, "CaretOffset");
  if (!caret) return std::nullopt;
  if (*count < 0 || static_cast<std::size_t>(*count) > limit || *caret < 0 || *caret > *count) return std::nullopt;
  auto r = method(o, TEXT, "GetText", g_variant_new("(ii)", 0, *count), "(s)");
  if (!r) return std::nullopt;
  const char* text = nullptr;
  g_variant_get(r.get(), "(&s)", &text);
  Reading out{text, 0};
  if (!safe(o)) return std::nullopt;
  out.caret = utf16_caret(out.text, static_cast<std::size_t>(*caret));
  return out;
}

std::optional<Reading> read() {
  auto o = focused();
  if (!o) return std::nullopt;
  return read_of(*o, 20000);
}

std::optional<Walk> window_text(std::chrono::milliseconds, std::size_t, std::size_t chars) {
  auto o = focused();
  if (!o) return std::nullopt;
  auto r = read_of(*o, chars);
  if (!r) return std::nullopt;
  return Walk{{std::move(r->text)}, 1, false};
}

std::optional<Identity> identity(const Obj& o) {
  Desktop d = desk();
  auto pid = o.pid();
  if (!pid) return std::nullopt;
  auto fg = d.current();
  if (!fg || !d.same_application(fg->pid, *pid)) return std::nullopt;
  auto n = d.process_name(fg->pid);
  if (!n) return std::nullopt;
  return Identity{*n, fg->pid};
}

}  // namespace dictation::field
