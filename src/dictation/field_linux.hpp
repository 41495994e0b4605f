// The focused text field of the foreground application, found and read over
// the AT-SPI accessibility bus. Every call blocks on D-Bus: run it on the
// blocking pool or a thread of its own, never on the main thread. No call
// reports an error: nothing, an empty list or false means no usable field.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "linux/focus.hpp"
#include "linux/gio_util.hpp"

namespace dictation::field {

// AT-SPI state bits of the first word, and the roles of text fields.
inline constexpr std::uint32_t ACTIVE = 1, DEFUNCT = 6, EDITABLE = 7, FOCUSED = 12, MULTI_LINE = 17;
inline constexpr std::uint32_t ROLE_TEXT = 61, ROLE_PARAGRAPH = 73, ROLE_EDITBAR = 77, ROLE_ENTRY = 79;

// Per-call limits: the session bus, and every accessibility question.
inline constexpr int SESSION_CALL_MS = 500;
inline constexpr int ATSPI_CALL_MS = 80;

using Connection = std::shared_ptr<GDBusConnection>;

// One accessible object. Equal when generation, bus name and path are: the
// connection handle is not compared.
struct Obj {
  std::uint64_t generation = 0;
  Connection connection;
  std::string bus_name;
  std::string path;

  bool operator==(const Obj& o) const {
    return generation == o.generation && bus_name == o.bus_name && path == o.path;
  }

  gio::Ref<GDBusProxy> proxy(const char* interface) const;
  std::optional<std::vector<std::uint32_t>> states() const;
  std::optional<std::map<std::string, std::string>> attributes() const;
  std::optional<std::uint32_t> role() const;
  std::optional<std::uint32_t> pid() const;
  std::optional<std::string> name() const;
  // Empty when the count cannot be read, is negative or passes the limit.
  std::vector<Obj> children(std::size_t limit) const;
};

// The field's text and the caret in UTF-16 code units.
struct Reading {
  std::string text;
  std::size_t caret = 0;
  bool operator==(const Reading&) const = default;
};

struct Walk {
  std::vector<std::string> texts;
  std::uint64_t count = 0;
  bool cut = false;
};

struct Identity {
  std::string name;
  std::uint32_t pid = 0;
  bool operator==(const Identity&) const = default;
};

// The cached accessibility-bus connection and its generation.
struct Bus {
  Connection connection;
  std::uint64_t generation = 0;
};
struct BusSlot {
  std::mutex mutex;
  std::optional<Bus> bus;
};
inline BusSlot BUS;
namespace bus {
inline std::atomic<std::uint64_t> NEXT{0};
// The generation a call last found closed: GDBus can go on calling a
// connection open for a moment after it closed.
inline std::atomic<std::uint64_t> CLOSED{0};
}

// What the search asks of the rest of the desktop integration. The program
// uses the real ones; tests put their own for what a test desktop lacks.
struct Desktop {
  std::function<bool()> permitted;
  std::function<std::expected<bool, std::string>()> confirmed_unlocked;
  std::function<std::expected<void, std::string>()> accessibility;
  std::function<std::string()> session_type;
  std::function<std::optional<linux_focus::Foreground>()> current;
  std::function<bool()> gnome;
  std::function<bool(std::uint32_t, std::uint32_t)> same_application;
  // /proc/<pid>/comm, trimmed.
  std::function<std::optional<std::string>(std::uint32_t)> process_name;
};
Desktop real_desktop();
// The desktop every call uses now.
Desktop desktop();
// Replaces the desktop for every later call (tests); empty members keep the real ones.
void set_desktop(Desktop d);

// The connection, opened on first use and replaced once closed.
std::optional<Bus> connection();

// Input permitted and the session confirmed unlocked.
bool allowed();
std::optional<Obj> focused();
bool safe(const Obj& o);
std::optional<Reading> read_of(const Obj& o, std::size_t limit);
std::optional<Reading> read();
std::optional<Walk> window_text(std::chrono::milliseconds budget, std::size_t nodes, std::size_t chars);
std::optional<Identity> identity(const Obj& o);

// The field rules on what an object answered.
bool safe_from(const std::vector<std::uint32_t>& states, std::uint32_t role,
               const std::map<std::string, std::string>& attributes);
// A caret in characters as UTF-16 code units over the text (stops at its end).
std::size_t utf16_caret(std::string_view text, std::size_t chars);

}  // namespace dictation::field
