#include "shell/dialogs.hpp"

#include <future>
#include <memory>

#include <gtk/gtk.h>

namespace shell {
namespace {

struct Pending {
  GtkFileChooserNative* dialog = nullptr;
  DialogDone done;
  std::string unusable;  // the text when the answer names no local file
  bool unusable_names_it = false;  // followed by ": <what came back>"
};

void on_response(GtkNativeDialog* native, gint response, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  DialogResult result = std::optional<std::filesystem::path>{};
  if (response == GTK_RESPONSE_ACCEPT) {
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(native));
    char* path = file ? g_file_get_path(file) : nullptr;
    if (path) {
      result = std::optional<std::filesystem::path>(path);
    } else {
      std::string text = p->unusable;
      if (p->unusable_names_it) {
        char* uri = file ? g_file_get_uri(file) : nullptr;
        text += ": ";
        text += uri ? uri : "no file";
        g_free(uri);
      }
      result = std::unexpected(text);
    }
    g_free(path);
    if (file) g_object_unref(file);
  }
  g_object_unref(native);
  p->done(std::move(result));
}

// The response handler owns `p` from here; the dialog is shown once set up.
GtkFileChooser* make(GtkFileChooserAction action, std::unique_ptr<Pending> p) {
  p->dialog = gtk_file_chooser_native_new(nullptr, nullptr, action, nullptr, nullptr);
  g_signal_connect(p->dialog, "response", G_CALLBACK(on_response), p.get());
  return GTK_FILE_CHOOSER(p.release()->dialog);
}

void present(GtkFileChooser* chooser) {
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

DialogResult wait_for(const PostMain& post, std::function<void(DialogDone)> start) {
  auto promise = std::make_shared<std::promise<DialogResult>>();
  auto answer = promise->get_future();
  bool posted = post([promise, start = std::move(start)] {
    start([promise](DialogResult r) { promise->set_value(std::move(r)); });
  });
  if (!posted) return std::optional<std::filesystem::path>{};
  try {
    return answer.get();
  } catch (const std::future_error&) {
    // The dialog went without answering (the loop ended): nothing chosen.
    return std::optional<std::filesystem::path>{};
  }
}

}  // namespace

std::string any_case_pattern(const std::string& extension) {
  std::string out = "*.";
  for (char c : extension) {
    char lo = g_ascii_tolower(c), up = g_ascii_toupper(c);
    if (lo != up) {
      out += '[';
      out += lo;
      out += up;
      out += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

void show_open_dialog(const std::optional<FileFilter>& filter, DialogDone done) {
  auto p = std::make_unique<Pending>();
  p->done = std::move(done);
  p->unusable = "the open panel gave back somewhere unusable";
  p->unusable_names_it = true;
  GtkFileChooser* chooser = make(GTK_FILE_CHOOSER_ACTION_OPEN, std::move(p));
  if (filter) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter->label.c_str());
    for (const auto& e : filter->extensions) gtk_file_filter_add_pattern(f, any_case_pattern(e).c_str());
    gtk_file_chooser_add_filter(chooser, f);  // takes the floating ref
  }
  present(chooser);
}

void show_save_dialog(const std::string& suggested_name, DialogDone done) {
  auto p = std::make_unique<Pending>();
  p->done = std::move(done);
  p->unusable = "the save panel gave back somewhere unusable";
  GtkFileChooser* chooser = make(GTK_FILE_CHOOSER_ACTION_SAVE, std::move(p));
  gtk_file_chooser_set_current_name(chooser, suggested_name.c_str());
  // Replacing a file the user did not mean to is asked about first.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  present(chooser);
}

DialogResult choose_open_file(const PostMain& post, std::optional<FileFilter> filter) {
  return wait_for(post, [filter = std::move(filter)](DialogDone done) { show_open_dialog(filter, std::move(done)); });
}

DialogResult choose_save_file(const PostMain& post, std::string suggested_name) {
  return wait_for(post, [name = std::move(suggested_name)](DialogDone done) {
    show_save_dialog(name, std::move(done));
  });
}

}  // namespace shell
