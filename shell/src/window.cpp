/*
 * Creates the application's GTK windows, each with a WebKit view, and carries out the operations
 * on them. create_window_main() checks the options, builds the view and its scripts, connects the
 * signals, enters the Win in the windows map and loads the page last. The signal handlers find
 * their Win again by label and turn GTK signals into WindowEvents for the registered handlers,
 * until on_destroy() takes the entry out. A Window holds a label and reaches its Win through
 * with_window(). Sizes and places are reported in physical pixels, that is GTK's units times the
 * scale factor, except where a comment says otherwise.
 */
#include <cmath>

#include <fmt/format.h>

#include "app_impl.hpp"
#include "shell/start_marks.hpp"

namespace shell {

WindowOptions main_window_options(std::string title) {
  WindowOptions o;
  o.label = "main";
  o.url = "index.html";
  o.title = std::move(title);
  o.width = 1100;
  o.height = 720;
  o.min_width = 720;
  o.min_height = 520;
  o.background_color = Rgba{0x1c, 0x1b, 0x19, 0xff};
  // create_window_main() answers false by switching off WebKit's throttling of timers and hidden
  // pages.
  o.background_throttling = false;
  return o;
}

namespace {

// Labels: letters, digits and - / : _ (what event targets and grants match).
bool valid_label(std::string_view l) {
  if (l.empty()) return false;
  for (char c : l)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

// Addresses with a scheme pass unchanged; the rest are paths under ORIGIN. "index.html" and
// "//index.html" both become ORIGIN followed by "/index.html".
std::string page_url(const std::string& url) {
  if (url.find("://") != std::string::npos || url.starts_with("data:") || url.starts_with("about:")) return url;
  std::string path = url;
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  return std::string(ORIGIN) + "/" + path;
}

// Features are matched by identifier, so one that the installed WebKit does not list is simply
// passed over.
void turn_off_throttling(WebKitSettings* settings) {
  static constexpr const char* kOff[] = {"HiddenPageDOMTimerThrottling", "DOMTimersThrottling",
                                         "HiddenPageCSSAnimationSuspension"};
  WebKitFeatureList* all = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
    WebKitFeature* f = webkit_feature_list_get(all, i);
    const char* id = webkit_feature_get_identifier(f);
    for (const char* off : kOff)
      if (id && std::string_view(id) == off) webkit_settings_set_feature_enabled(settings, f, FALSE);
  }
  webkit_feature_list_unref(all);
}

double scale_of(GtkWindow* w) { return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(w))); }

// The data of one signal connection. It holds the label and not a Win pointer, since the Win can
// be gone when a signal arrives; impl is a bare pointer and must outlive the connections.
struct Link {
  App::Impl* impl;
  std::string label;
};

// Null once on_destroy() has taken the window out of the map, so callers must test the result.
Win* win_of(gpointer data) {
  auto* l = static_cast<Link*>(data);
  return l->impl->find(l->label);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  Win* w = win_of(data);
  // Requests for a new window are dropped. TRUE tells WebKit that the decision was made here,
  // FALSE leaves it to WebKit's default.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* req = webkit_navigation_action_get_request(nav);
  std::string uri = req ? webkit_uri_request_get_uri(req) : "";
  std::string origin = origin_of(uri);
  bool ok = (w && !w->home_origin.empty() && origin == w->home_origin) || uri == "about:blank" ||
            uri == "about:srcdoc" || uri.starts_with("blob:" + std::string(ORIGIN) + "/") ||
            (w && w->home_origin.empty());
  if (!ok) {
    // Without a readable origin the first 64 characters are logged, which keeps a long address
    // from filling the log.
    fmt::print(stderr, "[nupi] navigation refused: {}\n", origin.empty() ? uri.substr(0, 64) : origin);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// A null answer means that no view is supplied, so a page's attempt to open another window comes
// to nothing.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* l = static_cast<Link*>(data);
  Win* w = l->impl->find(l->label);
  // FALSE leaves the message unhandled; TRUE below tells WebKit that the reply is taken care of.
  if (!w || !w->view) return FALSE;
  l->impl->on_message(*w, value, reply);
  return TRUE;
}

void on_crashed(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  Win* w = win_of(data);
  if (!w) return;
  // A crashed page comes back; one that keeps crashing is left alone.
  bool reload = reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API && ++w->crashes <= 3;
  fmt::print(stderr, "[nupi] the page of window {} ended ({}){}\n", w->label,
             reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crash",
             reload ? "; reloading" : "");
  if (reload) webkit_web_view_reload(view);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (start_marks::on()) {
    const auto& label = static_cast<Link*>(data)->label;
    if (event == WEBKIT_LOAD_STARTED) start_marks::mark("load-started", label);
    else if (event == WEBKIT_LOAD_COMMITTED) start_marks::mark("load-committed", label);
    else if (event == WEBKIT_LOAD_FINISHED) start_marks::mark("load-finished", label);
  }
  // A new document has no listeners yet.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  if (Win* w = win_of(data)) w->listening.clear();
}

#ifdef NUPI_TESTING
void on_start_mark(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!value || !jsc_value_is_string(value)) return;
  char* s = jsc_value_to_string(value);
  start_marks::page_mark(s);
  g_free(s);
}
#endif

// The close request goes to the handlers first, and one of them can keep the window open. TRUE is
// returned after destroying too, because the work is already done and GTK's default must not
// repeat it.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* l = static_cast<Link*>(data);
  Win* w = l->impl->find(l->label);
  if (!w) return FALSE;
  WindowEvent ev(WindowEventKind::CloseRequested, w->label);
  l->impl->window_event(*w, ev);
  if (ev.close_prevented()) return TRUE;
  l->impl->destroy_window(*w);
  return TRUE;
}

// Sends Resized and Moved only when the values changed. The event argument is unused, which lets
// on_map() call this with null.
gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto* l = static_cast<Link*>(data);
  Win* w = l->impl->find(l->label);
  if (!w || !w->window) return FALSE;
  double s = scale_of(w->window);
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  // At scale 2 a GTK place of 100,50 is reported as 200,100.
  PhysicalPosition pos{static_cast<int>(x * s), static_cast<int>(y * s)};
  PhysicalSize size{static_cast<int>(width * s), static_cast<int>(height * s)};
  std::string label = w->label;
  if (size != w->last_size) {
    // Stored before the handlers run, so that a nested configure with the same size is not
    // reported again.
    w->last_size = size;
    WindowEvent ev(WindowEventKind::Resized, label);
    ev.size = size;
    ev.position = pos;
    ev.scale = s;
    l->impl->window_event(*w, ev);
  }
  // Looked up afresh because a Resized handler may have destroyed the window, leaving the old
  // pointer dangling.
  w = l->impl->find(label);
  if (w && pos != w->last_pos) {
    w->last_pos = pos;
    WindowEvent ev(WindowEventKind::Moved, label);
    ev.size = size;
    ev.position = pos;
    ev.scale = s;
    l->impl->window_event(*w, ev);
  }
  // FALSE lets GTK's own configure handling go on, which it needs to lay the window out.
  return FALSE;
}

// Mapped means placed: the window manager has put it where it stands, so
// its place and size are reported again as real ones.
gboolean on_map(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* l = static_cast<Link*>(data);
  Win* w = l->impl->find(l->label);
  if (!w || !w->window) return FALSE;
  if (!w->shown_once) {
    start_marks::mark("window-mapped", w->label);
    // Set before the events go out, because outer_size() answers 0x0 until then and a handler may
    // ask for it.
    w->shown_once = true;
    // Forgetting the last values makes on_configure() report the place and size even when they
    // equal those seen before mapping.
    w->last_pos = {-1, -1};
    w->last_size = {-1, -1};
    on_configure(widget, nullptr, data);
  }
  return FALSE;
}

gboolean on_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
  // Kept because is_minimized(), is_maximized() and is_fullscreen() answer from this copy.
  if (Win* w = win_of(data)) w->state = e->new_window_state;
  return FALSE;
}

// Connected to both focus signals; e->in tells them apart.
gboolean on_focus(GtkWidget*, GdkEventFocus* e, gpointer data) {
  auto* l = static_cast<Link*>(data);
  if (Win* w = l->impl->find(l->label)) {
    WindowEvent ev(e->in ? WindowEventKind::Focused : WindowEventKind::Unfocused, w->label);
    l->impl->window_event(*w, ev);
  }
  return FALSE;
}

void on_scale(GObject*, GParamSpec*, gpointer data) {
  auto* l = static_cast<Link*>(data);
  if (Win* w = l->impl->find(l->label); w && w->window) {
    WindowEvent ev(WindowEventKind::ScaleChanged, w->label);
    ev.scale = scale_of(w->window);
    l->impl->window_event(*w, ev);
  }
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* l = static_cast<Link*>(data);
  auto it = l->impl->windows.find(l->label);
  if (it == l->impl->windows.end()) return;
  // Taken out of the map before the handlers run, so they no longer find the window by its label,
  // while the local pointer keeps the Win alive for the event.
  std::unique_ptr<Win> w = std::move(it->second);
  l->impl->windows.erase(it);
  // GTK is already tearing the widgets down, so the pointers are cleared before the handlers see
  // the event.
  w->window = nullptr;
  w->view = nullptr;
  WindowEvent ev(WindowEventKind::Destroyed, w->label);
  l->impl->window_event(*w, ev);
  // Drops the reference that create_window_main() obtained when it made the content manager.
  if (w->content) g_object_unref(w->content);
  w->content = nullptr;
}

// Runs when the connection's closure is released, so a Link lives as long as its connection.
void free_link(gpointer data, GClosure*) { delete static_cast<Link*>(data); }

// Allocates a separate Link per connection, since free_link() deletes one for each; sharing one
// would free it twice.
template <class F>
void connect(gpointer instance, const char* signal, F handler, App::Impl* impl, const std::string& label) {
  g_signal_connect_data(instance, signal, G_CALLBACK(handler), new Link{impl, label}, free_link, GConnectFlags(0));
}

}  // namespace

void App::Impl::window_event(Win& w, WindowEvent& ev) {
  (void)w;
  // A throwing handler is logged and the next one still runs. The exception must not leave this
  // loop, as the callers are mostly GTK callbacks and C code cannot be unwound through.
  for (auto& h : window_handlers) {
    try {
      h(*self, ev);
    } catch (...) {
      fmt::print(stderr, "[nupi] window event handler failed\n");
    }
  }
}

void App::Impl::destroy_window(Win& w) {
  if (w.window) gtk_widget_destroy(GTK_WIDGET(w.window));  // on_destroy removes it
}

// Touches GTK directly and so needs the main thread. The checks come before anything is allocated,
// so a refusal leaves nothing behind.
std::expected<Window, std::string> App::Impl::create_window_main(WindowOptions o) {
  if (exiting) return std::unexpected(std::string("the app is exiting"));
  if (!valid_label(o.label)) return std::unexpected(fmt::format("invalid window label \"{}\"", o.label));
  if (find(o.label)) return std::unexpected(fmt::format("a window labelled \"{}\" already exists", o.label));

  auto w = std::make_unique<Win>();
  w->label = o.label;
  w->token = random_token();
  std::string url = page_url(o.url);
  // The origin that on_decide_policy() compares later navigations with.
  w->home_origin = origin_of(url);

  w->content = webkit_user_content_manager_new();
  // Scripts run in the top frame only, before the page's own. The bridge is added first, then
  // those of the plug-ins and of the options, so later ones can build on it.
  auto add_script = [&](const std::string& source) {
    WebKitUserScript* s = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content, s);
    webkit_user_script_unref(s);
  };
  add_script(bridge_script(w->label, w->token));
  for (const auto& p : plugins)
    for (const auto& s : p.init_scripts) add_script(s);
  for (const auto& s : o.init_scripts) add_script(s);
  // The name must match the detail after "::" in the signal connected below, or messages would not
  // arrive.
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, "nupi", nullptr);
  connect(w->content, "script-message-with-reply-received::nupi", on_script_message, this, w->label);
#ifdef NUPI_TESTING
  if (start_marks::on() && w->label == "main") {
    add_script(start_marks::page_script());
    webkit_user_content_manager_register_script_message_handler(w->content, start_marks::PAGE_HANDLER);
    g_signal_connect(w->content, (std::string("script-message-received::") + start_marks::PAGE_HANDLER).c_str(),
                     G_CALLBACK(on_start_mark), nullptr);
  }
#endif

  WebKitSettings* settings = webkit_settings_new();
  bool devtools = o.devtools.value_or(
#ifdef NUPI_TESTING
      true
#else
      false
#endif
  );
  webkit_settings_set_enable_developer_extras(settings, devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  if (!o.background_throttling) turn_off_throttling(settings);

  // The context and the content manager can be given only while the view is constructed, hence
  // g_object_new with properties.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                         w->content, "settings", settings, nullptr));
  g_object_unref(settings);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window = GTK_WINDOW(win);
  gtk_window_set_title(w->window, o.title.empty() ? config.product_name.c_str() : o.title.c_str());
  // The window's own icon goes before the configured one. If the pixel count does not fit the
  // size, no icon is set and creation goes on.
  const std::optional<Icon>& icon = o.icon ? o.icon : config.default_icon;
  if (icon && icon->width > 0 && icon->height > 0 &&
      icon->rgba.size() == static_cast<std::size_t>(icon->width) * static_cast<std::size_t>(icon->height) * 4) {
    GBytes* px = g_bytes_new(icon->rgba.data(), icon->rgba.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(px, GDK_COLORSPACE_RGB, TRUE, 8, icon->width, icon->height, icon->width * 4);
    gtk_window_set_icon(w->window, pb);
    g_object_unref(pb);
    g_bytes_unref(px);
  }
  gtk_window_set_default_size(w->window, static_cast<int>(o.width), static_cast<int>(o.height));
  GdkGeometry geom{};
  int mask = 0;
  // One limit is enough to set the hint; the missing side becomes 0 here and G_MAXSHORT below,
  // which amounts to no limit.
  if (o.min_width || o.min_height) {
    geom.min_width = static_cast<int>(o.min_width.value_or(0));
    geom.min_height = static_cast<int>(o.min_height.value_or(0));
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (o.max_width || o.max_height) {
    geom.max_width = static_cast<int>(o.max_width.value_or(G_MAXSHORT));
    geom.max_height = static_cast<int>(o.max_height.value_or(G_MAXSHORT));
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask) gtk_window_set_geometry_hints(w->window, nullptr, &geom, GdkWindowHints(mask));
  gtk_window_set_resizable(w->window, o.resizable);
  gtk_window_set_decorated(w->window, o.decorations);
  gtk_window_set_deletable(w->window, o.closable);
  gtk_window_set_skip_taskbar_hint(w->window, o.skip_taskbar);
  gtk_window_set_skip_pager_hint(w->window, o.skip_taskbar);
  gtk_window_set_keep_above(w->window, o.always_on_top);
  gtk_window_set_keep_below(w->window, o.always_on_bottom);
  gtk_window_set_accept_focus(w->window, o.focusable);
  gtk_window_set_focus_on_map(w->window, o.focus && o.focusable);
  if (o.visible_on_all_workspaces) gtk_window_stick(w->window);
  if (o.center) gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
  // A place needs both coordinates; with one of them missing it is ignored. Coming after the
  // centring hint, an explicit place is asked for as well.
  if (o.x && o.y) gtk_window_move(w->window, static_cast<int>(*o.x), static_cast<int>(*o.y));
  if (o.parent)
    if (Win* p = find(*o.parent); p && p->window) gtk_window_set_transient_for(w->window, p->window);
  if (o.maximized) gtk_window_maximize(w->window);
  if (o.fullscreen) gtk_window_fullscreen(w->window);

  if (o.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(win);
    // The visual with alpha must be chosen before the window is realized, so this stands ahead of
    // show and realize below.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, visual);
    gtk_widget_set_app_paintable(win, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  } else if (o.background_color) {
    const auto& c = *o.background_color;
    // GdkRGBA runs from 0 to 1, so the channels are divided by 255: 0xff becomes 1.0.
    GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(w->view, &rgba);
    // The window itself shows the colour too, before the web view has drawn.
    GtkCssProvider* css = gtk_css_provider_new();
    // Doubled braces print as single ones. For main_window_options() the colour reads
    // rgba(28,27,25,1.000): CSS takes the channels as 0 to 255 but alpha as 0 to 1.
    auto rule = fmt::format("window {{ background-color: rgba({},{},{},{:.3f}); }}", c.r, c.g, c.b, c.a / 255.0);
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }

  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
  connect(w->view, "decide-policy", on_decide_policy, this, w->label);
  connect(w->view, "create", on_create, this, w->label);
  connect(w->view, "load-changed", on_load_changed, this, w->label);
  connect(w->view, "web-process-terminated", on_crashed, this, w->label);
  connect(win, "delete-event", on_delete, this, w->label);
  connect(win, "configure-event", on_configure, this, w->label);
  connect(win, "window-state-event", on_state, this, w->label);
  connect(win, "map-event", on_map, this, w->label);
  connect(win, "focus-in-event", on_focus, this, w->label);
  connect(win, "focus-out-event", on_focus, this, w->label);
  connect(win, "notify::scale-factor", on_scale, this, w->label);
  connect(win, "destroy", on_destroy, this, w->label);

  // From here on o is empty; later steps must read raw->options.
  w->options = std::move(o);
  Win* raw = w.get();
  const std::string label = raw->label;
  // Entered before the plug-ins are told and the page is loaded, since both find the window by its
  // label.
  windows.emplace(label, std::move(w));

  for (const auto& p : plugins) {
    if (!p.on_window_created) continue;
    try {
      p.on_window_created(*self, Window(*self, label));
    } catch (...) {
      fmt::print(stderr, "[nupi] plug-in \"{}\" failed on the new window {}\n", p.name, label);
    }
  }
  // A plug-in may have destroyed the window in its callback, so the pointer is fetched again
  // before use.
  raw = find(label);
  if (!raw || !raw->window) return std::unexpected("window not found: " + label);

  gtk_widget_show(GTK_WIDGET(raw->view));
  // A hidden window is still realized, which gives it the GdkWindow that
  // set_ignore_cursor_events() and the position queries look for.
  if (raw->options.visible) gtk_widget_show(win);
  else gtk_widget_realize(win);
  start_marks::mark("window-created", raw->label);
  // Loaded last, so that scripts, signal handlers and plug-ins are in place before the first
  // document starts.
  webkit_web_view_load_uri(raw->view, url.c_str());
  return Window(*self, raw->label);
}

// ---------------------------------------------------------------- Window

namespace {
using Void = std::expected<void, std::string>;
}

namespace {
// An empty input shape: the pointer goes to whatever lies beneath.
void no_input(GdkWindow* g) {
  cairo_region_t* empty = cairo_region_create();
  gdk_window_input_shape_combine_region(g, empty, 0, 0);
  cairo_region_destroy(empty);
}
// A reparenting window manager (openbox) copies a window's input shape to
// its frame only on a change made after it took the window in, and it
// takes a window in anew at each map; until then its frame takes the
// clicks. So the shape is set again once the window is mapped.
gboolean no_input_again(GtkWidget* widget, GdkEvent*, gpointer) {
  if (GdkWindow* g = gtk_widget_get_window(widget)) no_input(g);
  // FALSE lets the other handlers of the map event run too.
  return FALSE;
}
}  // namespace

// The body captures the method's arguments by reference, so it depends on with_window() finishing
// it before returning. In the body w is the Win that belongs to the label.
#define WINDOW_OP(name, body) \
  Void Window::name const { return app_->impl().with_window<void>(label_, [&](Win & w) body); }

WINDOW_OP(show(), { gtk_widget_show(GTK_WIDGET(w.window)); })
WINDOW_OP(hide(), { gtk_widget_hide(GTK_WIDGET(w.window)); })
WINDOW_OP(set_focus(), { gtk_window_present(w.window); })
WINDOW_OP(unminimize(), { gtk_window_deiconify(w.window); })
WINDOW_OP(minimize(), { gtk_window_iconify(w.window); })
WINDOW_OP(maximize(), { gtk_window_maximize(w.window); })
WINDOW_OP(unmaximize(), { gtk_window_unmaximize(w.window); })
WINDOW_OP(set_fullscreen(bool on), {
  if (on) gtk_window_fullscreen(w.window);
  else gtk_window_unfullscreen(w.window);
})
WINDOW_OP(set_always_on_top(bool on), { gtk_window_set_keep_above(w.window, on); })
WINDOW_OP(set_skip_taskbar(bool on), {
  gtk_window_set_skip_taskbar_hint(w.window, on);
  gtk_window_set_skip_pager_hint(w.window, on);
})
WINDOW_OP(set_title(const std::string& title), { gtk_window_set_title(w.window, title.c_str()); })
WINDOW_OP(set_ignore_cursor_events(bool on), {
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w.window));
  if (!g) return;
  g_signal_handlers_disconnect_by_func(w.window, reinterpret_cast<gpointer>(no_input_again), nullptr);
  if (on) {
    // Applied at once for a window already mapped; the connection below repeats it at later maps.
    // Any earlier connection was removed above, so repeated calls do not pile up.
    no_input(g);
    g_signal_connect(w.window, "map-event", G_CALLBACK(no_input_again), nullptr);
  } else {
    // A null region, unlike an empty one, removes the shape, and the whole window takes input
    // again.
    gdk_window_input_shape_combine_region(g, nullptr, 0, 0);
  }
})
WINDOW_OP(set_position(PhysicalPosition p), {
  double s = scale_of(w.window);
  gtk_window_move(w.window, static_cast<int>(p.x / s), static_cast<int>(p.y / s));
})
WINDOW_OP(set_size(PhysicalSize sz), {
  double s = scale_of(w.window);
  gtk_window_resize(w.window, std::max(1, static_cast<int>(sz.width / s)), std::max(1, static_cast<int>(sz.height / s)));
})
WINDOW_OP(destroy(), { app_->impl().destroy_window(w); })
WINDOW_OP(reload(), { webkit_web_view_reload(w.view); })
WINDOW_OP(eval(const std::string& script), {
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
})

#undef WINDOW_OP

std::optional<std::string> begin_move_drag(GtkWindow* window) {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return "no pointer";
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
  return std::nullopt;
}

Void Window::start_dragging() const {
  // Two failures are kept apart: r tells whether the window was reached, failed whether the drag
  // could start.
  std::optional<std::string> failed;
  auto r = app_->impl().with_window<void>(label_, [&](Win& w) { failed = begin_move_drag(w.window); });
  if (!r) return r;
  if (failed) return std::unexpected(*failed);
  return {};
}

Void Window::close() const {
  return app_->impl().with_window<void>(label_, [&](Win& w) {
    GtkWidget* widget = GTK_WIDGET(w.window);
    // As if the title-bar button was pressed: the handlers may keep it.
    GdkEvent* e = gdk_event_new(GDK_DELETE);
    // gdk_event_free releases the event's window, so the event needs a reference of its own;
    // without it the window would lose one that it still needs.
    if (GdkWindow* g = gtk_widget_get_window(widget)) e->any.window = GDK_WINDOW(g_object_ref(g));
    gboolean handled = FALSE;
    // Goes through on_delete(), which destroys the window itself unless a handler prevents it, so
    // handled needs no further look.
    g_signal_emit_by_name(widget, "delete-event", e, &handled);
    gdk_event_free(e);
  });
}

std::expected<bool, std::string> Window::is_visible() const {
  return app_->impl().with_window<bool>(label_, [](Win& w) { return bool(gtk_widget_get_visible(GTK_WIDGET(w.window))); });
}
std::expected<bool, std::string> Window::is_minimized() const {
  // Reads the state last reported by the window manager, so right after minimize() the answer can
  // still be the old one.
  return app_->impl().with_window<bool>(label_, [](Win& w) { return (w.state & GDK_WINDOW_STATE_ICONIFIED) != 0; });
}
std::expected<bool, std::string> Window::is_maximized() const {
  return app_->impl().with_window<bool>(label_, [](Win& w) { return (w.state & GDK_WINDOW_STATE_MAXIMIZED) != 0; });
}
std::expected<bool, std::string> Window::is_fullscreen() const {
  return app_->impl().with_window<bool>(label_, [](Win& w) { return (w.state & GDK_WINDOW_STATE_FULLSCREEN) != 0; });
}
std::expected<bool, std::string> Window::is_focused() const {
  return app_->impl().with_window<bool>(label_, [](Win& w) { return bool(gtk_window_is_active(w.window)); });
}
std::expected<double, std::string> Window::scale_factor() const {
  return app_->impl().with_window<double>(label_, [](Win& w) { return scale_of(w.window); });
}

// The corner of the frame including the window manager's decorations, while inner_position() gives
// that of the content. Before the window is realized GTK's own idea of the place is used.
std::expected<PhysicalPosition, std::string> Window::outer_position() const {
  return app_->impl().with_window<PhysicalPosition>(label_, [](Win& w) {
    double s = scale_of(w.window);
    if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w.window))) {
      GdkRectangle r{};
      gdk_window_get_frame_extents(g, &r);
      return PhysicalPosition{static_cast<int>(r.x * s), static_cast<int>(r.y * s)};
    }
    int x = 0, y = 0;
    gtk_window_get_position(w.window, &x, &y);
    return PhysicalPosition{static_cast<int>(x * s), static_cast<int>(y * s)};
  });
}
std::expected<PhysicalPosition, std::string> Window::inner_position() const {
  return app_->impl().with_window<PhysicalPosition>(label_, [](Win& w) {
    double s = scale_of(w.window);
    int x = 0, y = 0;
    // The origin is in root coordinates, so it does not depend on any parent window.
    if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w.window))) gdk_window_get_origin(g, &x, &y);
    else gtk_window_get_position(w.window, &x, &y);
    return PhysicalPosition{static_cast<int>(x * s), static_cast<int>(y * s)};
  });
}
std::expected<PhysicalSize, std::string> Window::inner_size() const {
  return app_->impl().with_window<PhysicalSize>(label_, [](Win& w) {
    double s = scale_of(w.window);
    int width = 0, height = 0;
    gtk_window_get_size(w.window, &width, &height);
    return PhysicalSize{static_cast<int>(width * s), static_cast<int>(height * s)};
  });
}
std::expected<PhysicalSize, std::string> Window::outer_size() const {
  return app_->impl().with_window<PhysicalSize>(label_, [](Win& w) {
    // Not yet placed: no real frame or place to speak of.
    if (!w.shown_once) return PhysicalSize{0, 0};
    double s = scale_of(w.window);
    // The frame is measured only while the window is mapped; for one hidden again the size comes
    // from GTK, without the decorations.
    if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w.window)); g && gtk_widget_get_mapped(GTK_WIDGET(w.window))) {
      GdkRectangle r{};
      gdk_window_get_frame_extents(g, &r);
      return PhysicalSize{static_cast<int>(r.width * s), static_cast<int>(r.height * s)};
    }
    int width = 0, height = 0;
    gtk_window_get_size(w.window, &width, &height);
    return PhysicalSize{static_cast<int>(width * s), static_cast<int>(height * s)};
  });
}

namespace {
// Multiplies by this monitor's own scale: a width of 1920 at scale 2 is reported as 3840. The work
// area is the part left free by panels and docks.
Monitor monitor_of(GdkMonitor* m) {
  Monitor out;
  double s = gdk_monitor_get_scale_factor(m);
  out.scale = s;
  // The model may be null, and the name then keeps its default.
  if (const char* model = gdk_monitor_get_model(m)) out.name = model;
  GdkRectangle g{}, wa{};
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &wa);
  out.position = {static_cast<int>(g.x * s), static_cast<int>(g.y * s)};
  out.size = {static_cast<int>(g.width * s), static_cast<int>(g.height * s)};
  out.work_position = {static_cast<int>(wa.x * s), static_cast<int>(wa.y * s)};
  out.work_size = {static_cast<int>(wa.width * s), static_cast<int>(wa.height * s)};
  return out;
}
}  // namespace

std::expected<std::vector<Monitor>, std::string> App::available_monitors() {
  return run_on_main([]() -> std::expected<std::vector<Monitor>, std::string> {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return std::unexpected(std::string("no display"));
    std::vector<Monitor> out;
    for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i)
      if (GdkMonitor* m = gdk_display_get_monitor(d, i)) out.push_back(monitor_of(m));
    return out;
  });
}

std::expected<PhysicalPosition, std::string> App::cursor_position() {
  return run_on_main([]() -> std::expected<PhysicalPosition, std::string> {
    GdkDisplay* d = gdk_display_get_default();
    GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::unexpected(std::string("no pointer"));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y);
    // Uses the scale of the monitor under the pointer, or 1 if GDK names none.
    double s = m ? gdk_monitor_get_scale_factor(m) : 1;
    return PhysicalPosition{static_cast<int>(x * s), static_cast<int>(y * s)};
  });
}

// Takes GDK's own coordinates, without scaling, as pointer_state() returns them. No monitors at
// all gives an empty result, a missing display an error.
std::expected<std::optional<Monitor>, std::string> App::monitor_at(double x, double y) {
  return run_on_main([x, y]() -> std::expected<std::optional<Monitor>, std::string> {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return std::unexpected(std::string("no display"));
    if (gdk_display_get_n_monitors(d) == 0) return std::optional<Monitor>();
    // GDK answers the nearest monitor for a point outside all of them.
    GdkMonitor* m = gdk_display_get_monitor_at_point(d, static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y)));
    if (!m) return std::optional<Monitor>();
    return std::optional<Monitor>(monitor_of(m));
  });
}

std::expected<std::optional<Monitor>, std::string> App::primary_monitor() {
  return run_on_main([]() -> std::expected<std::optional<Monitor>, std::string> {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return std::unexpected(std::string("no display"));
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    // A display need not name a primary monitor; the first one then stands in for it.
    if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    if (!m) return std::optional<Monitor>();
    return std::optional<Monitor>(monitor_of(m));
  });
}

// Coordinates stay in GDK's units here, whereas cursor_position() multiplies by the scale; the two
// must not be mixed. The flag tells whether button 1 is down.
std::expected<PointerState, std::string> App::pointer_state() {
  return run_on_main([]() -> std::expected<PointerState, std::string> {
    GdkScreen* screen = gdk_screen_get_default();
    GdkWindow* root = screen ? gdk_screen_get_root_window(screen) : nullptr;
    GdkDisplay* d = gdk_display_get_default();
    GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!root || !pointer) return std::unexpected(std::string("no pointer"));
    int x = 0, y = 0;
    GdkModifierType mask{};
    gdk_window_get_device_position(root, pointer, &x, &y, &mask);
    return PointerState{static_cast<double>(x), static_cast<double>(y), (mask & GDK_BUTTON1_MASK) != 0};
  });
}

std::expected<std::optional<Monitor>, std::string> Window::current_monitor() const {
  return app_->impl().with_window<std::optional<Monitor>>(label_, [](Win& w) -> std::optional<Monitor> {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w.window));
    // A window not yet realized lies on no monitor, which is an empty result and not an error.
    if (!g) return std::nullopt;
    GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_window_get_display(g), g);
    if (!m) return std::nullopt;
    return monitor_of(m);
  });
}

void Window::emit(const std::string& event, const Json& payload) const { app_->emit_to(label_, event, payload); }

// fn gets a borrowed pointer meant for use during the call; the window may be destroyed later. The
// inner bool tells a window without a view from one that was not reached.
std::expected<void, std::string> Window::with_web_view(const std::function<void(WebKitWebView*)>& fn) const {
  auto ran = app_->impl().with_window<bool>(label_, [&](Win& w) {
    if (!w.view) return false;
    fn(w.view);
    return true;
  });
  if (!ran) return std::unexpected(ran.error());
  if (!*ran) return std::unexpected("window has no web view: " + label_);
  return {};
}

std::expected<void, std::string> Window::with_gtk_window(const std::function<void(GtkWindow*)>& fn) const {
  return app_->impl().with_window<void>(label_, [&](Win& w) { fn(w.window); });
}

}  // namespace shell
