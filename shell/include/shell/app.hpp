#pragma once
// The application: builder with ordered plug-ins, the GTK main loop, windows
// by label, the invoke channel, events, managed state and the runtimes.

#include <any>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "shell/assets.hpp"
#include "shell/events.hpp"
#include "shell/folders.hpp"
#include "shell/runtime.hpp"
#include "shell/types.hpp"
#include "shell/window.hpp"

namespace shell {

// The page origin. Frozen: changing it loses every user's local storage.
inline constexpr std::string_view SCHEME = "nupi-app";
inline constexpr std::string_view ORIGIN = "nupi-app://localhost";

class App;

using CommandHandler = std::function<void(App&, const Invoke&, Responder)>;
// Consulted for every "plugin:<plugin>|<command>" call; nothing allows it,
// a text refuses it and becomes the page's error. The shell's own commands
// pass through it too: "plugin:event|listen", "|unlisten", "|emit",
// "|emit_to" (the event shim) and "plugin:window|start_dragging",
// "plugin:window|internal_toggle_maximize" (the pages' drag region).
using PermissionHook = std::function<std::optional<std::string>(
    std::string_view window, std::string_view plugin, std::string_view command)>;
using SetupHook = std::function<std::expected<void, std::string>(App&)>;
using ExitHook = std::function<void(App&)>;
using WindowEventHandler = std::function<void(App&, WindowEvent&)>;

struct Plugin {
  std::string name;                       // calls arrive as "plugin:<name>|<cmd>"
  std::vector<std::string> init_scripts;  // run in every window's top frame
  CommandHandler on_command;              // Invoke::command is the part after "|"
  SetupHook setup;                        // run in registration order while building
  ExitHook on_exit;                       // run in registration order on a clean exit
  // Run first in build(), before the toolkit starts, with the command line
  // (program path first); true means another copy took this start over and
  // the process ends with status 0.
  std::function<bool(const std::vector<std::string>& argv)> claim;
  // Run for every new window after it is built and before it is first shown.
  std::function<void(App&, const Window&)> on_window_created;
};

struct AppConfig {
  std::string identifier{APP_IDENTIFIER};
  std::string product_name = "Nupi";
  std::string version = "0.2.302";
  // Created when the loop is ready, in this order, before the set-up hook.
  std::vector<WindowOptions> windows;
  const AssetTable* assets = nullptr;     // nullptr: compiled_assets()
  std::optional<Icon> default_icon;       // for windows without an icon of their own
  std::optional<Folders> folders;         // nullptr: folders_for(identifier)
};

// Managed state by type.
class StateMap {
 public:
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    return map_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }
  template <class T>
  T* try_get() const {
    std::lock_guard lock(mu_);
    auto it = map_.find(std::type_index(typeid(T)));
    return it == map_.end() ? nullptr : static_cast<T*>(it->second.get());
  }
  void clear() {
    std::lock_guard lock(mu_);
    map_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::type_index, std::shared_ptr<void>> map_;
};

class Builder {
 public:
  explicit Builder(AppConfig config);
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // Refused (error text) when the name is empty, has "|" or ":" or is taken.
  std::expected<void, std::string> plugin(Plugin p);
  Builder& invoke_handler(CommandHandler h);
  Builder& permission(PermissionHook h);
  Builder& setup(SetupHook h);
  Builder& on_window_event(WindowEventHandler h);  // several allowed, run in order

  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    state_->manage<T>(std::move(value));
    return *this;
  }
  template <class T, class... A>
  Builder& manage_new(A&&... a) {
    return manage<T>(std::make_shared<T>(std::forward<A>(a)...));
  }

  // Initialises GTK and the web context and runs the plug-ins' set-ups in
  // registration order. Must be called on the thread that will run the loop.
  std::expected<std::unique_ptr<App>, std::string> build();

 private:
  friend class App;
  struct Parts;
  std::unique_ptr<Parts> parts_;
  std::shared_ptr<StateMap> state_;
};

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the main loop; returns the exit code. On ready: config windows, then
  // the set-up hook (a failed set-up ends the program: "Failed to setup app: "
  // + error, code 101). On exit: exit hooks, windows destroyed, the loop runs
  // on for at least 100 ms so page storage reaches the disk; after restart()
  // the same program is started again with the same arguments.
  int run();
  // Any thread.
  void exit(int code = 0);
  // `environment` ("NAME=value" entries) replaces the new image's
  // environment; without it the new image inherits this one.
  void restart(std::optional<std::vector<std::string>> environment = std::nullopt);

  // The program file as recorded at start (what restart() starts), also
  // after the file was replaced or removed; the system's error text when
  // it could not be read.
  std::expected<std::filesystem::path, std::string> executable_path() const;

  const AppConfig& config() const;
  const Folders& folders() const;
  const AssetTable& assets() const;
  Runtime& runtime();

  // Windows (any thread).
  std::expected<Window, std::string> create_window(WindowOptions options);
  std::optional<Window> window(std::string_view label);
  std::vector<std::string> window_labels();
  // Monitors in the platform's order, and the pointer (any thread).
  std::expected<std::vector<Monitor>, std::string> available_monitors();
  std::expected<PhysicalPosition, std::string> cursor_position();
  // The monitor at a point in logical desktop pixels, and the primary
  // monitor (the first one when the platform names none); nothing when
  // there is no monitor.
  std::expected<std::optional<Monitor>, std::string> monitor_at(double x, double y);
  std::expected<std::optional<Monitor>, std::string> primary_monitor();
  // The pointer in logical pixels with the primary button's state.
  std::expected<PointerState, std::string> pointer_state();

  // Events (any thread). Per window, events arrive in the order emitted.
  void emit(const std::string& event, const Json& payload);
  void emit_to(const std::string& label, const std::string& event, const Json& payload);
  // Native listeners hear every event of that name: native, page, or to any window.
  ListenerId listen(const std::string& event, EventHandler handler);
  void unlisten(ListenerId id);

  // Managed state.
  template <class T>
  T* try_state() const { return state_->try_get<T>(); }
  template <class T>
  T& state() const {
    T* p = try_state<T>();
    if (!p) state_missing(typeid(T).name());
    return *p;
  }
  template <class T>
  bool manage(std::shared_ptr<T> value) { return state_->manage<T>(std::move(value)); }

  // Main thread.
  bool on_main_thread() const;
  // Posts without waiting.
  void post_main(std::function<void()> fn);
  // The same, false once the main loop has ended (a watch thread ends then).
  bool try_post_main(std::function<void()> fn) { return post_main_checked(std::move(fn)); }
  // Runs `fn` on the main thread and waits for its result; runs at once when
  // already there. After the loop has ended the call still runs `fn` inline.
  template <class F>
  auto run_on_main(F&& fn) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (on_main_thread() || !loop_alive()) return fn();
    std::packaged_task<R()> task(std::forward<F>(fn));
    auto fut = task.get_future();
    auto shared = std::make_shared<std::packaged_task<R()>>(std::move(task));
    if (!post_main_checked([shared] { (*shared)(); })) return fn_after_loop(shared, fut);
    return fut.get();
  }

  // Internal: the GTK side lives behind this.
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  friend class Builder;
  explicit App(std::unique_ptr<Impl> impl, std::shared_ptr<StateMap> state);
  [[noreturn]] static void state_missing(const char* type);
  bool loop_alive() const;
  bool post_main_checked(std::function<void()> fn);
  template <class R>
  static R fn_after_loop(std::shared_ptr<std::packaged_task<R()>> t, std::future<R>& fut) {
    (*t)();
    return fut.get();
  }

  std::unique_ptr<Impl> impl_;
  std::shared_ptr<StateMap> state_;
};

}  // namespace shell
