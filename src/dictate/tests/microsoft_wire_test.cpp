// The Microsoft client's endpoint and connection id.
#include <gtest/gtest.h>

#include <optional>

#include "dictate/microsoft/wire.hpp"

namespace dictate::microsoft {
namespace {

TEST(Microsoft, EndpointAndConnectionId) {
  // The separator depends on the address: "?" when there is no query, "&" after an existing one,
  // and nothing after a bare trailing "?".
  EXPECT_EQ(endpoint("wss://westeurope.stt.example.com/speech/recognition/conversation/cognitiveservices/v1"),
            "wss://westeurope.stt.example.com/speech/recognition/conversation/cognitiveservices/v1"
            "?format=simple&lidEnabled=true&segmentationSilenceTimeoutMs=2000");
  EXPECT_EQ(endpoint("wss://h/v1?language=de-DE"),
            "wss://h/v1?language=de-DE&format=simple&lidEnabled=true&segmentationSilenceTimeoutMs=2000");
  EXPECT_EQ(endpoint("wss://h/v1?"), "wss://h/v1?format=simple&lidEnabled=true&segmentationSilenceTimeoutMs=2000");
  auto a = connection_id(), b = connection_id();
  // The id is 32 uppercase hex digits without dashes, and two calls in a row must differ.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789ABCDEF"), std::string::npos) << a;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace dictate::microsoft

namespace dictate::microsoft {
namespace {

// At 16,000 two-byte samples a second, one sample lasts 625 ticks. So 3,125 ticks are 5 samples or
// 10 bytes, while 3,124 round down to 4 samples or 8 bytes, never half a sample. The largest tick
// count checks for overflow: multiplying it by the sample rate first would wrap in 64 bits.
TEST(Microsoft, TicksToBytesOnASampleBoundary) {
  struct Case {
    std::uint64_t ticks, bytes;
  } cases[] = {{10'000'000, 32'000}, {3'125, 10}, {3'124, 8}, {0, 0}, {~std::uint64_t{0}, 59'029'581'035'870'564ull}};
  for (const auto& c : cases) EXPECT_EQ(bytes_of(c.ticks), c.bytes) << c.ticks;
}

TEST(Microsoft, FramesAndHeaderBytes) {
  // The expected body has its keys sorted at both levels, whatever order they were given in, so
  // frames can be compared as text.
  EXPECT_EQ(text_frame("speech.context", "ABC", Json{{"b", 1}, {"a", {{"d", 2}, {"c", 3}}}}),
            "Path: speech.context\r\nX-RequestId: ABC\r\nContent-Type: application/json\r\n\r\n"
            R"({"a":{"c":3,"d":2},"b":1})");
  const std::string wav = wav_header();
  // The explicit 44 keeps the embedded zero bytes in the string. Both size fields are zero; the
  // rate bytes 80 3e are 16,000 and 00 7d are 32,000 bytes a second, low byte first.
  EXPECT_EQ(wav, std::string("RIFF\0\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data\0\0\0\0", 44));
  std::string first = audio_frame("ID", wav, true);
  std::string head = "Path: audio\r\nX-RequestId: ID\r\nContent-Type: audio/x-wav\r\n";
  ASSERT_EQ(first.size(), 2 + head.size() + 44);
  // The two-byte prefix is the length of the headers alone, high byte first: 57 here, without the
  // 44 bytes of audio.
  EXPECT_EQ(static_cast<unsigned char>(first[0]) * 256 + static_cast<unsigned char>(first[1]), head.size());
  EXPECT_EQ(first.substr(2, head.size()), head);
  EXPECT_EQ(first.substr(2 + head.size()), wav);
  // An empty body with the flag off drops the Content-Type line, leaving 30 header bytes, the 0x1e
  // in the prefix.
  std::string end = audio_frame("ID", "", false);
  EXPECT_EQ(end, std::string("\0\x1e", 2) + "Path: audio\r\nX-RequestId: ID\r\n");
}

// Header names match in any case and with spaces around them, and the first Path wins over a later
// one. A missing or blank body gives a null Json, which differs from the empty object that "{}"
// gives. No Path, broken JSON, a second document after the first or a repeated key rejects the
// whole reply.
TEST(Microsoft, RepliesParsed) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, Json>> want;
  } cases[] = {
      {"Path: turn.end\r\nX-RequestId: A\r\n\r\n{}", std::pair{std::string("turn.end"), Json::object()}},
      {"X-RequestId: A\r\n path :  speech.phrase \r\nPath: other\r\n\r\n{\"a\":1}",
       std::pair{std::string("speech.phrase"), Json{{"a", 1}}}},
      {"Path: turn.end", std::pair{std::string("turn.end"), Json()}},
      {"Path: turn.end\r\n\r\n  \r\n", std::pair{std::string("turn.end"), Json()}},
      {"X-RequestId: A\r\n\r\n{}", std::nullopt},
      {"Path: speech.phrase\r\n\r\n{oops", std::nullopt},
      {"Path: speech.phrase\r\n\r\n{} {}", std::nullopt},
      {"Path: speech.phrase\r\n\r\n{\"a\":1,\"a\":2}", std::nullopt},
      // The reply is handed on by value: a deep one would overflow whoever copies it.
      {"Path: speech.phrase\r\n\r\n" + std::string(100000, '[') + std::string(100000, ']'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.want) << c.text;
}

TEST(Microsoft, ConfigAndContextBodies) {
  EXPECT_EQ(config().dump(),
            R"({"context":{"audio":{"source":{"bitspersample":16,"channelcount":1,"samplerate":16000,"type":"Stream"}},)"
            R"("os":{"name":"linux","platform":"linux"},"system":{"build":"nupi","lang":"nupi","name":"Nupi","version":"0.1.0"}},)"
            R"("recognition":"conversation"})");
  // Names are trimmed and empty ones dropped, but duplicates stay, so "Anna" appears twice after
  // the two fixed items.
  EXPECT_EQ(context({" Anna ", "", "Anna"}).dump(),
            R"({"dgi":{"bias":1,"groups":[{"items":[{"text":"Nupi"},{"text":"нупи"},{"text":"Anna"},{"text":"Anna"}],)"
            R"("type":"Generic"}]},"languageId":{"languages":["UND"],"mode":"DetectContinuous",)"
            R"("onSuccess":{"action":"Recognize"},"onUnknown":{"action":"None"},"priority":"PrioritizeLatency"},)"
            R"("model":{"name":"mai-transcribe-2-streaming"},"phraseDetection":{"conversation":{"segmentation":)"
            R"({"mode":"Custom","segmentationSilenceTimeoutMs":2000}},"mode":"Conversation"},)"
            R"("phraseOutput":{"interimResults":{"resultType":"Auto"},"phraseResults":{"resultType":"Always"}}})");
  std::vector<std::string> fifty;
  for (int i = 0; i < 50; ++i) {
    fifty.push_back(" ");
    fifty.push_back("t" + std::to_string(i));
  }
  auto items = context(fifty)["dgi"]["groups"][0]["items"];
  // The limit of 40 includes the two fixed items, leaving room for 38 names, t0 to t37. Blanks are
  // dropped before counting; otherwise the 50 blanks here would use up places.
  ASSERT_EQ(items.size(), 40u);
  EXPECT_EQ(items[2]["text"], "t0");
  EXPECT_EQ(items[39]["text"], "t37");
}

}  // namespace
}  // namespace dictate::microsoft
