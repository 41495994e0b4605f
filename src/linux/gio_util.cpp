/*
 * Turns GIO's error and connection handling into owned C++ values: a failure becomes its message
 * with the GError freed, and a success becomes a `Bus` that closes and releases its connection
 * when dropped.
 */
#include "linux/gio_util.hpp"

namespace gio {

std::string take_message(GError* err) {
  if (err == nullptr) return "unknown D-Bus failure";
  std::string s = err->message ? err->message : "unknown D-Bus failure";
  g_error_free(err);
  return s;
}

std::expected<Bus, std::string> session_bus() {
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (address == nullptr) return std::unexpected(take_message(err));
  // The message-bus flag makes GIO register with the bus, which gives the connection its unique
  // name.
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(address);
  if (c == nullptr) return std::unexpected(take_message(err));
  // A closed peer must not end this process.
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return Bus(c);
}

void close(GDBusConnection* c) {
  if (c && !g_dbus_connection_is_closed(c)) g_dbus_connection_close_sync(c, nullptr, nullptr);
}

}  // namespace gio
