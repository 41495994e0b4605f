/*
 * Lets a second start of a program hand its arguments and working directory to the copy already
 * running. In claim, a process exports an object on the session bus and asks for a name: it goes
 * on as the owner if it gets the name, or else calls the owner and returns true. In the owner,
 * on_method asks the bus for the caller's user id, and serve then runs the callback. When the bus
 * cannot be used, claim prints why and returns false, so the start goes ahead on its own.
 */
#include "shell/single_instance.hpp"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

namespace shell::single_instance {

namespace {

constexpr const char* kIntrospection =
    "<node><interface name='org.SingleInstance.DBus'>"
    "<method name='ExecuteCallback'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
    "</interface></node>";
// With this flag the bus answers kExists when the name is taken, instead of putting this process
// in the queue for it.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1, kExists = 3, kAlreadyOwner = 4;

struct State {
  std::string name, path;
  Callback callback;
  GDBusConnection* conn = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint registration = 0;
  bool owner = false;
  // Null until setup runs; a start served before then is answered without running the callback.
  App* app = nullptr;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (node) g_dbus_node_info_unref(node);
    if (conn) g_object_unref(conn);
  }
};

void say(const std::string& text) { fmt::print(stderr, "[nupi] {}\n", text); }

// Connects only to a bus that is there: never autolaunches one.
bool session_bus_known() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return true;
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r) {
    struct stat st {};
    const auto bus = std::filesystem::path(r) / "bus";
    return ::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }
  return false;
}

// Carries one call across the asynchronous user lookup. Its copy of the shared pointer keeps State
// alive until the lookup is answered.
struct Pending {
  std::shared_ptr<State> state;
  GDBusMethodInvocation* invocation;
};

// Takes ownership of p and answers the invocation on both paths, since the calling copy blocks
// until it gets an answer or times out.
void serve(Pending* p, bool same_user) {
  std::unique_ptr<Pending> hold(p);
  GDBusMethodInvocation* inv = p->invocation;
  if (!same_user) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.AccessDenied",
                                               "only the same user may hand a start over");
    return;
  }
  GVariant* params = g_dbus_method_invocation_get_parameters(inv);
  GVariantIter* iter = nullptr;
  const gchar* cwd = nullptr;
  // iter is allocated here and has to be freed, while the strings are borrowed from params. They
  // are copied before the invocation is answered, because answering gives up the invocation that
  // holds params.
  g_variant_get(params, "(as&s)", &iter, &cwd);
  std::vector<std::string> argv;
  const gchar* a = nullptr;
  while (g_variant_iter_loop(iter, "&s", &a)) argv.emplace_back(a);
  g_variant_iter_free(iter);
  std::string dir = cwd ? cwd : "";
  if (p->state->app && p->state->callback) {
    // Exceptions stop here because they must not travel through GLib's C frames. The caller still
    // gets a normal answer.
    try {
      p->state->callback(*p->state->app, argv, dir);
    } catch (const std::exception& e) {
      say(fmt::format("second start not handled: {}", e.what()));
    } catch (...) {
      say("second start not handled");
    }
  }
  g_dbus_method_invocation_return_value(inv, nullptr);
}

void on_method(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*, const gchar* method,
               GVariant*, GDBusMethodInvocation* inv, gpointer data) {
  auto* holder = static_cast<std::shared_ptr<State>*>(data);
  if (std::string_view(method) != METHOD || !sender) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
    return;
  }
  // The bus tells who is calling; only our own user may hand over a start.
  auto* pending = new Pending{*holder, inv};
  // Asynchronous, so the thread that serves the bus is not held up while the bus looks up the
  // user.
  g_dbus_connection_call(
      conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixUser",
      g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer user) {
        auto* p = static_cast<Pending*>(user);
        GError* err = nullptr;
        GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
        // Stays false when the lookup fails, so such a call is refused.
        bool same = false;
        if (r) {
          guint32 uid = 0;
          g_variant_get(r, "(u)", &uid);
          same = uid == static_cast<guint32>(::getuid());
          g_variant_unref(r);
        }
        if (err) g_error_free(err);
        serve(p, same);
      },
      pending);
}

// GLib calls this once the object is unregistered. Until then the holder keeps State alive while
// State holds the connection, so release has to unregister the object to break that cycle.
void drop_holder(gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); }

// True when this start was handed to the running copy.
bool claim(const std::shared_ptr<State>& s, const std::vector<std::string>& argv) {
  if (!session_bus_known()) {
    say("single instance is off: no session bus");
    return false;
  }
  GError* err = nullptr;
  s->conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!s->conn) {
    say(fmt::format("single instance is off: {}", err ? err->message : "no session bus"));
    if (err) g_error_free(err);
    return false;
  }
  // A lost bus must not end the program.
  g_dbus_connection_set_exit_on_close(s->conn, FALSE);

  s->node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {on_method, nullptr, nullptr, {}};
  // The object is registered before the name is requested, so a copy that finds the name taken
  // also finds the object behind it.
  s->registration = g_dbus_connection_register_object(s->conn, s->path.c_str(), s->node->interfaces[0], &vtable,
                                                      new std::shared_ptr<State>(s), drop_holder, &err);
  if (!s->registration) {
    say(fmt::format("single instance is off: {}", err ? err->message : "cannot serve the bus object"));
    if (err) g_error_free(err);
    return false;
  }

  GVariant* r = g_dbus_connection_call_sync(s->conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName",
                                            g_variant_new("(su)", s->name.c_str(), kDoNotQueue),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr,
                                            &err);
  if (!r) {
    say(fmt::format("single instance is off: {}", err ? err->message : "the bus did not answer"));
    if (err) g_error_free(err);
    return false;
  }
  guint32 answer = 0;
  g_variant_get(r, "(u)", &answer);
  g_variant_unref(r);
  // kAlreadyOwner comes back when this connection already holds the name from an earlier request.
  if (answer == kPrimaryOwner || answer == kAlreadyOwner) {
    s->owner = true;
    return false;
  }
  if (answer != kExists) {
    say(fmt::format("single instance is off: the bus answered {}", answer));
    return false;
  }

  // A second copy: hand the start over, whatever comes of it.
  g_dbus_connection_unregister_object(s->conn, s->registration);
  // Cleared so that release does not unregister the object a second time.
  s->registration = 0;
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& a : argv) g_variant_builder_add(&b, "s", a.c_str());
  // With an error code current_path does not throw; if the directory is gone, an empty string is
  // sent.
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  GVariant* done = g_dbus_connection_call_sync(s->conn, s->name.c_str(), s->path.c_str(),
                                               std::string(INTERFACE).c_str(), std::string(METHOD).c_str(),
                                               g_variant_new("(ass)", &b, cwd.c_str()), nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, nullptr);
  if (done) g_variant_unref(done);
  return true;
}

void release(const std::shared_ptr<State>& s) {
  if (!s->conn) return;
  // The name is given back before the object is taken down, so new starts are not sent to a name
  // with nothing behind it.
  if (s->owner) {
    GVariant* r = g_dbus_connection_call_sync(s->conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "ReleaseName",
                                              g_variant_new("(s)", s->name.c_str()), G_VARIANT_TYPE("(u)"),
                                              G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    s->owner = false;
  }
  if (s->registration) g_dbus_connection_unregister_object(s->conn, s->registration);
  s->registration = 0;
}

}  // namespace

std::string bus_name(std::string_view identifier) { return std::string(identifier) + ".SingleInstance"; }

// Object paths allow neither dots nor hyphens: com.my-app.x becomes /com/my_app/x/SingleInstance,
// while bus_name keeps both characters and gives com.my-app.x.SingleInstance.
std::string object_path(std::string_view identifier) {
  std::string p = "/";
  for (char c : identifier) p.push_back(c == '.' || c == '-' ? (c == '.' ? '/' : '_') : c);
  return p + "/SingleInstance";
}

Plugin plugin(std::string identifier, Callback callback) {
  // The three hooks share this State: claim fills in the connection and registration, setup the
  // app, and release undoes what claim left in place. The app is not owned and has to outlive the
  // calls served.
  auto s = std::make_shared<State>();
  s->name = bus_name(identifier);
  s->path = object_path(identifier);
  s->callback = std::move(callback);
  Plugin p;
  p.name = std::string(PLUGIN);
  p.claim = [s](const std::vector<std::string>& argv) { return claim(s, argv); };
  p.setup = [s](App& app) -> std::expected<void, std::string> {
    s->app = &app;
    return {};
  };
  p.on_exit = [s](App&) { release(s); };
  return p;
}

}  // namespace shell::single_instance
