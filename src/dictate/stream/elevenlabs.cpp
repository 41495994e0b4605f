/*
 * Builds what the ElevenLabs client sends and reads its refusals. The address carries the settings
 * and the key as query parameters, each chunk is a JSON message with base64 audio, and a reply is
 * judged by its message_type alone. The functions keep no state, so the client may call them in
 * any order.
 */
#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "dictate/stream/stream.hpp"

namespace dictate::stream {

std::string elevenlabs_url(const Ticket& ticket, std::string_view language, std::string_view default_endpoint) {
  std::string url = ticket.url ? *ticket.url : std::string(default_endpoint);
  std::vector<std::pair<std::string_view, std::string>> pairs{
      {"model_id", ticket.model.value_or(std::string(ELEVEN_MODEL))},
      {"audio_format", "pcm_16000"},
      {"commit_strategy", "manual"},
  };
  // With "auto" the parameter is left out altogether, so no language is named to the service.
  if (language != "auto") pairs.emplace_back("language_code", engine_code(language));
  pairs.emplace_back("token", ticket.key);
  // Lets a ticket's address bring its own query: one without '?' gets '?', "x?a=1" gets '&', and
  // one that ends in '?' or '&' gets nothing, which '\0' stands for.
  char join = url.find('?') == std::string::npos ? '?' : (url.ends_with('?') || url.ends_with('&')) ? '\0' : '&';
  for (const auto& [k, v] : pairs) {
    if (join) url += join;
    url += form_encoded(k);
    url += '=';
    url += form_encoded(v);
    join = '&';
  }
  return url;
}

std::string eleven_chunk(std::string_view pcm, bool commit) {
  // Four characters for every three bytes begun: 3200 bytes give 4 * 1067 = 4268. EVP_EncodeBlock
  // also writes a closing zero, which lands on the string's own terminator.
  std::string b64(4 * ((pcm.size() + 2) / 3), '\0');
  if (!pcm.empty())
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), reinterpret_cast<const unsigned char*>(pcm.data()),
                    static_cast<int>(pcm.size()));
  // nlohmann::json keeps its keys in a std::map: sorted byte order.
  nlohmann::json m{{"audio_base_64", b64}, {"commit", commit}, {"message_type", "input_audio_chunk"},
                   {"sample_rate", 16000}};
  return m.dump();
}

std::optional<std::string> eleven_refusal(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto type = reply.find("message_type");
  std::string t = type != reply.end() && type->is_string() ? type->get<std::string>() : "";
  static constexpr std::array<std::string_view, 8> REFUSALS{
      "rate_limited",     "quota_exceeded",     "queue_overflow",      "unaccepted_terms",
      "commit_throttled", "resource_exhausted", "chunk_size_exceeded", "session_time_limit_exceeded"};
  // Any type with "error" in it counts as a refusal, and the list adds those whose names lack the
  // word. A reply without a type is not a refusal, even if it has an "error" field.
  if (t.find("error") == std::string::npos && std::find(REFUSALS.begin(), REFUSALS.end(), t) == REFUSALS.end())
    return std::nullopt;
  std::string detail;
  if (auto e = reply.find("error"); e != reply.end())
    detail = e->dump();
  else if (auto m = reply.find("message"); m != reply.end())
    detail = m->dump();
  else
    detail = reply.dump();
  return fmt::format("ElevenLabs {}: {}", t, detail);
}

}  // namespace dictate::stream
