// A small program on the shell, built the way a real program is: the main
// window from its settings, an app-command handler, a plug-in and a
// permission hook. Display tests drive it through the test control socket.

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include "shell/dialogs.hpp"
#include "shell/shell.hpp"

namespace {

// Filled by the page-event listener set up in main() and read by test_heard, which may run on
// different threads, hence the mutex. It is never emptied, so it holds every event since the
// start.
struct Heard {
  std::mutex mu;
  shell::Json events = shell::Json::array();
};

// Every plug-in call the permission hook was asked about.
struct Asked {
  // One mutex guards both arrays. The permission hook appends to calls and a window-event handler
  // appends to window_events; test_asked and test_window_events each empty their own array.
  std::mutex mu;
  shell::Json calls = shell::Json::array();
  shell::Json window_events = shell::Json::array();
};

// Gathers state through five separate queries, so the window may disappear between the lookup and
// the last one. A failure in any of them gives the single error "window gone", never a half-filled
// object.
std::expected<shell::Json, std::string> window_facts(shell::App& app, const std::string& label) {
  auto w = app.window(label);
  if (!w) return std::unexpected("window not found: " + label);
  auto visible = w->is_visible();
  auto minimized = w->is_minimized();
  auto fullscreen = w->is_fullscreen();
  auto size = w->inner_size();
  auto pos = w->outer_position();
  if (!visible || !minimized || !fullscreen || !size || !pos) return std::unexpected(std::string("window gone"));
  return shell::Json{{"visible", *visible}, {"minimized", *minimized}, {"fullscreen", *fullscreen},
                     {"width", size->width},  {"height", size->height},     {"x", pos->x},
                     {"y", pos->y}};
}

// Picks the command by name. Quick ones answer on the spot; the rest hand a copy of reply to a
// task and return before the answer exists. Such tasks must copy what they need from call, since
// it is only a reference, while app is captured by reference and has to outlive them.
void command(shell::App& app, const shell::Invoke& call, shell::Responder reply) {
  const auto& a = call.args;
  const std::string& c = call.command;
  if (c == "test_ping") return reply.ok(nullptr);
  if (c == "test_sync") return reply.ok({{"echo", a}, {"window", call.window}});
  if (c == "test_async") {
    // Takes two hops, a runtime task and then a 20 ms timer, so the answer comes well after the
    // handler has returned. Capturing a by value copies the Json although a itself is a reference.
    return app.runtime().spawn([&app, a, reply] {
      app.runtime().after(std::chrono::milliseconds(20), [a, reply] {
        reply.ok({{"async", true}, {"value", a.value("value", shell::Json(nullptr))}});
      });
    });
  }
  if (c == "test_bytes") {
    std::size_t n = a.value("size", 5);
    unsigned seed = a.value("seed", 3u);
    shell::Bytes b(n);
    // A predictable pattern the caller can recompute: with the defaults it is 3, 10, 17, 24, 31.
    // The cast keeps the low 8 bits, so seed 250 gives 250 and then 1.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return reply.bytes(std::move(b));
  }
  if (c == "test_fail") {
    if (a.contains("text") && a["text"].is_string()) return reply.fail("failed: " + a["text"].get<std::string>());
    return reply.fail("the test command failed on purpose");
  }
  // Leaves the handler with reply unused, to exercise the path where the shell itself must deal
  // with the exception.
  if (c == "test_throw") throw std::runtime_error("thrown inside the command");
  if (c == "test_emit") {
    auto event = a.value("event", std::string("test-event"));
    int count = a.value("count", 1);
    for (int i = 0; i < count; ++i) {
      // Without a payload the loop index is sent, so count 3 emits 0, 1, 2 and the receiver can
      // check order and loss.
      shell::Json payload = a.contains("payload") ? a["payload"] : shell::Json(i);
      if (a.contains("target")) app.emit_to(a["target"].get<std::string>(), event, payload);
      else app.emit(event, payload);
    }
    return reply.ok(nullptr);
  }
  if (c == "test_heard") {
    auto& h = app.state<Heard>();
    std::lock_guard lock(h.mu);
    // Nothing is cleared here, so a second call returns the earlier events again along with any
    // new ones.
    return reply.ok(h.events);
  }
  if (c == "test_open") {
    shell::WindowOptions o;
    o.label = a.value("label", std::string());
    o.url = a.value("url", std::string("index.html"));
    o.visible = a.value("visible", true);
    o.width = a.value("width", 400.0);
    o.height = a.value("height", 300.0);
    o.background_throttling = a.value("throttle", false);
    // Window work from a task thread: posted to the main loop and awaited.
    return app.runtime().spawn([&app, o, reply] {
      auto w = app.create_window(o);
      if (!w) return reply.fail(w.error());
      reply.ok(w->label());
    });
  }
  if (c == "test_window") {
    auto label = a.value("label", std::string("main"));
    auto action = a.value("action", std::string());
    int a_width = a.value("width", 0), a_height = a.value("height", 0);
    // The window calls may have to wait, so they run on the blocking pool and keep the task
    // threads free.
    return app.runtime().spawn_blocking([&app, label, action, a_width, a_height, reply] {
      auto w = app.window(label);
      if (!w) return reply.fail("window not found: " + label);
      // Starts out as success, so an empty or unknown action changes nothing and the command
      // simply reports the window's facts.
      std::expected<void, std::string> r;
      if (action == "hide") r = w->hide();
      else if (action == "show") r = w->show();
      else if (action == "close") r = w->close();
      else if (action == "destroy") r = w->destroy();
      else if (action == "focus") r = w->set_focus();
      else if (action == "minimize") r = w->minimize();
      else if (action == "unminimize") r = w->unminimize();
      else if (action == "resize") r = w->set_size({a_width, a_height});
      if (!r) return reply.fail(r.error());
      // After a close that was turned into a hide, the label still resolves and the facts are
      // returned; a null answer means the label is gone.
      if (!app.window(label)) return reply.ok(nullptr);  // closed for good
      reply.result(window_facts(app, label));
    });
  }
  if (c == "test_run_on_main") {
    int threads = a.value("threads", 8), each = a.value("each", 1000);
    return app.runtime().spawn_blocking([&app, threads, each, reply] {
      // Counted from all worker threads at once, so it must be atomic. on_main can be a plain int
      // because the main thread runs its increments one after another; with the defaults both
      // should end at 8 * 1000 = 8000.
      std::atomic<int> done{0};
      int on_main = 0;  // touched only on the main thread
      {
        // The inner scope ends by joining the jthreads, so done is final before the reply reads
        // it.
        std::vector<std::jthread> ts;
        for (int t = 0; t < threads; ++t)
          ts.emplace_back([&] {
            for (int i = 0; i < each; ++i) {
              int seen = app.run_on_main([&] { return ++on_main; });
              if (seen > 0) ++done;
            }
          });
      }
      reply.ok({{"done", done.load()}, {"on_main", app.run_on_main([&] { return on_main; })}});
    });
  }
  if (c == "test_web_view") {
    auto label = a.value("label", std::string("main"));
    return app.runtime().spawn_blocking([&app, label, reply] {
      auto w = app.window(label);
      if (!w) return reply.fail("window not found: " + label);
      bool on_main = false;
      std::string uri;
      // The callback writes to locals by reference and they are read right after the call, which
      // relies on it having finished by then.
      auto r = w->with_web_view([&](WebKitWebView* view) {
        on_main = app.on_main_thread();
        // WebKit owns the returned string and may give null, so it is copied inside the callback;
        // uri stays empty if there is none.
        if (const gchar* u = webkit_web_view_get_uri(view)) uri = u;
      });
      if (!r) return reply.fail(r.error());
      reply.ok({{"on_main", on_main}, {"uri", uri}});
    });
  }
  if (c == "test_labels") return reply.ok(app.window_labels());
  if (c == "test_monitors") {
    return app.runtime().spawn([&app, reply] {
      auto ms = app.available_monitors();
      // Two layers: an error means the query failed, while an empty optional means the window is
      // on no known monitor. Only the first fails the command; the second is reported as current
      // false.
      auto cur = app.window("main") ? app.window("main")->current_monitor() : std::unexpected(std::string("no main"));
      auto cursor = app.cursor_position();
      if (!ms || !cur || !cursor) return reply.fail("monitor query failed");
      shell::Json list = shell::Json::array();
      for (const auto& m : *ms)
        list.push_back({{"x", m.position.x}, {"y", m.position.y}, {"w", m.size.width}, {"h", m.size.height},
                        {"wx", m.work_position.x}, {"wy", m.work_position.y}, {"ww", m.work_size.width},
                        {"wh", m.work_size.height}, {"scale", m.scale}});
      reply.ok({{"monitors", list}, {"current", cur->has_value()}, {"cursor", {cursor->x, cursor->y}}});
    });
  }
  if (c == "test_window_events") {
    auto& asked = app.state<Asked>();
    std::lock_guard lock(asked.mu);
    // Copying and emptying under one lock means an event arriving meanwhile is neither lost nor
    // reported twice.
    shell::Json out = asked.window_events;
    asked.window_events = shell::Json::array();
    return reply.ok(out);
  }
  if (c == "test_asked") {
    auto& asked = app.state<Asked>();
    std::lock_guard lock(asked.mu);
    shell::Json out = asked.calls;
    asked.calls = shell::Json::array();
    return reply.ok(out);
  }
  if (c == "test_quit") {
    // Answered before exit is requested, since the page may not be reachable afterwards.
    reply.ok(nullptr);
    return app.exit(a.value("code", 0));
  }
  if (c == "test_restart") {
    reply.ok(nullptr);
    return app.restart();
  }
  reply.fail(fmt::format("command {} not found", c));
}

}  // namespace

int main() {
  shell::AppConfig config;
  config.windows.push_back(shell::main_window_options());
  shell::Builder builder(std::move(config));

  // Shared by the app's managed state and the closures below, so the commands read the same object
  // the hooks write to.
  auto heard = std::make_shared<Heard>();
  builder.manage<Heard>(heard);
  builder.invoke_handler(command);
  // Only windows whose label begins with "guest" are refused plug-in calls.
  auto asked = std::make_shared<Asked>();
  builder.manage<Asked>(asked);
  builder.permission([asked](std::string_view window, std::string_view plugin, std::string_view cmd)
                         -> std::optional<std::string> {
    // Recorded before the decision, so refused calls are listed too. For window guest1 calling
    // order on first, the entry is "guest1 first|order" and the refusal "first.order not allowed
    // on window guest1". Calls to event are not recorded but can still be refused.
    if (plugin != "event") {
      std::lock_guard lock(asked->mu);
      asked->calls.push_back(fmt::format("{} {}|{}", window, plugin, cmd));
    }
    if (window.starts_with("guest")) return fmt::format("{}.{} not allowed on window {}", plugin, cmd, window);
    return std::nullopt;
  });
  // Records the order in which set-up hooks ran; the plug-ins' order command returns it. It has no
  // lock: only the set-up hooks write to it.
  auto order = std::make_shared<std::vector<std::string>>();
  for (const char* name : {"first", "second"}) {
    shell::Plugin p;
    p.name = name;
    // Appends to whatever list is already there, so each plug-in's script works whether or not
    // another ran before it.
    p.init_scripts.push_back(fmt::format("window.__TEST_PLUGINS__ = (window.__TEST_PLUGINS__ || []).concat(['{}']);", name));
    p.setup = [order, n = std::string(name)](shell::App&) -> std::expected<void, std::string> {
      order->push_back(n);
      return {};
    };
    p.on_command = [order](shell::App&, const shell::Invoke& call, shell::Responder r) {
      if (call.command == "order") return r.ok(*order);
      r.ok({{"plugin_args", call.args}, {"window", call.window}});
    };
    p.on_exit = [n = std::string(name)](shell::App&) { std::fprintf(stderr, "exit hook %s\n", n.c_str()); };
    if (auto ok = builder.plugin(std::move(p)); !ok) {
      std::fprintf(stderr, "valid plugin: %s\n", ok.error().c_str());
      return 101;
    }
  }
  // The shell's dialog plug-in, granted to every window but a guest's.
  if (auto ok = builder.plugin(shell::dialog::plugin()); !ok) {
    std::fprintf(stderr, "valid plugin: %s\n", ok.error().c_str());
    return 101;
  }
  // Close and destroy events, as the handlers see them.
  builder.on_window_event([asked](shell::App&, shell::WindowEvent& ev) {
    const char* kind = ev.kind() == shell::WindowEventKind::CloseRequested ? "close-requested"
                       : ev.kind() == shell::WindowEventKind::Destroyed    ? "destroyed"
                                                                            : nullptr;
    // Other kinds of window event leave before the lock is taken.
    if (!kind) return;
    std::lock_guard lock(asked->mu);
    asked->window_events.push_back(ev.label() + " " + kind);
  });
  // The main window only hides on close, as the real program does.
  builder.on_window_event([](shell::App& app, shell::WindowEvent& ev) {
    // Preventing the close keeps main and its label alive; other windows close normally.
    if (ev.label() == "main" && ev.kind() == shell::WindowEventKind::CloseRequested) {
      ev.prevent_close();
      if (auto w = app.window("main")) (void)w->hide();
    }
  });
  builder.setup([heard, order](shell::App& app) -> std::expected<void, std::string> {
    order->push_back("setup");
    app.listen("page-event", [heard](const shell::Event& e) {
      std::lock_guard lock(heard->mu);
      // A missing source becomes an empty string but a missing target becomes null, so the test
      // can tell "no target" from a named one.
      heard->events.push_back({{"payload", e.payload}, {"source", e.source.value_or("")},
                               {"target", e.target ? shell::Json(*e.target) : shell::Json(nullptr)}});
    });
    // Requires the configured windows to exist by the time set-up runs, and reports an error
    // instead of starting without one.
    if (!app.window("main")) return std::unexpected(std::string("no main window at set-up"));
    return {};
  });

  auto app = builder.build();
  if (!app) {
    std::fprintf(stderr, "building the app failed: %s\n", app.error().c_str());
    return 101;
  }
  return (*app)->run();
}
