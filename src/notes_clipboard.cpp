/*
 * Reads a clipboard image for the notes page, but only after a recent Ctrl+V. The key handler
 * connected by install stamps a shared PasteGesture; read uses that stamp up, checks focus and
 * address, and starts a GTK request that tries PNG, then JPEG. The callback answers through a
 * promise while read waits up to three seconds, so read must not run on the thread of the GTK main
 * loop, which delivers that callback.
 */
#include "notes_clipboard.hpp"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <future>
#include <memory>

#include "shell/window.hpp"

namespace notes_clipboard {

// The header spells these values out without including GDK; the build stops here if they differ.
static_assert(KEY_V == GDK_KEY_v);
static_assert(SHIFT == GDK_SHIFT_MASK && CONTROL == GDK_CONTROL_MASK && ALT == GDK_MOD1_MASK &&
              MOD4 == GDK_MOD4_MASK && SUPER == GDK_SUPER_MASK);

namespace {

using Reply = std::expected<Bytes, std::string>;

// One clipboard read in flight; owned by GTK's callback until it delivers.
struct Request {
  GtkClipboard* clipboard;
  std::promise<Reply> reply;
};

struct Target {
  const char* name;
  std::uint8_t code;
};
constexpr Target PNG{"image/png", 0};
constexpr Target JPEG{"image/jpeg", 1};

// Declared ahead because on_contents and read_image call each other.
void read_image(std::unique_ptr<Request> request, const Target& target);

template <const Target& T>
void on_contents(GtkClipboard*, GtkSelectionData* data, gpointer user) {
  // Takes back the ownership that read_image gave up with release, so the request is freed on
  // every return that doesn't pass it on.
  std::unique_ptr<Request> request(static_cast<Request*>(user));
  gint length = data ? gtk_selection_data_get_length(data) : -1;
  // Some owners answer every target with their one kind of data, labelled
  // as what it is: a JPEG sent for "image/png" is no PNG.
  if (length > 0 && gtk_selection_data_get_data_type(data) != gdk_atom_intern_static_string(T.name)) length = 0;
  if (length <= 0) {
    // Decided at compile time: only the PNG callback tries again, so the chain ends after JPEG
    // with an empty answer.
    if constexpr (&T == &PNG) return read_image(std::move(request), JPEG);
    request->reply.set_value(Bytes{});
    return;
  }
  // The limit covers the image data without the leading code byte; exactly 26,214,400 bytes still
  // pass.
  if (static_cast<std::size_t>(length) > IMAGE_LIMIT) {
    request->reply.set_value(std::unexpected(std::string(TOO_LARGE)));
    return;
  }
  const guchar* bytes = gtk_selection_data_get_data(data);
  Bytes out;
  out.reserve(static_cast<std::size_t>(length) + 1);
  out.push_back(T.code);
  out.insert(out.end(), bytes, bytes + length);
  request->reply.set_value(std::move(out));
}

void read_image(std::unique_ptr<Request> request, const Target& target) {
  GtkClipboard* clipboard = request->clipboard;
  const GdkAtom atom = gdk_atom_intern(target.name, FALSE);
  // Compares addresses, so the target must be the PNG or JPEG constant itself; a copy of PNG would
  // get the JPEG callback.
  auto callback = &target == &PNG ? &on_contents<PNG> : &on_contents<JPEG>;
  gtk_clipboard_request_contents(clipboard, atom, callback, request.release());
}

gboolean on_key_press(GtkWidget* view, GdkEventKey* event, gpointer user) {
  if (!is_paste_gesture(event->keyval, event->state)) return FALSE;
  if (!gtk_widget_has_focus(view)) return FALSE;
  auto& gesture = **static_cast<std::shared_ptr<PasteGesture>*>(user);
  std::lock_guard hold(gesture.lock);
  gesture.at = Clock::now();
  // The page still receives the key press as usual.
  return FALSE;
}

void drop_handle(gpointer user, GClosure*) { delete static_cast<std::shared_ptr<PasteGesture>*>(user); }

}  // namespace

bool own_origin(std::string_view uri) {
  const std::string_view origin = shell::ORIGIN;
  if (!uri.starts_with(origin)) return false;
  // An exact match returns here, which also keeps the index below within the text.
  if (uri.size() == origin.size()) return true;
  const char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

bool take_fresh(PasteGesture& g, Clock::time_point now) {
  std::optional<Clock::time_point> at;
  {
    std::lock_guard hold(g.lock);
    // The swap empties the stamp under the lock, so one key press serves one read at most, and a
    // stale stamp is used up too.
    at.swap(g.at);
  }
  // A stamp later than now is refused, and one exactly a second old still counts.
  return at && now >= *at && now - *at <= GESTURE_WINDOW;
}

void install(shell::App& app) {
  auto gesture = std::make_shared<PasteGesture>();
  // If the app doesn't take the new gesture, the one it already holds is used. The empty deleter
  // leaves that object to the app.
  if (!app.manage(gesture)) gesture = std::shared_ptr<PasteGesture>(&app.state<PasteGesture>(), [](PasteGesture*) {});
  auto main = app.window("main");
  if (!main) return;
  // A main window the shell cannot reach simply never records a gesture.
  (void)main->with_web_view([&](WebKitWebView* view) {
    // The handler gets its own heap-held shared_ptr, which drop_handle deletes when the signal
    // connection goes away.
    g_signal_connect_data(view, "key-press-event", G_CALLBACK(on_key_press),
                          new std::shared_ptr<PasteGesture>(gesture), drop_handle, GConnectFlags(0));
  });
}

std::expected<Bytes, std::string> read(shell::App& app, const std::string& window) {
  if (window != "main") return Bytes{};
  auto main = app.window("main");
  if (!main) return Bytes{};
  const auto focused = main->is_focused();
  if (!focused || !*focused) return Bytes{};
  auto* gesture = app.try_state<PasteGesture>();
  // Comes after the window and focus checks, so a call refused by those leaves the gesture in
  // place.
  if (!gesture || !take_fresh(*gesture, Clock::now())) return Bytes{};

  auto request = std::make_unique<Request>();
  auto answer = request->reply.get_future();
  auto ran = main->with_web_view([&](WebKitWebView* view) {
    const gchar* uri = webkit_web_view_get_uri(view);
    // Focus and address are looked at again inside the view's callback, right before the clipboard
    // is asked, since both may have changed.
    if (!gtk_widget_has_focus(GTK_WIDGET(view)) || !uri || !own_origin(uri)) {
      request->reply.set_value(Bytes{});
      return;
    }
    request->clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    read_image(std::move(request), PNG);
  });
  if (!ran) return std::unexpected(ran.error());
  // A request the view never took is dropped here, which reads as cancelled.
  request.reset();
  // After a timeout the request still belongs to GTK; a late callback fills a promise nobody waits
  // on and frees it.
  if (answer.wait_for(READ_WAIT) != std::future_status::ready) return std::unexpected(std::string(NO_ANSWER));
  // A promise destroyed without a value makes get throw future_error, which becomes the cancelled
  // text.
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string(CANCELLED));
  }
}

}  // namespace notes_clipboard
