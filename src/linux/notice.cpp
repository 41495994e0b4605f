/*
 * Posts call notices to the desktop notification service over D-Bus and turns a click on one into
 * an event for the host. A post first records the notice under its id, talks to the service with
 * no lock on the map, then fills in the service's owner and number if the entry still carries its
 * token. The listener thread finds the clicked entry by those two values, takes it out and emits
 * the answer. Map, connection and host each have their own mutex, and blocking calls to the
 * service run outside the map's lock.
 */
#include "linux/notice.hpp"

#include <pthread.h>

#include <atomic>
#include <thread>

#include "linux/gio_util.hpp"

namespace linux_notice {
namespace {

constexpr int TIMEOUT_MS = 700;
constexpr const char* NAME = "org.freedesktop.Notifications";
constexpr const char* PATH = "/org/freedesktop/Notifications";

std::mutex NOTICES_MU;
// Never deleted, so detached threads still running at exit do not meet a destroyed map.
std::map<std::string, Notice>& notice_map() {
  static auto* m = new std::map<std::string, Notice>();  // for the process
  return *m;
}

std::mutex BUS_MU;
GDBusConnection* BUS = nullptr;  // one reference held here

std::mutex HOST_MU;
std::shared_ptr<Host> HOST;

// Hands out a copy, so the host stays alive and its methods run after the lock is released.
std::shared_ptr<Host> host() {
  std::lock_guard lock(HOST_MU);
  return HOST;
}

// Until install has set a host, the work gets a detached thread of its own, so closing a notice
// does not depend on the listener.
void in_background(std::function<void()> work) {
  if (auto h = host()) {
    h->background(std::move(work));
    return;
  }
  std::thread(std::move(work)).detach();
}

// The shared connection, a reference for the caller.
std::expected<gio::Ref<GDBusConnection>, std::string> bus() {
  std::lock_guard lock(BUS_MU);
  // A closed connection cannot be opened again, so it is dropped and replaced below. Callers still
  // holding a reference keep the old object until they let it go.
  if (BUS != nullptr && g_dbus_connection_is_closed(BUS)) {
    g_object_unref(BUS);
    BUS = nullptr;
  }
  if (BUS == nullptr) {
    auto b = gio::session_bus();
    if (!b) return std::unexpected(b.error());
    BUS = b->release();
  }
  return gio::Ref<GDBusConnection>(static_cast<GDBusConnection*>(g_object_ref(BUS)));
}

// Blocks for at most TIMEOUT_MS; the three calls of one show can thus take 3 x 700 = 2100 ms.
// Floating args are consumed by the call, and a null reply_type accepts whatever comes back. A
// service that is not running is not started but gives an error.
std::expected<gio::Variant, std::string> call(GDBusConnection* c, const char* dest, const char* path,
                                              const char* iface, const char* method, GVariant* args,
                                              const char* reply_type) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(c, dest, path, iface, method, args,
                                            reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                            G_DBUS_CALL_FLAGS_NO_AUTO_START, TIMEOUT_MS, nullptr, &err);
  if (r == nullptr) return std::unexpected(gio::take_message(err));
  return gio::Variant(r);
}

// Closes a shown notice at the service that showed it; failures are ignored.
void close(std::uint32_t server_id, const std::optional<std::string>& owner) {
  // The call goes to the unique name, not the well-known one: a restarted service may have given
  // the same number to another notice.
  if (!owner || owner->empty()) return;
  auto c = bus();
  if (!c) return;
  (void)call(c->get(), owner->c_str(), PATH, NAME, "CloseNotification", g_variant_new("(u)", server_id), nullptr);
}

void close_later(const Notice& n) {
  if (!n.shown()) return;
  // Number and owner are copied into the task, since the notice may be a local that is gone when
  // it runs.
  in_background([id = *n.server_id, owner = n.owner] { close(id, owner); });
}

struct Shown {
  std::uint32_t server_id;
  std::string owner;
};

// Checks for action buttons, asks who owns the service's name, then sends the notice; a failure at
// one step skips the rest. The owner is kept because later signals name their sender by it.
std::expected<Shown, std::string> show(const Post& p) {
  auto c = bus();
  if (!c) return std::unexpected(c.error());
  GDBusConnection* conn = c->get();

  auto caps = call(conn, NAME, PATH, NAME, "GetCapabilities", nullptr, "(as)");
  if (!caps) return std::unexpected(caps.error());
  bool actions = false;
  {
    GVariantIter* it = nullptr;
    const gchar* cap = nullptr;
    g_variant_get(caps->get(), "(as)", &it);
    while (g_variant_iter_loop(it, "&s", &cap))
      if (std::string_view(cap) == "actions") actions = true;
    g_variant_iter_free(it);
  }
  if (!actions) return std::unexpected(std::string(NO_ACTIONS));

  auto owner = call(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                    g_variant_new("(s)", NAME), "(s)");
  if (!owner) return std::unexpected(owner.error());
  const gchar* unique = nullptr;
  g_variant_get(owner->get(), "(&s)", &unique);
  std::string owner_name = unique;

  GVariantBuilder acts;
  g_variant_builder_init(&acts, G_VARIANT_TYPE("as"));
  // The list is flat, each key followed by its label. The keys come back in ActionInvoked and must
  // match the ones on_action accepts.
  g_variant_builder_add(&acts, "s", "record");
  g_variant_builder_add(&acts, "s", p.record.c_str());
  g_variant_builder_add(&acts, "s", "dismiss");
  g_variant_builder_add(&acts, "s", p.dismiss.c_str());
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("Nupi"));
  const std::string body = escape_body(p.body);
  // A replaced id of 0 asks for a new notice, and 10000 is the expiry in milliseconds. Both
  // builders are consumed here.
  auto id = call(conn, NAME, PATH, NAME, "Notify",
                 g_variant_new("(susssasa{sv}i)", "Nupi", 0u, "nupi", p.title.c_str(), body.c_str(), &acts, &hints,
                               10000),
                 "(u)");
  if (!id) return std::unexpected(id.error());
  guint32 server_id = 0;
  g_variant_get(id->get(), "(u)", &server_id);
  return Shown{server_id, std::move(owner_name)};
}

// --- the listener -----------------------------------------------------------

// The stream ends with a flag and a wake-up of the listener's context; the
// connection's "closed" may come on another thread, before the loop runs.
struct Listening {
  std::shared_ptr<Host> host;
  GMainContext* ctx;
  std::atomic<bool> ended{false};
  // The flag is set before the wake-up, so the woken loop sees it. A wake-up sent before the loop
  // blocks is not lost: the next iteration returns at once.
  void end() {
    ended = true;
    g_main_context_wakeup(ctx);
  }
};

// Runs on the listener's thread. The entry is taken out under the lock, so a second signal for the
// same notice, or one for a withdrawn notice, finds nothing and gives no answer.
void on_action(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* params,
               gpointer data) {
  auto* l = static_cast<Listening*>(data);
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(us)")) || sender == nullptr) return;
  guint32 server_id = 0;
  const gchar* key = nullptr;
  g_variant_get(params, "(u&s)", &server_id, &key);
  const std::string action = key;
  if (action != "record" && action != "dismiss") return;
  std::optional<Notice> found;
  {
    auto n = notices();
    for (auto it = n.map.begin(); it != n.map.end(); ++it) {
      // shown() comes first because both optionals are read after it. The number alone would not
      // do, as another run of the service can hand out the same one.
      if (it->second.shown() && *it->second.server_id == server_id && *it->second.owner == sender) {
        found = std::move(it->second);
        n.map.erase(it);
        break;
      }
    }
  }
  if (!found) return;
  if (action == "record") l->host->show_main();
  nlohmann::ordered_json payload;
  payload["action"] = action;
  payload["id"] = found->id;
  payload["token"] = found->token;
  l->host->emit(ANSWER_EVENT, payload);
  close(*found->server_id, found->owner);
}

// The service's owner going away ends its signal stream as well.
void on_owner(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
              gpointer data) {
  auto* l = static_cast<Listening*>(data);
  const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) return;
  g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
  // An empty old owner means the service has just appeared, which ends nothing. A change from
  // ":1.5" to ":1.9" or to "" ends the stream.
  if (std::string_view(name) != NAME || *old_owner == '\0') return;
  l->end();
}

void on_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
  static_cast<Listening*>(data)->end();
}

// One run of the signal stream: an error text when it could not start,
// else returns once it ended.
std::expected<void, std::string> listen_once(const std::shared_ptr<Host>& h) {
  auto c = bus();
  if (!c) return std::unexpected(c.error());
  GMainContext* ctx = g_main_context_new();
  // Signals are delivered to the context that is the thread's default at subscription, so this
  // must come before the subscriptions. The loop below then runs their callbacks on this thread.
  g_main_context_push_thread_default(ctx);
  // Lives on this stack while the callbacks hold its address, so they must be detached before
  // returning.
  Listening l{h, ctx};
  GDBusConnection* conn = c->get();
  // The proxy's one check: the service's object answers on this bus.
  const guint action_sub = g_dbus_connection_signal_subscribe(conn, nullptr, NAME, "ActionInvoked", PATH, nullptr,
                                                              G_DBUS_SIGNAL_FLAGS_NONE, on_action, &l, nullptr);
  const guint owner_sub = g_dbus_connection_signal_subscribe(
      conn, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", NAME,
      G_DBUS_SIGNAL_FLAGS_NONE, on_owner, &l, nullptr);
  // The loop also asks the connection itself, which may have closed before this handler was
  // attached.
  const gulong closed_sig = g_signal_connect(conn, "closed", G_CALLBACK(on_closed), &l);
  while (!l.ended && !g_dbus_connection_is_closed(conn)) g_main_context_iteration(ctx, TRUE);
  g_signal_handler_disconnect(conn, closed_sig);
  g_dbus_connection_signal_unsubscribe(conn, owner_sub);
  g_dbus_connection_signal_unsubscribe(conn, action_sub);
  // Let the unsubscriptions' pending callbacks finish on this context.
  while (g_main_context_iteration(ctx, FALSE)) {
  }
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  return {};
}

// Failed starts are reported once, ended streams each time. Two failed starts, then a run that
// ends, give two events: the first error and ENDED. After that, failed starts stay silent.
void listener(std::shared_ptr<Host> h, Options o) {
  pthread_setname_np(pthread_self(), "nupi-notice");
  bool reported = false;
  while (true) {
    auto r = listen_once(h);
    if (!r) {
      if (!reported) h->emit(FAILED_EVENT, nlohmann::ordered_json{{"why", r.error()}});
    } else {
      h->emit(FAILED_EVENT, nlohmann::ordered_json{{"why", ENDED}});
    }
    reported = true;
    std::this_thread::sleep_for(o.retry);
  }
}

}  // namespace

// The lock lasts as long as the returned value. Calling this again on the same thread before then
// would deadlock, as the mutex is not recursive.
Locked notices() { return Locked{std::unique_lock(NOTICES_MU), notice_map()}; }

// One pass over the input, so the ampersands it writes are not escaped again: "a<b & c" becomes
// "a&lt;b &amp; c".
std::string escape_body(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (char c : body) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::expected<void, std::string> install(std::shared_ptr<Host> h, Options options) {
  {
    std::lock_guard lock(HOST_MU);
    HOST = h;
  }
  try {
    std::thread(listener, std::move(h), options).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("the notification listener could not start: ") + e.what());
  }
  return {};
}

std::expected<bool, std::string> post(const Post& p) {
  // The limits count bytes, not characters, and are tested before the map is touched.
  if (p.id.size() > 200 || p.token.size() > 80 || p.record.size() > 200 || p.dismiss.size() > 200)
    return std::unexpected(std::string(INVALID));
  std::optional<Notice> replaced;
  {
    auto n = notices();
    auto it = n.map.find(p.id);
    if (it != n.map.end()) replaced = std::move(it->second);
    // Without owner and number the entry is pending: clicks do not match it, but withdraw or a
    // newer post can already take it away.
    n.map.insert_or_assign(p.id, Notice{p.id, p.token, std::nullopt, std::nullopt});
  }
  if (replaced) close_later(*replaced);

  auto shown = show(p);
  auto n = notices();
  auto it = n.map.find(p.id);
  // While show ran, another post may have taken the id. If token "1" was posted and the entry now
  // holds "2", this notice is closed again and the newer entry stays, so posts under one id need
  // different tokens.
  const bool ours = it != n.map.end() && it->second.token == p.token;
  if (!shown) {
    if (ours) n.map.erase(it);
    return std::unexpected(shown.error());
  }
  if (ours) {
    it->second.owner = shown->owner;
    it->second.server_id = shown->server_id;
    return true;
  }
  n.lock.unlock();
  close_later(Notice{p.id, p.token, shown->owner, shown->server_id});
  return false;
}

// An unknown id does nothing. For a pending notice there is nothing to close yet; its post finds
// the entry gone and closes it.
void withdraw(const std::string& id) {
  std::optional<Notice> gone;
  {
    auto n = notices();
    auto it = n.map.find(id);
    if (it == n.map.end()) return;
    gone = std::move(it->second);
    n.map.erase(it);
  }
  close_later(*gone);
}

}  // namespace linux_notice
