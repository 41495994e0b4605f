#pragma once
// The controls of the login1 fake (tests/fakes/login1.py) on the private
// system bus of tests/harness/with-system-bus --login1. Links gio-2.0.

#include <gio/gio.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

namespace test_support {

class Login1Fake {
 public:
  Login1Fake() {
    GError* e = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &e);
    if (!bus_) throw std::runtime_error(fail(e));
  }
  // The fake on another bus, through a connection to it (a reference is
  // taken).
  explicit Login1Fake(GDBusConnection* bus) : bus_(G_DBUS_CONNECTION(g_object_ref(bus))) {}
  ~Login1Fake() {
    if (bus_) g_object_unref(bus_);
  }
  Login1Fake(const Login1Fake&) = delete;
  Login1Fake& operator=(const Login1Fake&) = delete;

  // A local, active, unlocked "user" session of type "x11" on seat0, with
  // `props` (name -> GVariant, floating refs taken) over those defaults.
  std::string add_session(const std::string& id, std::uint32_t uid, const std::map<std::string, GVariant*>& props = {}) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    for (const auto& [k, v] : props) g_variant_builder_add(&b, "{sv}", k.c_str(), v);
    return path_of(control("AddSession", g_variant_new("(sua{sv})", id.c_str(), uid, &b)));
  }
  void set(const std::string& id, const std::string& name, GVariant* value) {
    unref(control("SetSessionProperty", g_variant_new("(ssv)", id.c_str(), name.c_str(), value)));
  }
  void remove(const std::string& id, const std::string& name) {
    unref(control("RemoveSessionProperty", g_variant_new("(ss)", id.c_str(), name.c_str())));
  }
  // display "" gives logind's ("", "/").
  std::string add_user(std::uint32_t uid, const std::string& display) {
    return path_of(control("AddUser", g_variant_new("(us)", uid, display.c_str())));
  }
  // pid 0: every pid not named; id "": the pid has no session.
  void pid_session(std::uint32_t pid, const std::string& id) {
    unref(control("SetPidSession", g_variant_new("(us)", pid, id.c_str())));
  }
  void delay_ms(std::uint32_t ms) { unref(control("SetDelay", g_variant_new("(u)", ms))); }
  void answering(bool on) { unref(control("SetAnswering", g_variant_new("(b)", on))); }
  std::uint32_t calls(const std::string& member) {
    GVariant* r = control("CallCount", g_variant_new("(s)", member.c_str()));
    guint32 n = 0;
    g_variant_get(r, "(u)", &n);
    g_variant_unref(r);
    return n;
  }

 private:
  static std::string fail(GError* e) {
    std::string m = e ? e->message : "unknown";
    if (e) g_error_free(e);
    return "login1 fake: " + m;
  }
  static void unref(GVariant* v) { g_variant_unref(v); }
  static std::string path_of(GVariant* v) {
    const gchar* p = nullptr;
    g_variant_get(v, "(&o)", &p);
    std::string out = p;
    g_variant_unref(v);
    return out;
  }
  GVariant* control(const char* method, GVariant* args) {
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.login1", "/org/freedesktop/login1",
                                              "org.freedesktop.DBus.Mock", method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (!r) throw std::runtime_error(fail(e));
    return r;
  }
  GDBusConnection* bus_ = nullptr;
};

}  // namespace test_support
