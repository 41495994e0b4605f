// login1's GetAll answer for a session, as the D-Bus message that carries
// it: GDBus reads the bytes, the call keeps an "(a{sv})" reply, and judge()
// turns its dictionary into yes, no or an error. The first byte of the
// input is the uid asked about's low byte.
#include <gio/gio.h>
#include <session/session.hpp>

#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::uint32_t uid = 1000 + data[0];
  GError* error = nullptr;
  GDBusMessage* message =
      g_dbus_message_new_from_blob(const_cast<guchar*>(data + 1), size - 1, G_DBUS_CAPABILITY_FLAGS_NONE, &error);
  if (!message) {
    g_clear_error(&error);
    return 0;
  }
  GVariant* body = g_dbus_message_get_body(message);
  if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(a{sv})"))) {
    GVariant* properties = g_variant_get_child_value(body, 0);
    auto verdict = session::judge(properties, uid);
    if (!verdict && verdict.error().empty()) __builtin_trap();
    g_variant_unref(properties);
  }
  g_object_unref(message);
  return 0;
}
