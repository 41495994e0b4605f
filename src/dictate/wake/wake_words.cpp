/*
 * Copies a dictation's feed to a recognition run while keeping the audio, then reports the run's
 * result as an event. The copy and the run finish in either order, and the later one triggers the
 * report. A timer ends a copy that takes too long. Pending handlers share ownership of the task,
 * which keeps it alive between steps. No lock guards the task, so the executor given must not run
 * two of its handlers at once.
 */
#include "wake_words.hpp"

#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>

#include "wake.hpp"

namespace dictate::wake {

namespace {

using nlohmann::ordered_json;
namespace feed = stream::feed;

// Must be owned by a shared_ptr, because tee calls shared_from_this. The executor is declared
// before the timer, which is built from it.
struct Task : std::enable_shared_from_this<Task> {
  Task(boost::asio::any_io_executor e) : ex(std::move(e)), limit(ex) {}

  boost::asio::any_io_executor ex;
  boost::asio::steady_timer limit;
  stream::FeedReceiver in;
  stream::FeedSender out;
  std::string clip;
  std::optional<feed::End> release;
  bool tee_done = false;
  std::optional<stream::Result> result;
  std::uint64_t id = 0;
  std::string engine, language;
  std::chrono::steady_clock::time_point pressed;
  Emit emit;

  // Copies items across until the release, a cancel or the feed's end.
  void tee() {
    if (tee_done) return;
    for (;;) {
      auto got = in.try_receive();
      if (std::holds_alternative<stream::FeedReceiver::Closed>(got)) return end_tee();
      if (std::holds_alternative<stream::FeedReceiver::Empty>(got)) {
        // Nothing is waiting, so tee runs again when the feed has more; the captured pointer keeps
        // the task alive until then.
        in.on_ready(ex, [self = shared_from_this()] { self->tee(); });
        return;
      }
      auto& item = std::get<feed::Item>(got);
      if (auto* a = std::get_if<feed::Audio>(&item)) {
        clip += a->pcm;  // kept even when the engine has stopped reading
        (void)out.send(std::move(item));
        continue;
      }
      // The release is copied before the item is moved on. An item that is neither audio nor an
      // end also stops the copy, but leaves the release empty.
      if (auto* e = std::get_if<feed::End>(&item)) release = *e;
      (void)out.send(std::move(item));
      return end_tee();
    }
  }

  void end_tee() {
    if (tee_done) return;
    // Set before the timer is cancelled, so a timeout handler already queued sees the flag and
    // leaves the clip alone.
    tee_done = true;
    limit.cancel();
    out = stream::FeedSender();  // the engine feed ends here
    in = stream::FeedReceiver();
    report();
  }

  void report() {
    // Both sides call this; the first to finish returns here. Clearing the result below makes a
    // further call do nothing.
    if (!tee_done || !result) return;
    auto r = std::move(*result);
    result.reset();
    if (r && std::holds_alternative<stream::Cancelled>(*r)) return;
    if (!r) {
      ordered_json ev;  // keys in sorted order
      // A rescue needs both a release and some audio. A feed that closes without an end, or a copy
      // past its limit, therefore reports null times and parks nothing.
      bool rescuable = release && !clip.empty();
      ev["engine"] = engine;
      ev["heldMs"] = nullptr;
      if (rescuable) {
        ev["heldMs"] = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(release->released_at - pressed).count());
      }
      ev["id"] = id;
      ev["message"] = r.error().message;
      ev["rescuable"] = rescuable;
      ev["spokeUntil"] = rescuable ? ordered_json(release->released_ms) : ordered_json(nullptr);
      ev["stage"] = r.error().stage;
      // Parked before the event goes out, so a page that asks for the clip at once finds it.
      if (rescuable) CLIPS.park(id, std::move(clip));
      if (emit) emit("wake-failed", ev);
      return;
    }
    const auto& h = std::get<stream::Heard>(*r);
    ordered_json ev;
    ev["connectMs"] = h.connect_ms;
    ev["engine"] = engine;
    ev["heldMs"] = h.held_ms;
    ev["id"] = id;
    // With "auto" and a detected "en" the event says "en"; with nothing detected it stays "auto",
    // and a chosen language is reported as given.
    ev["language"] = language == "auto" && h.language ? *h.language : language;
    ev["spokeUntil"] = h.released_ms;
    ev["text"] = h.text;
    ev["transcribeMs"] = h.transcribe_ms;
    if (emit) emit("wake-final", ev);
  }
};

}  // namespace

void wake_words(boost::asio::any_io_executor ex, Run run, stream::Ticket ticket, std::string language,
                std::chrono::steady_clock::time_point pressed, stream::FeedReceiver feed, std::uint64_t id, Emit emit,
                std::chrono::milliseconds tee_limit) {
  auto t = std::make_shared<Task>(ex);
  t->id = id;
  t->engine = ticket.engine;
  t->language = language;
  t->pressed = pressed;
  t->emit = std::move(emit);
  t->in = std::move(feed);
  auto [engine_out, engine_in] = stream::feed_channel();
  t->out = std::move(engine_out);
  t->limit.expires_after(tee_limit);
  t->limit.async_wait([t](const boost::system::error_code& ec) {
    // A cancelled wait arrives here with an error code and must not touch the clip.
    if (ec || t->tee_done) return;
    // Past the limit the copy is given up: no clip, no release.
    t->clip.clear();
    t->release.reset();
    t->end_tee();
  });
  boost::asio::post(ex, [t] { t->tee(); });
  run(std::move(ticket), std::move(language), pressed, std::move(engine_in), [t](stream::Result r) {
    // The run may finish on another executor, so its result is posted back to the one the copy
    // uses.
    boost::asio::post(t->ex, [t, r = std::move(r)]() mutable {
      t->result = std::move(r);
      t->report();
    });
  });
}

Run recognition(boost::asio::any_io_executor ex, stream::Setup setup) {
  // The setup is copied for each run, so the returned function can be called many times.
  return [ex = std::move(ex), setup = std::move(setup)](stream::Ticket ticket, std::string language,
                                                        std::chrono::steady_clock::time_point pressed,
                                                        stream::FeedReceiver feed, Done done) {
    boost::asio::co_spawn(
        boost::asio::make_strand(ex),
        stream::run([](std::string) {}, std::move(ticket), std::move(language), pressed, std::move(feed), setup),
        [done = std::move(done)](std::exception_ptr e, stream::Result r) {
          // The exception's text may quote the key; the task still reports.
          if (e) r = std::unexpected(stream::Failed{"engine", "the recognition run stopped unexpectedly"});
          done(std::move(r));
        });
  };
}

}  // namespace dictate::wake
