/*
 * Builds and runs the desktop app: Builder collects configuration, plug-ins and hooks, and build()
 * spends them to set up GTK, the web context, the runtime and the App. run() then creates the
 * windows inside the main loop and stays there until an exit or restart is asked for. Pages send
 * messages that on_message routes to built-in, plug-in or app commands, while handle_scheme serves
 * page files and large byte answers. Windows belong to the main thread; other threads reach it
 * through a locked queue that post() fills and drain() empties. At the end, blocking work gets a
 * limited wait before the process returns, restarts or leaves.
 */
#include <fcntl.h>
#include <signal.h>
#include <glib-unix.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "app_impl.hpp"
#include "shell/envelope.hpp"
#include "shell/start_marks.hpp"
#include "shell/test_control.hpp"

namespace shell {

namespace {

// hold_answer makes paths under this prefix and handle_scheme takes what follows it as the key, so
// both depend on the same text. A page file stored under this path could not be reached.
constexpr std::string_view kAnswerPath = "/__nupi/answer/";
// Byte answers above this go through a fetch instead of the reply.
constexpr std::size_t kInlineBytes = 64 * 1024;
// Storage of the web process reaches the disk while the loop runs on.
constexpr guint kExitDrainMs = 150;
// How long an exit waits for blocking work still running (a browser trip,
// a long transfer); past it the process ends without it.
constexpr std::chrono::milliseconds kExitPoolGrace{1500};
// How often the web process weighs its own memory (the engine's default: 30 s).
constexpr double kMemoryPollSec = 120;

// The kernel ends each argument with a zero byte, so "app\0--x\0" gives two entries and an empty
// argument in the middle is kept. The result serves the plug-ins' claim check and is passed on
// again at a restart.
std::vector<std::string> read_cmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> out;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// The chmod also tightens a folder that already existed, but touches only the last part of the
// path, not parents created on the way. Failures are not reported.
void make_private_dir(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  ::chmod(p.c_str(), 0700);
}

// Accepts ASCII-style names such as "window-state" and refuses an empty one. The cast is needed
// because isalnum is undefined for negative char values.
bool valid_plugin_name(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

// Needs a pointer to a real exception, so it is called from inside catch blocks. Anything not
// derived from std::exception gets the fixed text.
std::string what_of(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

// ---------------------------------------------------------------- Builder

struct Builder::Parts {
  AppConfig config;
  std::vector<Plugin> plugins;
  CommandHandler app_handler;
  PermissionHook permission;
  SetupHook setup;
  std::vector<WindowEventHandler> window_handlers;
};

// The state map stays outside Parts, so it survives the reset of parts_ in build() and can be
// handed to the App.
Builder::Builder(AppConfig config) : parts_(std::make_unique<Parts>()), state_(std::make_shared<StateMap>()) {
  parts_->config = std::move(config);
}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

// A refused plug-in leaves the list as it was. "event" is reserved because on_message answers that
// name itself, before it looks through the plug-ins. The order of registration is also the order
// in which claims, setups and exit hooks run.
std::expected<void, std::string> Builder::plugin(Plugin p) {
  if (!valid_plugin_name(p.name)) return std::unexpected(fmt::format("invalid plug-in name \"{}\"", p.name));
  if (p.name == "event") return std::unexpected(std::string("plug-in name \"event\" is the shell's own"));
  for (const auto& q : parts_->plugins)
    if (q.name == p.name) return std::unexpected(fmt::format("plug-in \"{}\" is already registered", p.name));
  parts_->plugins.push_back(std::move(p));
  return {};
}
Builder& Builder::invoke_handler(CommandHandler h) {
  parts_->app_handler = std::move(h);
  return *this;
}
Builder& Builder::permission(PermissionHook h) {
  parts_->permission = std::move(h);
  return *this;
}
Builder& Builder::setup(SetupHook h) {
  parts_->setup = std::move(h);
  return *this;
}
// Handlers add up here, whereas a second call of invoke_handler, permission or setup replaces the
// earlier one.
Builder& Builder::on_window_event(WindowEventHandler h) {
  parts_->window_handlers.push_back(std::move(h));
  return *this;
}

namespace {
// The pointer is the one build() registers with the context. It stays good when ownership moves
// into the App, since moving a unique_ptr does not move the object.
void on_scheme(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<App::Impl*>(data)->handle_scheme(request);
}
}  // namespace

// Works once: the parts are moved out early, so a later call gets "builder already used" even when
// the first one failed further down.
std::expected<std::unique_ptr<App>, std::string> Builder::build() {
  if (!parts_) return std::unexpected(std::string("builder already used"));
  auto impl = std::make_unique<App::Impl>();
  impl->config = std::move(parts_->config);
  impl->plugins = std::move(parts_->plugins);
  impl->app_handler = std::move(parts_->app_handler);
  impl->permission = std::move(parts_->permission);
  impl->setup = std::move(parts_->setup);
  impl->window_handlers = std::move(parts_->window_handlers);
  parts_.reset();
  // Whichever thread calls build() becomes the main thread, and run() refuses any other.
  impl->main_thread = std::this_thread::get_id();
  impl->argv = read_cmdline();
  {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    // Linux adds this suffix to the link's target once the running file has been removed or
    // replaced. Cutting its 10 characters gives back the plain path, where a newer program may now
    // lie, and restart starts that one.
    if (constexpr std::string_view gone = " (deleted)"; exe.ends_with(gone)) exe.resize(exe.size() - gone.size());
    if (!ec) impl->exe_path = exe;
    else impl->exe_error = ec.message();
  }
  // Another copy may take this start over, before any toolkit work.
  for (auto& p : impl->plugins) {
    // std::exit does not unwind this function, so nothing built so far is destroyed; at this point
    // no folder, display connection or runtime exists yet.
    if (p.claim && p.claim(impl->argv)) {
      std::fflush(nullptr);
      std::exit(0);
    }
  }

  if (impl->config.folders) {
    impl->folders = *impl->config.folders;
  } else {
    auto f = folders_for(impl->config.identifier);
    if (!f) return std::unexpected(f.error());
    impl->folders = *f;
  }
  // The table is only pointed to, not owned, so one given in the configuration must outlive the
  // App.
  impl->assets = impl->config.assets ? impl->config.assets : &compiled_assets();
  if (!impl->assets->find("/index.html")) return std::unexpected(std::string("the page set has no /index.html"));

  start_marks::mark("toolkit-init");
  // Unlike gtk_init, this form returns false without a display instead of ending the process, so
  // the caller gets an error it can show.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
  start_marks::mark("toolkit-ready");

  make_private_dir(impl->folders.local_data);
  make_private_dir(impl->folders.local_data / "webview");
  make_private_dir(impl->folders.cache / "webview");
  // One data folder for every window, fixed for ever: the pages' storage lives here.
  auto data_dir = (impl->folders.local_data / "webview").string();
  auto cache_dir = (impl->folders.cache / "webview").string();
  impl->data_manager = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                       "base-cache-directory", cache_dir.c_str(), nullptr);
  // The web process measures its own memory at each poll of its pressure
  // handler by walking /proc/self/smaps: tens of milliseconds for a page
  // like ours, the largest wake of an idle window at the engine's default
  // 30 s. Our page is our own and its memory moves slowly, so a slower
  // poll still catches a page that grows out of bounds.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(pressure, kMemoryPollSec);
  // The pressure settings can be given only while the context is being constructed, which is why
  // it is made with g_object_new. The context keeps a copy, so ours is freed straight after.
  impl->context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", impl->data_manager,
                                                  "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  std::string scheme(SCHEME);
  webkit_web_context_register_uri_scheme(impl->context, scheme.c_str(), on_scheme, impl.get(), nullptr);
  auto* security = webkit_web_context_get_security_manager(impl->context);
  // Pages on the scheme count as a secure context, as https pages do, and the next call lets
  // requests to the scheme take part in CORS.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (start_marks::on())
    g_signal_connect(impl->context, "initialize-web-extensions",
                     G_CALLBACK(+[](WebKitWebContext*, gpointer) { start_marks::mark("web-process-spawn"); }), nullptr);

  start_marks::mark("web-context-ready");
  impl->runtime = std::make_unique<Runtime>();
  start_marks::mark("runtime-ready");
  // From here on an early return destroys the App, so its destructor releases the context, the
  // data manager and the runtime.
  std::unique_ptr<App> app(new App(std::move(impl), state_));
  app->impl_->self = app.get();

  // Set-up runs before the configured windows exist and before the loop turns; tasks posted from
  // here wait for the loop. The first failure, returned or thrown, stops the build, and later
  // plug-ins are not set up.
  for (auto& p : app->impl_->plugins) {
    if (!p.setup) continue;
    std::expected<void, std::string> r;
    start_marks::mark("plugin-setup", p.name);
    try {
      r = p.setup(*app);
    } catch (...) {
      r = std::unexpected(what_of(std::current_exception()));
    }
    start_marks::mark("plugin-setup-end", p.name);
    if (!r) return std::unexpected(fmt::format("plug-in \"{}\" failed to initialise: {}", p.name, r.error()));
  }
  return app;
}

// ---------------------------------------------------------------- App

App::App(std::unique_ptr<Impl> impl, std::shared_ptr<StateMap> state)
    : impl_(std::move(impl)), state_(std::move(state)) {}

// The order matters: first no new posts, then the workers' shutdown, then the releases those
// workers left in the late list. Windows go before the web context they were made in.
App::~App() {
  impl_->alive = false;
  if (impl_->runtime) impl_->runtime->shutdown();
  impl_->drain_late();
  for (auto& [label, w] : impl_->windows)
    if (w->window) gtk_widget_destroy(GTK_WIDGET(w->window));
  impl_->windows.clear();
  if (impl_->context) g_object_unref(impl_->context);
  if (impl_->data_manager) g_object_unref(impl_->data_manager);
  if (impl_->loop) g_main_loop_unref(impl_->loop);
}

// The caller has no value to go on with, so the process ends after naming the type.
void App::state_missing(const char* type) {
  fmt::print(stderr, "[nupi] state not managed: {}\n", type);
  std::abort();
}

const AppConfig& App::config() const { return impl_->config; }
const Folders& App::folders() const { return impl_->folders; }
const AssetTable& App::assets() const { return *impl_->assets; }
Runtime& App::runtime() { return *impl_->runtime; }

bool App::on_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }
bool App::loop_alive() const { return impl_->alive.load(); }
void App::post_main(std::function<void()> fn) { impl_->post(std::move(fn)); }
bool App::post_main_checked(std::function<void()> fn) { return impl_->post(std::move(fn)); }

// Several posts share one wake-up: three tasks posted before the loop turns attach one source, and
// drain() runs all three in order. False means the loop has ended and the task was dropped.
// Testing alive under the lock matches run(), which clears it under the same lock, so no task
// slips in after the last drain.
bool App::Impl::post(std::function<void()> fn) {
  std::lock_guard lock(post_mu);
  if (!alive) return false;
  posted.push_back(std::move(fn));
  if (!wake_pending) {
    wake_pending = true;
    // A source of its own: never run inline, even when posted from the loop.
    GSource* source = g_idle_source_new();
    // Idle sources start at a lower priority, behind redrawing; the default priority keeps posted
    // tasks from waiting for a busy window to finish painting.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          static_cast<Impl*>(data)->drain();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    // A null context means the main one, and attaching from another thread wakes it. The context
    // holds its own reference, so ours can be dropped.
    g_source_attach(source, nullptr);
    g_source_unref(source);
  }
  return true;
}

// Runs at once on the main thread and is posted from others. post() is given a copy, so fn is
// still whole for the late list when the post is refused.
void App::Impl::release_on_main(std::function<void()> fn) {
  if (std::this_thread::get_id() == main_thread) return fn();
  if (post(fn)) return;
  // The loop is gone: the main thread runs these once the workers have ended.
  std::lock_guard lock(post_mu);
  late.push_back(std::move(fn));
}

// Takes the list under the lock but runs it outside, since a task that takes post_mu again would
// otherwise block for ever.
void App::Impl::drain_late() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(post_mu);
    batch.swap(late);
  }
  for (auto& fn : batch) fn();
}

// The flag is cleared in the same locked step as the swap. A task posted while this batch runs
// therefore attaches a new source and waits for a later turn, so tasks that post themselves again
// cannot hold the loop.
void App::Impl::drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(post_mu);
    batch.swap(posted);
    wake_pending = false;
  }
  for (auto& fn : batch) {
    // An exception must not pass through GLib's C code, and one failing task should not cost the
    // others their turn.
    try {
      fn();
    } catch (...) {
      fmt::print(stderr, "[nupi] main-thread task failed: {}\n", what_of(std::current_exception()));
    }
  }
}

std::expected<Window, std::string> App::create_window(WindowOptions options) {
  return run_on_main([&] { return impl_->create_window_main(std::move(options)); });
}

// The answer holds only for the moment of the look-up: for a caller on another thread, the window
// may close before the handle is used.
std::optional<Window> App::window(std::string_view label) {
  std::string l(label);
  bool exists = run_on_main([&] { return impl_->find(l) != nullptr; });
  if (!exists) return std::nullopt;
  return Window(*this, l);
}

std::vector<std::string> App::window_labels() {
  return run_on_main([&] {
    std::vector<std::string> out;
    for (const auto& [label, w] : impl_->windows) out.push_back(label);
    return out;
  });
}

// The pointer is borrowed from the map and lasts only as long as the window's entry.
Win* App::Impl::find(std::string_view label) {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

// ---------------------------------------------------------------- events

void App::emit(const std::string& event, const Json& payload) {
  // The event is copied into the task, so the caller's arguments may go at once. Delivery happens
  // on a later turn of the loop, even from the main thread, and is silently dropped once the loop
  // has ended.
  impl_->post([this, e = Event{event, payload, std::nullopt, std::nullopt}] { impl_->deliver(e); });
}

void App::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  impl_->post([this, e = Event{event, payload, label, std::nullopt}] { impl_->deliver(e); });
}

// May be called from any thread. The handler sits behind a shared pointer so that a delivery under
// way can keep it while unlisten erases the entry.
ListenerId App::listen(const std::string& event, EventHandler handler) {
  std::lock_guard lock(impl_->listen_mu);
  ListenerId id = impl_->next_listener++;
  impl_->native_listeners.emplace(id, std::make_pair(event, std::make_shared<EventHandler>(std::move(handler))));
  return id;
}

// An unknown id does nothing. A delivery that has already gathered its handlers may still call
// this one after the return.
void App::unlisten(ListenerId id) {
  std::lock_guard lock(impl_->listen_mu);
  impl_->native_listeners.erase(id);
}

void App::Impl::deliver(const Event& e) {
  // Pages: only windows with a listener that hears it.
  std::string script;
  for (auto& [label, w] : windows) {
    if (!w->view) continue;
    bool hears = false;
    // An event without a target reaches every listener of its name. For target "main", a listener
    // without a target hears it only in the window labelled "main", while one that listens for
    // "main" hears it in whichever window it lives.
    for (const auto& [key, count] : w->listening) {
      if (count <= 0 || key.first != e.name) continue;
      const auto& lt = key.second;
      if (!e.target || (!lt ? *e.target == label : *lt == *e.target)) {
        hears = true;
        break;
      }
    }
    if (!hears) continue;
    // The script is the same for every window, so it is built at the first one that hears; with no
    // listener, nothing is serialised.
    if (script.empty()) {
      // JSON text doubles as script literals here. The replace handler turns invalid UTF-8 into
      // the replacement character, where the default would throw.
      Json name = e.name, target = e.target ? Json(*e.target) : Json(nullptr);
      script = fmt::format("window.__NUPI_IPC__&&window.__NUPI_IPC__.dispatch({},{},{});",
                           name.dump(-1, ' ', false, Json::error_handler_t::replace),
                           e.payload.dump(-1, ' ', false, Json::error_handler_t::replace),
                           target.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
  // Native listeners hear every event of their name.
  std::vector<std::shared_ptr<EventHandler>> hs;
  {
    // The handlers are gathered under the lock and called after it is released, so a handler may
    // itself listen or unlisten without a deadlock.
    std::lock_guard lock(listen_mu);
    for (const auto& [id, l] : native_listeners)
      if (l.first == e.name) hs.push_back(l.second);
  }
  for (const auto& h : hs) {
    try {
      (*h)(e);
    } catch (...) {
      fmt::print(stderr, "[nupi] event listener failed: {}\n", what_of(std::current_exception()));
    }
  }
}

// ---------------------------------------------------------------- invoke channel

std::string App::Impl::hold_answer(Bytes bytes) {
  // The lock is needed because answers may arrive from worker threads. Old entries are swept when
  // a new answer is held, not by a timer.
  std::lock_guard lock(answers_mu);
  auto now = std::chrono::steady_clock::now();
  // An answer nobody fetched within a minute is dropped.
  for (auto it = held_answers.begin(); it != held_answers.end();)
    it = now - it->second.at > std::chrono::minutes(1) ? held_answers.erase(it) : std::next(it);
  std::string id = random_token();
  held_answers.emplace(id, Held{std::move(bytes), now});
  return std::string(kAnswerPath) + id;
}

namespace {

// A reply waiting for its answer. Its value is built in the JavaScriptCore
// context of the message it answers: a value from another VM corrupts the
// heap of the one that serialises it.
struct PendingReply {
  // Both references are needed because the answer may come long after the message callback has
  // returned. Copying is forbidden, as each reference is given back exactly once.
  PendingReply(WebKitScriptMessageReply* r, JSCValue* message)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// Main thread only. The page receives JSON text holding one of "ok", "err", "b64" or "fetch". Zero
// bytes inside strings are escaped by the dump, so passing a C string loses nothing.
void send_reply(const std::shared_ptr<PendingReply>& p, const Json& body) {
  auto text = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  JSCValue* v = jsc_value_new_string(p->context, text.c_str());
  webkit_script_message_reply_return_value(p->reply, v);
  g_object_unref(v);
}

}  // namespace

void App::Impl::on_message(Win& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  // The last holder of a reply may be a worker thread; WebKit's objects are
  // let go on the main thread only.
  std::shared_ptr<PendingReply> pending(new PendingReply(reply, value), [this](PendingReply* p) {
    release_on_main([p] { delete p; });
  });
  auto refuse = [&](const std::string& text) { send_reply(pending, Json{{"err", text}}); };

  // Only our own pages speak to the native side.
  const char* uri = webkit_web_view_get_uri(w.view);
  // The address is that of the page now in the view, and null counts as foreign. The check comes
  // before any of the message is read.
  if (!uri || origin_of(uri) != ORIGIN) return refuse("refused: the page is not on the app origin");

  std::string text;
  if (jsc_value_is_string(value)) {
    // JavaScriptCore allocates this copy, so it must be freed here. A message that is not a string
    // leaves the text empty and goes to the reader like that.
    char* s = jsc_value_to_string(value);
    text = s;
    g_free(s);
  }
  auto msg = envelope::read(text, w.token);
  if (!msg) return refuse(msg.error());

  Invoke call;
  // The label comes from the window that received the message, not from its text, so a page cannot
  // speak in another window's name.
  call.window = w.label;
  std::string cmd = std::move(msg->cmd);
  call.args = std::move(msg->args);

  // The command may answer now or later, from any thread; holding pending keeps the reply alive
  // until then.
  Responder responder([this, pending](Answer a) {
    // Shared so that the task posted to the main thread carries a pointer, not a copy of a
    // possibly large body.
    auto body = std::make_shared<Json>();
    if (!a) {
      *body = Json{{"err", a.error()}};
    } else if (auto* j = std::get_if<Json>(&*a)) {
      *body = Json{{"ok", std::move(*j)}};
    } else {
      auto& bytes = std::get<Bytes>(*a);
      // Exactly 65536 bytes still travel inline, as 87384 base64 characters; one byte more is
      // held, and the page gets a path to fetch instead.
      if (bytes.size() <= kInlineBytes) *body = Json{{"b64", base64_encode(bytes)}};
      else *body = Json{{"fetch", hold_answer(std::move(bytes))}};
    }
    // The reply object belongs to the main thread.
    if (self->on_main_thread()) send_reply(pending, *body);
    else post([pending, body] { send_reply(pending, *body); });
  });

  // A throwing handler becomes a failed answer, so the page is not left waiting and nothing
  // unwinds into WebKit's C code.
  auto run = [&](const CommandHandler& h) {
    try {
      h(*self, call, responder);
    } catch (...) {
      responder.fail(what_of(std::current_exception()));
    }
  };

  // Three outcomes: an error for a malformed name, an empty value for one of the app's own
  // commands, or a plug-in name with its command.
  auto named = envelope::plugin_command(cmd);
  if (!named) return responder.fail(named.error());
  if (*named) {
    std::string plugin = std::move((*named)->plugin);
    call.command = std::move((*named)->command);
    // Asked for every plug-in command, the built-in "event" and "window" ones included, but not
    // for the app's own commands. A hook that throws counts as a refusal.
    if (permission) {
      std::optional<std::string> no;
      try {
        no = permission(w.label, plugin, call.command);
      } catch (...) {
        no = what_of(std::current_exception());
      }
      if (no) return responder.fail(*no);
    }
    if (plugin == "event") {
      const Json& a = call.args;
      // The contains test must come first, because indexing a const Json with a missing key is
      // undefined. It is also false when the arguments are not an object.
      auto event = a.contains("event") && a["event"].is_string() ? a["event"].get<std::string>() : std::string();
      if (event.empty()) return responder.fail("missing event name");
      std::optional<std::string> target;
      if (a.contains("target") && a["target"].is_string()) target = a["target"].get<std::string>();
      Json payload = a.contains("payload") ? a["payload"] : Json(nullptr);
      if (call.command == "listen") {
        // Counts listeners for each pair of event and target: after two listens and one unlisten
        // the window still hears the event, and the second unlisten removes the entry. An unlisten
        // without a match still succeeds.
        ++w.listening[{event, target}];
      } else if (call.command == "unlisten") {
        auto it = w.listening.find({event, target});
        if (it != w.listening.end() && --it->second <= 0) w.listening.erase(it);
      } else if (call.command == "emit") {
        // We are already on the main thread, so the listeners are served before the page gets its
        // answer, unlike App::emit, which posts. The last field names the sending window.
        deliver(Event{event, payload, std::nullopt, w.label});
      } else if (call.command == "emit_to") {
        if (!target) return responder.fail("missing target label");
        deliver(Event{event, payload, target, w.label});
      } else {
        return responder.fail(fmt::format("command {} not found", cmd));
      }
      return responder.ok(nullptr);
    }
    // The window's request for attention: any value asks (the window
    // manager marks the window urgent), null withdraws it.
    if (plugin == "window" && call.command == "request_user_attention") {
      if (!w.window) return responder.fail("window not found: " + w.label);
      const Json& a = call.args;
      // A missing "value" withdraws the request just as null does, while false or 0 still asks.
      const bool ask = a.is_object() && a.contains("value") && !a["value"].is_null();
      gtk_window_set_urgency_hint(w.window, ask ? TRUE : FALSE);
      return responder.ok(nullptr);
    }
    if (plugin == "window" && (call.command == "start_dragging" || call.command == "internal_toggle_maximize")) {
      if (!w.window) return responder.fail("window not found: " + w.label);
      if (call.command == "start_dragging") {
        if (auto failed = begin_move_drag(w.window)) return responder.fail(*failed);
      } else if (w.options.resizable && w.options.maximizable) {
        // Toggles from the window's present state. A window that may not be resized or maximised
        // is left alone, and the command still succeeds.
        if (gtk_window_is_maximized(w.window)) gtk_window_unmaximize(w.window);
        else gtk_window_maximize(w.window);
      }
      return responder.ok(nullptr);
    }
    // A plug-in without a command handler gets the same "not found" answer as one that was never
    // registered.
    for (auto& p : plugins) {
      if (p.name != plugin) continue;
      if (!p.on_command) break;
      return run(p.on_command);
    }
    return responder.fail(fmt::format("plugin {} not found", plugin));
  }

  call.command = cmd;
  if (!app_handler) return responder.fail(fmt::format("command {} not found", cmd));
  run(app_handler);
}

// ---------------------------------------------------------------- page scheme

void App::Impl::handle_scheme(WebKitURISchemeRequest* request) {
  // Each way out of this function must finish the request exactly once, with an error or a
  // response, or the page would wait for ever.
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri || origin_of(uri) != ORIGIN) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path ? raw_path : "/";
  // The request path WebKit hands over may still carry a query or fragment.
  if (auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);

  Bytes body;
  std::string type;
  guint status = 200;
  // The view can be null; without a known asker an answer path is refused, while page files are
  // still served.
  WebKitWebView* asker = webkit_uri_scheme_request_get_web_view(request);
  const char* asker_uri = asker ? webkit_web_view_get_uri(asker) : nullptr;
  if (path.starts_with(kAnswerPath) && (!asker_uri || origin_of(asker_uri) != ORIGIN)) {
    // Byte answers go only to our own pages.
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "refused");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  if (path.starts_with(kAnswerPath)) {
    // An answer can be fetched once: it is moved out and erased, so a second request for the same
    // path gets a 404. The lock keeps out workers that add answers meanwhile.
    std::lock_guard lock(answers_mu);
    auto it = held_answers.find(path.substr(kAnswerPath.size()));
    if (it == held_answers.end()) {
      status = 404;
      std::string msg = "answer not found";
      body.assign(msg.begin(), msg.end());
      type = "text/plain";
    } else {
      body = std::move(it->second.bytes);
      held_answers.erase(it);
      type = "application/octet-stream";
    }
  } else {
    auto r = resolve(*assets, path);
    if (!r) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "page set unreadable");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    body = std::move(r->body);
    type = r->content_type;
  }
  // Moving the bytes to the heap lets GLib read them in place without a copy. The free function
  // deletes them when the last reference goes, which may be after this function returns.
  auto* held = new Bytes(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(held->data(), held->size(),
                                             [](gpointer p) { delete static_cast<Bytes*>(p); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  auto* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  // Text is served as UTF-8.
  std::string full_type = type.starts_with("text/") ? type + "; charset=utf-8" : type;
  webkit_uri_scheme_response_set_content_type(response, full_type.c_str());
  // The response takes ownership of the headers, so they are not released below, unlike the
  // response, stream and bytes, where we drop our own references.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---------------------------------------------------------------- loop, exit

void App::exit(int code) {
  // Only asks for the exit and returns at once, so a command handler can call it and still finish
  // its work.
  impl_->post([this, code] { impl_->begin_exit(code, false); });
}

void App::restart(std::optional<std::vector<std::string>> environment) {
  impl_->post([this, env = std::move(environment)]() mutable {
    // The environment is taken only when no exit is under way, so a late restart cannot change the
    // one an earlier restart asked for.
    if (!impl_->exiting) impl_->restart_env = std::move(env);
    impl_->begin_exit(0, true);
  });
}

std::expected<std::filesystem::path, std::string> App::executable_path() const {
  if (impl_->exe_path.empty()) return std::unexpected(impl_->exe_error.empty() ? "unknown" : impl_->exe_error);
  return std::filesystem::path(impl_->exe_path);
}

// The first call decides: after exit(3), a restart is ignored and the process ends with 3. The
// flag is set before the hooks run, so a hook that asks for an exit does not start a second round.
// Hooks still find the windows in place.
void App::Impl::begin_exit(int code, bool restart) {
  if (exiting) return;
  exiting = true;
  exit_code = code;
  restart_requested = restart;
  for (auto& p : plugins) {
    if (!p.on_exit) continue;
    try {
      p.on_exit(*self);
    } catch (...) {
      fmt::print(stderr, "[nupi] exit hook of \"{}\" failed: {}\n", p.name, what_of(std::current_exception()));
    }
  }
  // Web views first, then the loop runs on so the web process writes its storage.
  std::vector<Win*> all;
  // The pointers are copied first, so the walk does not depend on the map staying unchanged while
  // windows are destroyed.
  for (auto& [label, w] : windows) all.push_back(w.get());
  for (Win* w : all) destroy_window(*w);
  g_timeout_add(
      kExitDrainMs,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<Impl*>(data)->loop);
        return G_SOURCE_REMOVE;
      },
      this);
}

// Returns the requested exit code, 101 for the wrong thread or a failed setup hook, or 1 when a
// restart could not start the program. After a successful restart it does not return.
int App::run() {
  if (!on_main_thread()) {
    fmt::print(stderr, "[nupi] the app must run on the thread that built it\n");
    return 101;
  }
  impl_->loop = g_main_loop_new(nullptr, FALSE);

  // GLib calls this from the loop, not inside the signal handler, so exit hooks may lock and
  // allocate. Staying installed means a second Ctrl-C meets begin_exit's early return, and the
  // source ids stay good for removal after the loop.
  auto on_signal = [](gpointer data) -> gboolean {
    static_cast<Impl*>(data)->begin_exit(0, false);
    return G_SOURCE_CONTINUE;
  };
  // A plug-in that already handles SIGTERM (the recording's last words, which
  // end the program in order with a fallback of their own) keeps it.
  struct sigaction current{};
  // With no new action given, sigaction only reads the current one. With SA_SIGINFO set, the
  // handler is stored in another member, so sa_handler must not be compared.
  bool term_free = ::sigaction(SIGTERM, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
                   (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN);
  // GLib source ids are above zero, so 0 can mark that no handler was added.
  guint term = term_free ? g_unix_signal_add(SIGTERM, on_signal, impl_.get()) : 0;
  guint intr = g_unix_signal_add(SIGINT, on_signal, impl_.get());

#ifdef NUPI_TESTING
  if (const char* sock = std::getenv(std::string(test_control::SOCKET_ENV).c_str()); sock && *sock)
    impl_->test_control = test_control::start(*this, sock);
#endif

  // Queued so that windows and the setup hook run inside the loop. The hook comes after the
  // configured windows and can find them by label; if it fails, the app exits with 101.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* impl = static_cast<Impl*>(data);
        // A window that cannot be created is reported and the rest still follow; it does not stop
        // the app.
        for (const auto& o : impl->config.windows) {
          auto w = impl->create_window_main(o);
          if (!w) fmt::print(stderr, "[nupi] cannot create window \"{}\": {}\n", o.label, w.error());
        }
        if (impl->setup) {
          std::expected<void, std::string> r;
          start_marks::mark("setup");
          try {
            r = impl->setup(*impl->self);
          } catch (...) {
            r = std::unexpected(what_of(std::current_exception()));
          }
          start_marks::mark("setup-end");
          if (!r) {
            fmt::print(stderr, "Failed to setup app: {}\n", r.error());
            impl->begin_exit(101, false);
          }
        }
        return G_SOURCE_REMOVE;
      },
      impl_.get(), nullptr);

  start_marks::mark("loop-start");
  // Blocks here until the timer set by begin_exit quits the loop.
  g_main_loop_run(impl_->loop);

  if (term) g_source_remove(term);
  g_source_remove(intr);
  // Nothing posted from now on waits for a loop that is gone.
  {
    // From here post() refuses new tasks and release_on_main puts its work on the late list. The
    // drain below runs what was accepted before.
    std::lock_guard lock(impl_->post_mu);
    impl_->alive = false;
  }
  impl_->drain();
#ifdef NUPI_TESTING
  if (impl_->test_control) test_control::stop(impl_->test_control);
  impl_->test_control = nullptr;
#endif
  // Waits at most 1.5 seconds and tells how many tasks still run. The late list is drained after
  // this, so it includes the releases that workers made while ending.
  const std::size_t stragglers = impl_->runtime->shutdown_within(kExitPoolGrace);
  impl_->drain();
  impl_->drain_late();
  // Runs the sources that are ready, without waiting for more. A wake-up left by post() holds a
  // plain pointer to Impl, so it should fire here, on an empty queue, while Impl still exists.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  if (stragglers > 0)
    fmt::print(stderr, "[nupi] exit: {} blocking task(s) did not end in time, left behind\n", stragglers);

  if (impl_->restart_requested) {
    // execve wants arrays of plain pointers closed by a null. They point into strings owned by
    // impl_, which stay in place until the call.
    std::vector<char*> args;
    for (auto& a : impl_->argv) args.push_back(a.data());
    args.push_back(nullptr);
    // A successful execve replaces the process and discards text still in the stdio buffers.
    std::fflush(nullptr);
    std::vector<char*> env;
    // An environment that was given but is empty starts the program with no variables at all; when
    // none was given, the present one is passed on.
    if (impl_->restart_env) {
      for (auto& e : *impl_->restart_env) env.push_back(e.data());
      env.push_back(nullptr);
    }
    char** envp = impl_->restart_env ? env.data() : environ;
    // The program file by its name, so a replaced file is the one that starts.
    if (!impl_->exe_path.empty()) ::execve(impl_->exe_path.c_str(), args.data(), envp);
    ::execve("/proc/self/exe", args.data(), envp);
    // Reached only when both attempts failed, because execve returns only on failure; errno tells
    // of the last one.
    fmt::print(stderr, "[nupi] restart failed: {}\n", std::strerror(errno));
    return 1;
  }
  // A task left running may still use what the destructors would free.
  if (stragglers > 0) {
    // _exit does not write out the stdio buffers, so they are flushed by hand first.
    std::fflush(nullptr);
    ::_exit(impl_->exit_code);
  }
  return impl_->exit_code;
}

}  // namespace shell
