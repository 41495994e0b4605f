/*
 * Runs the tray icon and its menu, and tells the main window how a recording stands. A background
 * thread calls Watcher::tick about once a second; tick reads the capture engine through injected
 * ports, picks an image and sends state changes as events. Menu choices flow the other way, into
 * window actions, events and a queue of record presses that pending lists and claim removes. Both
 * sides meet in TraySignals, so build_tray registers it before the icon and the thread exist. On
 * exit the thread is joined before the icon is removed.
 */
#include "tray.hpp"

#include <glib.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <random>

#include <fmt/format.h>

#include "early.hpp"
#include "window_actions.hpp"
#if NUPI_HAVE_CAPTURE
#include "capture/plugin.hpp"
#include "capture/session/session.hpp"
#endif

namespace tray {

// --- words -----------------------------------------------------------------

namespace {

// The order must match the pointer table in field(): index i names the JSON key here and the
// struct member there, and it is also the position in the array form.
constexpr const char* kKeys[8] = {"open", "record", "stop", "updates", "report", "quit", "recording", "stuck"};

// The index is not checked; callers loop from 0 to 7. The pointers refer into w, so the result
// lives no longer than w does.
std::string* field(TrayWords& w, int i) {
  std::string* all[8] = {&w.open, &w.record, &w.stop, &w.updates, &w.report, &w.quit, &w.recording, &w.stuck};
  return all[i];
}

}  // namespace

std::expected<TrayWords, std::string> words_from_json(const nupi::Json& v) {
  TrayWords w;
  if (v.is_array()) {
    // The array form has no names to match by, so the length must be exact: seven or nine texts
    // could not be assigned to members with certainty.
    if (v.size() != 8) return std::unexpected(fmt::format("expected 8 tray texts, got {}", v.size()));
    for (int i = 0; i < 8; ++i) {
      if (!v[static_cast<std::size_t>(i)].is_string())
        return std::unexpected(fmt::format("tray text {} is not a string", i));
      *field(w, i) = v[static_cast<std::size_t>(i)].get<std::string>();
    }
    return w;
  }
  if (!v.is_object()) return std::unexpected(std::string("expected the tray texts"));
  for (int i = 0; i < 8; ++i) {
    auto it = v.find(kKeys[i]);
    // A partial object is refused, not filled in from the defaults in TrayWords, so a menu never
    // mixes given and built-in texts.
    if (it == v.end()) return std::unexpected(fmt::format("missing field `{}`", kKeys[i]));
    if (!it->is_string()) return std::unexpected(fmt::format("field `{}` is not a string", kKeys[i]));
    *field(w, i) = it->get<std::string>();
  }
  return w;
}

Tooltips tooltips_of(const TrayWords& w) { return {w.recording, w.stuck}; }

// The ids given here are the strings menu_event compares against, so changing one means changing
// the other. The first item that cannot be made ends the build with its error, and no partial menu
// is returned.
std::expected<shell::tray::Menu, std::string> tray_menu(const TrayWords& words) {
  shell::tray::Menu m;
  const std::pair<const char*, const std::string*> items[] = {
      {"open", &words.open}, {"record", &words.record}, {"stop", &words.stop}};
  for (const auto& [id, text] : items) {
    auto i = shell::tray::item(id, *text);
    if (!i) return std::unexpected(i.error());
    m.push_back(std::move(*i));
  }
  m.push_back(shell::tray::separator());
  auto report = shell::tray::item("report", words.report);
  if (!report) return std::unexpected(report.error());
  m.push_back(std::move(*report));
  m.push_back(shell::tray::separator());
  auto quit = shell::tray::item("quit", words.quit);
  if (!quit) return std::unexpected(quit.error());
  m.push_back(std::move(*quit));
  return m;
}

// --- presses ---------------------------------------------------------------

namespace {

std::mt19937_64& generator() {
  // The engine is not safe to share between threads, and both the watcher and the code that queues
  // presses draw from it. One per thread, seeded from its own random_device words, avoids a lock.
  thread_local std::mt19937_64 g = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  return g;
}

}  // namespace

std::string press_id() {
  auto& g = generator();
  // Each 64-bit draw is padded to 16 digits, so a small value such as 0x2a still gives
  // 000000000000002a and the id keeps its fixed length.
  return fmt::format("{:016x}{:016x}", g(), g());
}

// Compares control blocks, which works even after the mixer has died. While a weak reference is
// held its control block stays allocated, so a later mixer cannot take over the old identity, as
// could happen with a plain address.
bool same(const MixerRef& a, const MixerRef& b) {
  // Two empty references are the same "nothing"; the owner decides otherwise.
  return !a.owner_before(b) && !b.owner_before(a);
}

std::string TraySignals::queue(std::string source, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(presses_mu);
  // The account is copied into the press under the lock that pending takes to change it, so a
  // press carries whoever was current when it was made, even if the account changes later.
  RecordPress p{press_id(), account, now, std::move(source)};
  presses.push_back(p);
  return p.id;
}

// Lists presses without removing them; claim does that. It also records who as the current
// account, which later presses will carry.
nupi::Json TraySignals::pending(const std::optional<std::string>& who, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(presses_mu);
  account = Account{true, who};
  nupi::Json out = nupi::Json::array();
  for (const auto& p : presses) {
    // A press made before any account was told counts as matching. Otherwise ids must be equal,
    // and two empty ids are equal: a press made under "a" does not match when who is empty.
    const bool same_account = !p.account.told || p.account.id == who;
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - p.at).count();
    // The caller reads the clock before taking the lock, so a press queued in between can be later
    // than now. Without the clamp an age of -5 ms would turn into a huge unsigned number.
    out.push_back(nupi::Json::array({p.id, p.source, static_cast<std::uint64_t>(std::max<std::int64_t>(0, age)),
                                     same_account}));
  }
  return out;
}

// Removal and answer happen under one lock, so when two callers claim the same id, one gets true
// and the other false.
bool TraySignals::claim(const std::string& id) {
  std::lock_guard lock(presses_mu);
  const auto before = presses.size();
  std::erase_if(presses, [&](const RecordPress& p) { return p.id == id; });
  return presses.size() != before;
}

// --- images ----------------------------------------------------------------

const char* status_text(Status s) {
  switch (s) {
    case Status::Idle: return "idle";
    case Status::Recording: return "recording";
    case Status::Stuck: return "stuck";
  }
  return "idle";
}

namespace {

struct Colour {
  std::uint8_t r, g, b;
};

// Source-over compositing with cover as the source's opacity. On a fully transparent pixel, cover
// 0.5 gives the plain source colour with alpha 128; on an opaque one it gives an even mix and
// alpha stays 255.
void blend(shell::Icon& img, int x, int y, Colour c, double cover) {
  // Besides clipping to the image, this rejects zero cover, which on a transparent pixel would
  // make out_a zero and the division in mix undefined.
  if (cover <= 0 || x < 0 || y < 0 || x >= img.width || y >= img.height) return;
  cover = std::min(cover, 1.0);
  auto* px = &img.rgba[static_cast<std::size_t>((y * img.width + x) * 4)];
  // The old alpha is read before px[3] is overwritten at the end, and mix depends on it for all
  // three colours.
  const double a = px[3] / 255.0;
  const double out_a = cover + a * (1 - cover);
  auto mix = [&](std::uint8_t dst, std::uint8_t src) {
    return static_cast<std::uint8_t>(std::lround((src * cover + dst * a * (1 - cover)) / out_a));
  };
  px[0] = mix(px[0], c.r);
  px[1] = mix(px[1], c.g);
  px[2] = mix(px[2], c.b);
  px[3] = static_cast<std::uint8_t>(std::lround(out_a * 255));
}

// A disc in the lower-right quarter with a light ring around it.
shell::Icon badge(const shell::Icon& base, Colour fill, bool exclamation) {
  shell::Icon img = base;
  const double cx = img.width * 0.75, cy = img.height * 0.75;
  // For a 32-pixel icon the centre is (24, 24), outer is 8 and inner is 8 - 1.6 = 6.4. The 1.5
  // minimum keeps the ring visible on small icons: at 16 pixels a twentieth would be just 0.8.
  const double outer = img.width * 0.25, inner = outer - std::max(1.5, img.width / 20.0);
  const Colour light{250, 250, 250}, dark{40, 30, 20};
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) {
      // Distance is measured from the pixel's centre. Radius + 0.5 - d then falls from 1 to 0
      // across one pixel at the edge, which smooths it: at d equal to the radius the cover is one
      // half.
      const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      // The light disc goes first and the smaller coloured one over it, so what remains of the
      // light one is the ring.
      blend(img, x, y, light, outer + 0.5 - d);
      blend(img, x, y, fill, inner + 0.5 - d);
    }
  if (exclamation) {
    const double w = std::max(1.0, img.width / 16.0);
    for (int y = 0; y < img.height; ++y)
      for (int x = 0; x < img.width; ++x) {
        const double dx = std::abs(x + 0.5 - cx), dy = y + 0.5 - cy;
        // With inner 6.4, h is 4.8: the stroke runs from 4.8 above the centre to 1.44 below it,
        // and the dot from 2.64 to 4.8 below, leaving a gap between them.
        const double h = inner * 0.75;
        if (dx <= w && dy >= -h && dy <= h * 0.3) blend(img, x, y, dark, 1);
        if (dx <= w && dy >= h * 0.55 && dy <= h) blend(img, x, y, dark, 1);
      }
  }
  return img;
}

}  // namespace

shell::Icon recording_image(const shell::Icon& base) { return badge(base, {220, 38, 38}, false); }
shell::Icon stuck_image(const shell::Icon& base) { return badge(base, {245, 158, 11}, true); }

// --- watcher ---------------------------------------------------------------

nupi::Json tray_state(Status s, std::uint64_t session, const std::optional<std::string>& recording_id) {
  nupi::Json j = nupi::Json::object();
  j["state"] = status_text(s);
  // Sent as text because JSON readers that hold numbers as doubles would round 64-bit values above
  // 2^53.
  j["capture_session"] = fmt::format("{:016x}", session);
  j["recording_id"] = recording_id ? nupi::Json(*recording_id) : nupi::Json(nullptr);
  return j;
}

// Sends the queued states in order once the recording's id is known, or at once with a null id
// when forced. Until then they stay queued, and each tick asks the engine again.
void Watcher::Meeting::report(const WatchPorts& ports, bool force) {
  if (pending.empty()) return;
  // A known answer is kept, so the engine is not asked again for this meeting, even when the
  // answer was that there is no id.
  if (!recording_id.known && ports.engine.recording_id) recording_id = ports.engine.recording_id(mixer);
  if (!recording_id.known && !force) return;
  auto states = std::exchange(pending, {});
  for (Status s : states) ports.report(tray_state(s, random_id, recording_id.known ? recording_id.id : std::nullopt));
}

// One step of the state machine: read the engine, settle the wanted status, change the image, then
// report. shown_ and meeting_ change only after the image has been set, so a failed tick is
// retried in full by the next one.
void Watcher::tick() {
  const auto seen = ports_.engine.look();
  // Nothing can be concluded while the engine is locked, so image, meeting and seen_mixer all stay
  // as they were.
  if (seen.busy) {
    last_failure_.reset();
    return;
  }
  MixerRef current = seen.current;
  bool running = seen.running;
  {
    std::lock_guard lock(signals_.mixers_mu);
    // A recording stopped from the tray may stay live for a while. It is shown as idle from the
    // moment it is marked, and the mark is dropped once the engine shows another mixer or none.
    if (running && same(current, signals_.stopping_mixer)) {
      current.reset();
      running = false;
    } else {
      signals_.stopping_mixer.reset();
    }
    // stop_from_tray falls back on this when it cannot get the engine's lock.
    signals_.seen_mixer = current;
  }
  bool fresh = false;
  Status desired = Status::Idle;
  if (running) {
    // A different mixer means a new recording, even if no tick saw an idle moment between the two.
    fresh = !meeting_ || !same(meeting_->mixer, current);
    // The flag may be left over from the previous recording, so it is cleared before the status is
    // chosen.
    if (fresh) signals_.stuck.store(false);
    desired = signals_.stuck.load() ? Status::Stuck : Status::Recording;
  }
  const bool change = desired != shown_;
  if (change) {
    if (auto r = ports_.set_image(desired); !r) {
      // The same failure would recur every second; it is passed on once and again only if its text
      // changes or a good or busy tick came between.
      if (last_failure_ != r.error()) {
        ports_.fail(r.error());
        last_failure_ = r.error();
      }
      return;
    }
  }
  if (fresh) {
    // The old meeting's queued states must go out now, with or without an id, because the next
    // line discards them.
    if (meeting_) meeting_->report(ports_, true);
    meeting_ = Meeting{generator()(), current, {}, {}};
  }
  // fresh matters by itself here: when one recording follows another directly, the status stays
  // Recording and change is false, yet the new session still has to be announced.
  if (meeting_ && (change || fresh)) meeting_->pending.push_back(desired);
  // With the recording over, its id may never become known, so the final states are forced out
  // before the meeting is dropped below.
  if (meeting_) meeting_->report(ports_, !running);
  shown_ = desired;
  if (!running) meeting_.reset();
  last_failure_.reset();
}

// --- the running tray ------------------------------------------------------

namespace {

void say(shell::App& app, const std::string& text) {
  std::fprintf(stderr, "Nupi tray: %s\n", text.c_str());
  app.emit_to("main", "nupi://tray-error", nupi::Json(text));
}

Engine real_engine() {
  Engine e;
#if NUPI_HAVE_CAPTURE
  e.look = [] {
    Engine::Seen s;
    auto& state = capture::capture_state();
    // The watcher tries the lock and never waits for it, so a tick cannot be held up by a long
    // operation in the engine.
    std::unique_lock lock(state.mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
      s.busy = true;
      return s;
    }
    if (state.live && state.live->mixer) {
      s.running = true;
      // The cast to void keeps the control block, which is what same() compares, and the weak
      // reference lets the mixer die on time.
      s.current = std::weak_ptr<void>(std::static_pointer_cast<void>(state.live->mixer));
    }
    return s;
  };
  e.recording_id = [](const MixerRef& ref) {
    Engine::Name n;
    auto held = ref.lock();
    // Known stays false when the mixer is gone or its lock is taken, so Meeting::report asks again
    // on the next tick.
    if (!held) return n;
    auto shared = std::static_pointer_cast<capture::mixer::Shared>(held);
    // held and shared are declared before this lock, so the mutex is released before the last
    // reference to its owner can go.
    std::unique_lock lock(shared->mutex, std::try_to_lock);
    if (!lock.owns_lock()) return n;
    n.known = true;
    if (shared->mixer.pieces) return n;
    const auto stem = shared->mixer.path.stem().string();
    // File names on Linux are plain bytes, while JSON text must be UTF-8; a stem that is not valid
    // is reported as no id.
    if (!stem.empty() && g_utf8_validate(stem.data(), static_cast<gssize>(stem.size()), nullptr)) n.id = stem;
    return n;
  };
#else
  // Without capture the engine always looks idle, so the same watcher code runs and never leaves
  // the idle image.
  e.look = [] { return Engine::Seen{}; };
  e.recording_id = [](const MixerRef&) { return Engine::Name{true, std::nullopt}; };
#endif
  return e;
}

// The watcher's thread, stopped by the tray plug-in's exit hook before the
// windows go.
struct Running {
  std::jthread thread;
  std::function<void(shell::App&)> quit;
};
// Shared by build_tray, which fills it, menu_event, which calls quit, and the exit hook, which
// ends the thread.
Running& running() {
  static Running r;
  return r;
}

// The ports capture this function's locals by reference, which holds because the Watcher is
// declared after them and dies first. app must outlive the thread; the exit hook's join sees to
// that.
void watch(std::stop_token stop, shell::App& app, std::shared_ptr<shell::tray::TrayIcon> icon, shell::Icon idle) {
  ::pthread_setname_np(::pthread_self(), "nupi-tray");
  const shell::Icon rec = recording_image(idle), stuck = stuck_image(idle);
  WatchPorts ports;
  ports.engine = real_engine();
  ports.set_image = [&](Status s) {
    return icon->set_image(s == Status::Idle ? idle : s == Status::Recording ? rec : stuck);
  };
  ports.report = [&](const nupi::Json& state) { app.emit_to("main", "nupi://tray-state", state); };
  ports.fail = [&](const std::string& text) { say(app, text); };
  Watcher w(app.state<TraySignals>(), std::move(ports));
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    const auto began = std::chrono::steady_clock::now();
    w.tick();
    std::unique_lock lock(mu);
    // The second is counted from the start of the tick: after a 300 ms tick the wait is 700 ms,
    // after a longer one than a second there is none. The predicate is always false, so only time
    // or a stop request ends the wait, and a stop ends it at once.
    cv.wait_until(lock, stop, began + std::chrono::seconds(1), [] { return false; });
  }
}

// The running recording's mixer, or none; false when the state lock is held.
bool running_mixer(std::optional<MixerRef>& out) {
  out.reset();
#if NUPI_HAVE_CAPTURE
  auto& state = capture::capture_state();
  std::unique_lock lock(state.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (state.live && state.live->mixer) out = std::weak_ptr<void>(std::static_pointer_cast<void>(state.live->mixer));
#endif
  return true;
}

}  // namespace

void request_record(shell::App& app, const std::string& source) {
  // The press is queued before the event goes out, so a page that answers the event by listing
  // presses finds it there.
  app.state<TraySignals>().queue(source, std::chrono::steady_clock::now());
  window_actions::show(app);
  app.emit_to("main", "nupi://record-press", nupi::Json(nullptr));
}

void stop_from_tray(shell::App& app) {
  auto& signals = app.state<TraySignals>();
  std::optional<MixerRef> target;
  if (!running_mixer(target)) {
    std::lock_guard lock(signals.mixers_mu);
    // The watcher's last sighting stands in for the engine's answer, unless that mixer has since
    // died.
    if (!signals.seen_mixer.expired()) target = signals.seen_mixer;
  }
  // The stop waits for the recording state's lock, so never on the loop.
  app.runtime().spawn_blocking([&app, &signals, target] {
#if NUPI_HAVE_CAPTURE
    // Until the length limit's own stop lands, the session's stop does the same.
    if (auto session = capture::session::installed()) session->request_stop();
#endif
    if (target) {
      std::lock_guard lock(signals.mixers_mu);
      // Marked before the event is sent, so the watcher can already show idle while the stop is
      // carried out.
      signals.stopping_mixer = *target;
    }
    app.emit("nupi://tray", nupi::Json("stop"));
  });
}

void menu_event(shell::App& app, const std::string& id) {
  if (id == "open") {
    window_actions::show(app);
  } else if (id == "record") {
    request_record(app, "tray");
  } else if (id == "stop") {
    stop_from_tray(app);
  } else if (id == "report") {
    window_actions::show(app);
    app.emit("nupi://tray", nupi::Json("report"));
  } else if (id == "quit") {
    if (running().quit) running().quit(app);
  } else if (id == "check-updates") {
    window_actions::show(app);
    early::send(app, "nupi://check-updates", "");
  }
}

bool icon_event_shows(const shell::tray::IconEvent& e) {
  return e.kind == shell::tray::IconEventKind::Click && e.button == shell::tray::MouseButton::Left &&
         e.state == shell::tray::ButtonState::Up;
}

void stuck_heard(TraySignals& signals, const nupi::Json& payload) {
  if (payload.is_boolean()) signals.stuck.store(payload.get<bool>());
}

std::expected<void, std::string> build_tray(shell::App& app, std::function<void(shell::App&)> quit) {
  const TrayWords words;
  auto menu = tray_menu(words);
  if (!menu) return std::unexpected(menu.error());
  const auto& icon = app.config().default_icon;
  // Failing here or at the menu leaves nothing registered, since state, quit and icon all come
  // later.
  if (!icon) return std::unexpected(std::string("asset not found: the app icon, which is also the tray icon"));
  const shell::Icon idle = *icon;

  auto signals = std::make_shared<TraySignals>();
  signals->tooltips = tooltips_of(words);
  // Menu handlers and the watcher fetch this state from the app, so it must be there before either
  // can run.
  app.manage<TraySignals>(signals);
  running().quit = std::move(quit);

  shell::tray::Options o;
  o.id = "nupi";
  o.image = idle;
  // No tooltip in the library: hosts show the title instead.
  o.title = "Nupi";
  o.menu = std::move(*menu);
  o.on_menu = [](shell::App& a, const std::string& id) { menu_event(a, id); };
  o.on_icon = [](shell::App& a, const shell::tray::IconEvent& e) {
    if (icon_event_shows(e)) window_actions::show(a);
  };
  auto built = shell::tray::build(app, std::move(o));
  if (!built) return std::unexpected(built.error());

  // The listener holds its own shared reference, so the signals live as long as the listener does.
  app.listen("capture://stuck", [signals](const shell::Event& e) { stuck_heard(*signals, nupi::Json(e.payload)); });

  try {
    running().thread = std::jthread([&app, icon = *built, idle](std::stop_token st) { watch(st, app, icon, idle); });
  } catch (const std::system_error& e) {
    // Without the thread the icon and menu still work, so this is reported and the build counts as
    // a success; the image then just stays idle.
    say(app, e.what());
  }
  return {};
}

shell::Plugin plugin() {
  shell::Plugin p;
  p.name = "nupi-tray";
  p.on_exit = [](shell::App&) {
    auto& r = running();
    // After the join the thread is no longer joinable, so running the hook twice does no harm.
    // remove_all comes last because a tick may still be setting the image.
    if (r.thread.joinable()) {
      r.thread.request_stop();
      r.thread.join();
    }
    shell::tray::remove_all();
  };
  return p;
}

// --- commands --------------------------------------------------------------

nupi::Answer Bodies::tray_words(const nupi::Call& c, const nupi::args::tray_words& a) {
  auto words = words_from_json(a.words);
  if (!words) return nupi::fail(nupi::decode::args_error(c.command, "words", words.error()));
  auto icon = shell::tray::by_id("nupi");
  if (!icon || !c.app) return nupi::fail("the tray is not up");
  auto menu = tray_menu(*words);
  if (!menu) return nupi::fail(menu.error());
  if (auto r = icon->set_menu(*menu); !r) return nupi::fail(r.error());
  if (auto* s = c.app->try_state<TraySignals>()) {
    // Reached only once the menu has been replaced, so a failure above leaves the old tooltips
    // beside the old menu.
    std::lock_guard lock(s->tooltips_mu);
    s->tooltips = tooltips_of(*words);
  }
  return nupi::json(false);
}

nupi::Answer Bodies::claim_record_press(const nupi::Call& c, const nupi::args::claim_record_press& a) {
  // Presses belong to the main window; a call from another window gets false and removes nothing.
  if (c.window != "main" || !c.app) return nupi::json(false);
  auto* s = c.app->try_state<TraySignals>();
  return nupi::json(s != nullptr && s->claim(a.id));
}

nupi::Answer Bodies::pending_record_presses(const nupi::Call& c, const nupi::args::pending_record_presses& a) {
  if (c.window != "main" || !c.app) return nupi::json(nupi::Json::array());
  auto* s = c.app->try_state<TraySignals>();
  if (!s) return nupi::json(nupi::Json::array());
  return nupi::json(s->pending(a.account, std::chrono::steady_clock::now()));
}

const char* pill_source(std::optional<bool> from_voice) { return from_voice.value_or(false) ? "voice" : "pill"; }

}  // namespace tray
