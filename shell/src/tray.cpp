/*
 * Puts application icons with menus in the desktop's tray through an AppIndicator library opened
 * at run time, so that a missing library becomes an error message and not a failed program start.
 * build() loads the library, makes a Host and starts it, then enters it in a registry where
 * by_id() finds it and remove_all() ends it. A Host writes its pictures as PNG files into a
 * runtime folder and hands the indicator their paths. The indicator and the menu belong to the
 * main thread, so set_image() and set_menu() pass their GTK work there, while a mutex guards the
 * path now shown.
 */
#include "shell/tray.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtk/gtk.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "shell/app.hpp"

namespace shell::tray {
namespace {

// Our own prototypes of the few calls we use; the enumerations' values are
// the library's ABI.
using Indicator = void;
using NewFn = Indicator* (*)(const char* id, const char* icon_name, int category);
using SetStatusFn = void (*)(Indicator*, int status);
using SetMenuFn = void (*)(Indicator*, GtkMenu*);
using SetIconFn = void (*)(Indicator*, const char* icon_name, const char* icon_desc);
using SetTitleFn = void (*)(Indicator*, const char* title);
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

// In the shared copy a non-null handle means that all five functions were found, so callers need
// not test them one by one.
struct Library {
  void* handle = nullptr;
  NewFn make = nullptr;
  SetStatusFn set_status = nullptr;
  SetMenuFn set_menu = nullptr;
  SetIconFn set_icon = nullptr;
  SetTitleFn set_title = nullptr;
};

// The result points at a static that stays loaded, which is why Host can keep a plain reference to
// it. A failure is not remembered: the next call goes through the names again.
std::expected<const Library*, std::string> library() {
  static std::mutex mu;
  static Library lib;
  std::lock_guard lock(mu);
  if (lib.handle) return &lib;
  const auto names = library_names();
  std::string tried;
  for (const auto& name : names) {
    // RTLD_NOW makes a library with unresolved symbols fail here, where the next name can still be
    // tried, and not at the first call into it.
    void* h = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      tried += (tried.empty() ? "" : ", ") + name;
      continue;
    }
    // Filled in a local first, so that a library lacking a function never reaches the static.
    Library l;
    l.handle = h;
    l.make = reinterpret_cast<NewFn>(::dlsym(h, "app_indicator_new"));
    l.set_status = reinterpret_cast<SetStatusFn>(::dlsym(h, "app_indicator_set_status"));
    l.set_menu = reinterpret_cast<SetMenuFn>(::dlsym(h, "app_indicator_set_menu"));
    l.set_icon = reinterpret_cast<SetIconFn>(::dlsym(h, "app_indicator_set_icon_full"));
    l.set_title = reinterpret_cast<SetTitleFn>(::dlsym(h, "app_indicator_set_title"));
    if (!l.make || !l.set_status || !l.set_menu || !l.set_icon || !l.set_title) {
      ::dlclose(h);
      tried += (tried.empty() ? "" : ", ") + name + " (incomplete)";
      continue;
    }
    lib = l;
    return &lib;
  }
  return std::unexpected(fmt::format("no tray library could be loaded (tried {})", tried));
}

std::string errno_text(int e) { return std::strerror(e); }

// The image folder: private to the user, never a link or a file.
std::expected<void, std::string> ensure_folder(const std::filesystem::path& dir) {
  // An existing folder is accepted at this point; the checks below decide whether it may be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("cannot make the tray folder {}: {}", dir.string(), errno_text(errno)));
  struct stat st {};
  // lstat does not follow a link, so a link to a folder fails the S_ISDIR test as well.
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected(fmt::format("cannot read the tray folder {}: {}", dir.string(), errno_text(errno)));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("the tray folder {} is not a folder", dir.string()));
  // The mask covers the group and other bits: 0700 & 077 is 0 and passes, 0750 & 077 is 050 and is
  // refused.
  if (st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return std::unexpected(fmt::format("the tray folder {} is not private", dir.string()));
  return {};
}

// Written beside, flushed, renamed over: a host never reads half a file.
std::expected<void, std::string> write_atomically(const std::filesystem::path& target,
                                                  const std::vector<unsigned char>& bytes) {
  // The temporary file lies in the target's own folder because rename is atomic only within one
  // file system. For icon-3.png it is .icon-3.png.tmp.
  const auto tmp = target.parent_path() / ("." + target.filename().string() + ".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(fmt::format("cannot write {}: {}", tmp.string(), errno_text(errno)));
  std::size_t done = 0;
  // write may take fewer bytes than offered, so the loop goes on from the count already done.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, since close and unlink may overwrite errno before the message is built.
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(fmt::format("cannot write {}: {}", tmp.string(), errno_text(e)));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("cannot flush {}", tmp.string()));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("cannot place {}: {}", target.string(), errno_text(e)));
  }
  return {};
}

std::filesystem::path runtime_root() {
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r) return r;
  return g_get_user_runtime_dir();
}

class Host final : public TrayIcon, public std::enable_shared_from_this<Host> {
 public:
  // folder_ is built from options_.id, not from the moved-from o, so options_ must stay declared
  // before folder_. With process 4242 and id "main" the folder is nupi-tray-4242-main, which keeps
  // processes and icons apart.
  Host(App& app, Options o, const Library& lib)
      : app_(app), lib_(lib), options_(std::move(o)),
        folder_(runtime_root() / fmt::format("nupi-tray-{}-{}", ::getpid(), options_.id)) {}

  // Releases neither the indicator nor the menu. remove() does that on the main thread, whereas
  // the last reference to a Host may be dropped elsewhere.
  ~Host() override = default;

  const std::string& id() const override { return options_.id; }

  // Main thread.
  std::expected<void, std::string> start() {
    // The picture comes first because the indicator is made with its path. The status turns active
    // last, when title and menu are in place. After a failure build() calls remove() to clear what
    // was already made.
    auto path = write_image(options_.image);
    if (!path) return std::unexpected(path.error());
    indicator_ = lib_.make(options_.id.c_str(), path->c_str(), kCategoryApplicationStatus);
    if (!indicator_) return std::unexpected(std::string("the tray library made no indicator"));
    {
      std::lock_guard lock(mu_);
      shown_ = *path;
    }
    lib_.set_title(indicator_, options_.title.c_str());
    auto menu = build_menu(options_.menu);
    lib_.set_menu(indicator_, menu);
    lib_.set_status(indicator_, kStatusActive);
    return {};
  }

  // The file is written on the calling thread and the switch is queued, so success means that the
  // picture was stored, not that it is already shown.
  std::expected<void, std::string> set_image(const Icon& image) override {
    auto path = write_image(image);
    if (!path) return std::unexpected(path.error());
    app_.post_main([self = shared_from_this(), path = *path] {
      // remove() may have run while this was queued; the new file then has no user and is deleted.
      if (!self->indicator_) {
        ::unlink(path.c_str());
        return;
      }
      self->lib_.set_icon(self->indicator_, path.c_str(), self->options_.title.c_str());
      std::string old;
      {
        std::lock_guard lock(self->mu_);
        old = std::exchange(self->shown_, path);
      }
      // Deleted only after the indicator was given the new path, so that it is not left pointing
      // at a missing file.
      if (!old.empty() && old != path) ::unlink(old.c_str());
    });
    return {};
  }

  std::expected<void, std::string> set_menu(const Menu& menu) override {
    // Separators need no id, as no activate handler is connected to them.
    for (const auto& m : menu)
      if (!m.separator && m.id.empty()) return std::unexpected(std::string("a tray menu item has no id"));
    // The lambda borrows menu and this by reference, so it relies on run_on_main returning only
    // after it has run.
    return app_.run_on_main([&]() -> std::expected<void, std::string> {
      if (!indicator_) return std::unexpected(std::string("the tray is gone"));
      lib_.set_menu(indicator_, build_menu(menu));
      return {};
    });
  }

  std::string image_path() const override {
    std::lock_guard lock(mu_);
    return shown_;
  }

  void icon_event(const IconEvent& event) override {
    // The event is copied and the Host kept alive, because the handler runs after this call has
    // returned.
    app_.post_main([self = shared_from_this(), event] {
      if (self->options_.on_icon) self->options_.on_icon(self->app_, event);
    });
  }

  // Main thread.
  void remove() {
    // Clearing the pointers makes a second call harmless and lets queued set_image() and
    // set_menu() work see that the tray is gone.
    if (indicator_) {
      g_object_unref(indicator_);
      indicator_ = nullptr;
    }
    if (menu_) {
      g_object_unref(menu_);
      menu_ = nullptr;
    }
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

 private:
  // Encoding comes before any disk access, so a malformed picture leaves no folder or file behind.
  std::expected<std::string, std::string> write_image(const Icon& image) {
    auto bytes = png(image);
    if (!bytes) return std::unexpected(bytes.error());
    if (auto r = ensure_folder(folder_); !r) return std::unexpected(r.error());
    // The atomic counter gives concurrent callers different names, icon-1.png then icon-2.png, so
    // the picture in use is not overwritten.
    const auto path = folder_ / fmt::format("icon-{}.png", next_.fetch_add(1));
    if (auto r = write_atomically(path, *bytes); !r) return std::unexpected(r.error());
    return path.string();
  }

  // Owned by one menu item's signal connection and freed by forget(). The weak pointer avoids a
  // cycle, since the Host holds the menu that holds this.
  struct Chosen {
    std::weak_ptr<Host> host;
    std::string id;
  };
  static void activated(GtkMenuItem*, gpointer data) {
    auto* c = static_cast<Chosen*>(data);
    if (auto self = c->host.lock(); self && self->options_.on_menu) self->options_.on_menu(self->app_, c->id);
  }
  static void forget(gpointer data, GClosure*) { delete static_cast<Chosen*>(data); }

  // Main thread. The old menu is dropped once the indicator holds the new one.
  GtkMenu* build_menu(const Menu& items) {
    GtkWidget* menu = gtk_menu_new();
    // A new menu starts with a floating reference; sinking it gives the Host a reference of its
    // own, dropped at the next rebuild or in remove().
    g_object_ref_sink(menu);
    for (const auto& m : items) {
      GtkWidget* w = m.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(m.text.c_str());
      if (!m.separator)
        g_signal_connect_data(w, "activate", G_CALLBACK(&Host::activated),
                              new Chosen{weak_from_this(), m.id}, &Host::forget, GConnectFlags{});
      gtk_widget_show(w);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    GtkWidget* old = std::exchange(menu_, menu);
    if (old) g_object_unref(old);
    return GTK_MENU(menu);
  }

  App& app_;
  const Library& lib_;
  Options options_;
  std::filesystem::path folder_;
  Indicator* indicator_ = nullptr;  // main thread
  GtkWidget* menu_ = nullptr;       // main thread
  std::atomic<unsigned> next_{1};
  // Guards shown_, which image_path() may read while the main thread replaces it.
  mutable std::mutex mu_;
  std::string shown_;
};

std::mutex registry_mu;
// std::less<> lets by_id() search with a string_view without building a string.
std::map<std::string, std::shared_ptr<Host>, std::less<>>& registry() {
  static std::map<std::string, std::shared_ptr<Host>, std::less<>> r;
  return r;
}

}  // namespace

// In order of preference: library() keeps the first name that loads with all its functions.
std::vector<std::string> library_names() {
#ifdef NUPI_TESTING
  // Test builds may name other libraries, ':'-separated.
  if (const char* s = std::getenv("NUPI_TEST_TRAY_LIBRARIES"); s && *s) {
    std::vector<std::string> out;
    std::string_view rest(s);
    while (!rest.empty()) {
      // "a:b" gives "a" and then "b"; without a further colon the rest is the last name.
      const auto cut = rest.find(':');
      out.emplace_back(rest.substr(0, cut));
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
    return out;
  }
#endif
  return {"libayatana-appindicator3.so.1", "libappindicator3.so.1", "libayatana-appindicator3.so",
          "libappindicator3.so"};
}

std::expected<MenuItem, std::string> item(std::string id, std::string text) {
  if (id.empty()) return std::unexpected(std::string("a tray menu item needs an id"));
  if (text.empty()) return std::unexpected(fmt::format("the tray menu item \"{}\" has no text", id));
  return MenuItem{std::move(id), std::move(text), false};
}

MenuItem separator() { return MenuItem{{}, {}, true}; }

// Expects tightly packed RGBA, four bytes a pixel: 16x16 needs exactly 1024 bytes. The pixbuf
// borrows the pixels without copying them, so image must outlive it.
std::expected<std::vector<unsigned char>, std::string> png(const Icon& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4)
    return std::unexpected(fmt::format("a tray image of {}x{} needs {} bytes, not {}", image.width, image.height,
                                       std::max(0, image.width) * std::max(0, image.height) * 4, image.rgba.size()));
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height,
                                           image.width * 4, nullptr, nullptr);
  if (!pb) return std::unexpected(std::string("cannot wrap the tray image"));
  gchar* buf = nullptr;
  gsize len = 0;
  GError* err = nullptr;
  const gboolean ok = gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", &err, nullptr);
  g_object_unref(pb);
  if (!ok) {
    std::string text = err ? err->message : "unknown";
    if (err) g_error_free(err);
    return std::unexpected("cannot encode the tray image: " + text);
  }
  // The encoder's buffer belongs to GLib, so it is copied out and released with g_free.
  std::vector<unsigned char> out(reinterpret_cast<unsigned char*>(buf), reinterpret_cast<unsigned char*>(buf) + len);
  g_free(buf);
  return out;
}

std::expected<std::shared_ptr<TrayIcon>, std::string> build(App& app, Options options) {
  if (options.id.empty()) return std::unexpected(std::string("a tray icon needs an id"));
  auto lib = library();
  if (!lib) return std::unexpected(lib.error());
  {
    std::lock_guard lock(registry_mu);
    if (registry().contains(options.id))
      return std::unexpected(fmt::format("a tray icon with id \"{}\" exists", options.id));
  }
  auto host = std::make_shared<Host>(app, std::move(options), **lib);
  if (auto r = host->start(); !r) {
    host->remove();
    return std::unexpected(r.error());
  }
  std::lock_guard lock(registry_mu);
  registry().emplace(host->id(), host);
  return host;
}

// Returns null for an unknown id. The shared pointer keeps the object alive after remove_all(),
// but its indicator is then gone.
std::shared_ptr<TrayIcon> by_id(std::string_view id) {
  std::lock_guard lock(registry_mu);
  auto it = registry().find(id);
  return it == registry().end() ? nullptr : it->second;
}

void remove_all() {
  // The entries are swapped out under the lock and ended outside it, so by_id() stops finding them
  // at once and the lock is not held during GTK and file work. Needs the main thread, as
  // Host::remove() does.
  std::map<std::string, std::shared_ptr<Host>, std::less<>> all;
  {
    std::lock_guard lock(registry_mu);
    all.swap(registry());
  }
  for (auto& [id, host] : all) host->remove();
}

}  // namespace shell::tray
