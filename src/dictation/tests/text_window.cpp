// A GTK window with one focused text widget for the field tests:
//   text_window TITLE KIND TEXT CARET
// KIND: "view" (multi-line text view), "entry" (single-line entry) or
// "password" (an entry that hides its text). Prints "ready" once mapped.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 5) return 2;
  const char* kind = argv[2];
  const char* text = argv[3];
  int caret = std::atoi(argv[4]);
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), argv[1]);
  gtk_window_set_default_size(GTK_WINDOW(w), 420, 240);
  GtkWidget* field = nullptr;
  if (std::strcmp(kind, "view") == 0) {
    field = gtk_text_view_new();
    GtkTextBuffer* b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(field));
    gtk_text_buffer_set_text(b, text, -1);
    GtkTextIter at;
    gtk_text_buffer_get_iter_at_offset(b, &at, caret);
    gtk_text_buffer_place_cursor(b, &at);
  } else {
    field = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(field), text);
    if (std::strcmp(kind, "password") == 0) gtk_entry_set_visibility(GTK_ENTRY(field), FALSE);
  }
  gtk_container_add(GTK_CONTAINER(w), field);
  g_signal_connect(w, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     std::puts("ready");
                     std::fflush(stdout);
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(w, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(w);
  gtk_widget_grab_focus(field);
  if (GTK_IS_ENTRY(field)) gtk_editable_set_position(GTK_EDITABLE(field), caret);
  gtk_main();
}
