/*
 * Asks KWin for the active window by loading a script into it and waiting for a D-Bus call back.
 * One connection finds KWin and loads, runs and unloads the script; a second owns io.nupi.Focus
 * and receives the answer on its own thread. The answer crosses to the waiting caller through a
 * one-slot channel. The reply service must be up before the script runs, and one query runs at a
 * time.
 */
#include "linux/kwin.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "linux/gio_util.hpp"

namespace linux_focus::kwin {
namespace {

constexpr int TIMEOUT_MS = 150;
constexpr auto WAIT = std::chrono::milliseconds(150);

// Queries share the bus name io.nupi.Focus and a script name built from the process id, so two at
// once in this process would collide.
std::mutex QUERY;

std::string& script_path() {
  static std::string path = SCRIPT;
  return path;
}

// GDBus checks incoming arguments against this description before `on_call` runs, so its "(i&s)"
// unpacking depends on the types given here.
constexpr const char* INTROSPECTION =
    "<node><interface name='io.nupi.Focus'>"
    "<method name='Reply'><arg name='pid' type='i' direction='in'/>"
    "<arg name='title' type='s' direction='in'/></method>"
    "</interface></node>";

// The one-slot channel between the reply handler and the waiting query.
struct Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Foreground> answer;
  bool closed = false;

  // The first answer wins. Once the caller has stopped waiting, a late answer is dropped, so it
  // cannot reach a later query, which has a channel of its own.
  void offer(Foreground f) {
    std::lock_guard lock(mu);
    if (closed || answer) return;  // full or given up: dropped
    answer = std::move(f);
    cv.notify_all();
  }
};

// What the served object holds.
struct Reply {
  std::shared_ptr<Channel> channel;
  // KWin's unique bus name, not org.kde.KWin, because messages carry the sender's unique name.
  std::string kwin;
};

void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
  auto* self = static_cast<Reply*>(data);
  if (g_strcmp0(method, "Reply") != 0) {
    g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "No such method %s", method);
    return;
  }
  // The bus fills in the sender itself, so another client that calls Reply while the name is owned
  // is turned away here.
  if (sender == nullptr || self->kwin != sender) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.AccessDenied",
                                               "Only KWin may answer the foreground query");
    return;
  }
  gint32 pid = 0;
  gsize len = 0;
  const gchar* title = nullptr;
  g_variant_get(params, "(i&s)", &pid, &title);
  len = std::strlen(title);
  // The id arrives signed and is stored unsigned, so a negative one must be stopped before the
  // cast. A title of exactly 16384 bytes still passes.
  if (pid < 0 || len > 16384) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.InvalidArgs",
                                               "Window title is too long");
    return;
  }
  self->channel->offer(Foreground{static_cast<std::uint32_t>(pid), std::string(title, len)});
  g_dbus_method_invocation_return_value(inv, nullptr);
}

const GDBusInterfaceVTable VTABLE = {on_call, nullptr, nullptr, {}};

// An empty result stands for every failure: an error reply, a timeout or a reply of a type other
// than `reply_type`. A null `reply_type` accepts any type. Floating `args` are consumed by the
// call.
gio::Variant call(GDBusConnection* c, const char* dest, const char* path, const char* iface, const char* method,
                  GVariant* args, const char* reply_type) {
  return gio::Variant(g_dbus_connection_call_sync(c, dest, path, iface, method, args,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, TIMEOUT_MS, nullptr, nullptr));
}

// Connection B: owns io.nupi.Focus and serves the reply object on its own
// dispatch thread for as long as it lives.
class Server {
 public:
  static std::unique_ptr<Server> open(std::shared_ptr<Channel> channel, std::string kwin) {
    auto s = std::unique_ptr<Server>(new Server(std::move(channel), std::move(kwin)));
    // A start that failed halfway needs no clean-up here: the destructor copes with a missing
    // connection, node or thread.
    if (!s->start()) return nullptr;
    return s;
  }
  ~Server() {
    // The connection goes first (giving up the name), then its thread.
    if (bus_) {
      if (id_) g_dbus_connection_unregister_object(bus_.get(), id_);
      bus_.reset();
    }
    // A flag and a wake-up, not g_main_loop_quit: a quit that comes before
    // the thread has started its loop would be lost, and the join would hang.
    stop_ = true;
    g_main_context_wakeup(ctx_);
    if (thread_.joinable()) thread_.join();
    if (node_) g_dbus_node_info_unref(node_);
    g_main_context_unref(ctx_);
  }

 private:
  Server(std::shared_ptr<Channel> channel, std::string kwin)
      : reply_{std::move(channel), std::move(kwin)}, ctx_(g_main_context_new()) {}

  bool start() {
    // GDBus delivers an object's calls to the context that was the thread's default at
    // registration. Without this push they would go to the caller's context and not to the reply
    // thread.
    g_main_context_push_thread_default(ctx_);
    const bool ok = register_and_own();
    g_main_context_pop_thread_default(ctx_);
    if (!ok) return false;
    // Started only after the set-up succeeded; a call that arrives earlier waits in the context
    // until the loop runs.
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "nupi-kwin-reply");
      g_main_context_push_thread_default(ctx_);
      while (!stop_) g_main_context_iteration(ctx_, TRUE);
      g_main_context_pop_thread_default(ctx_);
    });
    return true;
  }

  bool register_and_own() {
    auto bus = gio::session_bus();
    if (!bus) return false;
    bus_ = std::move(*bus);
    node_ = g_dbus_node_info_new_for_xml(INTROSPECTION, nullptr);
    if (node_ == nullptr) return false;
    // The object is registered before the name is requested, so whoever finds the name also finds
    // the object. GDBus keeps the address of `reply_`, so a Server must not move; `open` puts it
    // on the heap.
    id_ = g_dbus_connection_register_object(bus_.get(), "/io/nupi/Focus", node_->interfaces[0], &VTABLE, &reply_,
                                            nullptr, nullptr);
    if (id_ == 0) return false;
    auto r = call(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                  g_variant_new("(su)", "io.nupi.Focus", 4u /* do not queue */), "(u)");
    if (!r) return false;
    guint32 got = 0;
    g_variant_get(r.get(), "(u)", &got);
    return got == 1;  // primary owner
  }

  Reply reply_;
  GMainContext* ctx_;
  std::atomic<bool> stop_{false};
  GDBusNodeInfo* node_ = nullptr;
  gio::Bus bus_;
  guint id_ = 0;
  std::thread thread_;
};

// While it exists the script is loaded; dropping it unloads it.
struct Loaded {
  std::string name;
  // Borrowed: the connection must outlive this object, whose destructor still makes a call on it.
  GDBusConnection* bus;
  std::string kwin;
  ~Loaded() {
    (void)call(bus, kwin.c_str(), "/Scripting", "org.kde.kwin.Scripting", "unloadScript",
               g_variant_new("(s)", name.c_str()), nullptr);
  }
};

}  // namespace

#ifdef NUPI_TESTING
void set_script_for_test(std::string path) { script_path() = std::move(path); }
#endif

std::optional<Foreground> current() {
  std::lock_guard query(QUERY);
  auto a = gio::session_bus();
  if (!a) return std::nullopt;
  GDBusConnection* bus = a->get();

  // Resolving the name once ties the whole query to one KWin process: later calls go to this
  // unique name, and only it may answer.
  auto owner = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                    g_variant_new("(s)", "org.kde.KWin"), "(s)");
  if (!owner) return std::nullopt;
  const gchar* unique = nullptr;
  g_variant_get(owner.get(), "(&s)", &unique);
  const std::string kwin = unique;

  auto channel = std::make_shared<Channel>();
  auto server = Server::open(channel, kwin);
  if (!server) return std::nullopt;

  const std::string name = fmt::format("nupi-foreground-{}", ::getpid());
  auto id_reply = call(bus, kwin.c_str(), "/Scripting", "org.kde.kwin.Scripting", "loadScript",
                       g_variant_new("(ss)", script_path().c_str(), name.c_str()), "(i)");
  if (!id_reply) return std::nullopt;
  gint32 id = -1;
  g_variant_get(id_reply.get(), "(i)", &id);
  // A negative id means that no script was loaded, so it returns before Loaded exists and nothing
  // is unloaded.
  if (id < 0) return std::nullopt;

  std::optional<Foreground> answer;
  {
    Loaded loaded{name, bus, kwin};
    bool ran = false;
    // For id 7 this tries "/Scripting/Script7" and then "/7", and stops at the first path where
    // "run" succeeds.
    for (const auto& path : {fmt::format("/Scripting/Script{}", id), fmt::format("/{}", id)}) {
      auto r = gio::Variant(g_dbus_connection_call_sync(bus, kwin.c_str(), path.c_str(), "org.kde.kwin.Script", "run",
                                                        nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, TIMEOUT_MS,
                                                        nullptr, nullptr));
      if (r) {
        ran = true;
        break;
      }
    }
    if (ran) {
      std::unique_lock lock(channel->mu);
      // The predicate is tested before sleeping, so an answer that came in while "run" was still
      // returning is not missed. After a timeout `answer` is empty and the query gives none.
      channel->cv.wait_for(lock, WAIT, [&] { return channel->answer.has_value(); });
      answer = std::move(channel->answer);
      // Set under the same lock as the read, so no answer can slip in between taking the slot and
      // closing it.
      channel->closed = true;
    } else {
      std::lock_guard lock(channel->mu);
      channel->closed = true;
    }
    server.reset();  // gives up io.nupi.Focus before the script goes
  }
  return answer;
}

}  // namespace linux_focus::kwin
