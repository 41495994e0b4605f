/*
 * Builds the text and audio frames, request ids and JSON bodies that the Microsoft client sends,
 * takes received text messages apart, and turns the service's tick counts into byte positions.
 * Nothing here touches the socket or keeps state of its own between calls. The audio format, 16
 * kHz mono with 16 bits, is written out separately in the WAV header, the config body and the tick
 * conversion, so these three must change together.
 */
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "base/records.hpp"
#include "dictate/microsoft/wire.hpp"
#include "dictate/stream/stream.hpp"

namespace dictate::microsoft {

// An address ending in "path" gets "?", one ending in "path?a=1" gets "&", and one already ending
// in "?" or "&" gets nothing in between.
std::string endpoint(std::string_view url) {
  // A second "?" would turn the client's pairs into part of the last value.
  std::string_view join = url.find('?') == std::string_view::npos ? "?"
                          : (url.ends_with('?') || url.ends_with('&')) ? ""
                                                                       : "&";
  return fmt::format("{}{}format=simple&lidEnabled=true&segmentationSilenceTimeoutMs={}", url, join, 2000);
}

std::string request_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The id only tells requests apart; it need not be secret.
    for (auto& b : bytes) b = static_cast<unsigned char>(std::rand());
  }
  std::string out;
  // Two digits per byte, with a leading zero where needed (10 becomes "0A"), keep the id at 32
  // characters.
  for (unsigned char b : bytes) out += fmt::format("{:02X}", b);
  return out;
}

std::string text_frame(std::string_view path, std::string_view id, const Json& body) {
  return fmt::format("Path: {}\r\nX-RequestId: {}\r\nContent-Type: application/json\r\n\r\n{}", path, id,
                     body.dump());
}

namespace {
// Writes the low n bytes of v, lowest first: 16000 in four bytes is 80 3E 00 00. n must not exceed
// 4, the width of v.
void le(std::string& out, std::uint32_t v, int n) {
  for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
}  // namespace

std::string wav_header() {
  std::string h = "RIFF";
  le(h, 0, 4);
  h += "WAVEfmt ";
  le(h, 16, 4);
  le(h, 1, 2);
  le(h, 1, 2);
  le(h, 16000, 4);
  // Bytes per second: 16000 samples of 2 bytes on one channel.
  le(h, 32000, 4);
  le(h, 2, 2);
  le(h, 16, 2);
  h += "data";
  le(h, 0, 4);
  return h;
}

std::string audio_frame(std::string_view id, std::string_view payload, bool first) {
  std::string header = fmt::format("Path: audio\r\nX-RequestId: {}\r\n", id);
  if (first) header += "Content-Type: audio/x-wav\r\n";
  std::string out;
  // The length covers the header alone, not the payload. With a 32-digit id the header has 60
  // bytes, sent as 00 3C, or 87 with the content type, sent as 00 57.
  out += static_cast<char>((header.size() >> 8) & 0xff);
  out += static_cast<char>(header.size() & 0xff);
  out += header;
  out += payload;
  return out;
}


std::optional<std::pair<std::string, Json>> parse(std::string_view text) {
  auto sep = text.find("\r\n\r\n");
  // Without an empty line the whole text counts as headers and the body as blank.
  std::string_view head = sep == std::string_view::npos ? text : text.substr(0, sep);
  std::string_view body = sep == std::string_view::npos ? std::string_view() : text.substr(sep + 4);
  std::optional<std::string> path;
  while (!path) {
    auto nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view name = stream::trim_unicode(line.substr(0, colon));
      std::string lower;
      for (char c : name) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      if (lower == "path") path = std::string(stream::trim_unicode(line.substr(colon + 1)));
    }
    // Must come before the next line: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would not end.
    if (nl == std::string_view::npos) break;
    head.remove_prefix(nl + 1);
  }
  if (!path) return std::nullopt;
  if (stream::trim_unicode(body).empty()) return std::pair{*path, Json()};
  auto value = base::records::parse(body);
  if (!value) return std::nullopt;
  return std::pair{*path, Json(*value)};
}

Json config() {
  return Json{{"context",
               {{"audio",
                 {{"source", {{"bitspersample", 16}, {"channelcount", 1}, {"samplerate", 16000}, {"type", "Stream"}}}}},
                {"os", {{"name", "linux"}, {"platform", "linux"}}},
                {"system", {{"build", CLIENT_WORD}, {"lang", CLIENT_WORD}, {"name", "Nupi"}, {"version", "0.1.0"}}}}},
              {"recognition", "conversation"}};
}

Json context(const std::vector<std::string>& terms) {
  Json items = Json::array({{{"text", "Nupi"}}, {{"text", "нупи"}}});
  int taken = 0;
  for (const auto& t : terms) {
    // With the two fixed entries the list holds at most 40. Blank terms do not use up a place.
    if (taken == 38) break;
    auto trimmed = stream::trim_unicode(t);
    if (trimmed.empty()) continue;
    items.push_back({{"text", std::string(trimmed)}});
    ++taken;
  }
  return Json{
      {"dgi", {{"bias", 1}, {"groups", Json::array({{{"items", items}, {"type", "Generic"}}})}}},
      {"languageId",
       {{"languages", Json::array({"UND"})},
        {"mode", "DetectContinuous"},
        {"onSuccess", {{"action", "Recognize"}}},
        {"onUnknown", {{"action", "None"}}},
        {"priority", "PrioritizeLatency"}}},
      {"model", {{"name", "mai-transcribe-2-streaming"}}},
      {"phraseDetection",
       {{"conversation", {{"segmentation", {{"mode", "Custom"}, {"segmentationSilenceTimeoutMs", 2000}}}}},
        {"mode", "Conversation"}}},
      {"phraseOutput", {{"interimResults", {{"resultType", "Auto"}}}, {"phraseResults", {{"resultType", "Always"}}}}},
  };
}

std::uint64_t bytes_of(std::uint64_t ticks) {
  // Wide enough that no tick count overflows.
  __extension__ typedef unsigned __int128 Wide;
  // Multiplies before dividing, so parts of a second survive: 1,000 ticks give 3.2, cut to 3.
  auto b = static_cast<std::uint64_t>(static_cast<Wide>(ticks) * 32000 / 10'000'000);
  // Clears the lowest bit, so 3 becomes 2; an odd position would split a 16-bit sample and garble
  // what follows.
  return b & ~std::uint64_t{1};
}

}  // namespace dictate::microsoft
