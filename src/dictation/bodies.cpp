/*
 * Answers the dictation and pill commands by turning each call into work on the history folder, a
 * delivery, the focused field or the pill window. The journal commands find the folder through one
 * replaceable function and pass on the first error they meet. A delivery runs on another thread
 * while its command waits on a promise for the answer. Pill window changes go to the main thread,
 * and the size and fresh-start commands share the pill's gate under its mutex.
 */
#include "dictation/bodies.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <random>
#include <thread>

#include "base/records.hpp"
#include "decode.hpp"
#include "linux_broker.hpp"
#include "pill/hover.hpp"
#include "pill/window.hpp"
#include "base/text.hpp"
#include "dictation/deliver.hpp"
#include "dictation/delivery.hpp"
#include "dictation/history.hpp"
#include "dictation/list.hpp"
#include "dictation/paste.hpp"
#include "dictation/pill_card.hpp"
#include "dictation/screen.hpp"
#include "dictation/upload.hpp"
#include "shell/app.hpp"
#include "tray.hpp"
#include "window_actions.hpp"

namespace dictation {

// A null application and an unknown data folder are both errors, so callers never build on an
// empty path.
std::expected<std::filesystem::path, std::string> history_dir(shell::App* app) {
  if (!app) return std::unexpected(std::string("no local data folder: no application"));
  const auto& local = app->folders().local_data;
  if (local.empty()) return std::unexpected(std::string("no local data folder: not known"));
  return local;
}

std::expected<void, std::string> remember_heard(shell::App* app, const std::string& id, const std::string& heard,
                                                const std::string& language, std::uint64_t at_ms,
                                                std::optional<nupi::Json> transcription) {
  // The line carries the caller's time, not the time of writing.
  auto at = history::stamp(at_ms);
  auto folder = history_dir(app);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return history::append(*folder, history::Heard{id, at, heard, language, std::move(transcription)});
}

// For example, 255 ms with the random number 10 gives "ff-000a". Two ids made in the same
// millisecond clash only if they also draw the same number, one chance in 65536. Each thread has
// its own generator, so no lock is needed.
std::string new_history_id(std::uint64_t now_ms) {
  thread_local std::mt19937 random{std::random_device{}()};
  const auto n = std::uniform_int_distribution<unsigned>(0, 0xFFFF)(random);
  return fmt::format("{:x}-{:04x}", now_ms, n);
}

void install(shell::App& app) {
  shell::App* a = &app;
  auto emit = [a](const std::string& event, const nupi::Json& payload) { a->emit(event, payload); };
  CardHooks hooks;
  hooks.copy = [](const std::string& text) { return paste::put(text); };
  hooks.after = [a, emit](const std::string& outcome, std::optional<std::string> id, std::optional<std::string> error) {
    // The folder is looked up at each outcome, so a missing one becomes that outcome's error and
    // does not stop set-up.
    after(history_dir(a), emit, outcome, std::move(id), std::move(error));
  };
  hooks.emit = emit;
  // For the app's life: its listeners post to this lane until the end.
  auto* cards = new Cards(std::move(hooks));
  // Both listeners share one Cards object, since copying and closing act on the same card.
  app.listen("nupi://pill-copy", [cards](const shell::Event& e) { cards->copy(e.payload); });
  app.listen("nupi://pill-card-closed", [cards](const shell::Event& e) { cards->closed(e.payload); });
}

Bodies::Bodies(Folder folder, Clock now, Events events)
    : folder_(std::move(folder)), now_(std::move(now)), events_(std::move(events)) {
  // Empty functions are replaced here, so the commands can call all three without a check.
  if (!folder_) folder_ = [](const nupi::Call& c) { return history_dir(c.app); };
  if (!now_) now_ = &history::now_ms;
  if (!events_)
    events_ = [](const nupi::Call& c, const std::string& event, const nupi::Json& payload) {
      if (c.app) c.app->emit(event, payload);
    };
}

nupi::Answer Bodies::dictation_deliver(const nupi::Call& c, const nupi::args::dictation_deliver& a) {
  // An id sent by the page is used as it stands; a new one is made only when none was sent.
  Dictated d{a.historyId ? *a.historyId : new_history_id(now_()), a.text, a.said, a.language, a.releasedAt};
  ::dictation::Folder folder = folder_(c);
  // The body answers through the promise and then goes on watching the
  // field; a body that ends without answering breaks the promise.
  auto answer = std::make_shared<std::promise<nupi::Json>>();
  auto answered = answer->get_future();
  // The body outlives this call: its copy names the command by a literal.
  nupi::Call call{"dictation_deliver", c.window, c.app};
  // The event function is copied, so the emitter needs nothing from this object once the command
  // has returned.
  Emit emit = [events = events_, call](const std::string& event, const nupi::Json& payload) {
    events(call, event, payload);
  };
  Delivery body;
  body.deliver = [d, folder, emit] {
    // The pasted field is handed on beside the JSON rather than in it, for the watch that follows
    // the answer.
    auto r = deliver(d, folder, emit);
    return std::pair{r.to_json(), std::move(r.field)};
  };
  body.answer = [answer](nupi::Json j) {
    answer->set_value(std::move(j));
    return true;
  };
  body.learned = [emit](const nupi::Json& j) { emit("nupi://dictation-learned", j); };
  // The id and text are copies, because the arguments belong to the call and the body may still be
  // running after it returns.
  auto run = [body = std::move(body), id = d.id, text = d.text]() mutable {
    // Nothing may escape: on a plain thread an uncaught exception would end the whole process.
    try {
      deliver_body(body, id, text);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "dictation delivery ended: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "dictation delivery ended\n");
    }
    // An answer never given is given up here: the waiting command hears so.
    body = Delivery{};
  };
  // With an application the body runs on its runtime's blocking pool; without one it gets a
  // detached thread of its own.
  if (c.app) c.app->runtime().spawn_blocking(std::move(run));
  else std::thread(std::move(run)).detach();
  try {
    // Blocks the command's thread until the body answers, which can be well before the body itself
    // ends.
    return nupi::json(answered.get());
  } catch (const std::future_error&) {
    return nupi::fail("deliver thread: channel closed");
  }
}

nupi::Answer Bodies::dictation_quote(const nupi::Call&, const nupi::args::dictation_quote&) {
  return nupi::json(false);
}

nupi::Answer Bodies::dictation_history(const nupi::Call& c) {
  auto folder = folder_(c);
  if (!folder) return nupi::fail(std::move(folder.error()));
  auto entries = list::read(*folder);
  if (!entries) return nupi::fail(std::move(entries.error()));
  return nupi::json(list::to_json(*entries));
}

nupi::Answer Bodies::dictation_audio(const nupi::Call& c, const nupi::args::dictation_audio& a) {
  auto folder = folder_(c);
  if (!folder) return nupi::fail(std::move(folder.error()));
  auto bytes = list::audio(*folder, a.id);
  if (!bytes) return nupi::fail(std::move(bytes.error()));
  // The audio goes back as raw bytes, not as JSON.
  return nupi::Reply{nupi::Bytes(bytes->begin(), bytes->end())};
}

nupi::Answer Bodies::dictation_forget(const nupi::Call& c, const nupi::args::dictation_forget& a) {
  auto folder = folder_(c);
  if (!folder) return nupi::fail(std::move(folder.error()));
  auto forgot = list::forget(*folder, a.id, history::stamp(now_()));
  if (!forgot) return nupi::fail(std::move(forgot.error()));
  return nupi::json(forgot->to_json());
}

nupi::Answer Bodies::dictation_unsent(const nupi::Call& c) {
  auto folder = folder_(c);
  if (!folder) return nupi::fail(std::move(folder.error()));
  auto text = upload::read(*folder);
  if (!text) return nupi::fail(std::move(text.error()));
  return nupi::json(upload::pending_in(*text, now_()).to_json());
}

nupi::Answer Bodies::dictation_sound(const nupi::Call& c, const nupi::args::dictation_sound& a) {
  auto folder = folder_(c);
  if (!folder) return nupi::fail(std::move(folder.error()));
  auto sound = upload::sound_in(*folder, a.audio);
  if (!sound) return nupi::fail(std::move(sound.error()));
  // The lookup has three ends: a failure is an error, no sound is null, and a sound is returned as
  // JSON.
  return *sound ? nupi::json(**sound) : nupi::null();
}

nupi::Answer Bodies::dictation_mark(const nupi::Call& c, const nupi::args::dictation_mark& a) {
  // Checked before the folder is touched, so an unknown kind never reaches the journal.
  if (a.kind != "gone" && a.kind != "unsent" && a.kind != "refused" && a.kind != "uploaded")
    return nupi::fail(fmt::format("not a mark: {}", a.kind));
  auto at = history::stamp(now_());
  auto folder = folder_(c);
  if (!folder) return nupi::fail(std::move(folder.error()));
  if (auto r = history::append(*folder, history::Mark{a.id, at, a.kind}); !r) return nupi::fail(std::move(r.error()));
  return nupi::null();
}

nupi::Answer Bodies::dictation_settled(const nupi::Call& c, const nupi::args::dictation_settled& a) {
  // The measurement and the account are both checked before the first append, so bad input writes
  // neither line.
  auto measured = history::read_measured(a.measured);
  if (!measured) return nupi::fail(base::records::arg_error("measured", c.command, measured.error()));
  if (base::trim_unicode(a.user).empty()) return nupi::fail("no account to own the dictation");
  auto folder = folder_(c);
  if (!folder) return nupi::fail(std::move(folder.error()));
  // One stamp serves both lines. The owner goes first, and an error there keeps the measurement
  // from being written.
  auto at = history::stamp(now_());
  if (auto r = history::append(*folder, history::Owner{a.id, at, a.user}); !r) return nupi::fail(std::move(r.error()));
  if (auto r = history::append(*folder, history::MeasuredLine{a.id, at, *measured}); !r)
    return nupi::fail(std::move(r.error()));
  return nupi::null();
}

nupi::Answer Bodies::dictation_set_owner(const nupi::Call&, const nupi::args::dictation_set_owner& a) {
  std::lock_guard lock(OWNER.mutex);
  // A user of only spaces clears the owner just as a missing one does; any other is stored
  // untrimmed.
  if (a.user && !base::trim_unicode(*a.user).empty()) OWNER.user = *a.user;
  else OWNER.user.reset();
  return nupi::null();
}

nupi::Answer Bodies::dictation_before_cursor(const nupi::Call&) {
  const auto start = now_();
  auto text = before_caret();
  const auto end = now_();
  // The clock may step back between the two readings. The numbers are unsigned, so a start of 1000
  // and an end of 990 must give 0 rather than a huge difference.
  nupi::Json out = {{"text", text ? nupi::Json(*text) : nupi::Json(nullptr)}, {"ms", end > start ? end - start : 0}};
  return nupi::json(std::move(out));
}

nupi::Answer Bodies::dictation_window_words(const nupi::Call&) {
  const auto start = now_();
  auto walk = window_words();
  // Null means the window could not be read, which differs from a list without words. Picking the
  // words counts towards the measured time.
  nupi::Json words = walk ? nupi::Json(screen::pick(walk->texts)) : nupi::Json(nullptr);
  const auto end = now_();
  nupi::Json out = {{"words", std::move(words)},
                    {"ms", end > start ? end - start : 0},
                    {"nodes", walk ? walk->count : 0},
                    {"cut", walk ? walk->cut : false}};
  return nupi::json(std::move(out));
}

nupi::Answer Bodies::pill_open(const nupi::Call& c) {
  if (c.app) window_actions::show(*c.app);
  return nupi::null();
}

nupi::Answer Bodies::pill_record(const nupi::Call& c, const nupi::args::pill_record& a) {
  if (c.app) tray::request_record(*c.app, tray::pill_source(a.fromVoice));
  return nupi::null();
}

nupi::Answer Bodies::pill_shown(const nupi::Call& c, const nupi::args::pill_shown& a) {
  // The bottom spot stands when the page sends null; a spot that cannot be read is an error.
  auto spot = pill::Spot::Bottom;
  if (!a.spot.is_null()) {
    auto read = pill::read_spot(a.spot);
    if (!read) return nupi::fail(nupi::decode::args_error(c.command, "spot", read.error()));
    spot = *read;
  }
  const bool meeting = a.meeting.value_or(false);
  // A dictation pill only where input can be delivered; a meeting pill needs no permission.
  const bool on = a.on && (meeting || linux_input::permitted());
  if (!c.app) return nupi::fail("no application");
  shell::App& app = *c.app;
  // The lambda borrows locals by reference, which holds because this call waits for its result.
  auto r = app.run_on_main([&] { return pill::shown(app, on, spot, meeting); });
  if (!r) return nupi::fail(std::move(r.error()));
  return nupi::json(*r);
}

nupi::Answer Bodies::pill_size(const nupi::Call& c, const nupi::args::pill_size& a) {
  // The label is compared first, so a call from another window is refused before its arguments are
  // read.
  if (c.window != pill::LABEL) return nupi::fail("only the pill can set its layout");
  std::optional<nupi::Json> given;
  if (!a.layout.is_null()) given = a.layout;
  auto req = pill::size_request(a.width, a.height, given);
  if (!req) return nupi::fail(nupi::decode::args_error(c.command, "layout", req.error()));
  if (!c.app) return nupi::fail("no application");
  shell::App& app = *c.app;
  auto r = app.run_on_main([&]() -> std::expected<void, std::string> {
    // Revision 0 skips the outdated check and is always carried out. Any other revision that the
    // gate finds outdated is dropped quietly, and the page still gets a success.
    const auto revision = req->layout.revision;
    if (revision != 0) {
      // This lock ends with its block, before the hover controller needs the gate.
      std::lock_guard lock(pill::GATE.mutex);
      if (pill::outdated(pill::GATE.gate, revision)) return {};
    }
    auto w = app.window(pill::LABEL);
    // The hover controller takes the gate itself: it is not held here.
    if (req->positive && w) {
      auto desk = pill::hover::app_desk(*w);
      // A failed layout returns before the gate is updated, so the revision is not recorded as
      // applied.
      if (auto done = pill::hover::layout(*desk, req->layout); !done) return done;
    }
    // Updating the gate and presenting the window share one lock, so the window is shown from
    // exactly the state just written.
    std::lock_guard lock(pill::GATE.mutex);
    pill::apply(pill::GATE.gate, revision, req->positive);
    if (w) return pill::present(*w, pill::GATE.gate);
    return {};
  });
  if (!r) return nupi::fail(std::move(r.error()));
  return nupi::null();
}

nupi::Answer Bodies::pill_fresh(const nupi::Call& c) {
  if (!c.app) return nupi::null();
  // The pointer is copied out because the posted work may run after this call and its argument are
  // gone. The command does not wait, so a failure to present reaches the main window as an event.
  shell::App* app = c.app;
  (void)app->try_post_main([app] {
    std::lock_guard lock(pill::GATE.mutex);
    pill::GATE.gate.stale = false;
    if (auto w = app->window(pill::LABEL))
      if (auto r = pill::present(*w, pill::GATE.gate); !r) app->emit_to("main", "nupi://pill-error", nupi::Json(r.error()));
  });
  return nupi::null();
}

}  // namespace dictation
