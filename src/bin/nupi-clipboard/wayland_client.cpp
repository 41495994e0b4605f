/*
 * Reads and sets the clipboard through a Wayland data-control protocol, ext or wlr. Each call
 * opens fresh connections: one to find the single usable seat's name, then a second one on which a
 * Device picks that seat and receives the current selection. Reading ends with the call. Owning
 * moves the Device into a detached thread that answers paste requests until another client
 * replaces the selection or the connection fails, and an atomic count of these threads tells the
 * request loop whether to stay alive.
 */
#include "wayland_client.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <wayland-client.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "ext-data-control-client.h"
#include "wlr-data-control-client.h"

namespace clipboard_wayland {
namespace {

constexpr const char* LEASE_TARGET = "application/x-nupi-clipboard-lease";
constexpr const char* HISTORY_HINT = "x-kde-passwordManagerHint";
std::atomic<int> servers{0};

using Fail = std::unexpected<std::string>;

// The name is the registry's number for the object, needed to bind it; the interface says what it
// is.
struct Global {
  std::uint32_t name;
  std::string interface;
  std::uint32_t version;
};

// A compositor that started us may hand over a connected socket instead of a
// display name; it serves one connection, so it is taken out of the
// environment as soon as it is read.
std::expected<wl_display*, std::string> connect_display() {
  const char* given = std::getenv("WAYLAND_SOCKET");
  if (!given) {
    wl_display* d = wl_display_connect(nullptr);
    if (!d) return Fail("Couldn't connect to the Wayland compositor");
    return d;
  }
  const std::string text = given;
  unsetenv("WAYLAND_SOCKET");
  int fd = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  // The whole text must be a number: "7" is accepted, while "7x" stops before the x, leaves end
  // short of the text's end and is refused.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size())
    return Fail("WAYLAND_SOCKET was set but contained garbage");
  // Asking for the flags also tests that the descriptor is open. FD_CLOEXEC keeps it from programs
  // this process might start.
  const int flags = fd < 0 ? -1 : fcntl(fd, F_GETFD);
  if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) return Fail("Couldn't open the provided Wayland socket");
  wl_display* d = wl_display_connect_to_fd(fd);
  if (!d) return Fail("Couldn't open the provided Wayland socket");
  return d;
}

// One connection with the registry's globals read.
class Connection {
 public:
  static std::expected<std::unique_ptr<Connection>, std::string> open() {
    // On the heap because the registry listener keeps this address; the object must stay put while
    // the unique_ptr is moved around.
    auto c = std::unique_ptr<Connection>(new Connection);
    auto display = connect_display();
    if (!display) return Fail(display.error());
    c->display_ = *display;
    c->registry_ = wl_display_get_registry(c->display_);
    // libwayland stores the pointer to the listener, not a copy, so it must outlive the call;
    // hence static.
    static const wl_registry_listener listener{
        .global = [](void* self, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version) {
          static_cast<Connection*>(self)->globals_.push_back({name, interface, version});
        },
        .global_remove = [](void*, wl_registry*, std::uint32_t) {},
    };
    wl_registry_add_listener(c->registry_, &listener, c.get());
    // The compositor answers the roundtrip after it has sent its globals, so the list is filled
    // when this returns.
    if (auto r = c->roundtrip(); !r) return Fail(r.error());
    return c;
  }
  // Proxies belong to the display and must go before it is disconnected. The null checks cover an
  // open that failed halfway.
  ~Connection() {
    if (registry_) wl_registry_destroy(registry_);
    if (display_) wl_display_disconnect(display_);
  }

  std::expected<void, std::string> roundtrip() {
    if (wl_display_roundtrip(display_) < 0) return Fail("Wayland compositor communication error");
    return {};
  }
  const std::vector<Global>& globals() const { return globals_; }
  wl_display* display() const { return display_; }
  // The caller names a version no higher than the one the global announces, or the compositor ends
  // the connection with an error. The result has the proxy type that belongs to iface.
  void* bind(const Global& g, const wl_interface* iface, std::uint32_t version) {
    return wl_registry_bind(registry_, g.name, iface, version);
  }

 private:
  Connection() = default;
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  std::vector<Global> globals_;
};

// Filled by the seat's name event; until that arrives, named stays false and tells silence from an
// empty name.
struct SeatName {
  std::string name;
  bool named = false;  // KWin names its seat "": a name, though empty
};

const wl_seat_listener seat_listener{
    .capabilities = [](void*, wl_seat*, std::uint32_t) {},
    .name =
        [](void* self, wl_seat*, const char* name) {
          auto* s = static_cast<SeatName*>(self);
          s->name = name;
          s->named = true;
        },
};

// The seats of version 2 or more bound on `c`, each with its name.
std::expected<std::vector<std::pair<wl_seat*, std::unique_ptr<SeatName>>>, std::string> seats(Connection& c) {
  std::vector<std::pair<wl_seat*, std::unique_ptr<SeatName>>> out;
  for (const auto& g : c.globals()) {
    // The name event exists from version 2 on, so an older seat could not be told apart by name.
    if (g.interface != "wl_seat" || g.version < 2) continue;
    auto* seat = static_cast<wl_seat*>(c.bind(g, &wl_seat_interface, 2));
    // The listener keeps a pointer to this object. The vector may move the unique_ptr as it grows,
    // but the object itself stays in place.
    auto name = std::make_unique<SeatName>();
    wl_seat_add_listener(seat, &seat_listener, name.get());
    out.emplace_back(seat, std::move(name));
  }
  // Delivers the name events; before it, the entries in out are still unnamed.
  if (auto r = c.roundtrip(); !r) return Fail(r.error());
  return out;
}

// Destroys the seats before their names are freed, since the listeners write into those names. The
// connection must still be open.
void release(std::vector<std::pair<wl_seat*, std::unique_ptr<SeatName>>>& all) {
  for (auto& [seat, name] : all) wl_seat_destroy(seat);
  all.clear();
}

// The selection of one seat, as either protocol shows it. The two share
// their messages; the ext names are used, the wlr ones are cast alike.
struct Selection {
  std::vector<std::pair<void*, std::vector<std::string>>> offers;  // every offer announced
  void* current = nullptr;                                            // the regular selection's offer
  bool wlr = false;

  // The pointer leads into the vector and goes stale when another offer is added, so use it at
  // once. Null means that the offer was not announced here.
  std::vector<std::string>* types_of(void* offer) {
    for (auto& [o, t] : offers)
      if (o == offer) return &t;
    return nullptr;
  }
};

// The compositor sends one such event for each format, after it announces the offer and before it
// names the offer as the selection.
const ext_data_control_offer_v1_listener offer_listener{
    .offer = [](void* self, ext_data_control_offer_v1* offer, const char* type) {
      if (auto* t = static_cast<Selection*>(self)->types_of(offer)) t->push_back(type);
    },
};

// The offer's listener must be attached inside data_offer, because the format events follow
// directly and would be lost otherwise. A null selection means an empty clipboard. The primary
// selection is ignored, but its offer still lands in offers and is destroyed with the rest.
const ext_data_control_device_v1_listener device_listener{
    .data_offer =
        [](void* self, ext_data_control_device_v1*, ext_data_control_offer_v1* offer) {
          auto* s = static_cast<Selection*>(self);
          s->offers.push_back({offer, {}});
          ext_data_control_offer_v1_add_listener(offer, &offer_listener, s);
        },
    .selection = [](void* self, ext_data_control_device_v1*,
                    ext_data_control_offer_v1* offer) { static_cast<Selection*>(self)->current = offer; },
    .finished = [](void*, ext_data_control_device_v1*) {},
    .primary_selection = [](void*, ext_data_control_device_v1*, ext_data_control_offer_v1*) {},
};

// The ext listeners are cast to the wlr types below. Equal sizes catch a handler added to one
// side; they don't check the handlers' order.
static_assert(sizeof(ext_data_control_device_v1_listener) == sizeof(zwlr_data_control_device_v1_listener));
static_assert(sizeof(ext_data_control_offer_v1_listener) == sizeof(zwlr_data_control_offer_v1_listener));

// A data-control device on the named seat with its selection read.
class Device {
 public:
  // Opens a connection, finds the seat by name, binds the manager, gets the device and attaches
  // its listener. The last roundtrip then brings the offers, their formats and the selection, so a
  // returned Device is ready to read. On failure the destructor frees what was stored so far.
  static std::expected<std::unique_ptr<Device>, std::string> open(const std::string& seat_name) {
    auto d = std::unique_ptr<Device>(new Device);
    auto c = Connection::open();
    if (!c) return Fail(c.error());
    d->c_ = std::move(*c);
    const Global* ext = nullptr;
    const Global* wlr = nullptr;
    for (const auto& g : d->c_->globals()) {
      if (g.interface == "ext_data_control_manager_v1") ext = &g;
      if (g.interface == "zwlr_data_control_manager_v1") wlr = &g;
    }
    if (!ext && !wlr)
      return Fail("A required Wayland protocol (ext_data_control_manager_v1 version 1, or "
                  "zwlr_data_control_manager_v1 version 1) is not supported by the compositor");
    auto all = seats(*d->c_);
    if (!all) return Fail(all.error());
    if (all->empty()) return Fail("There are no seats");
    // An unnamed seat holds "" as well, so without the named test it would match a search for an
    // empty name.
    for (auto& [seat, name] : *all)
      if (name->named && name->name == seat_name) d->seat_ = seat;
    if (!d->seat_) {
      release(*all);
      return Fail("The requested seat was not found");
    }
    // The ext protocol wins when both exist. This flag must be right before a proxy is made, since
    // the destructor and the other methods pick their calls by it.
    d->sel_.wlr = !ext;
    if (ext) {
      d->manager_ = d->c_->bind(*ext, &ext_data_control_manager_v1_interface, 1);
      auto* dev = ext_data_control_manager_v1_get_data_device(static_cast<ext_data_control_manager_v1*>(d->manager_),
                                                              d->seat_);
      ext_data_control_device_v1_add_listener(dev, &device_listener, &d->sel_);
      d->device_ = dev;
    } else {
      d->manager_ = d->c_->bind(*wlr, &zwlr_data_control_manager_v1_interface, 1);
      auto* dev = zwlr_data_control_manager_v1_get_data_device(
          static_cast<zwlr_data_control_manager_v1*>(d->manager_), d->seat_);
      // Same messages in the same order: the ext listener serves both.
      zwlr_data_control_device_v1_add_listener(
          dev, reinterpret_cast<const zwlr_data_control_device_v1_listener*>(&device_listener), &d->sel_);
      d->device_ = dev;
    }
    // The chosen seat stays with the Device, whose destructor destroys it.
    for (auto& [seat, name] : *all)
      if (seat != d->seat_) wl_seat_destroy(seat);
    all->clear();
    if (auto r = d->c_->roundtrip(); !r) return Fail(r.error());
    return d;
  }

  // Frees what hangs on the device and manager before those two, and the seat last. The connection
  // is a member, so it closes after this body, when the proxies are gone.
  ~Device() {
    if (source_) {
      if (sel_.wlr) zwlr_data_control_source_v1_destroy(static_cast<zwlr_data_control_source_v1*>(source_));
      else ext_data_control_source_v1_destroy(static_cast<ext_data_control_source_v1*>(source_));
    }
    for (auto& [o, t] : sel_.offers) {
      if (sel_.wlr) zwlr_data_control_offer_v1_destroy(static_cast<zwlr_data_control_offer_v1*>(o));
      else ext_data_control_offer_v1_destroy(static_cast<ext_data_control_offer_v1*>(o));
    }
    if (device_) {
      if (sel_.wlr) zwlr_data_control_device_v1_destroy(static_cast<zwlr_data_control_device_v1*>(device_));
      else ext_data_control_device_v1_destroy(static_cast<ext_data_control_device_v1*>(device_));
    }
    if (manager_) {
      if (sel_.wlr) zwlr_data_control_manager_v1_destroy(static_cast<zwlr_data_control_manager_v1*>(manager_));
      else ext_data_control_manager_v1_destroy(static_cast<ext_data_control_manager_v1*>(manager_));
    }
    if (seat_) wl_seat_destroy(seat_);
  }

  // A source offering `offer`, set as the selection; the caller then serves it.
  std::expected<void, std::string> set(const Offer& offer) {
    // Kept as a copy, because paste requests come in after the caller's offer may be gone.
    offer_ = offer;
    bool lease = false;
    for (const auto& [type, bytes] : offer_) lease = lease || type == LEASE_TARGET;
    // Clipboard managers that know this hint, such as the one in KDE Plasma, keep a borrowed text
    // out of their history. It goes into the copy, not into the caller's offer.
    if (lease) offer_.push_back({HISTORY_HINT, "secret"});
    static const ext_data_control_source_v1_listener source_listener{
        .send = [](void* self, ext_data_control_source_v1*, const char* type, std::int32_t fd) {
          static_cast<Device*>(self)->send(type, fd);
        },
        .cancelled = [](void* self, ext_data_control_source_v1*) { static_cast<Device*>(self)->cancelled_ = true; },
    };
    static_assert(sizeof(ext_data_control_source_v1_listener) == sizeof(zwlr_data_control_source_v1_listener));
    // A null source clears the selection. Nothing has to be served then, so no source is created.
    if (offer.empty()) {
      if (sel_.wlr) zwlr_data_control_device_v1_set_selection(static_cast<zwlr_data_control_device_v1*>(device_), nullptr);
      else ext_data_control_device_v1_set_selection(static_cast<ext_data_control_device_v1*>(device_), nullptr);
      return c_->roundtrip();
    }
    if (sel_.wlr) {
      auto* src = zwlr_data_control_manager_v1_create_data_source(static_cast<zwlr_data_control_manager_v1*>(manager_));
      zwlr_data_control_source_v1_add_listener(
          src, reinterpret_cast<const zwlr_data_control_source_v1_listener*>(&source_listener), this);
      // The formats must be complete before the source becomes the selection; adding one
      // afterwards is a protocol error.
      for (const auto& [type, bytes] : offer_) zwlr_data_control_source_v1_offer(src, type.c_str());
      zwlr_data_control_device_v1_set_selection(static_cast<zwlr_data_control_device_v1*>(device_), src);
      source_ = src;
    } else {
      auto* src = ext_data_control_manager_v1_create_data_source(static_cast<ext_data_control_manager_v1*>(manager_));
      ext_data_control_source_v1_add_listener(src, &source_listener, this);
      for (const auto& [type, bytes] : offer_) ext_data_control_source_v1_offer(src, type.c_str());
      ext_data_control_device_v1_set_selection(static_cast<ext_data_control_device_v1*>(device_), src);
      source_ = src;
    }
    // Waits until the compositor has handled the requests, so a failure is reported here and not
    // first in the serving thread.
    return c_->roundtrip();
  }

  // Answers paste requests until the source is cancelled or the
  // connection fails.
  void serve() {
    // The send and cancelled handlers run inside the dispatch call on this same thread, so
    // cancelled_ can be a plain bool.
    while (!cancelled_)
      if (wl_display_dispatch(c_->display()) < 0) break;
  }

  std::vector<std::string> types() {
    if (!sel_.current) return {};
    auto* t = sel_.types_of(sel_.current);
    return t ? *t : std::vector<std::string>{};
  }

  // Asks the selection's owner to write one format into a pipe and reads that to its end. Too much
  // data gives an error, not a shortened text.
  std::expected<std::string, std::string> receive(const std::string& type, std::size_t limit) {
    if (!sel_.current) return Fail("The clipboard of the requested seat is empty");
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return Fail("Couldn't create a pipe for content transfer");
    if (sel_.wlr)
      zwlr_data_control_offer_v1_receive(static_cast<zwlr_data_control_offer_v1*>(sel_.current), type.c_str(), fds[1]);
    else
      ext_data_control_offer_v1_receive(static_cast<ext_data_control_offer_v1*>(sel_.current), type.c_str(), fds[1]);
    ::close(fds[1]);
    // Sends the buffered request out before the read blocks. The write end is closed by now: if
    // this process kept it open, the read would never see the end of the data.
    if (auto r = c_->roundtrip(); !r) {
      ::close(fds[0]);
      return Fail(r.error());
    }
    std::string out;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const std::string why = std::strerror(errno);
        ::close(fds[0]);
        return Fail(why);
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      // Exactly limit bytes pass: with 256, the 257th is refused. The test follows the append, so
      // out can exceed the limit by up to one buffer. With a limit of 0, an empty format still
      // succeeds.
      if (out.size() > limit) {
        ::close(fds[0]);
        return Fail("clipboard is too large to borrow safely");
      }
    }
    ::close(fds[0]);
    return out;
  }

 private:
  Device() = default;

  // Writes the bytes of the first entry with the requested type. A type that isn't offered writes
  // nothing, and closing the descriptor then shows the reader an empty result.
  void send(const char* type, int fd) {
    for (const auto& [t, bytes] : offer_) {
      if (t != type) continue;
      std::size_t done = 0;
      // A pipe may take just part of the data: if 65,536 of 100,000 bytes go in, the next write
      // starts at byte 65,536.
      while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the reader went away
        done += static_cast<std::size_t>(n);
      }
      break;
    }
    ::close(fd);
  }

  void* source_ = nullptr;
  Offer offer_;
  bool cancelled_ = false;
  std::unique_ptr<Connection> c_;
  wl_seat* seat_ = nullptr;
  // Untyped, like the source and the device, because the real type depends on sel_.wlr; cast
  // accordingly before use.
  void* manager_ = nullptr;
  void* device_ = nullptr;
  Selection sel_;
};

}  // namespace

// Returns once the selection is set; serving goes on in the background. A failure on the way
// starts no thread. An empty offer clears the clipboard and needs none.
std::expected<void, std::string> own(const Offer& offer) {
  auto seat = seat_name();
  if (!seat) return Fail(seat.error());
  auto d = Device::open(*seat);
  if (!d) return Fail(d.error());
  if (auto r = (*d)->set(offer); !r) return r;
  if (offer.empty()) return {};
  // Raised before the thread starts, so serving() can't report 0 between this return and the
  // thread's first step.
  ++servers;
  // The thread takes over the Device, and with it the connection, which must stay open for as long
  // as the content is to be pasted.
  std::thread([device = std::move(*d)] {
    // A reader that goes away must not end the process: the write fails
    // instead (the signal stays with this thread, blocked).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    device->serve();
    --servers;
  }).detach();
  return {};
}

// True while at least one offer is being served; the request loop waits on this after its input
// ends.
bool serving() { return servers.load() > 0; }

std::expected<std::string, std::string> seat_name() {
  auto c = Connection::open();
  if (!c) return Fail(c.error());
  std::size_t eligible = 0;
  for (const auto& g : (*c)->globals()) eligible += g.interface == "wl_seat" && g.version >= 2;
  // Refuses both no usable seat and several, since with two there would be no telling whose
  // clipboard is meant. Seats below version 2 don't count.
  if (eligible != 1) return Fail("clipboard needs one unambiguous Wayland seat");
  auto all = seats(**c);
  if (!all) return Fail(all.error());
  // The flag decides, not the text, so an empty name is a valid answer.
  const bool named = !all->empty() && all->front().second->named;
  // Copied before release frees the object that holds it.
  std::string name = named ? all->front().second->name : "";
  release(*all);
  if (!named) return Fail("the Wayland seat did not answer its name");
  return name;
}

// An empty clipboard gives an empty list, not an error. The connection is new, so the list shows
// the selection at the time of the call.
std::expected<std::vector<std::string>, std::string> types() {
  auto seat = seat_name();
  if (!seat) return Fail(seat.error());
  auto d = Device::open(*seat);
  if (!d) return Fail(d.error());
  return (*d)->types();
}

// Unlike types, this fails when the clipboard is empty. The selection may have changed since an
// earlier types call, because each call looks at it anew.
std::expected<std::string, std::string> read(const std::string& type, std::size_t limit) {
  auto seat = seat_name();
  if (!seat) return Fail(seat.error());
  auto d = Device::open(*seat);
  if (!d) return Fail(d.error());
  return (*d)->receive(type, limit);
}

}  // namespace clipboard_wayland
