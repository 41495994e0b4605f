// The test as a status-area host: reads the items the watcher lists, their
// StatusNotifierItem properties and dbusmenu layout, clicks menu items and
// counts NewIcon signals, over the session bus through GDBus.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

struct MenuEntry {
  // The number the menu's owner gave the entry. click() sends it back, and it need not match the
  // entry's position.
  int id = 0;
  std::string label;
  std::string type;  // "separator" or empty
};

// wait_item() has to succeed first: it stores the bus name and path that prop(), layout() and
// click() address. Method calls block until answered, but NewIcon signals are counted only when
// new_icons() or wait_new_icon() runs the main context.
class TrayHost {
 public:
  // On failure the connection stays null; connected() reports it and call() then returns null.
  TrayHost() { bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); }
  ~TrayHost() {
    // The subscription holds a bare pointer to this object, so it is removed before the connection
    // is released.
    if (sub_) g_dbus_connection_signal_unsubscribe(bus_, sub_);
    if (bus_) g_object_unref(bus_);
  }
  // A copy would release the same connection twice, and the signal handler would still point at
  // the first object.
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  bool connected() const { return bus_ != nullptr; }

  // "bus-name/object/path" entries the watcher holds.
  std::vector<std::string> items() {
    std::vector<std::string> out;
    GVariant* v = call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
                       "Get", g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"));
    if (!v) return out;
    GVariant* inner = nullptr;
    // The property arrives boxed in a variant. Unboxing gives a reference of its own, so both
    // inner and v are released, and only after the borrowed strings have been copied.
    g_variant_get(v, "(v)", &inner);
    GVariantIter it;
    g_variant_iter_init(&it, inner);
    const gchar* s = nullptr;
    while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
    g_variant_unref(inner);
    g_variant_unref(v);
    return out;
  }

  // Waits for the one item and keeps its address.
  bool wait_item(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto all = items();
      if (!all.empty()) {
        const auto& first = all.front();
        // The first slash divides the entry: ":1.42/StatusNotifierItem" gives the name ":1.42" and
        // the path "/StatusNotifierItem". An entry without a slash is passed over and the list is
        // read again.
        const auto slash = first.find('/');
        if (slash != std::string::npos) {
          name_ = first.substr(0, slash);
          path_ = first.substr(slash);
          // Needs name_ and path_ set just above; signals sent before this point are not counted.
          watch_new_icon();
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Fetches all properties on each call and picks one, so the value is current. A failed call, a
  // missing key and a value that is neither string nor object path all give nullopt.
  std::optional<std::string> prop(const char* key) {
    GVariant* v = call(name_.c_str(), path_.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
                       g_variant_new("(s)", "org.kde.StatusNotifierItem"));
    if (!v) return std::nullopt;
    GVariant* dict = g_variant_get_child_value(v, 0);
    GVariant* val = g_variant_lookup_value(dict, key, nullptr);
    std::optional<std::string> out;
    if (val && (g_variant_is_of_type(val, G_VARIANT_TYPE_STRING) ||
                g_variant_is_of_type(val, G_VARIANT_TYPE_OBJECT_PATH)))
      out = g_variant_get_string(val, nullptr);
    if (val) g_variant_unref(val);
    g_variant_unref(dict);
    g_variant_unref(v);
    return out;
  }

  // Returns the visible top-level entries in menu order, separators included, or an empty list
  // when a call fails.
  std::vector<MenuEntry> layout() {
    std::vector<MenuEntry> out;
    auto menu = prop("Menu");
    if (!menu) return out;
    const gchar* none[] = {nullptr};
    // Parent 0 is the menu's root, depth -1 asks for all levels, and the empty name list asks for
    // every property.
    GVariant* v = call(name_.c_str(), menu->c_str(), "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii^as)", 0, -1, none));
    if (!v) return out;
    // The reply holds a revision and then the root, itself an id, its properties and its children;
    // hence the indexes 1 and 2.
    GVariant* root = g_variant_get_child_value(v, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    GVariantIter it;
    g_variant_iter_init(&it, children);
    GVariant* child = nullptr;
    while ((child = g_variant_iter_next_value(&it))) {
      // Each child is boxed in a variant of its own and has the same three parts as the root.
      GVariant* item = g_variant_get_variant(child);
      MenuEntry e;
      GVariant* props = nullptr;
      g_variant_get_child(item, 0, "i", &e.id);
      props = g_variant_get_child_value(item, 1);
      const gchar* s = nullptr;
      if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
      if (g_variant_lookup(props, "type", "&s", &s)) e.type = s;
      // An entry without this property counts as visible. Hidden ones are dropped, so positions
      // count visible entries only: with the second of three hidden, the third is at position 1.
      bool visible = true;
      gboolean b = TRUE;
      if (g_variant_lookup(props, "visible", "b", &b)) visible = b;
      if (visible) out.push_back(e);
      g_variant_unref(props);
      g_variant_unref(item);
      g_variant_unref(child);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(v);
    return out;
  }

  // A host's click on the entry at this position (the page may have
  // relabelled them).
  bool click(std::size_t position) {
    // The layout is read again for each click, so the id sent belongs to the menu as it is now.
    const auto all = layout();
    auto menu = prop("Menu");
    if (!menu) {
      last_error = "the item has no Menu property";
      return false;
    }
    if (position >= all.size()) {
      // Positions start at 0: asking for 7 in a menu of seven says "7 entries, not 8".
      last_error = "the menu has " + std::to_string(all.size()) + " entries, not " + std::to_string(position + 1);
      return false;
    }
    GVariant* v = call(name_.c_str(), menu->c_str(), "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", all[position].id, "clicked", g_variant_new_int32(0), 0u));
    if (v) g_variant_unref(v);
    // True means the owner answered the call, not that the entry's action has finished. The
    // pointer is only compared here, after its release.
    return v != nullptr;
  }

  // NewIcon signals seen so far; pumps the bus while waiting.
  int new_icons() {
    pump();
    return new_icons_;
  }
  // Take the count before the action and pass it as beyond: with 2 seen earlier, this returns true
  // once a third arrives.
  bool wait_new_icon(int beyond, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (new_icons() > beyond) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  // The caller owns the returned value and must release it. A failure, including no answer within
  // 5000 ms, gives null and sets last_error, which a later success does not clear.
  GVariant* call(const char* dest, const char* path, const char* iface, const char* method, GVariant* args) {
    if (!bus_) return nullptr;
    GError* err = nullptr;
    GVariant* v = g_dbus_connection_call_sync(bus_, dest, path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                              5000, nullptr, &err);
    if (err) {
      last_error = err->message;
      g_error_free(err);
    }
    return v;
  }
  void watch_new_icon() {
    // One subscription per host, so a second wait_item() does not make each signal count twice.
    if (sub_) return;
    sub_ = g_dbus_connection_signal_subscribe(
        bus_, name_.c_str(), "org.kde.StatusNotifierItem", "NewIcon", path_.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer self) {
          ++static_cast<TrayHost*>(self)->new_icons_;
        },
        this, nullptr);
  }
  void pump() {
    // FALSE means do not wait: handlers for what has already arrived run here, in the caller's
    // thread, until nothing is pending.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

 public:
  std::string last_error;

 private:
  GDBusConnection* bus_ = nullptr;
  std::string name_, path_;
  guint sub_ = 0;
  int new_icons_ = 0;
};

}  // namespace e2e
