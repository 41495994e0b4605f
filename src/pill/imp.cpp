/*
 * Applies GTK settings and geometry to a shell window through closures that receive its GtkWindow
 * or web view, and drops each call's result, so a window that cannot be reached stays as it was.
 * One helper shared by the pill's tuning and the guides keeps both from taking the focus; guides
 * also let pointer input through.
 */
#include "pill/imp.hpp"

#include <cmath>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "pill/geometry.hpp"

namespace pill::imp {

namespace {
void inert(GtkWindow* g) {
  gtk_window_set_accept_focus(g, FALSE);
  gtk_window_set_focus_on_map(g, FALSE);
  gtk_window_set_type_hint(g, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
}
}  // namespace

void tune(const shell::Window& w) {
  (void)w.with_gtk_window([](GtkWindow* g) {
    if (!g) return;
    inert(g);
    gtk_window_set_skip_taskbar_hint(g, TRUE);
    gtk_window_set_skip_pager_hint(g, TRUE);
  });
}

void size(const shell::Window& w, double width, double height) {
  const int W = pixels(width), H = pixels(height);
  (void)w.with_web_view([&](WebKitWebView* view) {
    gtk_widget_set_size_request(GTK_WIDGET(view), W, H);
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    // For a view without a parent, gtk_widget_get_toplevel returns the view itself, hence the type
    // check.
    if (!top || !GTK_IS_WINDOW(top)) return;
    GtkWindow* g = GTK_WINDOW(top);
    // A non-resizable GTK window follows its size request and not gtk_window_resize, so this comes
    // first; the equal minimum and maximum below then pin the size.
    gtk_window_set_resizable(g, TRUE);
    GdkGeometry hints{};
    hints.min_width = hints.max_width = W;
    hints.min_height = hints.max_height = H;
    gtk_window_set_geometry_hints(g, nullptr, &hints, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_widget_set_size_request(GTK_WIDGET(g), W, H);
    gtk_window_set_default_size(g, W, H);
    // gtk_window_resize rejects sides below 1, so a zero side is requested as 1.
    gtk_window_resize(g, W > 0 ? W : 1, H > 0 ? H : 1);
  });
}

void move(const shell::Window& w, double x, double y) {
  (void)w.with_gtk_window([&](GtkWindow* g) {
    if (g) gtk_window_move(g, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
  });
}

void guide_input(const shell::Window& w) {
  (void)w.with_gtk_window([](GtkWindow* g) {
    if (!g) return;
    inert(g);
    // Realizing creates the GDK window while the guide may still be hidden, ahead of the input
    // setting below.
    gtk_widget_realize(GTK_WIDGET(g));
  });
  (void)w.set_ignore_cursor_events(true);
}

std::optional<shell::PointerState> pointer(shell::App& app) {
  auto p = app.pointer_state();
  if (!p) return std::nullopt;
  return *p;
}

}  // namespace pill::imp
