// nupi-clipboard: lends dictated text to the desktop clipboard and gives the
// user's clipboard back afterwards. One JSON request per line on standard
// input, one message per line on standard output.
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <gtk/gtk.h>

#include "protocol.hpp"
#include "wayland_backend.hpp"

namespace {

using clipboard::Request;

// Limits on what snapshot may hold in memory, then the two lease lengths in milliseconds: one
// before a commit and one after it.
constexpr std::size_t MAX_FORMATS = 128;
constexpr std::size_t MAX_PRESERVED = 8'388'608;
constexpr gint64 LEASE_MS = 3000;
constexpr gint64 COMMITTED_MS = 30'000;

// One clipboard format with its bytes. The type and format are kept as the owner reported them, so
// that provide can hand the same answer back.
struct Item {
  std::string target;
  std::string data;
  GdkAtom type;
  int format;
};

// A borrow in progress: the token that marks the clipboard as still ours, and the contents to put
// back. The expiry is in monotonic milliseconds.
struct Lease {
  std::string token;
  std::vector<Item> preserved;
  std::uint64_t expiry;
  bool committed = false;
};

// What one ownership of the clipboard serves; GTK releases it with the
// ownership.
struct Lending {
  std::vector<Item> items;
  bool with_lease;
  bool served = false;
};

// Touched from the GTK thread, except for the queue, which the reader thread fills.
struct State {
  GtkClipboard* board;
  std::optional<Lease> lease;
  clipboard::RequestQueue queue;
  // Set once input ended while the helper still owns the clipboard.
  bool draining = false;
};

State* state = nullptr;

// The lending GTK serves now, if the helper owns the clipboard.
Lending* current = nullptr;

// GTK calls this when a client asks for a format. The info value is the index that own gave the
// target, so it selects the item directly.
void provide(GtkClipboard*, GtkSelectionData* out, guint info, gpointer data) {
  auto* lending = static_cast<Lending*>(data);
  if (info >= lending->items.size()) return;
  const Item& item = lending->items[info];
  gtk_selection_data_set(out, item.type, item.format, reinterpret_cast<const guchar*>(item.data.data()),
                         static_cast<gint>(item.data.size()));
  // Reported once per lending, and just for real content: lease_target_contents also reads the
  // marker target, and that must not count as a paste.
  if (lending->with_lease && item.target != clipboard::LEASE_TARGET && !lending->served) {
    lending->served = true;
    clipboard::say(clipboard::served_line());
  }
}

// When own replaces a lending, GTK calls this for the old one from inside the new set call. The
// current pointer is cleared before the delete so that it cannot dangle.
void release(GtkClipboard*, gpointer data) {
  auto* lending = static_cast<Lending*>(data);
  const bool was_current = lending == current;
  if (was_current) current = nullptr;
  delete lending;
  // After end of input the helper stays only to keep serving what it owned.
  if (was_current && state && state->draining) gtk_main_quit();
}

// Offers the items under their own target names. On success GTK holds the lending until release
// deletes it; on failure GTK ignores the callbacks, so it is deleted here.
bool own(GtkClipboard* board, std::vector<Item> items, bool with_lease) {
  auto* lending = new Lending{std::move(items), with_lease};
  std::vector<GtkTargetEntry> entries;
  for (std::size_t i = 0; i < lending->items.size(); ++i)
    entries.push_back({const_cast<gchar*>(lending->items[i].target.c_str()), 0, static_cast<guint>(i)});
  if (!gtk_clipboard_set_with_data(board, entries.data(), static_cast<guint>(entries.size()), provide, release,
                                   lending)) {
    delete lending;
    return false;
  }
  // Set after the GTK call, because releasing the previous lending during that call resets current
  // to null.
  current = lending;
  return true;
}

// Reads the marker from whoever owns the clipboard now; no value means the owner does not offer
// it. The wait runs the main loop, so provide and release may be called before it returns.
std::optional<std::string> lease_target_contents(GtkClipboard* board) {
  GtkSelectionData* got =
      gtk_clipboard_wait_for_contents(board, gdk_atom_intern(std::string(clipboard::LEASE_TARGET).c_str(), FALSE));
  if (!got) return std::nullopt;
  gint length = 0;
  const guchar* bytes = gtk_selection_data_get_data_with_length(got, &length);
  std::optional<std::string> text;
  if (bytes && length >= 0) text.emplace(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  gtk_selection_data_free(got);
  return text;
}

// Ends the lease and gives the preserved contents back if the clipboard is still ours. A committed
// lease that is not confirmed is simply dropped: the lent text stays on the clipboard and the
// preserved items are discarded.
void finish(State& s, bool confirmed) {
  if (!s.lease) return;
  Lease lease = std::move(*s.lease);
  s.lease.reset();
  if (!confirmed && lease.committed) return;
  auto now_there = lease_target_contents(s.board);
  // A different or absent token means another client has copied something since, and restoring
  // would overwrite it.
  if (!now_there || *now_there != lease.token) return;
  // An empty list means there was nothing to preserve, so the clipboard is emptied again.
  if (!lease.preserved.empty()) (void)own(s.board, std::move(lease.preserved), false);
  else gtk_clipboard_clear(s.board);
}

// Copies the clipboard's formats so they can be offered later. An empty clipboard gives an empty
// list; a format that cannot be read or kept gives an error, so a borrow never starts with a
// partial copy.
std::expected<std::vector<Item>, std::string> snapshot(GtkClipboard* board) {
  GdkAtom* targets = nullptr;
  gint count = 0;
  std::vector<Item> items;
  if (!gtk_clipboard_wait_for_targets(board, &targets, &count) || count <= 0) {
    g_free(targets);
    return items;
  }
  std::unique_ptr<GdkAtom, decltype(&g_free)> hold(targets, g_free);
  if (static_cast<std::size_t>(count) > MAX_FORMATS) return std::unexpected("too many clipboard formats to preserve");
  // These targets are requests to the owner and not content. Asking for DELETE, for instance,
  // tells the owner to remove its selection.
  static const char* const skipped[] = {"DELETE",       "TARGETS",         "MULTIPLE",        "TIMESTAMP",
                                        "SAVE_TARGETS", "INSERT_PROPERTY", "INSERT_SELECTION"};
  std::size_t total = 0;
  for (gint i = 0; i < count; ++i) {
    gchar* name_c = gdk_atom_name(targets[i]);
    std::string name = name_c ? name_c : "";
    g_free(name_c);
    bool skip = false;
    for (const char* k : skipped) skip = skip || name == k;
    if (skip) continue;
    GtkSelectionData* got = gtk_clipboard_wait_for_contents(board, targets[i]);
    if (!got) return std::unexpected("clipboard changed before it could be preserved");
    gint length = 0;
    const guchar* bytes = gtk_selection_data_get_data_with_length(got, &length);
    const int format = gtk_selection_data_get_format(got);
    Item item{name, {}, gtk_selection_data_get_data_type(got), format};
    if (bytes && length > 0) item.data.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    gtk_selection_data_free(got);
    total += item.data.size();
    // Checked after each format, so the copy stops at the first one that takes the total past the
    // limit. Formats 8, 16 and 32 are the unit sizes X selections use.
    if (total > MAX_PRESERVED || (format != 8 && format != 16 && format != 32))
      return std::unexpected("clipboard is too large to borrow safely");
    items.push_back(std::move(item));
  }
  return items;
}

// Offers the same bytes under three names, since clients differ in which one they ask for.
std::vector<Item> text_items(const std::string& text) {
  std::vector<Item> items;
  for (const char* t : {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain"})
    items.push_back({t, text, gdk_atom_intern(t, FALSE), 8});
  return items;
}

// Puts the text on the clipboard and returns an empty string, or the reason it could not. The
// earlier lease is finished first, so an uncommitted loan is given back before snapshot runs and
// is not mistaken for the user's own contents.
std::string lend(State& s, const Request& r, bool borrow) {
  finish(s, false);
  if (!r.text) return "missing clipboard text";
  if (r.text->size() > clipboard::MAX_TEXT) return "dictation is too large for the clipboard";
  if (!clipboard::alive(r, clipboard::monotonic_ms())) return "clipboard request expired";
  std::vector<Item> preserved;
  if (borrow) {
    auto got = snapshot(s.board);
    if (!got) return got.error();
    preserved = std::move(*got);
  }
  // Checked again because snapshot waits for other clients and may have used up the request's
  // time.
  if (!clipboard::alive(r, clipboard::monotonic_ms())) return "clipboard request expired";
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  auto items = text_items(*r.text);
  std::string token = clipboard::lease_token(getpid(), ts.tv_sec, ts.tv_nsec);
  if (borrow) items.push_back({std::string(clipboard::LEASE_TARGET), token,
                               gdk_atom_intern(std::string(clipboard::LEASE_TARGET).c_str(), FALSE), 8});
  if (!own(s.board, std::move(items), borrow)) return "desktop refused clipboard ownership";
  // Recorded once ownership is certain. A borrow at 50,000 ms expires at 53,000 ms unless it is
  // committed first.
  if (borrow) {
    auto now = clipboard::monotonic_ms().value_or(0);
    s.lease = Lease{std::move(token), std::move(preserved), now + LEASE_MS, false};
  }
  return {};
}

// Extends the lease if the token is still on the clipboard and neither the request nor the lease
// has run out. A commit at 51,000 ms moves the expiry to 81,000 ms; on refusal the lease stays as
// it was.
std::string commit(State& s, const Request& r) {
  if (!s.lease) return "clipboard lease expired";
  auto there = lease_target_contents(s.board);
  auto now = clipboard::monotonic_ms();
  if (there && *there == s.lease->token && clipboard::alive(r, now) && now && *now < s.lease->expiry) {
    s.lease->committed = true;
    s.lease->expiry = *now + COMMITTED_MS;
    return {};
  }
  return "clipboard lease changed or expired";
}

// An empty result means success, and tick turns any other text into a failed line. Both finish
// operations succeed even without a lease.
std::string perform(State& s, const std::string& line) {
  auto r = clipboard::parse_request(line);
  if (!r) return r.error();
  switch (r->op) {
    case clipboard::Op::copy: return lend(s, *r, false);
    case clipboard::Op::borrow: return lend(s, *r, true);
    case clipboard::Op::commit: return commit(s, *r);
    case clipboard::Op::finish: finish(s, false); return {};
    case clipboard::Op::confirmed: finish(s, true); return {};
    case clipboard::Op::unknown: break;
  }
  return "unknown clipboard operation";
}

// Runs on the GTK thread and handles at most one request per call. Expiry comes first, so a commit
// that arrives too late finds no lease.
gboolean tick(gpointer) {
  State& s = *state;
  if (s.lease) {
    auto now = clipboard::monotonic_ms();
    if (!now || *now >= s.lease->expiry) {
      finish(s, false);
      clipboard::say(clipboard::expired_line());
    }
  }
  bool closed = false;
  auto line = s.queue.try_take(closed);
  if (!line) {
    if (!closed) return G_SOURCE_CONTINUE;
    // Must come before draining is set: restoring releases the lent text, and release would quit
    // the main loop if draining were already true.
    finish(s, false);
    s.queue.close_receiver();
    // What the helper owns now lives only here: it keeps serving until
    // another client takes the clipboard, then ends.
    if (current) s.draining = true;
    else gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  auto why = perform(s, *line);
  clipboard::say(why.empty() ? clipboard::ready_line() : clipboard::failed_line(why));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  // A requester that went away must not end the helper before it restores.
  signal(SIGPIPE, SIG_IGN);
  if (geteuid() == 0) {
    std::fputs("clipboard must stay in the desktop user's session\n", stderr);
    return 1;
  }
  // KDE Plasma under Wayland: the compositor's own clipboard through
  // data-control, without GTK.
  if (clipboard::wants_wayland(std::getenv("XDG_SESSION_TYPE"), std::getenv("XDG_CURRENT_DESKTOP")))
    return clipboard_wayland::run();
  setenv("GDK_BACKEND", "x11", 1);
  // No windows, so nothing for the accessibility bus: the bridge would only
  // open a connection (and, refused, leave its pieces behind).
  setenv("NO_AT_BRIDGE", "1", 1);
  GError* error = nullptr;
  if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &error)) {
    std::fprintf(stderr, "clipboard display: %s\n", error ? error->message : "cannot open the display");
    return 1;
  }
  static State s{gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), {}, {}, false};
  // Set before the reader and the timer start, since both reach the state through this pointer.
  state = &s;
  // Reading blocks, so it has its own thread; clipboard calls stay on the GTK thread, which polls
  // the queue from tick.
  std::thread reader([] { clipboard::read_stdin(STDIN_FILENO, state->queue); });
  reader.detach();
  g_timeout_add(8, tick, nullptr);
  gtk_main();
  return 0;
}
