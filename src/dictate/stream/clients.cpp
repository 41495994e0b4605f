/*
 * Streams one dictation to a speech service and turns the replies into heard text, a cancel or a
 * failure. run picks the client by the ticket's engine and masks the key in whatever comes back.
 * The Soniox and ElevenLabs clients share one shape: open the socket, wrap it with the feed in a
 * Connection, then loop on its next event, which is a feed item, the feed's end, a deadline or a
 * message. Audio is passed on as it comes; the End item asks the service to finish and starts the
 * deadline, and only a final reply after that ends the run with text.
 */
#include <utility>

#include <algorithm>

#include <fmt/format.h>

#include "base/records.hpp"
#include "dictate/microsoft/client.hpp"
#include "dictate/stream/run.hpp"
#include "dictate/stream/socket.hpp"

namespace dictate::stream {

namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

// Named, not literal: g++ 12 cannot keep a string literal in an expression
// that awaits.
constexpr std::string_view SONIOX = "Soniox";
constexpr std::string_view ELEVEN = "ElevenLabs";
constexpr std::string_view AT_CONNECT = "connect";
constexpr std::string_view AT_SEND = "send";

bool blank(std::string_view s) { return trim_unicode(s).empty(); }

std::unexpected<Failed> failed(Failed f) { return std::unexpected(std::move(f)); }

// Address check, URL split and the key's header, all before any socket.
std::expected<Target, Failed> target_of(std::string_view url) {
  // The address is checked before it is split, and both failures come back as values, so the
  // callers stop before a socket is opened.
  if (auto ok = check_address(url); !ok) return std::unexpected(ok.error());
  auto t = split_url(url);
  if (!t) return std::unexpected(Failed{"connect", t.error()});
  return *t;
}

// Filled from the feed's End item. Until it is set, a final reply from the service does not end
// the run. `at` is on the steady clock and serves for intervals, while released_ms is the
// wall-clock time passed through to the result.
struct Released {
  bool silent = false;
  std::uint64_t released_ms = 0;
  Clock::time_point at;
};

// A microphone failure, a cancel or the feed's end: close, then say which.
net::awaitable<Result> feed_over(Connection& c, const feed::Item* item) {
  co_await c.close();
  // A null item means the feed closed with no word of why, and it counts as a cancel just as a
  // Cancel item does.
  if (auto* mic = item ? std::get_if<feed::MicFailed>(item) : nullptr) co_return failed(fail("mic", mic->text));
  co_return Outcome{Cancelled{}};
}

// A reply as JSON; the reader's own text when it is not.
std::expected<Json, Failed> reply_of(const std::string& data) {
  auto parsed = base::records::parse(data);
  if (!parsed) return std::unexpected(fail("receive", parsed.error()));
  return std::move(*parsed);
}

// Call this before closing the socket: transcribe_ms runs from the release to now, so a close done
// first would be counted as transcribing. The connect and first-word times and the language are
// left for the caller to fill in.
Heard heard_of(std::string text, Pressed pressed_at, const Released& r) {
  Heard h;
  h.text = std::string(trim_unicode(text));
  h.held_ms = ms_between(pressed_at, r.at);
  h.released_ms = r.released_ms;
  h.silent = r.silent;
  h.transcribe_ms = ms_between(r.at, Clock::now());
  return h;
}

}  // namespace

net::awaitable<Result> soniox(OnWords on_words, Ticket ticket, std::string language, Pressed pressed_at,
                              FeedReceiver feed, Setup setup) {
  auto target = target_of(ticket.url ? *ticket.url : setup.endpoints.soniox);
  if (!target) co_return failed(target.error());
  std::string auth = "Bearer " + ticket.key;
  // A key that cannot stand in a header value fails here under "key", before any connection is
  // tried.
  if (!header_value_ok(auth)) co_return failed(fail("key", HEADER_VALUE_ERROR));
  Headers headers{{"Authorization", auth}};
  auto socket = co_await open_socket(*target, std::move(headers), setup.limits.connect);
  if (!socket) co_return failed(socket.error());
  Connection c(*socket, std::move(feed), setup.limits);
  // The configuration must go out before the loop starts, as the audio that follows is raw PCM
  // that says nothing of its format.
  if (auto e = co_await c.send(true, soniox_config(ticket, language)))
    co_return failed(co_await c.cut_off(*e, AT_CONNECT, SONIOX, soniox_refusal));

  // Only collects the timings while the loop runs; the final Heard is built afresh by heard_of and
  // takes them over.
  Heard out;
  // Counted from the key press, so it covers everything up to the sent configuration and not just
  // the socket's opening.
  out.connect_ms = ms_between(pressed_at, Clock::now());
  // `heard` is the text that ends up in the result. `pending` counts only towards the first-word
  // time and the early words.
  std::string heard, pending, last_early;
  Tally tally;
  std::optional<Released> released;
  for (;;) {
    auto next = co_await c.next();
    if (auto* item = std::get_if<feed::Item>(&next)) {
      if (auto* a = std::get_if<feed::Audio>(item)) {
        if (auto e = co_await c.send(false, std::move(a->pcm)))
          co_return failed(co_await c.cut_off(*e, AT_SEND, SONIOX, soniox_refusal));
      } else if (auto* end = std::get_if<feed::End>(item)) {
        if (auto e = co_await c.send(true, std::string(SONIOX_FINALIZE)))
          co_return failed(co_await c.cut_off(*e, AT_SEND, SONIOX, soniox_refusal));
        released = Released{end->silent, end->released_ms, end->released_at};
        // The deadline counts from the release itself, not from this moment, so time spent sending
        // queued audio after the release shortens the wait for "<fin>".
        c.finishing(end->released_at + setup.limits.finish);
      } else {
        co_return co_await feed_over(c, item);
      }
    } else if (std::holds_alternative<FeedReceiver::Closed>(next)) {
      co_return co_await feed_over(c, nullptr);
    } else if (std::holds_alternative<Deadline>(next)) {
      co_return failed(fail("finish", fmt::format("no <fin> {} s after release", seconds(setup.limits.finish))));
    } else {
      auto& r = std::get<Received>(next);
      // A close before "<fin>" is a failure even when words have arrived, so a cut-off text is
      // never passed on as complete.
      if (r.kind == Received::Closed || r.kind == Received::Ended)
        co_return failed(fail("receive", "Soniox closed the socket before <fin>"));
      if (r.kind == Received::Error) co_return failed(fail("receive", r.error));
      if (r.kind != Received::Text) continue;
      auto parsed = reply_of(r.data);
      if (!parsed) co_return failed(parsed.error());
      const Json& reply = *parsed;
      // A refusal is looked for first, so an error reply is never read for tokens.
      if (auto refused = soniox_refusal(reply)) co_return failed(fail("engine", *refused));
      const bool fin = soniox_tokens(reply, heard, pending, tally);
      if (!out.first_word_ms && (!blank(heard) || !blank(pending)))
        out.first_word_ms = ms_between(pressed_at, Clock::now());
      // Early words go out only while the key is held, and only when they differ from the last
      // ones sent, so repeated replies cause no repeated calls.
      if (!released) {
        if (auto early = early_words(heard, pending); early && *early != last_early) {
          last_early = *early;
          on_words(*early);
        }
      }
      // A "<fin>" that comes before the release does not end the run; the loop goes on taking
      // audio.
      if (fin && released) {
        auto h = heard_of(heard, pressed_at, *released);
        // The service may close right after "<fin>": neither of these matters.
        (void)co_await c.send(false, std::string(), setup.limits.close);
        co_await c.close();
        h.language = most_heard(tally);
        h.first_word_ms = out.first_word_ms;
        h.connect_ms = out.connect_ms;
        co_return Outcome{std::move(h)};
      }
    }
  }
}

// The callback is left unnamed because this client reports no early words. The key and the
// settings travel in the address, so there are no headers to pass and no configuration message to
// send.
net::awaitable<Result> elevenlabs(OnWords, Ticket ticket, std::string language, Pressed pressed_at,
                                  FeedReceiver feed, Setup setup) {
  auto target = target_of(elevenlabs_url(ticket, language, setup.endpoints.elevenlabs));
  if (!target) co_return failed(target.error());
  auto socket = co_await open_socket(*target, {}, setup.limits.connect);
  if (!socket) co_return failed(socket.error());
  Connection c(*socket, std::move(feed), setup.limits);

  Heard out;
  out.connect_ms = ms_between(pressed_at, Clock::now());
  // The service may commit more than once in a dictation, so the pieces are kept in order and
  // joined at the end.
  std::vector<std::string> committed;
  std::optional<Released> released;
  for (;;) {
    auto next = co_await c.next();
    if (auto* item = std::get_if<feed::Item>(&next)) {
      if (auto* a = std::get_if<feed::Audio>(item)) {
        if (auto e = co_await c.send(true, eleven_chunk(a->pcm, false)))
          co_return failed(co_await c.cut_off(*e, AT_SEND, ELEVEN, eleven_refusal));
      } else if (auto* end = std::get_if<feed::End>(item)) {
        // No audio goes with the commit: the earlier chunks have carried it all. The address asks
        // for manual commits, so this message is what requests the final text.
        if (auto e = co_await c.send(true, eleven_chunk(std::string_view(), true)))
          co_return failed(co_await c.cut_off(*e, AT_SEND, ELEVEN, eleven_refusal));
        released = Released{end->silent, end->released_ms, end->released_at};
        c.finishing(end->released_at + setup.limits.finish);
      } else {
        co_return co_await feed_over(c, item);
      }
    } else if (std::holds_alternative<FeedReceiver::Closed>(next)) {
      co_return co_await feed_over(c, nullptr);
    } else if (std::holds_alternative<Deadline>(next)) {
      co_return failed(fail("finish", fmt::format("no commit {} s after release", seconds(setup.limits.finish))));
    } else {
      auto& r = std::get<Received>(next);
      if (r.kind == Received::Closed || r.kind == Received::Ended)
        co_return failed(fail("receive", "ElevenLabs closed the socket before the commit"));
      if (r.kind == Received::Error) co_return failed(fail("receive", r.error));
      if (r.kind != Received::Text) continue;
      auto parsed = reply_of(r.data);
      if (!parsed) co_return failed(parsed.error());
      const Json& reply = *parsed;
      if (auto refused = eleven_refusal(reply)) co_return failed(fail("engine", *refused));
      if (!reply.is_object()) continue;
      auto mt = reply.find("message_type");
      // A missing or non-string type becomes empty text, which matches no transcript type and is
      // skipped below.
      std::string type = mt != reply.end() && mt->is_string() ? mt->get<std::string>() : "";
      auto tx = reply.find("text");
      std::optional<std::string> text;
      if (tx != reply.end() && tx->is_string()) text = tx->get<std::string>();
      bool transcript = type == "partial_transcript" || type == "committed_transcript";
      // Partial transcripts count here too, although their text is not kept, so the time marks the
      // first word seen and not the first commit.
      if (!out.first_word_ms && transcript && text && !blank(*text))
        out.first_word_ms = ms_between(pressed_at, Clock::now());
      if (type != "committed_transcript") continue;
      // An empty commit adds nothing to the text, but after the release it still ends the run, so
      // a silent dictation returns empty text and does not wait for the deadline.
      if (text && !text->empty()) committed.push_back(*text);
      if (!released) continue;
      std::string joined;
      for (const auto& t : committed) {
        // A space goes between pieces only: "one" and "two" give "one two".
        if (!joined.empty()) joined += ' ';
        joined += t;
      }
      auto h = heard_of(joined, pressed_at, *released);
      co_await c.close();
      h.first_word_ms = out.first_word_ms;
      h.connect_ms = out.connect_ms;
      co_return Outcome{std::move(h)};
    }
  }
}

net::awaitable<Result> run(OnWords on_words, Ticket ticket, std::string language, Pressed pressed_at,
                           FeedReceiver feed, Setup setup) {
  // Must be read before the ticket is moved into a client below.
  auto engine = engine_of(ticket.engine);
  if (!engine) co_return failed(engine.error());
  // The key leaves with the ticket; only this copy masks what comes back.
  std::string key = ticket.key;
  Result r;
  switch (*engine) {
    case Engine::Soniox:
      r = co_await soniox(std::move(on_words), std::move(ticket), std::move(language), pressed_at, std::move(feed),
                          std::move(setup));
      break;
    case Engine::ElevenLabs:
      r = co_await elevenlabs(std::move(on_words), std::move(ticket), std::move(language), pressed_at,
                              std::move(feed), std::move(setup));
      break;
    case Engine::Microsoft:
      r = co_await on_microsoft(std::move(on_words), std::move(ticket), std::move(language), pressed_at,
                                std::move(feed), std::move(setup));
      break;
  }
  // The clients' failure texts may quote the key, so every failure from them passes through here
  // before it leaves.
  if (!r) r = failed(masked(std::move(r.error()), key));
  // The fallback's note quotes the first service's failure.
  if (auto* h = r ? std::get_if<Heard>(&*r) : nullptr; h && h->fell_back) h->fell_back = mask_key(*h->fell_back, key);
  co_return r;
}

}  // namespace dictate::stream
