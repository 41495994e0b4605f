// The cue sounds' bytes and the WAV reader that plays them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "dictate/sound_linux.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// WAV numbers are little-endian, so the low byte goes first: 0x1234 becomes 34 12.
void u16(Bytes& b, std::uint16_t v) {
  b.push_back(v & 0xff);
  b.push_back(v >> 8);
}
void u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xff);
}
void tag(Bytes& b, const char* t) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(t[i]));
}
void append(Bytes& b, const Bytes& more) {
  for (auto v : more) b.push_back(v);
}

// The size is both written in the header and applied to the bytes: 18 appends two zero bytes, and
// 14 cuts off the bits field. For 2 channels at 44100 Hz and 16 bits the byte rate is 176400 and
// the frame size 4.
Bytes fmt_chunk(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                std::uint32_t size = 16) {
  Bytes b;
  tag(b, "fmt ");
  u32(b, size);
  u16(b, format);
  u16(b, channels);
  u32(b, rate);
  u32(b, rate * channels * bits / 8);
  u16(b, static_cast<std::uint16_t>(channels * bits / 8));
  u16(b, bits);
  b.resize(8 + size);
  return b;
}
// The size field counts the body without its pad byte, so an odd body of 3 says 3 but takes 4
// bytes. Without the pad the next chunk starts one byte early.
Bytes chunk(const char* id, Bytes body, bool pad = true) {
  Bytes b;
  tag(b, id);
  u32(b, static_cast<std::uint32_t>(body.size()));
  append(b, body);
  if (pad && body.size() % 2) b.push_back(0);
  return b;
}
// The RIFF size stays 0, so the cases that pass also show that the reader does not depend on it.
Bytes riff(std::vector<Bytes> chunks) {
  Bytes b;
  tag(b, "RIFF");
  u32(b, 0);
  tag(b, "WAVE");
  for (auto& c : chunks) append(b, c);
  return b;
}

TEST(CueWav, ReaderTable) {
  const Bytes pcm = {1, 2, 3, 4};
  struct Case {
    const char* name;
    Bytes bytes;
    bool ok;
    std::uint8_t channels = 0;
    std::uint32_t rate = 0;
  };
  // Dropping one byte leaves a data chunk that claims 4 bytes and has 3.
  auto truncated = riff({fmt_chunk(1, 1, 8000, 16), chunk("data", pcm)});
  truncated.pop_back();
  auto not_wave = riff({fmt_chunk(1, 1, 8000, 16), chunk("data", pcm)});
  // Bytes 8 to 11 hold the form type, after the RIFF tag and its size.
  std::memcpy(not_wave.data() + 8, "WAVX", 4);
  const std::vector<Case> table = {
      {"plain", riff({fmt_chunk(1, 2, 44100, 16), chunk("data", pcm)}), true, 2, 44100},
      {"data before fmt", riff({chunk("data", pcm), fmt_chunk(1, 1, 8000, 16)}), false},
      {"8-bit", riff({fmt_chunk(1, 1, 8000, 8), chunk("data", pcm)}), false},
      {"float", riff({fmt_chunk(3, 1, 8000, 32), chunk("data", pcm)}), false},
      {"truncated data", truncated, false},
      {"odd chunk before fmt, with its pad", riff({chunk("LIST", {9, 9, 9}), fmt_chunk(1, 1, 16000, 16), chunk("data", pcm)}),
       true, 1, 16000},
      {"odd chunk without its pad", riff({chunk("LIST", {9, 9, 9}, false), fmt_chunk(1, 1, 16000, 16), chunk("data", pcm)}),
       false},
      {"long fmt", riff({fmt_chunk(1, 1, 22050, 16, 18), chunk("data", pcm)}), true, 1, 22050},
      {"short fmt is skipped", riff({fmt_chunk(1, 1, 8000, 16, 14), chunk("data", pcm)}), false},
      {"no data", riff({fmt_chunk(1, 1, 8000, 16)}), false},
      {"not WAVE", not_wave, false},
      {"too short", Bytes{'R', 'I', 'F', 'F'}, false},
      {"chunk size past the end", riff({fmt_chunk(1, 1, 8000, 16), [] {
                                          // Claims 0xffffffff bytes with none following. Added to
                                          // an offset in 32 bits this would wrap round to a small
                                          // number and seem to fit.
                                          Bytes b;
                                          tag(b, "data");
                                          u32(b, 0xffffffff);
                                          return b;
                                        }()}),
       false},
  };
  for (const auto& c : table) {
    const auto got = sound::linux::wav(c.bytes);
    // Stops at the first wrong verdict, so the fields below are read only from a result that was
    // expected.
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->data, pcm) << c.name;
    EXPECT_EQ(got->channels, c.channels) << c.name;
    EXPECT_EQ(got->rate, c.rate) << c.name;
  }
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
  // The top byte is widened to unsigned before its shift, because a value of 0x80 or more would
  // otherwise reach the sign bit of an int.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

TEST(CueWav, TickIsTheDecayingTone) {
  const auto tick = sound::tick_wav();
  // A 44-byte header and 1102 mono samples of 2 bytes, about 25 ms at 44100 Hz. The RIFF size is
  // 2248 - 8 = 2240.
  ASSERT_EQ(tick.size(), 2248u);
  EXPECT_EQ(le32(tick, 4), 2240u);
  EXPECT_EQ(le32(tick, 24), 44100u);
  EXPECT_EQ(le32(tick, 28), 88200u);
  EXPECT_EQ(le32(tick, 40), 2204u);
  const auto pcm = sound::linux::wav(tick);
  ASSERT_TRUE(pcm);
  EXPECT_EQ(pcm->channels, 1);
  EXPECT_EQ(pcm->rate, 44100u);
  ASSERT_EQ(pcm->data.size(), 2204u);
  // Samples written out independently of the generator.
  const std::vector<int> at = {0, 1, 5, 100, 500, 1101};
  // Index 0 is the silent start of the sine and 1101 the last sample; the others lie along the
  // decay.
  for (int i : at) {
    const float t = static_cast<float>(i) / 44100.0f;
    // The match is exact, so the order of the float operations and the truncating cast matter:
    // rounding instead could differ by one.
    const auto want = static_cast<std::int16_t>(std::exp(t / -0.005f) * std::sin(t * 15079.6455f) * 0.5f * 32767.0f);
    const auto got = static_cast<std::int16_t>(pcm->data[2 * i] | pcm->data[2 * i + 1] << 8);
    EXPECT_EQ(got, want) << i;
  }
  // Sample 1 should be about 5470, so this fails if the tone is silent or its bytes are swapped.
  EXPECT_GT(static_cast<std::int16_t>(pcm->data[2] | pcm->data[3] << 8), 5000);
}

TEST(CueWav, CompiledInCuesHaveTheirFormat) {
  struct Case {
    std::span<const std::uint8_t> bytes;
    std::size_t size;
    std::uint32_t frames;
  };
  // The sizes follow from the frames: 7952 * 4 + 44 = 31852 and 9663 * 4 + 44 = 38696.
  for (const auto& c : {Case{sound::start_wav(), 31852, 7952}, Case{sound::stop_wav(), 38696, 9663}}) {
    const Bytes b(c.bytes.begin(), c.bytes.end());
    ASSERT_EQ(b.size(), c.size);
    EXPECT_EQ(le32(b, 16), 16u);  // a 16-byte fmt directly followed by data
    // 12 bytes of RIFF header, 8 of chunk header and 16 of fmt put the data tag at 36.
    EXPECT_EQ(std::memcmp(b.data() + 36, "data", 4), 0);
    const auto pcm = sound::linux::wav(b);
    ASSERT_TRUE(pcm);
    EXPECT_EQ(pcm->channels, 2);
    EXPECT_EQ(pcm->rate, 44100u);
    EXPECT_EQ(pcm->data.size(), c.frames * 4u);
    // Audible, not clipped, and ending in silence so that it does not click.
    int peak = 0;
    // Steps over single samples rather than frames, so the peak covers both channels.
    for (std::size_t i = 0; i + 1 < pcm->data.size(); i += 2)
      peak = std::max(peak, std::abs(static_cast<std::int16_t>(pcm->data[i] | pcm->data[i + 1] << 8)));
    EXPECT_GT(peak, 3000);
    EXPECT_LT(peak, 32000);
    const auto last = static_cast<std::int16_t>(pcm->data[pcm->data.size() - 2] | pcm->data.back() << 8);
    EXPECT_LT(std::abs(last), 50);
    // The size tells the two cases apart: cue 0 is the start sound and cue 1 the stop sound.
    EXPECT_EQ(sound::linux::cue_bytes(c.size == 31852 ? 0 : 1), b);
  }
  EXPECT_EQ(sound::linux::cue_bytes(2), sound::tick_wav());
  // A number far out of the range still gives the tick, not an empty result.
  EXPECT_EQ(sound::linux::cue_bytes(200), sound::tick_wav());
}

}  // namespace
