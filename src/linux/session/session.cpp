/*
 * Finds a user's login session through logind on the system bus and decides whether it is active,
 * unlocked, local and that user's own. for_user opens a private connection and settles on a
 * session path; check then reads the session's properties in one call and passes them to judge.
 * Calls made through a Session share a connection under a lock and replace it once if the bus went
 * away, within one deadline. A Proxy makes a single attempt on the connection it was given.
 */
#include "session/session.hpp"

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace session {

void VariantUnref::operator()(GVariant* v) const noexcept {
  if (v) g_variant_unref(v);
}

void ConnectionClose::operator()(GDBusConnection* c) const noexcept {
  if (!c) return;
  // Closing only hands the socket back; it never waits on the peer.
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  // Dropping the reference alone would not close the connection while a running call holds another
  // one, hence the close before it.
  g_object_unref(c);
}

namespace {

// Takes over the error and frees it, so the caller must not read it afterwards. Null is accepted
// and gives the fallback text.
std::string take_error(GError* e) {
  std::string out = e && e->message ? e->message : "unknown D-Bus failure";
  if (e) g_error_free(e);
  return out;
}

std::string str(std::string_view s) { return std::string(s); }

// A value of the wrong type, named the way GVariant names types.
std::string type_error(std::string_view name, GVariant* v, const char* want) {
  return fmt::format("login1 property {} has the type {}, not {}", name, g_variant_get_type_string(v), want);
}

using Clock = std::chrono::steady_clock;

// One reference to a connection, held for the length of a call.
struct Unref {
  void operator()(GDBusConnection* c) const noexcept {
    if (c) g_object_unref(c);
  }
};
using Held = std::unique_ptr<GDBusConnection, Unref>;

// Both flags are needed: the first authenticates as the client side, the second registers with the
// bus, without which it would not route calls.
constexpr GDBusConnectionFlags BUS_FLAGS = static_cast<GDBusConnectionFlags>(
    G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);

// GDBus's own text for a call that ran out of time.
constexpr std::string_view TIMED_OUT = "Timeout was reached";

// Rounds up, so 0.3 ms left counts as 1 and the result is zero or less just when the deadline has
// been reached.
long ms_left(Clock::time_point deadline) {
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

// Opens by address instead of taking GLib's shared connection, because ConnectionClose closes what
// it owns and would cut off other users of a shared one.
std::expected<Connection, std::string> open_bus(GBusType type) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(type, nullptr, &error);
  if (!address) return std::unexpected(take_error(error));
  GDBusConnection* raw = g_dbus_connection_new_for_address_sync(address, BUS_FLAGS, nullptr, nullptr, &error);
  g_free(address);
  if (!raw) return std::unexpected(take_error(error));
  // A bus that goes away then ends the connection, not the process.
  g_dbus_connection_set_exit_on_close(raw, FALSE);
  return Connection(raw);
}

// A new private system-bus connection that gives up at `deadline`: a bus
// that accepts the socket but never finishes the handshake must not hold a
// check past its limit, so a watcher cancels the opening then.
std::expected<Connection, std::string> open_system_bus_by(Clock::time_point deadline) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!address) return std::unexpected(take_error(error));
  // Opening a connection takes no timeout, just a cancellable, so the deadline has to come from a
  // second thread.
  GCancellable* cancel = g_cancellable_new();
  std::mutex lock;
  std::condition_variable woken;
  bool finished = false;
  std::thread watcher;
  try {
    watcher = std::thread([&] {
      std::unique_lock held(lock);
      // The wait gives false only if the deadline passed with the opening unfinished. If the
      // opening ends before the wait starts, the predicate is already true and nothing is
      // cancelled.
      if (!woken.wait_until(held, deadline, [&] { return finished; })) g_cancellable_cancel(cancel);
    });
  } catch (const std::system_error& e) {
    g_free(address);
    g_object_unref(cancel);
    return std::unexpected(fmt::format("the system bus could not be reopened: {}", e.what()));
  }
  GDBusConnection* raw = g_dbus_connection_new_for_address_sync(address, BUS_FLAGS, nullptr, cancel, &error);
  {
    // Set under the lock, so the change cannot fall between the watcher's test and its sleep and
    // leave it waiting until the deadline.
    std::lock_guard held(lock);
    finished = true;
  }
  woken.notify_one();
  // The watcher uses the locals and the cancellable by reference, so it must be gone before they
  // are. After this, the cancelled state can no longer change.
  watcher.join();
  g_free(address);
  const bool late = g_cancellable_is_cancelled(cancel);
  g_object_unref(cancel);
  // A cancelled opening is reported as a timeout, like a slow call. One that succeeded just as the
  // deadline passed is still returned, and call_on then finds no time left.
  if (!raw) {
    if (late) {
      if (error) g_error_free(error);
      return std::unexpected(std::string(TIMED_OUT));
    }
    return std::unexpected(take_error(error));
  }
  g_dbus_connection_set_exit_on_close(raw, FALSE);
  return Connection(raw);
}

struct Failure {
  std::string text;
  // The connection is closed for good: its bus went away.
  bool closed = false;
};

// One attempt on the given connection with the time that remains. The caller keeps its reference
// to params if it has already sunk it, which lets Session::call send them twice.
std::expected<Variant, Failure> call_on(GDBusConnection* c, const std::string& path, const std::string& iface,
                                        const std::string& method, GVariant* params, const std::string& reply_type,
                                        Clock::time_point deadline) {
  const long left = ms_left(deadline);
  // A negative value must not reach GDBus, where -1 means its default timeout and would outlast
  // the deadline.
  if (left <= 0) return std::unexpected(Failure{std::string(TIMED_OUT)});
  const std::string name(BUS_NAME);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      c, name.c_str(), path.c_str(), iface.c_str(), method.c_str(), params,
      reply_type.empty() ? nullptr : G_VARIANT_TYPE(reply_type.c_str()), G_DBUS_CALL_FLAGS_NONE,
      static_cast<int>(left), nullptr, &error);
  if (reply) return Variant(reply);
  // Read before take_error frees the error. The connection is asked too, since a call can fail
  // with another code while the connection closes.
  const bool closed = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED) || g_dbus_connection_is_closed(c);
  return std::unexpected(Failure{take_error(error), closed});
}

}  // namespace

std::expected<Connection, std::string> open_system_bus() { return open_bus(G_BUS_TYPE_SYSTEM); }
std::expected<Connection, std::string> open_session_bus() { return open_bus(G_BUS_TYPE_SESSION); }

std::expected<Proxy, std::string> proxy(GDBusConnection* connection, std::string_view path,
                                        std::string_view interface) {
  if (!connection) return std::unexpected(str("no D-Bus connection"));
  std::string p(path), i(interface);
  // GDBus treats a malformed path or interface as a programming error and returns null without
  // setting an error, so both are checked here and reported as text.
  if (!g_variant_is_object_path(p.c_str())) return std::unexpected(fmt::format("invalid D-Bus object path: {}", p));
  if (!g_dbus_is_interface_name(i.c_str())) return std::unexpected(fmt::format("invalid D-Bus interface name: {}", i));
  return Proxy(connection, std::move(p), std::move(i));
}

std::expected<Variant, std::string> Proxy::call(std::string_view method, GVariant* params,
                                                std::string_view reply_type) const {
  const std::string m(method), t(reply_type), name(BUS_NAME);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection_, name.c_str(), path_.c_str(), iface_.c_str(), m.c_str(),
                                                params, t.empty() ? nullptr : G_VARIANT_TYPE(t.c_str()),
                                                G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &error);
  if (!reply) return std::unexpected(take_error(error));
  return Variant(reply);
}

std::expected<Variant, std::string> Proxy::get(std::string_view property) const {
  const std::string prop(property);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, str(BUS_NAME).c_str(), path_.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", iface_.c_str(), prop.c_str()), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      CALL_TIMEOUT_MS, nullptr, &error);
  if (!reply) return std::unexpected(take_error(error));
  GVariant* inner = nullptr;
  // Unpacking gives a reference of its own to the inner value, so the outer reply can be released.
  g_variant_get(reply, "(v)", &inner);
  g_variant_unref(reply);
  return Variant(inner);
}

std::expected<Session, std::string> Session::for_user(std::uint32_t uid, std::uint32_t pid) {
  // 1. A private connection of its own: closed with the session.
  auto opened = open_system_bus();
  if (!opened) return std::unexpected(opened.error());
  Connection connection = std::move(*opened);

  // 2. The process's own session.
  auto manager = proxy(connection.get(), MANAGER_PATH, MANAGER_IFACE);
  if (!manager) return std::unexpected(manager.error());
  // A failure here, a timeout included, leads on to the display session. The session's owner is
  // not compared with uid yet; judge does that at every check.
  if (auto by_pid = manager->call("GetSessionByPID", g_variant_new("(u)", pid), "(o)")) {
    const gchar* path = nullptr;
    g_variant_get(by_pid->get(), "(&o)", &path);
    return Session(std::move(connection), path, uid);
  }
  // 3. Not in a session (a user service, say): the user's display session.
  auto user = manager->call("GetUser", g_variant_new("(u)", uid), "(o)");
  if (!user) return std::unexpected(user.error());
  const gchar* user_path = nullptr;
  g_variant_get(user->get(), "(&o)", &user_path);
  // 4.
  auto user_proxy = proxy(connection.get(), user_path, USER_IFACE);
  if (!user_proxy) return std::unexpected(user_proxy.error());
  auto display = user_proxy->get("Display");
  if (!display) return std::unexpected(display.error());
  if (!g_variant_is_of_type(display->get(), G_VARIANT_TYPE("(so)")))
    return std::unexpected(type_error("Display", display->get(), "(so)"));
  const gchar* session_path = nullptr;
  g_variant_get(display->get(), "(&s&o)", nullptr, &session_path);
  // logind's ("", "/") is a user without a graphical session: no session.
  if (std::string_view(session_path) == "/") return std::unexpected(str("login1 user has no display session"));
  // 5.
  return Session(std::move(connection), session_path, uid);
}

// An error means the properties could not be judged, false that they speak against the session.
// For uid 1000, a session of user 1000 with class "user", active, unlocked and not remote gives
// true. With LockedHint set it gives false before Remote is looked up, so a missing Remote is then
// no error.
std::expected<bool, std::string> judge(GVariant* properties, std::uint32_t uid) {
  // No type is asked for, so a value of the wrong type is found and named in the error instead of
  // seeming absent.
  auto lookup = [&](const char* name) { return Variant(g_variant_lookup_value(properties, name, nullptr)); };
  // "User" and "Class" are checked before anything is decided.
  auto user = lookup("User");
  if (!user) return std::unexpected(str("missing login1 user"));
  if (!g_variant_is_of_type(user.get(), G_VARIANT_TYPE("(uo)"))) return std::unexpected(type_error("User", user.get(), "(uo)"));
  guint32 owner = 0;
  g_variant_get(user.get(), "(u&o)", &owner, nullptr);

  auto klass = lookup("Class");
  if (!klass) return std::unexpected(str("missing login1 class"));
  if (!g_variant_is_of_type(klass.get(), G_VARIANT_TYPE_STRING)) return std::unexpected(type_error("Class", klass.get(), "s"));
  const std::string class_name = g_variant_get_string(klass.get(), nullptr);

  auto flag = [&](const char* name) -> std::expected<bool, std::string> {
    auto v = lookup(name);
    if (!v) return std::unexpected(str("missing login1 property"));
    if (!g_variant_is_of_type(v.get(), G_VARIANT_TYPE_BOOLEAN)) return std::unexpected(type_error(name, v.get(), "b"));
    return g_variant_get_boolean(v.get()) != FALSE;
  };
  // An inactive session is not asked about its lock, a locked one not
  // about being remote.
  auto active = flag("Active");
  if (!active) return std::unexpected(active.error());
  if (!*active) return false;
  auto locked = flag("LockedHint");
  if (!locked) return std::unexpected(locked.error());
  if (*locked) return false;
  auto remote = flag("Remote");
  if (!remote) return std::unexpected(remote.error());
  // Another owner or class is a plain false, not an error.
  return owner == uid && class_name == "user" && !*remote;
}

std::expected<Variant, std::string> Session::call(std::string_view path, std::string_view iface,
                                                  std::string_view method, GVariant* params,
                                                  std::string_view reply_type) const {
  // One deadline covers the first call, the reopening and the second call: what one of them uses
  // up is missing for the next.
  const auto deadline = Clock::now() + std::chrono::milliseconds(CALL_TIMEOUT_MS);
  const std::string p(path), i(iface), m(method), t(reply_type);
  // Taken as our own, so a second attempt can send the same arguments.
  Variant args(params ? g_variant_ref_sink(params) : nullptr);
  // The lock covers just taking a reference. The call runs without it, and the connection stays
  // alive even if another thread replaces it meanwhile.
  auto current = [&] {
    std::lock_guard held(link_->lock);
    return Held(G_DBUS_CONNECTION(g_object_ref(link_->connection.get())));
  };
  // A new connection in place of `stale`, unless another caller put one
  // there first.
  auto renew = [&](GDBusConnection* stale) -> std::expected<Held, std::string> {
    // Opened before the lock is taken, so other callers do not wait for it.
    auto fresh = open_system_bus_by(deadline);
    if (!fresh) return std::unexpected(fresh.error());
    std::lock_guard held(link_->lock);
    // If A and B both lost X and A has already put in Y, B finds Y instead of X, uses Y, and its
    // own new connection is closed on return. The caller still holds the stale one, so its address
    // cannot have been reused and the comparison is reliable.
    if (link_->connection.get() == stale) link_->connection = std::move(*fresh);
    return Held(G_DBUS_CONNECTION(g_object_ref(link_->connection.get())));
  };

  Held c = current();
  // Allows one renewal per call, whether it happens before the first attempt or after it.
  bool renewed = false;
  if (g_dbus_connection_is_closed(c.get())) {
    auto fresh = renew(c.get());
    if (!fresh) return std::unexpected(fresh.error());
    c = std::move(*fresh);
    renewed = true;
  }
  auto reply = call_on(c.get(), p, i, m, args.get(), t, deadline);
  if (reply) return std::move(*reply);
  // Timeouts and error replies from logind are final; just a lost connection leads to another
  // attempt.
  if (!reply.error().closed || renewed) return std::unexpected(std::move(reply.error().text));
  // The bus went away since the last call: asked once more on a new one.
  auto fresh = renew(c.get());
  if (!fresh) return std::unexpected(fresh.error());
  auto again = call_on(fresh->get(), p, i, m, args.get(), t, deadline);
  if (!again) return std::unexpected(std::move(again.error().text));
  return std::move(*again);
}

std::expected<Variant, std::string> Session::get(std::string_view iface, std::string_view property) const {
  const std::string i(iface), prop(property);
  // Goes through call, so a property read also survives a bus restart.
  auto reply = call(path_, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", i.c_str(), prop.c_str()),
                    "(v)");
  if (!reply) return std::unexpected(reply.error());
  GVariant* inner = nullptr;
  g_variant_get(reply->get(), "(v)", &inner);
  return Variant(inner);
}

std::expected<bool, std::string> Session::check() const {
  // One reply carries the whole set, so judge does not mix values read at different moments.
  auto all = call(path_, "org.freedesktop.DBus.Properties", "GetAll",
                  g_variant_new("(s)", str(SESSION_IFACE).c_str()), "(a{sv})");
  if (!all) return std::unexpected(all.error());
  // The reply is a tuple of one element; child 0 is the dictionary, with a reference of its own.
  Variant dict(g_variant_get_child_value(all->get(), 0));
  return judge(dict.get(), uid_);
}

// A failed read and a value of the wrong type both give none.
std::optional<std::string> Session::kind() const {
  auto type = get(SESSION_IFACE, "Type");
  if (!type || !g_variant_is_of_type(type->get(), G_VARIANT_TYPE_STRING)) return std::nullopt;
  return std::string(g_variant_get_string(type->get(), nullptr));
}

// A session without a seat has an empty id and gives false, as do a failed read and a wrong type.
bool Session::primary_seat() const {
  auto seat = get(SESSION_IFACE, "Seat");
  if (!seat || !g_variant_is_of_type(seat->get(), G_VARIANT_TYPE("(so)"))) return false;
  const gchar* id = nullptr;
  g_variant_get(seat->get(), "(&s&o)", &id, nullptr);
  return std::string_view(id) == "seat0";
}

// An error counts as not allowed; callers that need the reason use check.
bool Session::allowed() const {
  auto r = check();
  return r && *r;
}

}  // namespace session
