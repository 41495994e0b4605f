// The desktop user's login1 session, asked of systemd-logind over the
// system bus: synthetic input is only for a user who sits at the machine in
// an active, unlocked, local session of the class "user". The main program
// and the input broker both build on this one module.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace session {

inline constexpr std::string_view BUS_NAME = "org.freedesktop.login1";
inline constexpr std::string_view MANAGER_PATH = "/org/freedesktop/login1";
inline constexpr std::string_view MANAGER_IFACE = "org.freedesktop.login1.Manager";
inline constexpr std::string_view USER_IFACE = "org.freedesktop.login1.User";
inline constexpr std::string_view SESSION_IFACE = "org.freedesktop.login1.Session";
// Every call to login1 gives up after this long.
inline constexpr int CALL_TIMEOUT_MS = 80;

// An owned GVariant reference.
struct VariantUnref {
  void operator()(GVariant* v) const noexcept;
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// An owned private bus connection, closed when it goes.
struct ConnectionClose {
  void operator()(GDBusConnection* c) const noexcept;
};
using Connection = std::unique_ptr<GDBusConnection, ConnectionClose>;

// A new private connection to the system or the session bus.
std::expected<Connection, std::string> open_system_bus();
std::expected<Connection, std::string> open_session_bus();

// Calls to one login1 object and interface on a connection it borrows. A
// fresh one is made per operation; the connection is reused.
class Proxy {
 public:
  // A method call; the reply tuple, or the D-Bus client's error text.
  std::expected<Variant, std::string> call(std::string_view method, GVariant* params,
                                           std::string_view reply_type) const;
  // One property of this proxy's interface, unwrapped from its variant.
  std::expected<Variant, std::string> get(std::string_view property) const;

 private:
  friend std::expected<Proxy, std::string> proxy(GDBusConnection*, std::string_view, std::string_view);
  Proxy(GDBusConnection* c, std::string path, std::string iface)
      : connection_(c), path_(std::move(path)), iface_(std::move(iface)) {}
  GDBusConnection* connection_;
  std::string path_;
  std::string iface_;
};

// Fails when the path is not a valid object path or the interface name is
// not valid.
std::expected<Proxy, std::string> proxy(GDBusConnection* connection, std::string_view path,
                                        std::string_view interface);

class Session {
 public:
  // The session of process `pid`, else the display session of user `uid`.
  // Blocking.
  static std::expected<Session, std::string> for_user(std::uint32_t uid, std::uint32_t pid);

  // True when the session is `uid`'s, of class "user", active, unlocked and
  // local; false when login1 says otherwise; an error when it could not be
  // asked or its answer lacks or mistypes a property. One D-Bus call.
  std::expected<bool, std::string> check() const;
  // login1's "Type" ("x11", "wayland", ...); none on any failure.
  std::optional<std::string> kind() const;
  // Whether the session sits on "seat0"; false on any failure.
  bool primary_seat() const;
  // check() as yes or no; a failure is no.
  bool allowed() const;

  const std::string& path() const { return path_; }
  std::uint32_t uid() const { return uid_; }

 private:
  // The session's one private connection. A bus that went away leaves it
  // closed for good, so the next call opens a new one; calls themselves run
  // outside the lock (GDBus connections take calls from any thread).
  struct Link {
    std::mutex lock;
    Connection connection;
  };
  Session(Connection c, std::string path, std::uint32_t uid)
      : link_(std::make_unique<Link>()), path_(std::move(path)), uid_(uid) {
    link_->connection = std::move(c);
  }
  // A method call to login1 on the kept connection, opened afresh and asked
  // once more when the bus was gone, all within CALL_TIMEOUT_MS.
  std::expected<Variant, std::string> call(std::string_view path, std::string_view iface, std::string_view method,
                                           GVariant* params, std::string_view reply_type) const;
  std::expected<Variant, std::string> get(std::string_view iface, std::string_view property) const;
  std::unique_ptr<Link> link_;
  std::string path_;
  std::uint32_t uid_;
};

// The rule of check() over one GetAll answer (an a{sv}), apart from the bus.
std::expected<bool, std::string> judge(GVariant* properties, std::uint32_t uid);

}  // namespace session
