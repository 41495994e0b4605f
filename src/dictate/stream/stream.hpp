// What the three streaming recognition clients share: the ticket a page
// hands over for one dictation, the result types, the limits every wait is
// bounded by, and the small text rules of early words, heard language,
// language code and context terms.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace dictate::stream {

using Json = nlohmann::ordered_json;

// The recognition ticket of one dictation. The key authenticates its one
// connection and goes when the ticket does.
struct Ticket {
  std::string engine;
  Json transcription;  // opaque; null when absent
  std::string key;
  std::optional<std::string> model;
  std::optional<std::string> url;
  std::vector<std::string> terms;
  std::shared_ptr<const Ticket> fallback;
};

// A ticket from its JSON value: an object, or the array of the seven values
// in the order above with the first and third required. Errors use the
// JSON reader's wording ("missing field `key`").
std::expected<Ticket, std::string> read_ticket(const Json& value);
// The same from text; a key given twice is refused.
std::expected<Ticket, std::string> parse_ticket(std::string_view text);

// A step that failed and what the user is told.
struct Failed {
  std::string stage;
  std::string message;
  bool operator==(const Failed&) const = default;
};

// The message of any error the clients meet: library error codes, the JSON
// reader's exceptions, owned and fixed texts.
template <class E>
Failed fail(std::string_view stage, const E& error) {
  if constexpr (requires { error.message(); })
    return {std::string(stage), std::string(error.message())};
  else if constexpr (requires { error.what(); })
    return {std::string(stage), std::string(error.what())};
  else
    return {std::string(stage), std::string(error)};
}

struct Heard {
  std::string text;
  std::optional<std::string> language;
  std::optional<std::string> fell_back;
  std::optional<std::uint64_t> first_word_ms;
  std::uint64_t connect_ms = 0;
  std::uint64_t transcribe_ms = 0;
  std::uint64_t held_ms = 0;
  std::uint64_t released_ms = 0;
  bool silent = false;
};
struct Cancelled {};
using Outcome = std::variant<Cancelled, Heard>;
using Result = std::expected<Outcome, Failed>;

// Every bound a client waits by, in one place so tests can shrink them.
struct Limits {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds send{4000};
  std::chrono::milliseconds close{500};       // each close, and all of a cut-off
  std::chrono::milliseconds finish{5000};     // release to final answer: Soniox, ElevenLabs
  std::chrono::milliseconds ms_finish{2000};  // the same for Microsoft
};
// A bound as the messages show it in seconds: "5", or "0.05" when shrunk.
std::string seconds(std::chrono::milliseconds d);

enum class Engine { Soniox, ElevenLabs, Microsoft };
// The client a ticket names, byte for byte; any other name fails at stage
// "engine" before anything is opened.
std::expected<Engine, Failed> engine_of(std::string_view name);

// The connection address: `wss:` always, plain `ws:` only to a loopback
// host, so a key never travels in clear. Checked before any socket.
std::expected<void, Failed> check_address(std::string_view url);
bool loopback_host(std::string_view host);

// `text` with every copy of `key` (raw, form-encoded or percent-encoded)
// shown as "<key>".
std::string mask_key(std::string text, std::string_view key);
Failed masked(Failed f, std::string_view key);

// The text passed on as early words, if any: heard then pending, leading
// white space removed, at most 40 characters.
std::optional<std::string> early_words(std::string_view heard, std::string_view pending);
// The language with the highest count; the first heard wins a tie.
std::optional<std::string> most_heard(const std::vector<std::pair<std::string, std::uint64_t>>& tally);
// "de-DE" gives "de", "EN" gives "en".
std::string engine_code(std::string_view tag);
// {"terms": [...]}: the product name in both scripts, then the ticket's
// terms trimmed, without blanks, repeats or long ones, 40 in all at most.
Json context_terms(const std::vector<std::string>& terms);

// Unicode white space trimmed at both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view s);

}  // namespace dictate::stream

namespace dictate::stream {

// A value an HTTP header can carry: no byte below 32 but tab, and no 127.
// A key that fails this fails at stage "key" before any connection.
bool header_value_ok(std::string_view value);
inline constexpr std::string_view HEADER_VALUE_ERROR = "failed to parse header value";

// Soniox's wire, as far as it is plain data.
inline constexpr std::string_view SONIOX_FINALIZE = R"({"type":"finalize"})";
inline constexpr std::string_view SONIOX_MODEL = "stt-rt-v6";
// The language part of the configuration.
nlohmann::json soniox_language(std::string_view language);
// The first message: keys in sorted byte order.
std::string soniox_config(const Ticket& ticket, std::string_view language);
// One reply's tokens: final texts join `heard` (their languages counted),
// the others make `pending` afresh. True when "<fin>" came.
using Tally = std::vector<std::pair<std::string, std::uint64_t>>;
bool soniox_tokens(const Json& reply, std::string& heard, std::string& pending, Tally& tally);
// "Soniox {code}: {message}" for a reply that carries a non-null "error_code".
std::optional<std::string> soniox_refusal(const Json& reply);

}  // namespace dictate::stream

namespace dictate::stream {

// What a cut-off reports. A close frame the service sent while we listened
// for its last words: with a code and reason, a code alone, or neither.
std::string closed_text(std::string_view engine, std::optional<std::uint16_t> code, std::string_view reason);
// The failed send's message, after the service's last words or the note
// that it said nothing.
Failed cut_off_failed(std::string_view stage, std::string_view engine, const std::optional<std::string>& last_words,
                      std::string_view send_text);

}  // namespace dictate::stream

namespace dictate::stream {

// application/x-www-form-urlencoded: letters, digits and "*-._" kept, space
// as "+", every other byte as %XX.
std::string form_encoded(std::string_view text);

// ElevenLabs's wire, as far as it is plain data.
inline constexpr std::string_view ELEVEN_MODEL = "scribe_v2_realtime";
// The endpoint with the client's query pairs after any query it has; the
// key rides among them, so the result is never shown unmasked.
std::string elevenlabs_url(const Ticket& ticket, std::string_view language, std::string_view default_endpoint);
// One audio chunk message; the commit is the chunk with no audio.
std::string eleven_chunk(std::string_view pcm, bool commit);
// "ElevenLabs {type}: {detail}" for a reply of a refusal type.
std::optional<std::string> eleven_refusal(const Json& reply);

}  // namespace dictate::stream
