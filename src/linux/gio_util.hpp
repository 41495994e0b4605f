// Small owners for GIO's D-Bus objects.
#pragma once

#include <gio/gio.h>

#include <expected>
#include <memory>
#include <string>

namespace gio {

struct Unref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref>;

struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// The error's message, and the error freed.
std::string take_message(GError* err);

// Closes a connection now (its name requests are given up with it).
void close(GDBusConnection* c);

struct CloseUnref {
  void operator()(GDBusConnection* c) const {
    close(c);
    if (c) g_object_unref(c);
  }
};
using Bus = std::unique_ptr<GDBusConnection, CloseUnref>;

// A new, private connection to the session bus (never the shared one, so
// closing it closes only ours).
std::expected<Bus, std::string> session_bus();

}  // namespace gio
