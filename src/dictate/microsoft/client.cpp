/*
 * Runs one dictation over a Microsoft speech socket and, when that fails early, carries it over to
 * Soniox. The first run appends the PCM it takes from the feed to a HeardBuffer owned by the
 * caller and sends from it by byte offset, so the same audio can go out again in a later turn or
 * be replayed to the second service. Failures travel as a stage name with a message, and the
 * fallback decision reads that stage. The feed is only lent to the first run; a Forwarder takes it
 * over afterwards, so the two never read it at once.
 */
#include <utility>

#include "dictate/microsoft/client.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>

#include "dictate/microsoft/wire.hpp"
#include "dictate/stream/socket.hpp"

namespace dictate::microsoft {

namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using stream::Failed;
using stream::Received;

std::unexpected<Failed> failed(std::string stage, std::string message) {
  return std::unexpected(Failed{std::move(stage), std::move(message)});
}

// A missing key, a value of another type and a body that is no object all give nothing, so a null
// body from parse() needs no check by the caller.
std::optional<std::string> text_field(const Json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
// Only a non-negative whole number counts.
std::optional<std::uint64_t> ticks_field(const Json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// Named, not literal: g++ 12 cannot keep a string literal in an expression
// that awaits.
constexpr std::string_view CONFIG = "speech.config";
constexpr std::string_view CONTEXT = "speech.context";
constexpr std::string_view NO_AUDIO;

std::string closed_text(const Received& r) {
  return fmt::format("Microsoft closed the connection, {}",
                     r.code ? fmt::format("{}: {}", *r.code, r.reason) : std::string("giving no reason"));
}

bool blank(std::string_view s) { return stream::trim_unicode(s).empty(); }

// One space between phrases is enough, because run() stores them trimmed and never stores a blank
// one.
std::string joined(const std::vector<std::string>& phrases) {
  std::string out;
  for (const auto& p : phrases) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

}  // namespace

// Ends as Heard when a turn's last phrase reaches the end of the released audio, as Cancelled when
// the feed closes or cancels, and otherwise as Failed. The reference parameters are used across
// awaits, so the caller must keep them alive until the result is there.
net::awaitable<stream::Result> run(stream::OnWords on_words, const stream::Ticket& ticket, stream::Pressed pressed_at,
                                   stream::FeedReceiver& feed, HeardBuffer& heard, const stream::Setup& setup) {
  const auto& limits = setup.limits;
  if (!ticket.url) co_return failed("connect", "the server named Microsoft without an address");
  std::string url = endpoint(*ticket.url);
  if (auto ok = stream::check_address(url); !ok) co_return std::unexpected(ok.error());
  auto target = stream::split_url(url);
  if (!target) co_return failed("connect", target.error());
  std::string auth = "Bearer " + ticket.key;
  // Checked before the socket opens, so an unusable key is reported under its own stage, "key",
  // and not as a connection error.
  if (!stream::header_value_ok(auth)) co_return failed("key", std::string(stream::HEADER_VALUE_ERROR));
  stream::Headers headers{{"Authorization", auth}, {"X-ConnectionId", request_id()}};
  auto socket = co_await stream::open_socket(*target, std::move(headers), limits.connect);
  if (!socket) co_return std::unexpected(socket.error());
  stream::Connection c(stream::Connection::Lent{}, *socket, feed, limits);

  const Json body = context(ticket.terms);
  std::string turn = request_id();
  // Both are byte positions in heard.audio: where the current turn's audio begins, and the next
  // byte to send. The service counts its offsets from the turn's beginning, so they need turn_base
  // added before they can be compared with the buffer.
  std::uint64_t turn_base = 0, send_offset = 0;
  // Ticks within the current turn, not within the dictation; both are cleared when a new turn
  // starts.
  std::optional<std::uint64_t> phrase_end, end_detected;
  unsigned turns = 1;
  std::vector<std::string> phrases;
  std::string last_early;
  std::optional<std::uint64_t> first_word_ms;

  // A failed send closes, then names what the send reported, unless the
  // service had closed the connection first: its close frame, already on
  // its way in, tells the user why.
  auto send_failed = [&](std::string e) -> net::awaitable<stream::Result> {
    auto said = co_await c.last_words([](const Received& r) -> std::optional<std::string> {
      if (r.kind != Received::Closed) return std::nullopt;
      return closed_text(r);
    });
    if (said) co_return failed("receive", *said);
    co_return failed("send", fmt::format("Microsoft: {}", e));
  };
  auto pump = [&]() -> net::awaitable<std::optional<std::string>> {
    // Sends everything buffered past send_offset in pieces of at most 3200 bytes: 8000 waiting
    // bytes go out as 3200, 3200 and 1600. The offset moves only after a send succeeded.
    while (send_offset < heard.audio.size()) {
      std::size_t n = std::min<std::size_t>(3200, heard.audio.size() - send_offset);
      if (auto e = co_await c.send(false, audio_frame(turn, std::string_view(heard.audio).substr(send_offset, n), false)))
        co_return e;
      send_offset += n;
    }
    co_return std::nullopt;
  };

  // The config goes out once per connection. The context and the WAV header open every turn and
  // must precede its audio, so the turn change below repeats them.
  if (auto e = co_await c.send(true, text_frame(CONFIG, turn, config()))) co_return co_await send_failed(*e);
  if (auto e = co_await c.send(true, text_frame(CONTEXT, turn, body))) co_return co_await send_failed(*e);
  if (auto e = co_await c.send(false, audio_frame(turn, wav_header(), true))) co_return co_await send_failed(*e);
  const std::uint64_t connect_ms = stream::ms_between(pressed_at, Clock::now());

  for (;;) {
    auto next = co_await c.next();
    if (auto* item = std::get_if<stream::feed::Item>(&next)) {
      if (auto* a = std::get_if<stream::feed::Audio>(item)) {
        heard.audio += a->pcm;
        if (auto e = co_await pump()) co_return co_await send_failed(*e);
      } else if (auto* end = std::get_if<stream::feed::End>(item)) {
        heard.released = *end;
        // The deadline counts from the release itself, so time already spent before this point is
        // part of the allowance.
        c.finishing(end->released_at + limits.ms_finish);
        if (auto e = co_await pump()) co_return co_await send_failed(*e);
        // The frame without payload marks the end of the turn's audio, so it has to follow the
        // last PCM that pump() sends.
        if (auto e = co_await c.send(false, audio_frame(turn, NO_AUDIO, false))) co_return co_await send_failed(*e);
      } else if (auto* mic = std::get_if<stream::feed::MicFailed>(item)) {
        // The stage name "mic" matters: on_microsoft_with() returns such a failure as it is and
        // tries no fallback.
        co_await c.close();
        co_return failed("mic", mic->text);
      } else {
        co_await c.close();
        // Cancelled is an Outcome and not a failure, so no fallback starts after it.
        co_return stream::Outcome{stream::Cancelled{}};
      }
      continue;
    }
    if (std::holds_alternative<stream::FeedReceiver::Closed>(next)) {
      co_await c.close();
      co_return stream::Outcome{stream::Cancelled{}};
    }
    if (std::holds_alternative<stream::Deadline>(next))
      co_return failed("finish",
                       fmt::format("Microsoft: no end of turn {} s after release", stream::seconds(limits.ms_finish)));
    auto& r = std::get<Received>(next);
    if (r.kind == Received::Closed) co_return failed("receive", closed_text(r));
    if (r.kind == Received::Ended) co_return failed("receive", "Microsoft closed the socket before the turn ended");
    if (r.kind == Received::Error) co_return failed("receive", fmt::format("Microsoft: {}", r.error));
    if (r.kind != Received::Text) continue;
    auto message = parse(r.data);
    if (!message) continue;
    const auto& [path, reply] = *message;
    // Measured at the first non-blank text of either kind, before the status and release checks
    // below, so a hypothesis that is not passed on to on_words still counts.
    if (!first_word_ms) {
      std::optional<std::string> said;
      if (path == "speech.phrase") said = text_field(reply, "DisplayText");
      if (path == "speech.hypothesis") said = text_field(reply, "Text");
      if (said && !blank(*said)) first_word_ms = stream::ms_between(pressed_at, Clock::now());
    }
    if (path == "speech.phrase") {
      if (auto offset = ticks_field(reply, "Offset")) {
        // Offset 10,000,000 with Duration 5,000,000 ends at 15,000,000 ticks, which is byte 48,000
        // of the turn. This is noted before the status is judged, so a phrase without words also
        // moves the end forward; the maximum keeps an earlier phrase arriving late from moving it
        // back.
        std::uint64_t end = *offset + ticks_field(reply, "Duration").value_or(0);
        phrase_end = phrase_end ? std::max(*phrase_end, end) : end;
      }
      std::string status = text_field(reply, "RecognitionStatus").value_or("");
      if (status == "Success") {
        // The four statuses named below add no words and let the run go on. Any other one, a
        // missing status included, ends it as an "engine" failure.
        if (auto text = text_field(reply, "DisplayText"); text && !blank(*text))
          phrases.emplace_back(stream::trim_unicode(*text));
      } else if (status != "NoMatch" && status != "BabbleTimeout" && status != "EndOfDictation" &&
                 status != "InitialSilenceTimeout") {
        co_return failed("engine", fmt::format("Microsoft {}", status));
      }
    } else if (path == "speech.hypothesis") {
      // After the release only finished phrases count, so early words are no longer reported.
      if (heard.released) continue;
      auto candidate = stream::early_words(joined(phrases), " " + text_field(reply, "Text").value_or(""));
      if (candidate && *candidate != last_early) {
        last_early = *candidate;
        on_words(*candidate);
      }
    } else if (path == "speech.endDetected") {
      end_detected = ticks_field(reply, "Offset");
    } else if (path == "turn.end") {
      // Picks where the next turn takes up the audio: the detected end of speech, else the end of
      // the last phrase, else the turn's own start, which sends the whole turn again. With
      // turn_base 64,000 and an end at 20,000,000 ticks it is 64,000 + 64,000 = 128,000.
      std::uint64_t resume = end_detected ? turn_base + bytes_of(*end_detected)
                             : phrase_end ? turn_base + bytes_of(*phrase_end)
                                          : turn_base;
      // A reported end past what was sent must not make the next turn skip audio.
      resume = std::min(resume, send_offset);
      // The dictation is complete only if it was released and a phrase of this turn reaches the
      // end of the buffer: 96,000 bytes need a phrase end of at least 30,000,000 ticks. Otherwise
      // a new turn handles the remainder.
      if (phrase_end && heard.released && turn_base + bytes_of(*phrase_end) >= heard.audio.size()) {
        co_await c.close();
        const auto& end = *heard.released;
        stream::Heard h;
        h.text = joined(phrases);
        h.first_word_ms = first_word_ms;
        h.connect_ms = connect_ms;
        h.transcribe_ms = stream::ms_between(end.released_at, Clock::now());
        h.held_ms = stream::ms_between(pressed_at, end.released_at);
        h.released_ms = end.released_ms;
        h.silent = end.silent;
        co_return stream::Outcome{std::move(h)};
      }
      // The end of the fiftieth turn fails the run. Without a limit, turns that end without
      // progress would restart from the same byte again and again.
      if (++turns > 50) co_return failed("engine", fmt::format("Microsoft ended {} turns in one dictation", 50));
      turn = request_id();
      // Moving send_offset back makes pump() send the audio after `resume` again under the new id.
      // The phrases collected so far stay.
      turn_base = send_offset = resume;
      phrase_end.reset();
      end_detected.reset();
      if (auto e = co_await c.send(true, text_frame(CONTEXT, turn, body))) co_return co_await send_failed(*e);
      if (auto e = co_await c.send(false, audio_frame(turn, wav_header(), true))) co_return co_await send_failed(*e);
      if (auto e = co_await pump()) co_return co_await send_failed(*e);
      // The end mark sent at release belonged to the earlier turn, so this one needs its own.
      if (heard.released)
        if (auto e = co_await c.send(false, audio_frame(turn, NO_AUDIO, false))) co_return co_await send_failed(*e);
    }
  }
}

}  // namespace dictate::microsoft

namespace dictate::stream {

namespace {

namespace net = boost::asio;

// Moves the dictation's items into the fallback feed, in order, until the
// dictation's channel ends or the fallback has no receiver.
struct Forwarder : std::enable_shared_from_this<Forwarder> {
  Forwarder(net::any_io_executor e, FeedReceiver f, FeedSender t) : ex(e), from(std::move(f)), to(std::move(t)) {}
  net::any_io_executor ex;
  FeedReceiver from;
  FeedSender to;
  void step() {
    // Drains what is waiting, then asks to be called again. The callback's shared pointer keeps
    // the object alive between calls; returning without a new callback lets it go, along with both
    // channel ends.
    for (;;) {
      auto t = from.try_receive();
      if (auto* item = std::get_if<feed::Item>(&t)) {
        if (!to.send(std::move(*item))) return;
        continue;
      }
      if (std::holds_alternative<FeedReceiver::Closed>(t)) return;
      from.on_ready(ex, [self = shared_from_this()] { self->step(); });
      return;
    }
  }
};

}  // namespace

net::awaitable<Result> on_microsoft_with(MicrosoftRun first, OnWords on_words, Ticket ticket, std::string language,
                                         Pressed pressed_at, FeedReceiver feed, Setup setup) {
  microsoft::HeardBuffer heard;
  // on_words is copied because the fallback may need it too. `feed` and `heard` stay here and show
  // how far the run got.
  Result r = co_await first(on_words, ticket, pressed_at, feed, heard, setup);
  if (r || r.error().stage == "mic") co_return r;
  const Failed& ms = r.error();
  std::string fell_back = fmt::format("{}: {}", ms.stage, ms.message);
  // Exactly 96,000 bytes still fall back. The message rounds down to whole seconds, so 100,000
  // bytes read as 3 s.
  if (!ticket.fallback || heard.audio.size() > microsoft::REPLAY_MAX)
    co_return std::unexpected(Failed{ms.stage, fmt::format("{} (no live fallback: {} s heard)", fell_back,
                                                           heard.audio.size() / 32000)});
  auto [tx, rx] = feed_channel();
  // The replay is queued before any forwarding starts, so live audio cannot overtake it.
  for (std::size_t at = 0; at < heard.audio.size(); at += 3200)
    tx.send(feed::Audio{heard.audio.substr(at, 3200)});
  // A release already taken from the feed will not come from there again, so it is replayed too
  // and nothing is left to forward.
  if (heard.released) {
    tx.send(*heard.released);
  } else {
    auto ex = co_await net::this_coro::executor;
    auto f = std::make_shared<Forwarder>(ex, std::move(feed), std::move(tx));
    net::post(ex, [f] { f->step(); });
  }
  tx = FeedSender();
  Ticket second = *ticket.fallback;
  // Masking in `run` knows only the first key.
  std::string second_key = second.key;
  Result s = co_await soniox(std::move(on_words), std::move(second), std::move(language), pressed_at, std::move(rx),
                             std::move(setup));
  if (s) {
    // A successful fallback still carries the reason why Microsoft failed; a cancelled one has no
    // place for it.
    if (auto* h = std::get_if<Heard>(&*s)) h->fell_back = std::move(fell_back);
    co_return s;
  }
  Failed f = masked(std::move(s.error()), second_key);
  co_return std::unexpected(
      Failed{f.stage, fmt::format("{} (Soniox, after Microsoft failed \u2014 {})", f.message, fell_back)});
}

net::awaitable<Result> on_microsoft(OnWords on_words, Ticket ticket, std::string language, Pressed pressed_at,
                                    FeedReceiver feed, Setup setup) {
  // The lambda only passes on run()'s awaitable. The references in it point into the coroutine
  // frame of on_microsoft_with(), which lives until that run has ended.
  return on_microsoft_with(
      [](OnWords w, const Ticket& t, Pressed p, FeedReceiver& f, microsoft::HeardBuffer& h,
         const Setup& s) -> net::awaitable<Result> { return microsoft::run(std::move(w), t, p, f, h, s); },
      std::move(on_words), std::move(ticket), std::move(language), pressed_at, std::move(feed), std::move(setup));
}

}  // namespace dictate::stream
