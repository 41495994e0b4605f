/*
 * Builds the first message for Soniox, reads the token and error replies, and words the report of
 * a connection that was cut off. soniox_config takes the language part from soniox_language and
 * adds the audio format, model and terms. soniox_tokens is called once for each reply with the
 * same `heard` and `tally`, which grow from call to call, while `pending` holds just the latest
 * guess.
 */
#include <algorithm>
#include <fmt/format.h>

#include "dictate/stream/stream.hpp"

namespace dictate::stream {

// The bytes are read as unsigned, so those from 128 up, as in UTF-8 text, pass instead of counting
// as negative. An empty value passes.
bool header_value_ok(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

// "auto" asks the service to identify the language; "de-DE" gives {"language_hints": ["de"]}.
nlohmann::json soniox_language(std::string_view language) {
  nlohmann::json out = nlohmann::json::object();
  if (language == "auto")
    out["enable_language_identification"] = true;
  else
    out["language_hints"] = nlohmann::json::array({engine_code(language)});
  return out;
}

std::string soniox_config(const Ticket& ticket, std::string_view language) {
  // nlohmann::json keeps its keys in a std::map: sorted byte order.
  nlohmann::json config = soniox_language(language);
  config["audio_format"] = "pcm_s16le";
  // context_terms returns the ordered JSON type and config is the sorted one, so the value crosses
  // over as text.
  config["context"] = nlohmann::json::parse(context_terms(ticket.terms).dump());
  config["model"] = ticket.model.value_or(std::string(SONIOX_MODEL));
  config["num_channels"] = 1;
  config["sample_rate"] = 16000;
  return config.dump();
}

std::optional<std::string> soniox_refusal(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto code = reply.find("error_code");
  if (code == reply.end() || code->is_null()) return std::nullopt;
  auto message = reply.find("error_message");
  std::string text = message != reply.end() && message->is_string() ? message->get<std::string>() : "";
  // dump prints a numeric code bare, as 400, but a string code with its quotes.
  return fmt::format("Soniox {}: {}", code->dump(), text);
}

}  // namespace dictate::stream

namespace dictate::stream {

std::string closed_text(std::string_view engine, std::optional<std::uint16_t> code, std::string_view reason) {
  if (!code) return fmt::format("{} closed the connection, giving no reason", engine);
  if (reason.empty()) return fmt::format("{} closed the connection, {}, giving no reason", engine, *code);
  return fmt::format("{} closed the connection, {}: {}", engine, *code, reason);
}

Failed cut_off_failed(std::string_view stage, std::string_view engine, const std::optional<std::string>& last_words,
                      std::string_view send_text) {
  std::string said = last_words ? *last_words : fmt::format("{} said nothing before the connection dropped", engine);
  // The service's own words come first, then the send's error after the dash.
  return {std::string(stage), fmt::format("{} \u2014 {}", said, send_text)};
}

bool soniox_tokens(const Json& reply, std::string& heard, std::string& pending, Tally& tally) {
  // Cleared before the reply is checked, so a reply without tokens also drops the old guess.
  pending.clear();
  bool fin = false;
  if (!reply.is_object()) return fin;
  auto tokens = reply.find("tokens");
  if (tokens == reply.end() || !tokens->is_array()) return fin;
  for (const auto& token : *tokens) {
    if (!token.is_object()) continue;
    auto t = token.find("text");
    std::string text = t != token.end() && t->is_string() ? t->get<std::string>() : "";
    // The mark is a signal, not speech: it joins neither text, and tokens after it are still read.
    if (text == "<fin>") {
      fin = true;
      continue;
    }
    auto is_final = token.find("is_final");
    // A value that is not a boolean compares unequal to true, so such a token counts as pending.
    if (is_final != token.end() && *is_final == true) {
      heard += text;
      if (auto l = token.find("language"); l != token.end() && l->is_string()) {
        auto lang = l->get<std::string>();
        // A new language goes to the end, which keeps the tally in the order first heard;
        // most_heard breaks ties by that order.
        auto hit = std::find_if(tally.begin(), tally.end(), [&](const auto& p) { return p.first == lang; });
        if (hit == tally.end())
          tally.emplace_back(std::move(lang), 1);
        else
          ++hit->second;
      }
    } else {
      pending += text;
    }
  }
  return fin;
}

}  // namespace dictate::stream
