#include "session/session.hpp"

#include <gio/gio.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace session {

void VariantUnref::operator()(GVariant* v) const noexcept {
  if (v) g_variant_unref(v);
}

void ConnectionClose::operator()(GDBusConnection* c) const noexcept {
  if (!c) return;
  // Closing only hands the socket back; it never waits on the peer.
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
}

namespace {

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

std::expected<Connection, std::string> open_bus(GBusType type) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(type, nullptr, &error);
  if (!address) return std::unexpected(take_error(error));
  GDBusConnection* raw = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!raw) return std::unexpected(take_error(error));
  g_dbus_connection_set_exit_on_close(raw, FALSE);
  return Connection(raw);
}

std::expected<void, std::string> valid_names(const std::string& path, const std::string& iface) {
  if (!g_variant_is_object_path(path.c_str())) return std::unexpected(fmt::format("invalid D-Bus object path: {}", path));
  if (!g_dbus_is_interface_name(iface.c_str())) return std::unexpected(fmt::format("invalid D-Bus interface name: {}", iface));
  return {};
}

}  // namespace

std::expected<Connection, std::string> open_system_bus() { return open_bus(G_BUS_TYPE_SYSTEM); }
std::expected<Connection, std::string> open_session_bus() { return open_bus(G_BUS_TYPE_SESSION); }

std::expected<Proxy, std::string> proxy(GDBusConnection* connection, std::string_view path,
                                        std::string_view interface) {
  if (!connection) return std::unexpected(str("no D-Bus connection"));
  std::string p(path), i(interface);
  if (auto ok = valid_names(p, i); !ok) return std::unexpected(ok.error());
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
  g_variant_get(reply, "(v)", &inner);
  g_variant_unref(reply);
  return Variant(inner);
}

// ---- The kept bus line -------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

// GDBus's own texts for these failures, so callers read the same words
// whichever client asked.
constexpr std::string_view TIMED_OUT = "Timeout was reached";
constexpr std::string_view CLOSED = "The connection is closed";

struct MessageUnref {
  void operator()(GDBusMessage* m) const noexcept {
    if (m) g_object_unref(m);
  }
};
using Message = std::unique_ptr<GDBusMessage, MessageUnref>;

// A failure, and whether it left the connection unusable.
struct Failure {
  std::string text;
  bool broken = false;
};

int ms_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

struct Line::State {
  std::mutex mu;
  GIOStream* stream = nullptr;  // owns the socket
  int fd = -1;
  guint32 serial = 0;
  std::string in;  // bytes read and not yet taken: a late reply may lie here

  ~State() { drop(); }

  void drop() {
    if (stream) {
      g_io_stream_close(stream, nullptr, nullptr);
      g_object_unref(stream);
    }
    stream = nullptr;
    fd = -1;
    in.clear();
  }

  std::expected<void, Failure> write_all(std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd, POLLOUT, 0};
        const int left = ms_left(deadline);
        if (left == 0 || ::poll(&p, 1, left) == 0) return std::unexpected(Failure{std::string(TIMED_OUT), true});
        continue;
      }
      return std::unexpected(Failure{errno == EPIPE || errno == ECONNRESET ? std::string(CLOSED) : std::strerror(errno), true});
    }
    return {};
  }

  // Reads until `in` holds at least `want` bytes.
  std::expected<void, Failure> fill(std::size_t want, Clock::time_point deadline) {
    char chunk[4096];
    while (in.size() < want) {
      pollfd p{fd, POLLIN, 0};
      const int left = ms_left(deadline);
      const int ready = left == 0 ? 0 : ::poll(&p, 1, left);
      if (ready < 0 && errno == EINTR) continue;
      // A partial message stays in `in`: the next call goes on from it.
      if (ready == 0) return std::unexpected(Failure{std::string(TIMED_OUT), false});
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        in.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      return std::unexpected(Failure{n == 0 || errno == ECONNRESET ? std::string(CLOSED) : std::strerror(errno), true});
    }
    return {};
  }

  std::expected<Message, Failure> read_message(Clock::time_point deadline) {
    if (auto ok = fill(16, deadline); !ok) return std::unexpected(ok.error());
    GError* e = nullptr;
    const gssize size = g_dbus_message_bytes_needed(reinterpret_cast<guchar*>(in.data()), 16, &e);
    if (size < 16) return std::unexpected(Failure{take_error(e), true});
    if (auto ok = fill(static_cast<std::size_t>(size), deadline); !ok) return std::unexpected(ok.error());
    GDBusMessage* m = g_dbus_message_new_from_blob(reinterpret_cast<guchar*>(in.data()), static_cast<gsize>(size),
                                                   G_DBUS_CAPABILITY_FLAGS_NONE, &e);
    in.erase(0, static_cast<std::size_t>(size));
    if (!m) return std::unexpected(Failure{take_error(e), true});
    return Message(m);
  }

  // Sends one call and waits for its reply; other messages (the bus's
  // greeting signal, replies to calls that already gave up) are passed by.
  std::expected<Variant, Failure> exchange(const std::string& dest, const std::string& path, const std::string& iface,
                                           const std::string& method, GVariant* params, const std::string& reply_type,
                                           Clock::time_point deadline) {
    Message call(g_dbus_message_new_method_call(dest.c_str(), path.c_str(), iface.c_str(), method.c_str()));
    if (params) g_dbus_message_set_body(call.get(), params);
    if (++serial == 0) ++serial;
    const guint32 id = serial;
    g_dbus_message_set_serial(call.get(), id);
    GError* e = nullptr;
    gsize size = 0;
    guchar* blob = g_dbus_message_to_blob(call.get(), &size, G_DBUS_CAPABILITY_FLAGS_NONE, &e);
    if (!blob) return std::unexpected(Failure{take_error(e), false});
    auto sent = write_all(std::string_view(reinterpret_cast<const char*>(blob), size), deadline);
    g_free(blob);
    if (!sent) return std::unexpected(sent.error());
    for (;;) {
      auto got = read_message(deadline);
      if (!got) return std::unexpected(got.error());
      GDBusMessage* m = got->get();
      const auto type = g_dbus_message_get_message_type(m);
      if ((type != G_DBUS_MESSAGE_TYPE_METHOD_RETURN && type != G_DBUS_MESSAGE_TYPE_ERROR) ||
          g_dbus_message_get_reply_serial(m) != id)
        continue;
      if (type == G_DBUS_MESSAGE_TYPE_ERROR) {
        g_dbus_message_to_gerror(m, &e);
        return std::unexpected(Failure{take_error(e), false});
      }
      GVariant* body = g_dbus_message_get_body(m);
      Variant reply(body ? g_variant_ref(body) : g_variant_ref_sink(g_variant_new_tuple(nullptr, 0)));
      if (!reply_type.empty() && !g_variant_is_of_type(reply.get(), G_VARIANT_TYPE(reply_type.c_str())))
        return std::unexpected(Failure{fmt::format("Method “{}” returned type “{}”, but expected “{}”", method,
                                                   g_variant_get_type_string(reply.get()), reply_type),
                                       false});
      return reply;
    }
  }

  // A new connection: the socket, the EXTERNAL handshake and the bus's Hello.
  std::expected<void, std::string> connect() {
    drop();
    GError* e = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &e);
    if (!address) return std::unexpected(take_error(e));
    GIOStream* s = g_dbus_address_get_stream_sync(address, nullptr, nullptr, &e);
    g_free(address);
    if (!s) return std::unexpected(take_error(e));
    if (!G_IS_SOCKET_CONNECTION(s)) {
      g_object_unref(s);
      return std::unexpected(str("the system bus address names no socket"));
    }
    stream = s;
    fd = g_socket_get_fd(g_socket_connection_get_socket(G_SOCKET_CONNECTION(s)));
    const auto deadline = Clock::now() + std::chrono::milliseconds(CALL_TIMEOUT_MS);
    std::string hex;
    for (char c : std::to_string(::geteuid())) hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
    const std::string hello = std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\n";
    auto failed = [&](std::string text) {
      drop();
      return std::unexpected(std::move(text));
    };
    if (auto ok = write_all(hello, deadline); !ok) return failed(ok.error().text);
    std::size_t end;
    while ((end = in.find("\r\n")) == std::string::npos)
      if (auto ok = fill(in.size() + 1, deadline); !ok) return failed(ok.error().text);
    const std::string answer = in.substr(0, end);
    in.erase(0, end + 2);
    if (!answer.starts_with("OK ")) return failed("the system bus refused the authentication: " + answer);
    if (auto ok = write_all("BEGIN\r\n", deadline); !ok) return failed(ok.error().text);
    auto named = exchange("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello", nullptr,
                          "(s)", Clock::now() + std::chrono::milliseconds(CALL_TIMEOUT_MS));
    if (!named) return failed(named.error().text);
    return {};
  }
};

Line::Line(std::unique_ptr<State> s) : state_(std::move(s)) {}
Line::~Line() = default;

std::expected<std::unique_ptr<Line>, std::string> Line::open() {
  auto state = std::make_unique<State>();
  if (auto ok = state->connect(); !ok) return std::unexpected(ok.error());
  return std::unique_ptr<Line>(new Line(std::move(state)));
}

std::expected<Variant, std::string> Line::call(std::string_view path, std::string_view iface, std::string_view method,
                                               GVariant* params, std::string_view reply_type) {
  // A floating parameter is ours to sink whatever happens.
  Variant owned(params ? g_variant_ref_sink(params) : nullptr);
  const std::string p(path), i(iface), m(method), t(reply_type), dest(BUS_NAME);
  if (auto ok = valid_names(p, i); !ok) return std::unexpected(ok.error());
  std::lock_guard lock(state_->mu);
  State& s = *state_;
  // A line that broke earlier is opened again: every answer is asked anew.
  bool fresh = false;
  if (!s.stream) {
    if (auto ok = s.connect(); !ok) return std::unexpected(ok.error());
    fresh = true;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(CALL_TIMEOUT_MS);
  auto got = s.exchange(dest, p, i, m, owned.get(), t, deadline);
  if (!got && got.error().broken) {
    s.drop();
    // The bus went away since the last call (restarted, say): one more try
    // on a new connection, within the same time-out.
    if (!fresh && ms_left(deadline) > 0 && s.connect()) got = s.exchange(dest, p, i, m, owned.get(), t, deadline);
    if (!got && got.error().broken) s.drop();
  }
  if (!got) return std::unexpected(got.error().text);
  return std::move(*got);
}

std::expected<Variant, std::string> Line::get(std::string_view path, std::string_view iface, std::string_view property) {
  const std::string i(iface), prop(property);
  auto reply = call(path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", i.c_str(), prop.c_str()), "(v)");
  if (!reply) return std::unexpected(reply.error());
  GVariant* inner = nullptr;
  g_variant_get(reply->get(), "(v)", &inner);
  return Variant(inner);
}

std::expected<Session, std::string> Session::for_user(std::uint32_t uid, std::uint32_t pid) {
  // 1. A private connection of its own: closed with the session.
  auto opened = Line::open();
  if (!opened) return std::unexpected(opened.error());
  std::unique_ptr<Line> line = std::move(*opened);

  // 2. The process's own session.
  if (auto by_pid = line->call(MANAGER_PATH, MANAGER_IFACE, "GetSessionByPID", g_variant_new("(u)", pid), "(o)")) {
    const gchar* path = nullptr;
    g_variant_get(by_pid->get(), "(&o)", &path);
    return Session(std::move(line), path, uid);
  }
  // 3. Not in a session (a user service, say): the user's display session.
  auto user = line->call(MANAGER_PATH, MANAGER_IFACE, "GetUser", g_variant_new("(u)", uid), "(o)");
  if (!user) return std::unexpected(user.error());
  const gchar* user_path = nullptr;
  g_variant_get(user->get(), "(&o)", &user_path);
  // 4.
  auto display = line->get(user_path, USER_IFACE, "Display");
  if (!display) return std::unexpected(display.error());
  if (!g_variant_is_of_type(display->get(), G_VARIANT_TYPE("(so)")))
    return std::unexpected(type_error("Display", display->get(), "(so)"));
  const gchar* session_path = nullptr;
  g_variant_get(display->get(), "(&s&o)", nullptr, &session_path);
  // logind's ("", "/") is a user without a graphical session: no session.
  if (std::string_view(session_path) == "/") return std::unexpected(str("login1 user has no display session"));
  // 5.
  return Session(std::move(line), session_path, uid);
}

std::expected<bool, std::string> judge(GVariant* properties, std::uint32_t uid) {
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
  return owner == uid && class_name == "user" && !*remote;
}

std::expected<bool, std::string> Session::check() const {
  auto all = line_->call(path_, "org.freedesktop.DBus.Properties", "GetAll",
                         g_variant_new("(s)", str(SESSION_IFACE).c_str()), "(a{sv})");
  if (!all) return std::unexpected(all.error());
  Variant dict(g_variant_get_child_value(all->get(), 0));
  return judge(dict.get(), uid_);
}

std::optional<std::string> Session::kind() const {
  auto type = line_->get(path_, SESSION_IFACE, "Type");
  if (!type || !g_variant_is_of_type(type->get(), G_VARIANT_TYPE_STRING)) return std::nullopt;
  return std::string(g_variant_get_string(type->get(), nullptr));
}

bool Session::primary_seat() const {
  auto seat = line_->get(path_, SESSION_IFACE, "Seat");
  if (!seat || !g_variant_is_of_type(seat->get(), G_VARIANT_TYPE("(so)"))) return false;
  const gchar* id = nullptr;
  g_variant_get(seat->get(), "(&s&o)", &id, nullptr);
  return std::string_view(id) == "seat0";
}

bool Session::allowed() const {
  auto r = check();
  return r && *r;
}

}  // namespace session
