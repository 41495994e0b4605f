// The accessibility switch against the real AT-SPI bus launcher of
// with-desktop, watched by a bus monitor that counts property writes.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "device_facts.hpp"
#include "test_support/eventually.hpp"

namespace {

using namespace std::chrono_literals;

// Atomic because GDBus runs message filters on its own worker thread while the test reads the
// count.
std::atomic<int> WRITES{0};

// Counts the property writes to the accessibility object that the monitor connection receives.
// Outgoing messages, replies and errors pass through untouched; otherwise the BecomeMonitor call
// below would never get its reply.
GDBusMessage* count_writes(GDBusConnection*, GDBusMessage* m, gboolean incoming, gpointer) {
  if (!incoming || g_dbus_message_get_message_type(m) == G_DBUS_MESSAGE_TYPE_METHOD_RETURN ||
      g_dbus_message_get_message_type(m) == G_DBUS_MESSAGE_TYPE_ERROR)
    return m;
  if (g_dbus_message_get_message_type(m) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
      g_strcmp0(g_dbus_message_get_member(m), "Set") == 0 &&
      g_strcmp0(g_dbus_message_get_path(m), "/org/a11y/bus") == 0)
    ++WRITES;
  // A monitor only listens: nothing it sees is dispatched or answered.
  g_object_unref(m);
  // A filter owns the message it is given, and returning null after the unref tells GDBus to drop
  // it.
  return nullptr;
}

// Reads IsEnabled afresh from the bus. The reply wraps the boolean in a variant, hence the two
// steps of unpacking; a failed call also reads as false.
bool enabled(GDBusConnection* bus) {
  GVariant* r = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties",
                                            "Get", g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"),
                                            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!r) return false;
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  const bool on = g_variant_get_boolean(v);
  g_variant_unref(v);
  g_variant_unref(r);
  return on;
}

TEST(Accessibility, TurnsTheBusOnAndWritesNothingWhenItIsOn) {
  auto bus = session::open_session_bus();
  ASSERT_TRUE(bus) << bus.error();
  GError* e = nullptr;
  // Switched off first, so that the call under test has something to turn on. This write happens
  // before the monitor exists and isn't counted.
  GVariant* off = g_dbus_connection_call_sync(
      bus->get(), "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
      g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(FALSE)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  ASSERT_NE(off, nullptr) << e->message;
  g_variant_unref(off);
  ASSERT_FALSE(enabled(bus->get()));

  // A connection that has become a monitor may no longer send calls, so `bus` is kept for reading
  // the property.
  auto monitor = session::open_session_bus();
  ASSERT_TRUE(monitor) << monitor.error();
  // Added before BecomeMonitor, so no watched message can arrive ahead of the filter.
  g_dbus_connection_add_filter(monitor->get(), count_writes, nullptr, nullptr);
  const char* rules[] = {"type='method_call',interface='org.freedesktop.DBus.Properties',member='Set'", nullptr};
  GVariant* became = g_dbus_connection_call_sync(
      monitor->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
      "BecomeMonitor", g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  ASSERT_NE(became, nullptr) << e->message;
  g_variant_unref(became);

  auto first = linux_input::accessibility();
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(enabled(bus->get()));
  // The monitor receives its copy on its own schedule, so the count may lag behind the finished
  // call.
  EXPECT_TRUE(test_support::eventually([] { return WRITES.load() == 1; }, 3s)) << WRITES.load();

  auto again = linux_input::accessibility();
  ASSERT_TRUE(again) << again.error();
  // Gives an unwanted second write time to arrive; checking at once could pass too early.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(WRITES.load(), 1);
  EXPECT_TRUE(enabled(bus->get()));
}

TEST(Accessibility, NoSessionBusIsAnError) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/nupi-bus", 1);
  auto r = linux_input::accessibility();
  // The address names a socket that isn't there, so connecting has to fail and come back as an
  // error with a text.
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}

}  // namespace
