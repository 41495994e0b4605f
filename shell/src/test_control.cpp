// Test control socket: lets a test drive a program on the shell. Compiled
// only into test builds.

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cairo.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <future>
#include <list>

#include <fmt/format.h>

#include "app_impl.hpp"
#include "shell/test_control.hpp"

namespace shell::test_control {

namespace {

using Reply = std::expected<Json, std::string>;
constexpr auto kOpTimeout = std::chrono::seconds(60);

// State of one control socket. start hands it out as an opaque handle and stop takes it back. The
// threads use it through a plain pointer, so they have to be joined before it is freed.
struct Control {
  App* app = nullptr;
  std::string path;
  int listen_fd = -1;
  // stop writes one byte that no thread reads, so the read end stays readable and wakes the
  // acceptor and all connections.
  int stop_pipe[2] = {-1, -1};
  std::jthread acceptor;
  std::mutex mu;
  // Threads of closed connections stay here until stop clears the list.
  std::list<std::jthread> connections;
  std::atomic<bool> closing{false};
};

// Waits for an answer that the main loop gives later.
struct Pending {
  std::promise<Reply> promise;
};

// Called when the script has ended, and owns the Pending from then on. If the request timed out
// meanwhile, its future is gone; setting the promise is still valid and the result is dropped.
void js_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &err);
  if (!v) {
    p->promise.set_value(std::unexpected(std::string(err ? err->message : "script failed")));
    if (err) g_error_free(err);
    return;
  }
  // undefined, null and values without readable JSON text all come back as null.
  Json out = nullptr;
  if (!jsc_value_is_undefined(v) && !jsc_value_is_null(v)) {
    char* text = jsc_value_to_json(v, 0);
    if (text) {
      out = Json::parse(text, nullptr, false);
      if (out.is_discarded()) out = nullptr;
      g_free(text);
    }
  }
  g_object_unref(v);
  p->promise.set_value(std::move(out));
}

// The path travels with the Pending because await may have given up, and the request's own strings
// be gone, by the time this runs.
void snapshot_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pair = static_cast<std::pair<Pending*, std::string>*>(data);
  std::unique_ptr<Pending> p(pair->first);
  std::string path = std::move(pair->second);
  delete pair;
  GError* err = nullptr;
  cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &err);
  if (!s) {
    p->promise.set_value(std::unexpected(std::string(err ? err->message : "snapshot failed")));
    if (err) g_error_free(err);
    return;
  }
  auto rc = cairo_surface_write_to_png(s, path.c_str());
  cairo_surface_destroy(s);
  if (rc != CAIRO_STATUS_SUCCESS) p->promise.set_value(std::unexpected(std::string("cannot write ") + path));
  else p->promise.set_value(Json(nullptr));
}

// Waits in steps of 50 ms to notice closing soon; otherwise stop could wait up to kOpTimeout for
// the connection's thread. Giving up neither cancels the operation nor frees its Pending, which is
// left to the callback.
Reply await(Control* c, std::future<Reply> f) {
  auto until = std::chrono::steady_clock::now() + kOpTimeout;
  while (f.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (c->closing) return std::unexpected(std::string("the app is exiting"));
    if (std::chrono::steady_clock::now() > until) return std::unexpected(std::string("timed out"));
  }
  return f.get();
}

// Runs on the connection's thread, so direct GTK and WebKit calls are wrapped in run_on_main. A
// field of the wrong type makes req.value throw, which serve turns into an error answer.
Reply handle(Control* c, const Json& req) {
  App& app = *c->app;
  auto op = req.value("op", std::string());
  auto& impl = app.impl();
  if (op == "ping") return Json("pong");
  if (op == "windows") {
    return app.run_on_main([&]() -> Reply {
      Json list = Json::array();
      for (auto& [label, w] : impl.windows) {
        if (!w->window) continue;
        // GTK counts in logical pixels and the answer is in device pixels: 400 by 300 at scale 2
        // is reported as 800 by 600.
        double s = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
        int x = 0, y = 0, width = 0, height = 0;
        gtk_window_get_position(w->window, &x, &y);
        gtk_window_get_size(w->window, &width, &height);
        const char* uri = webkit_web_view_get_uri(w->view);
        list.push_back({{"label", label},
                        {"x", static_cast<int>(x * s)},
                        {"y", static_cast<int>(y * s)},
                        {"width", static_cast<int>(width * s)},
                        {"height", static_cast<int>(height * s)},
                        {"scale", s},
                        {"visible", bool(gtk_widget_get_visible(GTK_WIDGET(w->window)))},
                        {"minimized", (w->state & GDK_WINDOW_STATE_ICONIFIED) != 0},
                        {"fullscreen", (w->state & GDK_WINDOW_STATE_FULLSCREEN) != 0},
                        {"url", uri ? uri : ""}});
      }
      return list;
    });
  }
  if (op == "eval" || op == "screenshot") {
    auto label = req.value("label", std::string());
    // Owned here until the operation has been started on the main thread; after that js_done or
    // snapshot_done frees it. The early returns before that point therefore delete it themselves.
    auto* p = new Pending;
    auto fut = p->promise.get_future();
    std::string js = req.value("js", std::string());
    std::string path = req.value("path", std::string());
    if (op == "screenshot" && (path.empty() || path[0] != '/')) {
      delete p;
      return std::unexpected(std::string("screenshot needs an absolute path"));
    }
    // The lambda's own result comes back: false means there was no such window or view, so no
    // callback will follow and p is still ours.
    bool posted = app.run_on_main([&] {
      Win* w = impl.find(label);
      if (!w || !w->view) return false;
      // The text runs as the body of an async function: "return 1 + 1" answers 2, while "1 + 1"
      // answers null. A returned promise is waited for.
      if (op == "eval") {
        webkit_web_view_call_async_javascript_function(w->view, js.c_str(), static_cast<gssize>(js.size()), nullptr,
                                                       nullptr, nullptr, nullptr, js_done, p);
      } else {
        webkit_web_view_get_snapshot(w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                     snapshot_done, new std::pair<Pending*, std::string>(p, path));
      }
      return true;
    });
    if (!posted) {
      delete p;
      return std::unexpected("window not found: " + label);
    }
    return await(c, std::move(fut));
  }
  if (op == "open_window") {
    // A window by label and page, as the program's own code would open it.
    WindowOptions o;
    o.label = req.value("label", std::string());
    o.url = req.value("url", std::string("index.html"));
    o.width = req.value("width", 400.0);
    o.height = req.value("height", 300.0);
    auto w = app.create_window(std::move(o));
    if (!w) return std::unexpected(w.error());
    return Json(nullptr);
  }
  if (op == "window") {
    // One window operation through the shell's own window interface.
    const Window w(app, req.value("label", std::string()));
    const auto what = req.value("do", std::string());
    // For resize, x and y are the width and height. A missing one is 0.
    const int x = req.value("x", 0), y = req.value("y", 0);
    std::expected<void, std::string> r;
    if (what == "move") r = w.set_position({x, y});
    else if (what == "resize") r = w.set_size({x, y});
    else if (what == "maximize") r = w.maximize();
    else if (what == "unmaximize") r = w.unmaximize();
    else if (what == "fullscreen") r = w.set_fullscreen(true);
    else if (what == "unfullscreen") r = w.set_fullscreen(false);
    else if (what == "close") r = w.close();
    else return std::unexpected("unknown window operation \"" + what + "\"");
    if (!r) return std::unexpected(r.error());
    return Json(nullptr);
  }
  if (op == "geometry") {
    // Where a window is as the shell reports it, with the monitors' work areas.
    const Window w(app, req.value("label", std::string()));
    auto pos = w.outer_position();
    auto outer = w.outer_size();
    auto inner = w.inner_size();
    // The first of the three to fail, in this order, gives the error. The scale and the state
    // flags below fall back to 1.0 and false instead, and the work areas to an empty list.
    if (!pos || !outer || !inner) return std::unexpected(!pos ? pos.error() : !outer ? outer.error() : inner.error());
    Json monitors = Json::array();
    if (auto ms = app.available_monitors())
      for (const auto& m : *ms)
        monitors.push_back({{"x", m.work_position.x}, {"y", m.work_position.y}, {"w", m.work_size.width},
                            {"h", m.work_size.height}});
    return Json{{"x", pos->x},
                {"y", pos->y},
                {"outer_w", outer->width},
                {"outer_h", outer->height},
                {"inner_w", inner->width},
                {"inner_h", inner->height},
                {"scale", w.scale_factor().value_or(1.0)},
                {"maximized", w.is_maximized().value_or(false)},
                {"fullscreen", w.is_fullscreen().value_or(false)},
                {"visible", w.is_visible().value_or(false)},
                {"work", monitors}};
  }
  return std::unexpected("unknown op \"" + op + "\"");
}

// Answers one client's requests, one JSON object per line, in order and one at a time, so a slow
// eval holds up the later requests on that connection. Closes fd on both ways out.
void serve(Control* c, int fd, std::stop_token stop) {
  pthread_setname_np(pthread_self(), "nupi-test-conn");
  // Keeps what has no newline yet: if a read brings one full line and the start of another, the
  // first is answered and the rest waits for more bytes.
  std::string buf;
  char chunk[4096];
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {c->stop_pipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // Zero means the client closed its end; an unfinished line left in buf is dropped.
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      // With exceptions off, bad JSON gives a discarded value, which is not an object and so gets
      // the error answer.
      Json req = Json::parse(line, nullptr, false);
      Json out;
      if (!req.is_object()) {
        out = {{"ok", false}, {"error", "not a JSON object"}};
      } else {
        Reply r;
        try {
          r = handle(c, req);
        } catch (const std::exception& e) {
          r = std::unexpected(std::string(e.what()));
        }
        out = r ? Json{{"ok", true}, {"value", *r}} : Json{{"ok", false}, {"error", r.error()}};
        // The id lets a client tell this answer from one it gave up waiting for.
        if (req.contains("id")) out["id"] = req["id"];
      }
      // Invalid UTF-8 is replaced, because the default handler would throw here, outside the try
      // block, and end the process.
      std::string text = out.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
      std::size_t off = 0;
      while (off < text.size()) {
        // send may take only part of the text, so off advances by what went out. MSG_NOSIGNAL
        // makes a vanished client an error return instead of a SIGPIPE.
        ssize_t w = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (w <= 0) {
          if (w < 0 && errno == EINTR) continue;
          ::close(fd);
          return;
        }
        off += static_cast<std::size_t>(w);
      }
    }
  }
  ::close(fd);
}

}  // namespace

// Returns null, with a message on stderr, when the socket cannot be set up. Any other result has
// to be passed to stop exactly once.
void* start(App& app, const std::string& path) {
  auto c = std::make_unique<Control>();
  c->app = &app;
  c->path = path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path and its closing zero must both fit: sun_path has 108 bytes on Linux, so 107 is the
  // longest path.
  if (path.size() >= sizeof addr.sun_path) {
    fmt::print(stderr, "[nupi] test socket path too long\n");
    return nullptr;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // The unlink after this removes a socket file left by an earlier run, which would make bind
  // fail.
  c->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(path.c_str());
  if (c->listen_fd < 0 || ::bind(c->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(c->listen_fd, 8) != 0 || ::pipe2(c->stop_pipe, O_CLOEXEC) != 0) {
    fmt::print(stderr, "[nupi] test socket {}: {}\n", path, std::strerror(errno));
    if (c->listen_fd >= 0) ::close(c->listen_fd);
    return nullptr;
  }
  ::chmod(path.c_str(), 0600);
  Control* raw = c.get();
  c->acceptor = std::jthread([raw](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "nupi-test-ctl");
    while (!stop.stop_requested()) {
      pollfd fds[2] = {{raw->listen_fd, POLLIN, 0}, {raw->stop_pipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents) break;
      int fd = ::accept4(raw->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(raw->mu);
      raw->connections.emplace_back([raw, fd](std::stop_token s) { serve(raw, fd, s); });
    }
  });
  return c.release();
}

void stop(void* handle) {
  if (!handle) return;
  std::unique_ptr<Control> c(static_cast<Control*>(handle));
  // Set before the joins below, because a connection may be sitting in await, where the pipe does
  // not wake it.
  c->closing = true;
  if (::write(c->stop_pipe[1], "x", 1) < 0) {
  }
  // Assigning an empty jthread asks the old one to stop and joins it. The acceptor goes first so
  // that no connection is added while the list is cleared, and the descriptors are closed only
  // after the threads that poll them have ended.
  c->acceptor = {};
  {
    std::lock_guard lock(c->mu);
    c->connections.clear();
  }
  ::close(c->listen_fd);
  ::close(c->stop_pipe[0]);
  ::close(c->stop_pipe[1]);
  ::unlink(c->path.c_str());
}

}  // namespace shell::test_control
