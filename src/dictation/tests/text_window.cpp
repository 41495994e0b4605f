// A GTK window with one focused text widget for the field tests:
//   text_window TITLE KIND TEXT CARET
// KIND: "view" (multi-line text view), "entry" (single-line entry) or
// "password" (an entry that hides its text). Prints "ready" once mapped.
// With a fifth argument "ask", each line on standard input is answered with
// the field's own text and caret ("caret N text ESCAPED", \\ and \n
// escaped), and the end of standard input closes the window: the paste
// tests' independent read of what landed.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

GtkWidget* field = nullptr;

std::string escaped(const char* text) {
  std::string out;
  for (const char* c = text; *c; ++c) {
    if (*c == '\\') out += "\\\\";
    else if (*c == '\n') out += "\\n";
    else out += *c;
  }
  return out;
}

gboolean on_ask(GIOChannel* in, GIOCondition, gpointer) {
  gchar* line = nullptr;
  gsize n = 0;
  if (g_io_channel_read_line(in, &line, &n, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  g_free(line);
  int caret = 0;
  gchar* text = nullptr;
  if (GTK_IS_TEXT_VIEW(field)) {
    GtkTextBuffer* b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(field));
    GtkTextIter start, end, at;
    gtk_text_buffer_get_bounds(b, &start, &end);
    text = gtk_text_buffer_get_text(b, &start, &end, TRUE);
    gtk_text_buffer_get_iter_at_mark(b, &at, gtk_text_buffer_get_insert(b));
    caret = gtk_text_iter_get_offset(&at);
  } else {
    text = g_strdup(gtk_entry_get_text(GTK_ENTRY(field)));
    caret = gtk_editable_get_position(GTK_EDITABLE(field));
  }
  std::printf("caret %d text %s\n", caret, escaped(text).c_str());
  std::fflush(stdout);
  g_free(text);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 5) return 2;
  const char* kind = argv[2];
  const char* text = argv[3];
  int caret = std::atoi(argv[4]);
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), argv[1]);
  gtk_window_set_default_size(GTK_WINDOW(w), 420, 240);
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
  if (argc > 5 && std::strcmp(argv[5], "ask") == 0) {
    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_ask, nullptr);
  }
  gtk_main();
}
