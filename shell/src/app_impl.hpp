#pragma once
// The GTK/WebKit side of the App. Only shell sources include this.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/app.hpp"

namespace shell {

struct Win {
  std::string label;
  WindowOptions options;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::string token;        // proves a message came from our top-frame bridge
  std::string home_origin;  // the origin the window may show
  // Page listeners: (event, target or "" for none) -> count.
  std::map<std::pair<std::string, std::optional<std::string>>, int> listening;
  GdkWindowState state{};
  PhysicalPosition last_pos{-1, -1};
  PhysicalSize last_size{-1, -1};
  bool closing = false;
  bool shown_once = false;  // the window system has mapped it at least once
  int crashes = 0;
};

struct App::Impl {
  App* self = nullptr;
  AppConfig config;
  Folders folders;
  const AssetTable* assets = nullptr;
  std::unique_ptr<Runtime> runtime;
  std::vector<Plugin> plugins;
  CommandHandler app_handler;
  PermissionHook permission;
  SetupHook setup;
  std::vector<WindowEventHandler> window_handlers;
  std::vector<std::string> argv;  // for restart
  std::string exe_path;
  std::string exe_error;  // why exe_path is empty
  std::optional<std::vector<std::string>> restart_env;  // main thread

  WebKitWebsiteDataManager* data_manager = nullptr;
  WebKitWebContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread::id main_thread;

  // Posted work for the main thread.
  std::mutex post_mu;
  std::deque<std::function<void()>> posted;
  std::vector<std::function<void()>> late;  // releases that came after the loop
  bool wake_pending = false;
  std::atomic<bool> alive{true};

  // Main thread only.
  std::map<std::string, std::unique_ptr<Win>, std::less<>> windows;

  std::mutex listen_mu;
  std::map<ListenerId, std::pair<std::string, std::shared_ptr<EventHandler>>> native_listeners;
  ListenerId next_listener = 1;

  // Large byte answers waiting to be fetched by the page.
  std::mutex answers_mu;
  struct Held {
    Bytes bytes;
    std::chrono::steady_clock::time_point at;
  };
  std::map<std::string, Held> held_answers;

  std::atomic<int> exit_code{0};
  std::atomic<bool> restart_requested{false};
  bool exiting = false;  // main thread

  void* test_control = nullptr;

  // Main thread.
  bool post(std::function<void()> fn);
  // Runs fn on the main thread: now when called there, else posted.
  void release_on_main(std::function<void()> fn);
  void drain_late();
  void drain();
  std::expected<Window, std::string> create_window_main(WindowOptions options);
  Win* find(std::string_view label);
  void on_message(Win& w, JSCValue* value, WebKitScriptMessageReply* reply);
  void deliver(const Event& e);
  void window_event(Win& w, WindowEvent& ev);
  void begin_exit(int code, bool restart);
  void destroy_window(Win& w);
  void handle_scheme(WebKitURISchemeRequest* request);
  std::string hold_answer(Bytes bytes);

  // Runs fn(Win&) on the main thread, awaited; the error when the label is gone.
  template <class R, class F>
  std::expected<R, std::string> with_window(const std::string& label, F&& fn) {
    auto body = [&]() -> std::expected<R, std::string> {
      Win* w = find(label);
      if (!w || !w->window) return std::unexpected("window not found: " + label);
      if constexpr (std::is_void_v<R>) {
        fn(*w);
        return {};
      } else {
        return fn(*w);
      }
    };
    return self->run_on_main(body);
  }
};

std::string random_token();
std::string base64_encode(const Bytes& b);
std::string origin_of(std::string_view uri);
std::string bridge_script(const std::string& label, const std::string& token);
// Hands the window to the window manager to move with the pointer; the
// reason when there is no pointer.
std::optional<std::string> begin_move_drag(GtkWindow* window);

#ifdef NUPI_TESTING
namespace test_control {
void* start(App& app, const std::string& path);
void stop(void* handle);
}  // namespace test_control
#endif

}  // namespace shell
