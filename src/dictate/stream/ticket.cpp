/*
 * Reads a ticket from JSON and holds the rules for its engine name, its address and its key.
 * Parsing goes through read, which calls itself for a fallback ticket and hands the first error
 * straight up. check_address and loopback_host judge the address text alone, with no name lookup.
 * mask_key takes the key out of a message in its raw and encoded forms, and masked applies it to a
 * failure.
 */
#include <algorithm>

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>

#include "base/records.hpp"
#include "base/text.hpp"
#include "dictate/stream/stream.hpp"

namespace dictate::stream {

namespace {

using base::records::Err;
using base::records::Fields;

// A fallback names a ticket; bounded, so a page cannot nest them until the
// reader runs out of stack.
constexpr int MAX_FALLBACKS = 4;

// A null pointer, for a field that is absent, gives an empty list. One item that is not a string
// refuses the whole list.
std::expected<std::vector<std::string>, std::string> texts(const Json* v) {
  std::vector<std::string> out;
  if (!v) return out;
  if (!v->is_array())
    return Err(fmt::format("invalid type: {}, expected a sequence", base::records::shown(*v)));
  for (const auto& item : *v) {
    if (!item.is_string())
      return Err(fmt::format("invalid type: {}, expected a string", base::records::shown(item)));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// `depth` is 0 for the outermost ticket and grows by one with each fallback.
std::expected<Ticket, std::string> read(const Json& value, int depth) {
  Fields f(value, "Ticket", {"engine", "transcription", "key", "model", "url", "terms", "fallback"}, 3);
  if (auto s = f.shape(); !s) return Err(s.error());
  Ticket t;
  TAKE(engine, f.text("engine"));
  t.engine = std::move(engine);
  // Copied as it stands, with no check of its type.
  if (const Json* v = f.at("transcription")) t.transcription = *v;
  TAKE(key, f.text("key"));
  t.key = std::move(key);
  TAKE(model, f.maybe_text("model"));
  t.model = std::move(model);
  TAKE(url, f.maybe_text("url"));
  t.url = std::move(url);
  TAKE(terms, texts(f.at("terms")));
  t.terms = std::move(terms);
  if (const Json* v = f.at("fallback"); v && !v->is_null()) {
    // The ticket at depth 4 may not name another, so a chain holds at most five tickets, the
    // outermost included.
    if (depth >= MAX_FALLBACKS) return Err(std::string("fallback tickets nested too deeply"));
    TAKE(fallback, read(*v, depth + 1));
    t.fallback = std::make_shared<const Ticket>(std::move(fallback));
  }
  return t;
}

}  // namespace

std::expected<Ticket, std::string> read_ticket(const Json& value) { return read(value, 0); }

std::expected<Ticket, std::string> parse_ticket(std::string_view text) {
  TAKE(value, base::records::parse(text));
  return read_ticket(value);
}

std::string seconds(std::chrono::milliseconds d) {
  // Whole seconds must leave here: the loop below strips trailing zeros and would turn "5.000"
  // into "5.". Other values keep a digit that is not zero, so 50 ms goes from "0.050" to "0.05".
  if (d.count() % 1000 == 0) return fmt::format("{}", d.count() / 1000);
  std::string s = fmt::format("{:.3f}", static_cast<double>(d.count()) / 1000.0);
  while (s.back() == '0') s.pop_back();
  return s;
}

std::expected<Engine, Failed> engine_of(std::string_view name) {
  if (name == "soniox") return Engine::Soniox;
  if (name == "elevenlabs") return Engine::ElevenLabs;
  if (name == "microsoft") return Engine::Microsoft;
  return std::unexpected(
      Failed{"engine", fmt::format("the server named an engine this build does not speak: {}", name)});
}

bool loopback_host(std::string_view host) {
  std::string lower;
  for (char c : host) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower == "localhost") return true;
  boost::system::error_code ec;
  // The error_code form reports a host that is no address through `ec` instead of throwing.
  auto a = boost::asio::ip::make_address(lower, ec);
  return !ec && a.is_loopback();
}

// Takes the scheme in any case. For wss nothing after the colon is looked at; for ws the host is
// cut out and must be loopback.
std::expected<void, Failed> check_address(std::string_view url) {
  auto refuse = [] { return std::unexpected(Failed{"connect", "the ticket's address must use wss:"}); };
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return refuse();
  std::string scheme;
  for (char c : url.substr(0, colon)) scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (scheme == "wss") return {};
  if (scheme != "ws" || !url.substr(colon).starts_with("://")) return refuse();
  std::string_view authority = url.substr(colon + 3);
  // Cut at the first of these before the "@" is sought, so an "@" in the path or query cannot
  // shift the host.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Whatever stands before an "@" is user information, not the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // An IPv6 host has colons of its own, so its brackets mark the end: "[::1]:9000" gives "::1".
  // Without brackets the last colon starts the port.
  if (host.starts_with("[")) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return refuse();
    host = host.substr(1, close - 1);
  } else if (auto c = host.rfind(':'); c != std::string_view::npos) {
    host = host.substr(0, c);
  }
  if (!loopback_host(host)) return refuse();
  return {};
}

namespace {

// `form` picks both the bytes kept and how a space is written, "+" or "%20"; `upper` chooses
// between "%2F" and "%2f".
std::string encoded(std::string_view key, bool form, bool upper) {
  return base::percent_encoded(key, {.keep = form ? "-._*" : "-._~", .space_as_plus = form, .lower_hex = !upper});
}

}  // namespace

std::string form_encoded(std::string_view text) { return encoded(text, true, true); }

std::string mask_key(std::string text, std::string_view key) {
  // An empty key would match at every position with length 0, and the loop below would never move
  // on.
  if (key.empty()) return text;
  // Longest forms first, and one pass, so neither a raw key inside an
  // encoded one nor the mark itself is masked again.
  std::vector<std::string> forms{std::string(key)};
  // With the raw key this makes five forms. Some are equal when the key has nothing to encode,
  // which does no harm.
  for (bool form : {true, false})
    for (bool upper : {true, false}) forms.push_back(encoded(key, form, upper));
  // For the key "%" the encoded form is "%25"; were the raw form tried first, "25" would be left
  // behind the mark.
  std::sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    auto hit = std::find_if(forms.begin(), forms.end(),
                            [&](const std::string& f) { return std::string_view(text).substr(at).starts_with(f); });
    if (hit == forms.end()) {
      out += text[at++];
    } else {
      out += "<key>";
      at += hit->size();
    }
  }
  return out;
}

// Masks the message alone; the stage passes through unchanged.
Failed masked(Failed f, std::string_view key) {
  f.message = mask_key(std::move(f.message), key);
  return f;
}

}  // namespace dictate::stream
