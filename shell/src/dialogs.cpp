/*
 * Shows GTK file choosers and message boxes and hands their answers back. The show functions run
 * on the main thread and return at once, with the answer arriving later through a callback. The
 * choose functions wrap them for other threads: wait_for posts the dialog to the main thread and
 * blocks on a future until the callback fills it. The dialog plugin links page commands to the
 * show functions and passes the outcome to the page through a Responder.
 */
#include "shell/dialogs.hpp"

#include <future>
#include <memory>

#include <fmt/format.h>

#include <gtk/gtk.h>

namespace shell {
namespace {

// State of one file dialog between showing it and its response. It lives on the heap because the
// function that shows the dialog returns long before the user answers.
struct Pending {
  GtkFileChooserNative* dialog = nullptr;
  DialogDone done;
  std::string unusable;  // the text when the answer names no local file
  bool unusable_names_it = false;  // followed by ": <what came back>"
};

// Takes back ownership of the Pending that make released, so it must run once per dialog. An
// accepted local file gives its path, an accepted choice with no local path gives an error, and
// any other response, such as cancel, gives an empty optional, which is not an error.
void on_response(GtkNativeDialog* native, gint response, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  DialogResult result = std::optional<std::filesystem::path>{};
  if (response == GTK_RESPONSE_ACCEPT) {
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(native));
    // Null for a location with no local path, such as one on a remote share that is not mounted as
    // a folder.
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
  // Drops the reference that make got on creation; a native dialog is not a widget that a parent
  // window would own.
  g_object_unref(native);
  p->done(std::move(result));
}

// The response handler owns `p` from here; the dialog is shown once set up.
GtkFileChooser* make(GtkFileChooserAction action, std::unique_ptr<Pending> p) {
  // The nulls leave the title and both button labels to GTK and give the dialog no parent window.
  p->dialog = gtk_file_chooser_native_new(nullptr, nullptr, action, nullptr, nullptr);
  g_signal_connect(p->dialog, "response", G_CALLBACK(on_response), p.get());
  // Ownership passes on only after the handler is connected, since from then on on_response is
  // what frees the Pending.
  return GTK_FILE_CHOOSER(p.release()->dialog);
}

// Called last, after filters and names are set. It does not wait for the user.
void present(GtkFileChooser* chooser) {
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Must not be called on the main thread: the dialog needs the main loop to run, and this blocks
// the calling thread until the response arrives.
DialogResult wait_for(const PostMain& post, std::function<void(DialogDone)> start) {
  // Shared because a promise can only be moved, while the std::function objects carrying it must
  // be copyable.
  auto promise = std::make_shared<std::promise<DialogResult>>();
  auto answer = promise->get_future();
  bool posted = post([promise, start = std::move(start)] {
    start([promise](DialogResult r) { promise->set_value(std::move(r)); });
  });
  // A refused post means no dialog will appear, which the caller sees as nothing chosen.
  if (!posted) return std::optional<std::filesystem::path>{};
  try {
    return answer.get();
  } catch (const std::future_error&) {
    // The dialog went without answering (the loop ended): nothing chosen.
    return std::optional<std::filesystem::path>{};
  }
}

}  // namespace

// Builds a glob that ignores ASCII case, as the patterns themselves are case-sensitive: "mp4"
// becomes "*.[mM][pP]4". A '*' in the extension becomes [*], which matches only a star. The
// extension is given without its dot.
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

// Main thread only. Without a filter the chooser lists all files; with one, a file needs to match
// any one of the extension patterns.
void show_open_dialog(const std::optional<FileFilter>& filter, DialogDone done) {
  auto p = std::make_unique<Pending>();
  p->done = std::move(done);
  p->unusable = "the open panel gave back somewhere unusable";
  // The error then ends in the URI that came back, or in "no file".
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

// Main thread only. It only asks for a path; creating or writing the file is left to the callback.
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

// Blocks until the user answers, under the same thread rule as wait_for. The filter moves into the
// closure, which runs later on the main thread.
DialogResult choose_open_file(const PostMain& post, std::optional<FileFilter> filter) {
  return wait_for(post, [filter = std::move(filter)](DialogDone done) { show_open_dialog(filter, std::move(done)); });
}

DialogResult choose_save_file(const PostMain& post, std::string suggested_name) {
  return wait_for(post, [name = std::move(suggested_name)](DialogDone done) {
    show_save_dialog(name, std::move(done));
  });
}

namespace dialog {
namespace {

// Main thread only. A message box, kept over `parent` when given: "message"
// has an OK button, "confirm" OK and Cancel, "ask" Yes and No; `done` gets
// whether OK or Yes was pressed.
enum class Question { Message, Confirm, Ask };

void show_question(Question kind, const std::string& title, const std::string& message,
                   std::function<void(bool)> done, GtkWindow* parent) {
  const GtkButtonsType buttons = kind == Question::Message   ? GTK_BUTTONS_OK
                                 : kind == Question::Confirm ? GTK_BUTTONS_OK_CANCEL
                                                             : GTK_BUTTONS_YES_NO;
  const GtkMessageType type = kind == Question::Message ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION;
  // The message goes in through "%s" so that percent signs in it are not read as format
  // directives.
  GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, buttons, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  // The signal can carry only a pointer, so the callback sits on the heap; the destroy notifier
  // given below deletes it once the handler is gone.
  auto* held = new std::function<void(bool)>(std::move(done));
  g_signal_connect_data(
      box, "response",
      G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* f = static_cast<std::function<void(bool)>*>(data);
        // Moved out first, because destroying the box disconnects this handler and can free the
        // function. The emptied original also makes a second response do nothing.
        auto answer = std::move(*f);
        *f = nullptr;
        gtk_widget_destroy(GTK_WIDGET(d));
        // Closing the box without pressing a button is a different response, so it counts as
        // false.
        if (answer) answer(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
      }),
      held, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
      GConnectFlags{});
  gtk_widget_show(box);
}

// A text argument, or "" when absent or null; nothing when it is another type.
std::optional<std::string> text_or_empty(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string bad_args(const char* key, const std::string& command) {
  return fmt::format("invalid args `{}` for command `{}`", key, command);
}

// Turns the three outcomes of a file dialog into replies: an error fails the call, a cancelled
// dialog answers null, and a choice answers its path as text.
void answer_path(const Responder& reply, DialogResult r) {
  if (!r) return reply.fail(r.error());
  if (!*r) return reply.ok(nullptr);
  reply.ok((*r)->string());
}

// window.confirm cannot wait for the box, so it answers false at once (a
// page never takes the box's answer for a yes); alert returns at once too.
std::string page_script() {
  // Needs the bridge to be installed already and does nothing without it. The __NUPI_DIALOGS__
  // mark keeps a second run from replacing the functions again.
  return R"JS((() => {
  if (!window.__NUPI_IPC__ || window.__NUPI_DIALOGS__) return;
  Object.defineProperty(window, '__NUPI_DIALOGS__', { value: true });
  const show = (command, message) => {
    window.__NUPI_IPC__.invoke('plugin:dialog|' + command, { message: message === undefined ? '' : String(message) })
      .catch((err) => { console.error('[nupi] no dialog:', err); });
  };
  window.alert = function alert(message) { show('message', message); };
  window.confirm = function confirm(message) { show('confirm', message); return false; };
})();)JS";
}

}  // namespace

// Each command checks its arguments before anything is shown, so a bad call fails without a
// dialog. Valid calls are answered later, when the user responds.
Plugin plugin() {
  Plugin p;
  p.name = "dialog";
  p.init_scripts.push_back(page_script());
  p.on_command = [](App& app, const Invoke& call, Responder reply) {
    const Json& a = call.args;
    const std::string& cmd = call.command;
    if (cmd == "message" || cmd == "confirm" || cmd == "ask") {
      auto message = text_or_empty(a, "message");
      if (!message) return reply.fail(bad_args("message", cmd));
      auto title = text_or_empty(a, "title");
      if (!title) return reply.fail(bad_args("title", cmd));
      const Question kind = cmd == "message" ? Question::Message : cmd == "confirm" ? Question::Confirm : Question::Ask;
      // The box stays over the page that asked.
      GtkWindow* parent = nullptr;
      // If the calling window is gone, parent stays null and the box opens without one.
      if (auto w = app.window(call.window)) (void)w->with_gtk_window([&](GtkWindow* g) { parent = g; });
      return show_question(
          kind, *title, *message,
          [reply, kind](bool yes) {
            // A message has no yes or no to report, so it answers null however it was closed.
            if (kind == Question::Message) return reply.ok(nullptr);
            reply.ok(yes);
          },
          parent);
    }
    if (cmd == "open") {
      std::optional<FileFilter> filter;
      // An absent or null filter means all files. Otherwise it must look like {"name": "Images",
      // "extensions": ["png"]}, where name may be left out but extensions may not.
      if (auto it = a.find("filter"); it != a.end() && !it->is_null()) {
        if (!it->is_object()) return reply.fail(bad_args("filter", cmd));
        FileFilter f;
        auto name = text_or_empty(*it, "name");
        auto ext = it->find("extensions");
        if (!name || ext == it->end() || !ext->is_array()) return reply.fail(bad_args("filter", cmd));
        f.label = *name;
        for (const auto& e : *ext) {
          if (!e.is_string()) return reply.fail(bad_args("filter", cmd));
          f.extensions.push_back(e.get<std::string>());
        }
        filter = std::move(f);
      }
      return show_open_dialog(filter, [reply](DialogResult r) { answer_path(reply, std::move(r)); });
    }
    if (cmd == "save") {
      // "/tmp/report.txt" offers "report.txt"; an absent name offers an empty one.
      auto name = text_or_empty(a, "defaultPath");
      if (!name) return reply.fail(bad_args("defaultPath", cmd));
      // Only a name is offered; the user picks the folder.
      return show_save_dialog(std::filesystem::path(*name).filename().string(),
                              [reply](DialogResult r) { answer_path(reply, std::move(r)); });
    }
    reply.fail(fmt::format("Command plugin:dialog|{} not found", cmd));
  };
  return p;
}

}  // namespace dialog
}  // namespace shell
