/*
 * Runs each dictation press from key down to final text. arm starts a listener and a thread that
 * feeds its events to handle. down opens the microphone and splits the press in two: held keeps
 * the sending side, waiting keeps the feed's receiver until connect brings a ticket. up ends or
 * cancels the feed, and connect hands the receiver to the recogniser, before or after the release.
 * The generation number, raised on each start and each disarm, shuts out events from older
 * listeners. Where locks nest, held_mu is taken before waiting_mu.
 */
#include "dictate/dictate.hpp"

#include <pthread.h>

#include <thread>

#include <fmt/format.h>

#include "base/records.hpp"

namespace dictate {

// While set, down and talk_open start nothing new; a press already held runs on to its release.
std::atomic<bool> SEALED{false};
// Presses inside down. busy_at reads it because a press that is still opening the microphone is
// not in held yet.
std::atomic<std::uint64_t> OPENING{0};

namespace {

using namespace std::chrono_literals;

// Cuts off fractions (1.9 ms gives 1) and turns a negative span into 0, which would otherwise wrap
// to a huge number.
std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void emit(Dictate& d, const std::string& event, const Json& payload) {
  if (d.env.emit) d.env.emit(event, payload);
}

// Wall time stamps what pages and history see; mono measures spans, which a clock change must not
// disturb.
std::uint64_t wall(Dictate& d) { return d.env.now_ms ? d.env.now_ms() : now_ms(); }
Instant mono(Dictate& d) { return d.env.now ? d.env.now() : std::chrono::steady_clock::now(); }

// Without a hook, fn runs on a detached thread of its own, so it must take the locks it needs
// itself.
void after(Dictate& d, std::chrono::milliseconds delay, std::function<void()> fn) {
  if (d.env.after) {
    d.env.after(delay, std::move(fn));
    return;
  }
  try {
    std::thread([delay, fn = std::move(fn)] {
      std::this_thread::sleep_for(delay);
      fn();
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the timer is lost; every timer is a guard only.
  }
}

void play(Dictate& d, int cue) {
  if (d.env.parts.play) d.env.parts.play(cue);
}

void state_at(Dictate& d, const std::string& s, std::optional<std::uint64_t> id) {
  Json p{{"state", s}, {"at", wall(d)}};
  // The id is left out, not sent as null, when the state belongs to no single press.
  if (id) p["id"] = *id;
  emit(d, "dictate-state", p);
}

// Chord codes and button numbers overlap: right Ctrl and button 2 are both 2. Comparisons must
// therefore include trigger_source.
std::uint64_t trigger_number(const trigger::Trigger& t) {
  if (const auto* c = std::get_if<trigger::Chord>(&t)) return c->code;
  return static_cast<std::uint64_t>(std::get<trigger::Mouse>(t).button);
}
const char* trigger_source(const trigger::Trigger& t) {
  return std::holds_alternative<trigger::Chord>(t) ? "keys" : "mouse";
}

// Counted as the press's own way out, whatever it is.
struct Opening {
  Opening() { OPENING.fetch_add(1); }
  ~Opening() { OPENING.fetch_sub(1); }
};

}  // namespace

// With only this stub in place, arming fails with a readable message instead of calling an empty
// function.
Parts unwired_parts() {
  Parts p;
  p.listen = [](trigger::Queue::Sender) -> std::expected<StopListener, std::string> {
    return std::unexpected("the trigger listener is not available yet");
  };
  return p;
}

Dictate::Dictate() { env.parts = unwired_parts(); }

// The listener stops first so that no new events come, then dropping the queue lets the thread see
// Closed and leave. The wait for it is bounded at 2000 sleeps of 1 ms, roughly two seconds.
Dictate::~Dictate() {
  if (tap && *tap) (*tap)();
  {
    std::lock_guard lock(queue_mu);
    queue.reset();
  }
  // A thread whose last sender just went may still be inside an event.
  for (int i = 0; i < 2000 && running > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::uint64_t now_ms() {
  auto t = std::chrono::system_clock::now().time_since_epoch();
  return t.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t).count());
}

std::string said(const Env& env, const std::string& source, std::uint64_t key) {
  if (source != "keys") return source;
  // Without a naming hook the code itself is shown, such as "195".
  std::string name = env.parts.name_on ? env.parts.name_on(static_cast<std::uint32_t>(key)) : std::to_string(key);
  // The search resumes five characters on, past the "super" just written: "ctrl-win" becomes
  // "ctrl-super".
  for (std::size_t at = name.find("win"); at != std::string::npos; at = name.find("win", at + 5))
    name.replace(at, 3, "super");
  return name;
}

void state(Dictate& d, const std::string& s, std::optional<std::uint64_t> id) { state_at(d, s, id); }

// Runs on the "dictate" thread, one event at a time, so a slow down delays the events behind it.
// `at` is the time the event carries, not the time it is handled.
void handle(Dictate& d, const trigger::Key& key, Instant at, std::uint64_t generation) {
  using trigger::Kind;
  switch (key.kind) {
    case Kind::Down:
      down(d, trigger_source(key.trigger), trigger_number(key.trigger), at, generation);
      break;
    case Kind::Up:
      up(d, {Release::Kind::Trigger, key.trigger, 0}, at, generation);
      break;
    case Kind::ChordBroken:
      // A broken chord names no trigger: up applies it to whichever press came from keys and
      // leaves mouse presses alone.
      up(d, {Release::Kind::Chord, {}, 0}, at, generation);
      break;
    case Kind::NextStyle:
      emit(d, "dictate-next-style", nullptr);
      break;
    case Kind::ChosenButton:
      // Choose mode is switched off before the pages hear of the button.
      if (d.env.parts.choosing) d.env.parts.choosing(false);
      emit(d, "dictate-trigger-chosen", std::to_string(std::get_if<trigger::Mouse>(&key.trigger)
                                                          ? std::get<trigger::Mouse>(key.trigger).button
                                                          : 0));
      break;
    case Kind::ChosenChord:
      if (d.env.parts.chosen) d.env.parts.chosen(static_cast<std::uint32_t>(trigger_number(key.trigger)));
      break;
    case Kind::Refused:
      if (d.env.parts.refuse) d.env.parts.refuse(static_cast<std::uint32_t>(trigger_number(key.trigger)));
      break;
    case Kind::Lost:
      up(d, {Release::Kind::Lost, {}, 0}, at, generation);
      break;
    case Kind::LostUp:
      up(d, {Release::Kind::LostTrigger, key.trigger, 0}, at, generation);
      break;
    case Kind::HandsFree:
      talk_open(d, at, generation, "hands_free");
      break;
    case Kind::TalkKey:
      talk_key(d, at);
      break;
    case Kind::PushToTalk:
      talk_open(d, at, generation, "push_to_talk");
      break;
    case Kind::TalkKeyUp:
      emit(d, "hey-nupi-release", nullptr);
      break;
    case Kind::Other:
      break;
  }
}

void down(Dictate& d, const std::string& source, std::uint64_t key, Instant at, std::uint64_t generation) {
  // Counted before SEALED is read. Code that sets SEALED and then reads OPENING therefore either
  // sees this press or has it refused here.
  Opening opening;
  if (SEALED) {
    emit(d, "dictate-dropped", Json{{"id", nullptr}, {"why", "updating"}, {"heldMs", 0}});
    return;
  }
  // An event queued before a disarm or re-arm carries an older generation and is ignored.
  if (!d.armed || d.generation != generation) return;
  {
    std::lock_guard lock(d.held_mu);
    // One press at a time: a second trigger is ignored while the first is held.
    if (d.held) return;
  }
  // During an active call the trigger belongs to the conversation, and nothing is recorded.
  if (talk_key(d, at)) return;
  const bool recording = d.env.is_recording && d.env.is_recording();
  // fetch_add returns the old value, so adding 1 gives the number now in last_id, which settle
  // uses to recognise the newest press.
  const std::uint64_t id = d.last_id.fetch_add(1) + 1;
  state_at(d, "opening", id);
  if (source == "keys" && d.tick) play(d, 2);

  auto [feed_tx, feed_rx] = stream::feed_channel();
  std::optional<std::string> wanted;
  {
    std::lock_guard lock(d.wanted_mu);
    wanted = d.wanted;
  }
  // A missing history folder is passed on as an error value, so it does not stop the press here.
  auto history = d.env.history_dir ? d.env.history_dir()
                                   : std::expected<std::filesystem::path, std::string>(
                                         std::unexpected("no local data folder: no history folder"));
  keep::Keep kept = keep::Keep::start(std::move(history), keep::history_id(wall(d), id),
                                      d.env.keep_tuning ? d.env.keep_tuning() : keep::Tuning{});
  // Shared by the microphone's sink, which updates it, and the held press, where up reads it to
  // judge silence.
  auto ear = std::make_shared<mic::Ear>();
  const auto mic_started = mono(d);

  keep::Sender keep_tx = kept.sender();
  Dictate* dp = &d;
  // The samples are copied for the kept audio before the string is moved into the feed; the other
  // way round would keep nothing. A refused send on one side does not stop the other.
  mic::ChunkSink sink = [dp, keep_tx, feed = feed_tx, ear](std::string pcm) {
    const double level = mic::hear(*ear, pcm);
    (void)keep_tx.send(keep::Audio{std::vector<std::uint8_t>(pcm.begin(), pcm.end())});
    (void)feed.send(stream::feed::Audio{std::move(pcm)});
    emit(*dp, "dictate-level", Json{{"level", level}});
  };
  // The feed gets the failure first. It is reported from here only when the feed no longer takes
  // messages.
  mic::FailSink fail = [dp, feed = feed_tx, id](std::string text) {
    if (feed.send(stream::feed::MicFailed{text})) return;
    failed(*dp, id, "mic", text, std::nullopt);
  };

  std::optional<mic::linux::Opening> mic;
  std::string why;
  try {
    mic.emplace(d.env.open_mic ? d.env.open_mic(wanted, std::move(sink), std::move(fail))
                               : mic::linux::open(wanted, std::move(sink), std::move(fail)));
  } catch (const std::system_error& e) {
    why = fmt::format("could not start the microphone thread: {}", e.what());
  }
  std::optional<mic::Opened> opened;
  if (mic) {
    // Uses the real clock even when env.now is replaced, since this is an actual wait.
    auto answer = mic->answer->wait_until(std::chrono::steady_clock::now() + MIC_WAIT);
    mic->answer->let_go();
    if (!answer) {
      mic->mic.let_go();
      why = "dictation microphone did not answer in time";
    } else if (!*answer) {
      mic->mic.finish();
      why = answer->error();
    } else {
      opened = **answer;
    }
  }
  // Nothing is in held or waiting yet, so this return leaves nothing there to clean up; the kept
  // audio goes with it.
  if (!opened) {
    failed(d, id, "mic", why, std::nullopt);
    return;
  }
  const auto mic_open_ms = whole_ms(mono(d) - mic_started);

  {
    // Opening the microphone took time without the lock, so the checks are repeated under it. A
    // disarm raises the generation before taking held_mu: either this sees the new number, or the
    // disarm finds the press in held.
    std::unique_lock lock(d.held_mu);
    if (!d.armed || d.generation != generation || d.held) {
      // Unlocked first, so that stopping the microphone does not block others who need held_mu.
      lock.unlock();
      mic::Mic::stop(std::move(mic->mic));
      state_at(d, "idle", id);
      return;
    }
    std::optional<std::string> language;
    {
      std::lock_guard l(d.language_mu);
      // The language is fixed at the press; a change made while speaking applies to the next one.
      language = d.language;
    }
    {
      std::lock_guard w(d.waiting_mu);
      // Entered before held is set and before "dictate-pressed" goes out, so a release or a
      // connect that follows finds it.
      d.waiting[id] = Waiting{language, at, std::move(feed_rx), false};
    }
    d.held.emplace(Held{std::move(kept), std::move(mic->mic), at, source, std::move(feed_tx), ear, id, key});
  }
  play(d, 0);
  state_at(d, "listening", std::nullopt);
  // The timeout carries this press's id, so it cannot release a later one. It gives no generation
  // because the id is enough.
  after(d, AUTO_RELEASE, [dp, id] { up(*dp, {Release::Kind::Timeout, {}, id}, mono(*dp), std::nullopt); });
  emit(d, "dictate-pressed",
       Json{{"id", id},
            {"source", said(d.env, source, key)},
            {"device", opened->device},
            {"deviceRate", 16000},
            {"micOpenMs", mic_open_ms},
            {"wanted", wanted ? Json(*wanted) : Json(nullptr)},
            {"fellBack", opened->fell_back},
            {"recording", recording}});
}

// Ends the held press if the release fits it. A release that matches nothing is ignored, so the Up
// that follows a broken chord or a timeout does no harm.
void up(Dictate& d, const Release& release, Instant at, std::optional<std::uint64_t> generation) {
  std::optional<Held> held;
  {
    std::lock_guard lock(d.held_mu);
    // A listener of an older arm gives up no press of the new one.
    if (!d.held || (generation && *generation != d.generation)) return;
    const Held& h = *d.held;
    bool fits = false;
    switch (release.kind) {
      case Release::Kind::Trigger:
      case Release::Kind::LostTrigger:
        fits = h.source == trigger_source(release.trigger) && h.key == trigger_number(release.trigger);
        break;
      case Release::Kind::Chord: fits = h.source == "keys"; break;
      case Release::Kind::Lost: fits = true; break;
      case Release::Kind::Timeout: fits = h.id == release.id; break;
    }
    if (!fits) return;
    // Taken out under the lock: of two releases racing for one press, only the first gets it. The
    // rest works on this local copy without held_mu.
    held.emplace(std::move(*d.held));
    d.held.reset();
  }
  const std::uint64_t r = wall(d);
  d.released = r;
  play(d, 1);
  held->mic.finish();
  // Both times come from the events, so a slow microphone start does not shorten the measured
  // hold.
  const auto held_for = at - held->at;
  const auto held_ms = whole_ms(held_for);
  std::optional<std::string> why;
  // The order matters: a lost or broken press keeps that reason even when it was also short. A
  // plain release after 499 ms is "short", after 500 ms it goes on to be transcribed.
  if (release.kind == Release::Kind::Lost || release.kind == Release::Kind::LostTrigger) why = "lost";
  else if (release.kind == Release::Kind::Chord) why = "chord";
  else if (held_for < 500ms) why = "short";
  const std::uint64_t id = held->id;

  // A lost press is not transcribed, but its audio is still kept.
  if (!why || *why == "lost") {
    // std::function needs a copyable job, so the Keep goes behind a shared pointer that the copies
    // can share.
    auto kept = std::make_shared<keep::Keep>(std::move(*held->keep));
    held->keep.reset();
    Dictate* dp = &d;
    auto job = [dp, kept, id, r] {
      if (dp->env.keep_audio) dp->env.keep_audio(id, std::move(*kept), r);
    };
    if (d.env.blocking) d.env.blocking(job);
    else job();
  } else {
    held->keep.reset();  // abandons the kept audio
  }

  if (why) {
    (void)held->feed.send(stream::feed::Cancel{});
    {
      std::lock_guard lock(d.waiting_mu);
      // A connect that arrives after this finds no entry and starts nothing.
      d.waiting.erase(id);
    }
    held.reset();
    emit(d, "dictate-dropped", Json{{"id", id}, {"why", *why}, {"heldMs", *why == "updating" ? 0 : held_ms}});
    state_at(d, "idle", std::nullopt);
    return;
  }
  // Silence needs evidence: with no chunks at all the press is not called silent.
  const bool silent = held->ear->chunks > 0 && !held->ear->heard;
  const bool open = held->feed.send(stream::feed::End{silent, r, at});
  // Read before the reset below destroys the press that carries it.
  const bool had_failed = held->failed;
  held.reset();
  bool still_waiting;
  {
    std::lock_guard lock(d.waiting_mu);
    still_waiting = d.waiting.contains(id);
  }
  if (had_failed) {
    state_at(d, "failed", std::nullopt);
    return;
  }
  // The release came before the ticket. The timer and connect both try to erase the entry, and
  // whichever succeeds decides between a failure and a transcription.
  if (still_waiting) {
    state_at(d, "writing", std::nullopt);
    Dictate* dp = &d;
    after(d, NO_TICKET, [dp, id] {
      bool was;
      {
        std::lock_guard lock(dp->waiting_mu);
        was = dp->waiting.erase(id) > 0;
      }
      if (was) failed(*dp, id, "key", fmt::format("no key {} s after release", NO_TICKET.count()), std::nullopt);
    });
    return;
  }
  // connect has already taken the entry. If the feed took the End, text may still come; otherwise
  // nothing is left to wait for.
  state_at(d, open ? "writing" : "idle", std::nullopt);
}

// The event is sent every time, but the "failed" state must not cover a different press that is
// being held. A microphone failure of the held press shows at once; other stages are noted on it
// and shown by up.
void failed(Dictate& d, std::optional<std::uint64_t> id, const std::string& stage, const std::string& message,
            std::optional<std::string> engine) {
  emit(d, "dictate-failed", Json{{"id", id ? Json(*id) : Json(nullptr)},
                                 {"stage", stage},
                                 {"message", message},
                                 {"engine", engine ? Json(*engine) : Json(nullptr)}});
  bool show;
  {
    std::lock_guard lock(d.held_mu);
    if (!d.held) show = true;
    else if (id && d.held->id == *id) {
      show = stage == "mic";
      // Its release shows the failure once the key is let go.
      if (!show) d.held->failed = true;
    } else show = false;
  }
  if (show) state_at(d, "failed", std::nullopt);
}

// Clears the display after a final text only if no newer press has begun, so an old timer cannot
// wipe a newer state.
void settle(Dictate& d, std::uint64_t id) {
  if (id != d.last_id) return;
  {
    std::lock_guard lock(d.held_mu);
    if (d.held) return;
  }
  state_at(d, "idle", std::nullopt);
}

// Busy means a press is opening, is held, or was released less than RELEASE_HOLD ago.
bool busy_at(Dictate& d, std::chrono::system_clock::time_point now) {
  if (OPENING > 0) return true;
  {
    std::lock_guard lock(d.held_mu);
    if (d.held) return true;
  }
  auto t = now.time_since_epoch();
  const std::uint64_t n =
      t.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t).count());
  const std::uint64_t rel = d.released;
  if (rel == 0) return false;
  // A release stamped in the future counts as just now.
  return (n > rel ? n - rel : 0) < static_cast<std::uint64_t>(RELEASE_HOLD.count());
}

// Returns whether input is permitted; arming goes ahead even when it is not. The arming lock keeps
// two calls from starting two listeners.
std::expected<bool, std::string> arm(Dictate& d, bool on) {
  std::lock_guard arming(d.arming);
  d.armed = on;
  auto permitted = [&] { return d.env.permitted ? d.env.permitted() : false; };
  if (on) {
    const bool allowed = permitted();
    // Already listening: only the permission answer is fresh, and the generation stays, so a held
    // press survives.
    if (d.tap) return allowed;
    const std::uint64_t g = d.generation.fetch_add(1) + 1;
    auto [tx, rx] = trigger::Queue::open();
    {
      std::lock_guard lock(d.queue_mu);
      // Drops a queue left by an earlier failed start before storing the new sender.
      d.queue.reset();
      d.queue.emplace(tx);
    }
    try {
      Dictate* dp = &d;
      // Counted before the thread exists, so the destructor cannot miss it; the catch takes it
      // back if the start fails.
      d.running.fetch_add(1);
      std::thread([dp, g, rx = std::make_shared<trigger::Queue::Receiver>(std::move(rx))] {
        pthread_setname_np(pthread_self(), "dictate");
        for (;;) {
          std::optional<trigger::Heard> got;
          auto s = rx->receive_until(std::chrono::steady_clock::now() + 1h, got);
          // Only a closed queue ends the thread. The one-hour limit merely goes round the loop
          // again.
          if (s == trigger::Queue::Receiver::Status::Closed) break;
          if (got) handle(*dp, got->key, got->at, g);
        }
        dp->running.fetch_sub(1);
      }).detach();
    } catch (const std::system_error& e) {
      d.running.fetch_sub(1);
      return std::unexpected(fmt::format("could not start the dictation thread: {}", e.what()));
    }
    auto started = d.env.parts.listen ? d.env.parts.listen(tx)
                                      : std::expected<StopListener, std::string>(
                                            std::unexpected("the trigger listener is not available yet"));
    // tap stays empty after a failure, so the next arm tries again from the start.
    if (!started) return std::unexpected(started.error());
    d.tap = std::move(*started);
    return allowed;
  }
  // Raised first, so queued events and a down still opening its microphone become stale at once.
  d.generation.fetch_add(1);
  // The press goes first, so the dying listener's last events find none.
  std::optional<Held> held;
  {
    std::lock_guard lock(d.held_mu);
    if (d.held) held.emplace(std::move(*d.held));
    d.held.reset();
  }
  if (d.tap) {
    auto stop = std::move(*d.tap);
    d.tap.reset();
    if (stop) stop();
  }
  {
    std::lock_guard lock(d.queue_mu);
    d.queue.reset();
  }
  if (held) {
    (void)held->feed.send(stream::feed::Cancel{});
    held->mic.finish();
    held->keep.reset();
    held.reset();
  }
  {
    std::lock_guard lock(d.waiting_mu);
    // Released presses still waiting for a ticket are given up too; their timers then find nothing
    // and report nothing.
    d.waiting.clear();
  }
  return permitted();
}

// Gives up a press's ticket wait. The display goes idle unless that same press is still held; an
// id above ABANDON_LIMIT only loses its entry.
void abandon(Dictate& d, std::uint64_t id) {
  {
    std::lock_guard lock(d.waiting_mu);
    d.waiting.erase(id);
  }
  if (id > ABANDON_LIMIT) return;
  {
    std::lock_guard lock(d.held_mu);
    if (d.held && d.held->id == id) return;
  }
  state_at(d, "idle", std::nullopt);
}

// Taking the entry out makes this work once per press: a repeated, unknown or late id finds
// nothing and returns.
void connect(Dictate& d, std::uint64_t id, stream::Ticket ticket, const std::string& fallback) {
  std::optional<Waiting> entry;
  {
    std::lock_guard lock(d.waiting_mu);
    auto it = d.waiting.find(id);
    if (it == d.waiting.end()) return;
    entry.emplace(std::move(it->second));
    d.waiting.erase(it);
  }
  const std::string language = entry->language.value_or(fallback);
  // Copied out now because the ticket is moved into the recogniser below, while done needs these
  // values later.
  const std::string engine = ticket.engine;
  const Json transcription = ticket.transcription;
  const std::optional<Json> fallback_transcription =
      ticket.fallback ? std::optional<Json>(ticket.fallback->transcription) : std::nullopt;
  Dictate* dp = &d;
  auto on_words = [dp, id](std::string words) { emit(*dp, "dictate-early", Json{{"id", id}, {"text", words}}); };
  auto done = [dp, id, engine, transcription, fallback_transcription, language](stream::Result r) {
    Dictate& e = *dp;
    if (!r) {
      failed(e, id, r.error().stage, r.error().message, engine);
      return;
    }
    if (std::holds_alternative<stream::Cancelled>(*r)) {
      state_at(e, "idle", std::nullopt);
      return;
    }
    const auto& heard = std::get<stream::Heard>(*r);
    Json tr = nullptr;
    // The record sent must describe the service that produced the text: the fallback's if it took
    // over, null if the ticket carried none.
    if (heard.fell_back) {
      if (fallback_transcription) {
        tr = *fallback_transcription;
        // Only an object can name where it came from; anything else passes.
        if (tr.is_object()) tr["fallbackFrom"] = "microsoft";
      }
    } else {
      tr = transcription;
    }
    std::string lang = language, mode = "set";
    // With "auto" the page gets the recognised language, or "auto" again when none was found;
    // languageMode tells it which setting was used.
    if (language == "auto") {
      mode = "auto";
      lang = heard.language.value_or("auto");
    }
    const std::string history_id = keep::history_id(heard.released_ms, id);
    Json history_error = nullptr;
    // Blank text is not stored, though it is still sent. A storage error travels in historyError
    // and does not hold back the text.
    if (!stream::trim_unicode(heard.text).empty() && e.env.remember_heard)
      if (auto why = e.env.remember_heard(history_id, heard.text, lang, heard.released_ms, tr)) history_error = *why;
    after(e, SETTLE, [dp, id] { settle(*dp, id); });
    emit(e, "dictate-final",
         Json{{"id", id},
              {"text", heard.text},
              {"language", lang},
              {"languageMode", mode},
              {"engine", heard.fell_back ? std::string("soniox") : engine},
              {"transcription", tr},
              {"transcribeMs", heard.transcribe_ms},
              {"historyId", history_id},
              {"historyError", history_error},
              {"connectMs", heard.connect_ms},
              {"firstWordMs", heard.first_word_ms ? Json(*heard.first_word_ms) : Json(nullptr)},
              {"heldMs", heard.held_ms},
              {"releasedAt", heard.released_ms},
              {"silent", heard.silent},
              {"fellBack", heard.fell_back ? Json(*heard.fell_back) : Json(nullptr)}});
  };
  // Goes through done as well, so the pages get the usual failure event.
  if (!d.env.recognise) {
    done(std::unexpected(stream::Failed{"engine", "no recognition on this build"}));
    return;
  }
  d.env.recognise(std::move(ticket), language, entry->at, std::move(entry->feed), std::move(on_words), std::move(done));
}

// Call numbers grow, and ended ones are remembered, so messages may arrive out of order. After
// "off 5", a late "on 5" is ignored; with 6 active, "off 5" leaves 6 running. Call 0 clears both
// numbers.
void conversation(Dictate& d, std::uint64_t call, bool on) {
  std::lock_guard lock(d.calls_mu);
  if (call == 0) {
    d.active_call = d.ended_call = 0;
  } else if (on) {
    if (call > d.ended_call && call > d.active_call) d.active_call = call;
  } else {
    d.ended_call = std::max(d.ended_call, call);
    if (d.active_call <= call) d.active_call = 0;
  }
}

// True means the press was taken by an active call, and down must not record. The time is noted
// for talk_open.
bool talk_key(Dictate& d, Instant at) {
  {
    std::lock_guard lock(d.calls_mu);
    if (d.active_call == 0) return false;
  }
  {
    std::lock_guard lock(d.talk_mu);
    d.talk_key = at;
  }
  emit(d, "hey-nupi-key", nullptr);
  return true;
}

void talk_open(Dictate& d, Instant at, std::uint64_t generation, const std::string& talk) {
  if (SEALED || !d.armed || generation != d.generation) return;
  {
    std::lock_guard lock(d.talk_mu);
    if (d.talk_key) {
      auto since = at - *d.talk_key;
      // An event stamped before the talk key counts as simultaneous, so it also falls within the
      // 900 ms in which the gesture is ignored.
      if (since.count() < 0) since = since.zero();
      if (since <= 900ms) return;
    }
  }
  std::optional<std::string> language;
  {
    std::lock_guard lock(d.language_mu);
    language = d.language;
  }
  emit(d, "dictate-double-tap",
       Json{{"at", wall(d)}, {"language", language ? Json(*language) : Json(nullptr)}, {"talk", talk}});
}

// Takes {"code": ...} and changes the language only for an exact match in the list; anything else
// returns false and leaves it as it was.
bool language_of(Dictate& d, const std::string& payload) {
  auto parsed = base::records::parse(payload);
  if (!parsed || !parsed->is_object()) return false;
  const auto& v = *parsed;
  auto it = v.find("code");
  if (it == v.end() || !it->is_string()) return false;
  const auto code = it->get<std::string>();
  static const char* const CODES[] = {"bg", "en", "de", "es", "fr", "it", "hu", "pl", "auto"};
  for (const char* c : CODES)
    if (code == c) {
      std::lock_guard lock(d.language_mu);
      d.language = code;
      return true;
    }
  return false;
}

// A null name returns to no preferred microphone, while a missing, blank or non-text name is
// refused and changes nothing. An accepted name is stored untrimmed.
bool mic_of(Dictate& d, const std::string& payload) {
  auto parsed = base::records::parse(payload);
  if (!parsed || !parsed->is_object()) return false;
  const auto& v = *parsed;
  auto it = v.find("name");
  if (it == v.end()) return false;
  if (it->is_null()) {
    std::lock_guard lock(d.wanted_mu);
    d.wanted.reset();
    return true;
  }
  if (!it->is_string()) return false;
  auto name = it->get<std::string>();
  if (name.find_first_not_of(" \t\n\r\f\v") == std::string::npos) return false;
  std::lock_guard lock(d.wanted_mu);
  d.wanted = std::move(name);
  return true;
}

#ifdef NUPI_TESTING
namespace testing {
// Lets a test place the last release at a chosen time, to check busy_at without a real press.
void record_release(Dictate& d, std::chrono::system_clock::time_point at) {
  d.released = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count());
}
}  // namespace testing
#endif

}  // namespace dictate
