/*
 * Keeps the position, size and maximised or full-screen state of windows in a JSON file, and
 * applies them again when a window with the same label is created. Setup loads the file into one
 * Store managed by the app. Window creation and the restore command read that Store, while the
 * save command and a clean exit merge the live windows into it and rewrite the file. The Store's
 * mutex guards the kept map and is released before any window is asked or moved.
 */
#include "shell/window_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "base/records.hpp"
#include "base/files.hpp"
#include "base/set_aside.hpp"

namespace shell::window_state {

namespace {

// Managed state of the plug-in: the options and what is kept.
struct Store {
  // Options and file are filled in by setup before the app manages the store and do not change
  // afterwards, so they are read without the lock.
  Options options;
  std::filesystem::path file;
  std::mutex mu;
  KeptMap kept;
  // False when an unreadable file could not be moved away; write_locked then refuses to write over
  // it.
  bool writable = true;
};

std::string errno_text(int err) { return base::errno_text(err); }

// A missing key counts as 0, but a value of the wrong type is an error, and from_text then rejects
// the whole text.
std::expected<int, std::string> int_field(const base::records::Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return 0;
  if (!it->is_number_integer()) return std::unexpected(fmt::format("\"{}\" is not a whole number", key));
  const auto v = it->get<std::int64_t>();
  // Checked at 64 bits before narrowing: 3000000000 is above the int maximum of 2147483647, so it
  // gives an error instead of a wrapped number.
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    return std::unexpected(fmt::format("\"{}\" is out of range", key));
  return static_cast<int>(v);
}

std::expected<bool, std::string> bool_field(const base::records::Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return false;
  if (!it->is_boolean()) return std::unexpected(fmt::format("\"{}\" is not true or false", key));
  return it->get<bool>();
}

// Callers must test for null, which they report as the plug-in not being registered.
Store* store_of(App& app) { return app.try_state<Store>(); }

// The caller must hold s.mu, since the whole map is turned into text here and the file is replaced
// under the same lock.
std::expected<void, std::string> write_locked(Store& s) {
  if (!s.writable)
    return std::unexpected(fmt::format("{} could not be set aside, so it is left alone", s.file.string()));
  return replace_file(s.file, to_text(s.kept));
}

// The window's state as it is now, over what was kept before.
std::optional<Kept> read_window(const Window& w, std::uint32_t flags, std::optional<Kept> before) {
  auto visible = w.is_visible();
  // A window that is hidden, or whose visibility cannot be read, keeps its old entry; with no old
  // entry the result is empty and save skips it.
  if (!visible || !*visible) return before;
  // Starting from the old entry leaves the fields that flags does not select as they were.
  Kept k = before.value_or(Kept{});
  const bool maximized = w.is_maximized().value_or(false);
  const bool fullscreen = w.is_fullscreen().value_or(false);
  const bool minimized = w.is_minimized().value_or(false);
  // A maximised or full-screen window keeps the place it will go back to.
  const bool normal = !maximized && !fullscreen && !minimized;
  // With 800x600 kept and the window now maximised at 1920x1080, width and height stay 800 and
  // 600. Without an old entry there is nothing to preserve, so the present size is taken even
  // then.
  if ((flags & SIZE) && (normal || !before)) {
    if (auto size = w.inner_size(); size && size->width > 0 && size->height > 0) {
      k.width = size->width;
      k.height = size->height;
    }
  }
  if ((flags & POSITION) && (normal || !before)) {
    if (auto pos = w.outer_position()) {
      k.x = pos->x;
      k.y = pos->y;
    }
  }
  // Written when false too, so a window that is no longer maximised loses the mark.
  if (flags & MAXIMIZED) k.maximized = maximized;
  if (flags & FULLSCREEN) k.fullscreen = fullscreen;
  return k;
}

// UTC to the second. With a four-digit year the text has 8 + 1 + 6 + 1 = 16 characters, well
// within the buffer.
std::string stamp(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace

std::string to_text(const KeptMap& kept) {
  Json out = Json::object();
  for (const auto& [label, k] : kept)
    out[label] = Json{{"x", k.x},           {"y", k.y},
                      {"width", k.width},   {"height", k.height},
                      {"maximized", k.maximized}, {"fullscreen", k.fullscreen}};
  return out.dump(2) + "\n";
}

// All or nothing: one bad entry fails the whole text, and load then sets the file aside. Unknown
// keys are ignored, and an empty object gives an empty map.
std::expected<KeptMap, std::string> from_text(std::string_view text) {
  auto parsed = base::records::parse(text);
  if (!parsed) return std::unexpected(std::string("not JSON"));
  const auto& j = *parsed;
  if (!j.is_object()) return std::unexpected(std::string("not a JSON object"));
  KeptMap out;
  for (const auto& [label, o] : j.items()) {
    if (!o.is_object()) return std::unexpected(fmt::format("the entry of \"{}\" is not an object", label));
    Kept k;
    auto x = int_field(o, "x"), y = int_field(o, "y"), w = int_field(o, "width"), h = int_field(o, "height");
    auto m = bool_field(o, "maximized"), f = bool_field(o, "fullscreen");
    // These checks must come before the values are dereferenced below.
    for (const auto* e : {&x, &y, &w, &h})
      if (!*e) return std::unexpected(e->error());
    for (const auto* e : {&m, &f})
      if (!*e) return std::unexpected(e->error());
    k = Kept{*x, *y, *w, *h, *m, *f};
    out.emplace(label, k);
  }
  return out;
}

// Never fails outright: whatever goes wrong ends up in problem, with the kept map left empty, so
// setup can go on.
Loaded load(const std::filesystem::path& file, std::chrono::system_clock::time_point now) {
  Loaded out;
  std::string problem;
  {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // No file means nothing has been kept yet, which is not a problem to report.
    if (fd < 0 && errno == ENOENT) return out;
    if (fd < 0) {
      problem = errno_text(errno);
    } else {
      std::string text;
      char buf[8192];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
      // errno is taken before close, which may change it. A read that broke off is not parsed, as
      // its text may be cut short.
      if (n < 0) problem = errno_text(errno);
      ::close(fd);
      if (problem.empty()) {
        auto kept = from_text(text);
        if (kept) {
          out.kept = std::move(*kept);
          return out;
        }
        problem = kept.error();
      }
    }
  }
  out.problem = problem;
  // Set aside under a name that is not taken yet; never overwritten.
  if (auto aside = base::set_aside_as(file, stamp(now))) {
    // An empty path still counts as success, but leaves no name to report.
    if (!aside->empty()) out.set_aside = *aside;
    return out;
  }
  // The unreadable file is still in its place, so later saves must not replace it.
  out.writable = false;
  return out;
}

std::expected<void, std::string> replace_file(const std::filesystem::path& file, std::string_view text) {
  // Writes happen under the store's lock, so one temporary name serves.
  const auto temp = file.parent_path() / ("." + file.filename().string() + ".tmp");
  if (auto r = base::replace_file(file, text, temp); !r) return std::unexpected(base::replace_failure_text(file, r.error()));
  return {};
}

std::expected<std::filesystem::path, std::string> file_path(App& app) {
  Store* s = store_of(app);
  if (!s) return std::unexpected(std::string("the window-state plug-in is not registered"));
  return s->file;
}

// Takes the lock twice: once to copy the old entries, once to merge and write. Holding it while
// waiting for the main loop could leave both stuck if the main loop were waiting for the lock.
std::expected<void, std::string> save(App& app, std::uint32_t flags) {
  Store* s = store_of(app);
  if (!s) return std::unexpected(std::string("the window-state plug-in is not registered"));
  // Windows are read first, without the lock: each read waits for the main loop.
  std::vector<std::pair<std::string, std::optional<Kept>>> now;
  KeptMap before;
  {
    std::lock_guard lock(s->mu);
    before = s->kept;
  }
  for (const auto& label : app.window_labels()) {
    if (!s->options.filter(label)) continue;
    std::optional<Kept> old;
    if (auto it = before.find(label); it != before.end()) old = it->second;
    now.emplace_back(label, read_window(Window(app, label), flags, old));
  }
  std::lock_guard lock(s->mu);
  // Only labels read above are assigned, so entries of windows that are closed now survive. If the
  // write fails, the new values stay in memory and go out with the next save.
  for (auto& [label, k] : now)
    if (k) s->kept[label] = *k;
  return write_locked(*s);
}

// A label with nothing kept is a success that changes nothing. The first step that fails ends the
// restore, leaving the earlier steps applied.
std::expected<void, std::string> restore(App& app, const std::string& label, std::uint32_t flags) {
  Store* s = store_of(app);
  if (!s) return std::unexpected(std::string("the window-state plug-in is not registered"));
  std::optional<Kept> k;
  {
    std::lock_guard lock(s->mu);
    if (auto it = s->kept.find(label); it != s->kept.end()) k = it->second;
  }
  if (!k) return {};
  Window w(app, label);
  // Sizes of 0, as from a file without these keys, are skipped. Size and position come before
  // maximising, so the place to go back to is set first.
  if ((flags & SIZE) && k->width > 0 && k->height > 0)
    if (auto r = w.set_size({k->width, k->height}); !r) return r;
  if (flags & POSITION)
    if (auto r = w.set_position({k->x, k->y}); !r) return r;
  // A kept false does not undo anything: restore only switches these states on.
  if ((flags & MAXIMIZED) && k->maximized)
    if (auto r = w.maximize(); !r) return r;
  if ((flags & FULLSCREEN) && k->fullscreen)
    if (auto r = w.set_fullscreen(true); !r) return r;
  return {};
}

Plugin plugin(Options options) {
  // Shared by the callbacks below, which outlive this call.
  auto opts = std::make_shared<Options>(std::move(options));
  Plugin p;
  p.name = "window-state";
  p.setup = [opts](App& app) -> std::expected<void, std::string> {
    auto s = std::make_shared<Store>();
    s->options = *opts;
    s->file = app.folders().config / opts->filename;
    auto loaded = load(s->file, std::chrono::system_clock::now());
    if (loaded.problem) {
      if (loaded.set_aside)
        fmt::print(stderr, "[nupi] the window state in {} was unreadable ({}); set aside as {}\n", s->file.string(),
                   *loaded.problem, loaded.set_aside->filename().string());
      else
        fmt::print(stderr, "[nupi] the window state in {} was unreadable ({}) and could not be set aside\n",
                   s->file.string(), *loaded.problem);
    }
    s->kept = std::move(loaded.kept);
    s->writable = loaded.writable;
    // Handed over only once filled, so whoever finds the store sees the loaded entries.
    app.manage<Store>(s);
    return {};
  };
  p.on_window_created = [opts](App& app, const Window& w) {
    if (!opts->filter(w.label())) return;
    if (auto r = restore(app, w.label(), opts->flags); !r)
      fmt::print(stderr, "[nupi] could not bring back the state of window {}: {}\n", w.label(), r.error());
  };
  p.on_command = [opts](App& app, const Invoke& call, Responder reply) {
    // Takes a non-negative whole number and drops bits outside ALL; -1 or a missing key gives no
    // value.
    auto flags_of = [&](const Json& a) -> std::optional<std::uint32_t> {
      if (!a.contains("flags") || !a["flags"].is_number_unsigned()) return std::nullopt;
      return static_cast<std::uint32_t>(a["flags"].get<std::uint64_t>() & ALL);
    };
    if (call.command == "filename") return reply.ok(opts->filename);
    if (call.command == "save_window_state") {
      auto flags = flags_of(call.args);
      if (!flags) return reply.fail("invalid args `flags` for command `save_window_state`");
      // save waits for the main loop at each window, so it runs on a blocking thread and replies
      // from there. The flags are copied because the local is gone by then.
      return app.runtime().spawn_blocking([&app, reply, f = *flags] {
        auto r = save(app, f);
        if (r) reply.ok(nullptr);
        else reply.fail(r.error());
      });
    }
    if (call.command == "restore_state") {
      const auto& a = call.args;
      if (!a.contains("label") || !a["label"].is_string())
        return reply.fail("invalid args `label` for command `restore_state`");
      auto flags = flags_of(a);
      if (!flags) return reply.fail("invalid args `flags` for command `restore_state`");
      auto label = a["label"].get<std::string>();
      // A filtered label and a window that does not exist get the same answer.
      if (!opts->filter(label) || !app.window(label)) return reply.fail("window not found: " + label);
      auto r = restore(app, label, *flags);
      if (r) reply.ok(nullptr);
      else reply.fail(r.error());
      return;
    }
    reply.fail(fmt::format("Command plugin:window-state|{} not found", call.command));
  };
  // Whatever the windows look like at a clean exit is kept.
  p.on_exit = [opts](App& app) {
    if (auto r = save(app, opts->flags); !r) fmt::print(stderr, "[nupi] could not keep the window state: {}\n", r.error());
  };
  return p;
}

}  // namespace shell::window_state
