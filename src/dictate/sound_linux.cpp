/*
 * Builds the short cue sounds as WAV bytes and plays them through PulseAudio. The two chimes are
 * computed at compile time and the tick on each request, all with the same header writer. Playback
 * starts in play, which fetches a cue's bytes and hands them to a detached thread; there play_now
 * parses the WAV back into samples and format, then writes and drains a stream of its own. The
 * cues share no mutable state, and a failure comes back only as an event through the callback.
 */
#include "dictate/sound_linux.hpp"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <array>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace sound {

namespace {

constexpr double PI = 3.14159265358979323846;

// A sine good to well below one 16-bit step, usable at compile time.
constexpr double csin(double x) {
  // Rounds to the nearest whole turn, so x ends within half a turn of zero: 7 is 1.11 turns, one
  // turn comes off and about 0.717 is left.
  const double turns = x / (2 * PI);
  x -= 2 * PI * static_cast<double>(static_cast<long long>(turns >= 0 ? turns + 0.5 : turns - 0.5));
  // sin(PI - x) equals sin(x), so folding into a quarter turn either side of zero keeps the result
  // and lets a short series be accurate.
  if (x > PI / 2) x = PI - x;
  if (x < -PI / 2) x = -PI - x;
  const double x2 = x * x;
  double term = x, sum = x;
  for (int n = 1; n < 9; ++n) {
    // Each Taylor term comes from the one before: x times -x2 / (2 * 3) is -x^3/3!. The eighth
    // round reaches x^17.
    term *= -x2 / ((2 * n) * (2 * n + 1));
    sum += term;
  }
  return sum;
}

constexpr void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
constexpr void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
constexpr void put_tag(std::uint8_t* p, const char* tag) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(tag[i]);
}

constexpr std::size_t HEADER = 44;

// The canonical 44-byte header: "fmt " of 16 bytes, then "data".
constexpr void header(std::uint8_t* p, std::uint16_t channels, std::uint32_t rate, std::uint32_t data_bytes) {
  put_tag(p, "RIFF");
  // The RIFF size leaves out the first 8 bytes of the file: 44 - 8 = 36, plus the data.
  put32(p + 4, 36 + data_bytes);
  put_tag(p + 8, "WAVE");
  put_tag(p + 12, "fmt ");
  put32(p + 16, 16);
  put16(p + 20, 1);
  put16(p + 22, channels);
  put32(p + 24, rate);
  put32(p + 28, rate * channels * 2);
  put16(p + 32, static_cast<std::uint16_t>(channels * 2));
  put16(p + 34, 16);
  put_tag(p + 36, "data");
  put32(p + 40, data_bytes);
}

// A soft two-note chime in stereo: the notes glide from `from` to `to` Hz
// under a quick attack and a smooth fade, quiet enough not to startle.
template <std::size_t FRAMES>
constexpr std::array<std::uint8_t, HEADER + FRAMES * 4> chime(double from, double to) {
  std::array<std::uint8_t, HEADER + FRAMES * 4> out{};
  header(out.data(), 2, 44100, FRAMES * 4);
  double phase = 0, phase2 = 0;
  for (std::size_t i = 0; i < FRAMES; ++i) {
    const double u = static_cast<double>(i) / FRAMES;
    const double f = u < 0.45 ? from : to;
    // The phase is summed step by step, not computed from i * f, so it runs on without a jump
    // where the frequency changes. A step is far below a full turn, so one subtraction is enough
    // to wrap it.
    phase += 2 * PI * f / 44100;
    phase2 += 2 * PI * 2 * f / 44100;
    if (phase > 2 * PI) phase -= 2 * PI;
    if (phase2 > 2 * PI) phase2 -= 2 * PI;
    const double attack = i < 220 ? static_cast<double>(i) / 220 : 1.0;
    // Each note fades within its own span, so the change is heard as two.
    const double local = u < 0.45 ? u / 0.45 : (u - 0.45) / 0.55;
    const double fade = (1 - local) * (1 - local) * (0.6 + 0.4 * (1 - u));
    // The weights 0.8 and 0.2 add up to 1 and the envelope stays within 1, so the peak is at most
    // 0.3 * 32767, about 9830, and the cast cannot overflow.
    const double v = (csin(phase) * 0.8 + csin(phase2) * 0.2) * attack * fade * 0.3 * 32767;
    const auto s = static_cast<std::int16_t>(v);
    put16(out.data() + HEADER + i * 4, static_cast<std::uint16_t>(s));
    put16(out.data() + HEADER + i * 4 + 2, static_cast<std::uint16_t>(s));
  }
  return out;
}

// Rising for "listening", falling for "taken".
constexpr auto START_CUE = chime<7952>(660.0, 880.0);
constexpr auto STOP_CUE = chime<9663>(880.0, 587.33);
// 44 + 7952 * 4 = 31852, at four bytes a stereo frame; a new cue length must be changed here too.
static_assert(START_CUE.size() == 31852);
static_assert(STOP_CUE.size() == 38696);

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

std::span<const std::uint8_t> start_wav() { return START_CUE; }
std::span<const std::uint8_t> stop_wav() { return STOP_CUE; }

std::vector<std::uint8_t> tick_wav() {
  constexpr std::uint32_t samples = 1102;
  std::vector<std::uint8_t> out(HEADER + samples * 2);
  header(out.data(), 1, 44100, samples * 2);
  for (std::uint32_t i = 0; i < samples; ++i) {
    const float t = static_cast<float>(i) / 44100.0f;
    // The level falls by a factor of e every 5 ms, so after 25 ms under 1% is left where the
    // samples end.
    float v = std::exp(t / -0.005f) * std::sin(t * 15079.6455f) * 0.5f * 32767.0f;
    if (v > 32767.0f) v = 32767.0f;
    if (v < -32768.0f) v = -32768.0f;
    put16(out.data() + HEADER + i * 2, static_cast<std::uint16_t>(static_cast<std::int16_t>(v)));
  }
  return out;
}

namespace linux {

std::optional<Pcm> wav(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 20 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return std::nullopt;
  bool have_fmt = false;
  std::uint8_t channels = 0;
  std::uint32_t rate = 0;
  std::size_t at = 12;
  // `at` never passes the end, so this unsigned subtraction cannot wrap. The size check below
  // compares with what is left, not with a sum, so a huge chunk size cannot overflow either.
  while (bytes.size() - at >= 8) {
    const std::uint8_t* head = bytes.data() + at;
    const std::uint32_t size = le32(head + 4);
    const std::size_t body = at + 8;
    if (size > bytes.size() - body) return std::nullopt;
    const std::uint8_t* b = bytes.data() + body;
    if (std::memcmp(head, "fmt ", 4) == 0 && size >= 16) {
      // Only format tag 1 with 16 bits a sample passes, because play_now always declares the
      // samples as S16LE.
      if (le16(b) != 1 || le16(b + 14) != 16) return std::nullopt;
      rate = le32(b + 4);
      channels = static_cast<std::uint8_t>(le16(b + 2) & 0xff);
      have_fmt = true;
    } else if (std::memcmp(head, "data", 4) == 0) {
      // The format must come before the data, or channels and rate would still be 0 here.
      if (!have_fmt) return std::nullopt;
      return Pcm{std::vector<std::uint8_t>(b, b + size), channels, rate};
    }
    // A chunk of odd size is followed by one pad byte.
    const std::size_t next = body + size + (size & 1);
    if (next > bytes.size()) break;
    at = next;
  }
  return std::nullopt;
}

std::string pulse_error(int error) {
  // Takes either sign: 1 and -1 both print as -1, while pa_strerror gets the positive code.
  const int n = error > 0 ? -error : error;
  return fmt::format("PulseAudio error {} ({})", n, pa_strerror(-n));
}

std::vector<std::uint8_t> cue_bytes(std::uint8_t cue) {
  // Both calls view the same static array, so the two iterators form one valid range.
  if (cue == START) return {start_wav().begin(), start_wav().end()};
  if (cue == STOP) return {stop_wav().begin(), stop_wav().end()};
  return tick_wav();
}

std::expected<void, std::string> play_now(std::span<const std::uint8_t> bytes) {
  const auto pcm = wav(bytes);
  if (!pcm) return std::unexpected("dictation cue is not PCM16 WAV");
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_S16LE;
  spec.rate = pcm->rate;
  spec.channels = pcm->channels;
  int error = 0;
  pa_simple* s = pa_simple_new(nullptr, "Nupi", PA_STREAM_PLAYBACK, nullptr, "dictation cue", &spec, nullptr,
                               nullptr, &error);
  if (!s) return std::unexpected(pulse_error(error));
  std::expected<void, std::string> result;
  // The drain waits until the written samples have played; freeing the stream without it could cut
  // off the end. A failed write skips the drain, and the stream is freed either way.
  if (pa_simple_write(s, pcm->data.data(), pcm->data.size(), &error) < 0 || pa_simple_drain(s, &error) < 0)
    result = std::unexpected(pulse_error(error));
  pa_simple_free(s);
  return result;
}

void play(const Emit& emit, std::uint8_t cue) {
  const auto report = [emit](const std::string& text) {
    if (emit) emit("dictate-sound-failed", nlohmann::ordered_json(text));
  };
  try {
    // The thread owns the bytes and a copy of the callback, since it may outlive this call. A
    // playback failure is therefore reported from the cue's thread, a failed spawn from the
    // caller's.
    std::thread([bytes = cue_bytes(cue), report] {
      if (auto played = play_now(bytes); !played) report(played.error());
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the cue: the dictation goes on without it.
    report("failed to spawn thread");
  }
}

}  // namespace linux
}  // namespace sound
