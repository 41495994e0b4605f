// GNOME Shell's GetExtensionInfo answer, as the D-Bus message that carries
// it: GDBus reads the bytes, the reader takes the extension's "state".
#include <gio/gio.h>
#include <linux/focus.hpp>

#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  GError* error = nullptr;
  GDBusMessage* message =
      g_dbus_message_new_from_blob(const_cast<guchar*>(data), size, G_DBUS_CAPABILITY_FLAGS_NONE, &error);
  if (!message) {
    g_clear_error(&error);
    return 0;
  }
  GVariant* body = g_dbus_message_get_body(message);
  // Whatever the body, the reader answers; the call hands it the one
  // dictionary of an "(a{sv})" reply.
  (void)linux_focus::state_of(body);
  if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(a{sv})"))) {
    GVariant* info = g_variant_get_child_value(body, 0);
    (void)linux_focus::state_of(info);
    g_variant_unref(info);
  }
  g_object_unref(message);
  return 0;
}
