/*
 * Turns sound, given as a function of the frame number, into a real piece on disk, and finds and
 * rewrites the bytes of such a file. write_piece() asks a Sample for one frame at a time, so a
 * tone, looped speech or silence can stand on either side. A test can then read the piece back,
 * damage it at offsets taken from page_ends() and store the result with write_bytes().
 */
#pragma once
// Pieces for the scan tests, written by our own piece writer, and the byte
// surgery that damages them.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "capture/mixer.hpp"
#include "ogg_reader.hpp"

namespace capture::day_fixture {

using fixture::TempDir;
using Sample = std::function<float(uint64_t frame)>;

inline float silence(uint64_t) { return 0.0f; }
inline Sample tone(double hz, float level = 0.5f) {
    return [=](uint64_t f) {
        return level * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(f) / 48000.0));
    };
}
inline Sample looped(std::vector<float> s) {
    // An empty vector yields silence instead of a modulo by zero, so the empty result of a failed
    // speech() can still be played. With three samples, frame 7 gives s[1].
    return [s = std::move(s)](uint64_t f) { return s.empty() ? 0.0f : s[f % s.size()]; };
}

// Writes piece 0 into folder through the mixer's piece mode; answers its path.
inline std::filesystem::path write_piece(const std::filesystem::path& folder, uint64_t frames, const Sample& left,
                                         const Sample& right) {
    auto m = Mixer::split(folder, 0);
    if (!m) throw std::runtime_error(m.error().text());
    std::vector<float> l, r;
    for (uint64_t pos = 0; pos < frames; pos += PACKET_FRAMES) {
        // The last packet shrinks to the frames that are left, so each side gets exactly the asked
        // number of samples.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(PACKET_FRAMES, frames - pos));
        l.resize(n);
        r.resize(n);
        for (size_t i = 0; i < n; ++i) {
            l[i] = left(pos + i);
            r[i] = right(pos + i);
        }
        // Both halves of a packet carry the same time, counted from 1.0 s: a packet starting at
        // frame 48000 is stamped 2.0.
        const double at = 1.0 + static_cast<double>(pos) / 48000.0;
        m->push(Half::Microphone, l, at);
        m->push(Half::MeetingSound, r, at);
    }
    auto done = m->finish();
    if (!done) throw std::runtime_error(done.error().text());
    return folder / "0.ogg";
}

// Espeak-ng speech at 48 kHz mono, or empty when it cannot be made.
inline std::vector<float> speech(const std::filesystem::path& dir, const std::string& words) {
    const auto wav = dir / "speech.wav", raw = dir / "speech.f32";
    auto r = fixture::run(fmt::format("espeak-ng -w '{}' '{}' && sox '{}' -r 48000 -c 1 -t f32 '{}'", wav.string(),
                                      words, wav.string(), raw.string()));
    if (r.code != 0) return {};
    std::ifstream in(raw, std::ios::binary);
    std::vector<float> s;
    float x;
    while (in.read(reinterpret_cast<char*>(&x), sizeof x)) s.push_back(x);
    return s;
}

// Byte offsets where each Ogg page ends.
inline std::vector<size_t> page_ends(const std::vector<uint8_t>& b) {
    std::vector<size_t> ends;
    size_t at = 0;
    while (at + 27 <= b.size()) {
        // The last of the 27 header bytes counts the segments; one length byte for each follows,
        // then the body. Lengths 255 and 10 make a page of 27 + 2 + 265 = 294 bytes.
        const size_t segs = b[at + 26];
        size_t body = 0;
        for (size_t i = 0; i < segs && at + 27 + i < b.size(); ++i) body += b[at + 27 + i];
        at += 27 + segs + body;
        ends.push_back(at);
    }
    return ends;
}

inline void write_bytes(const std::filesystem::path& p, const std::vector<uint8_t>& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

}  // namespace capture::day_fixture
