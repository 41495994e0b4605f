/*
 * Places the blocks of two capture halves on one 48 kHz timeline and writes them as stereo Opus
 * packets in an Ogg file. Mixer::push turns a block's clock time into a frame position, LateWatch
 * corrects a half that lags, Track stores the samples and books holes, and flush encodes what both
 * halves have reached. The encoded counter is the shared border: audio before it is already
 * written and can no longer change. finish flushes the rest, settles the missing tails and returns
 * the measurements.
 */
#include "capture/mixer.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <opus/opus.h>
#include <system_error>

#include "capture/plugin.hpp"

namespace capture::track {

namespace {
template <class T>
void sat_inc(T& v) {
    if (v < std::numeric_limits<T>::max()) ++v;
}
}  // namespace

void Track::write_at(uint64_t position, std::span<const float> block) {
    if (block.empty()) return;
    ++blocks;
    if (!first_position) {
        first_position = position;
        // Runs for the first block, and again whenever first_position has been cleared, so the
        // mark shows where hearing (re)started.
        heard_mark = std::max(heard_end, position);
    }
    uint64_t n = block.size();
    bool sound = false;
    double sum = 0.0;
    // Branch-free so the loop vectorises; a NaN counts as 0 and adds no energy.
    uint64_t zeros = 0;
    float top = peak;
    for (float x : block) {
        bool zero = !(x < 0.0f || x > 0.0f);
        zeros += zero;
        float a = zero ? 0.0f : x;
        top = std::max(top, std::fabs(a));
        sum += static_cast<double>(a) * static_cast<double>(a);
    }
    peak = top;
    window_zeros += zeros;
    sound = zeros < n;
    energy += sum;
    samples += n;
    window_energy += sum;
    window_samples += n;
    // A second here is 48000 delivered samples, not clock time. The whole window is used and then
    // cleared, so a block that overshoots is not split.
    if (window_samples >= 48000) {
        double rms = std::sqrt(window_energy / static_cast<double>(window_samples));
        if (rms > 7.006492321624085e-46) {
            float r = static_cast<float>(rms);
            loudest_second = std::max(loudest_second, r);
            // Only windows with at most a tenth of zeros shape the quiet level: 4800 zeros in
            // 48000 samples pass, 4801 do not.
            if (window_zeros * 10 <= window_samples) {
                quietest_second = std::min(quietest_second, r);
                // Bins are whole decibels shifted by 120: an RMS of 0.1 is -20 dB and lands in bin
                // 100.
                float level = r <= 1e-9f ? 0.0f : std::roundf(20.0f * std::log10(r)) + 120.0f;
                auto bin = static_cast<size_t>(std::clamp(level, 0.0f, 120.0f));
                sat_inc(histogram[bin]);
            }
            sat_inc(sound_seconds);
        }
        sat_inc(counted_seconds);
        window_energy = 0.0;
        window_samples = 0;
        window_zeros = 0;
    }
    if (sound) heard_end = std::max(heard_end, position + n);
    // The credit is for this block alone and is cleared even when there turns out to be no hole.
    std::optional<uint64_t> credit = late_credit;
    late_credit.reset();
    // Whatever lies before base has left the queue. The block still counted in the levels above,
    // but only its remaining part is stored.
    if (position < base) {
        if (position + n <= base) return;
        block = block.subspan(base - position);
        n = block.size();
        position = base;
    }
    if (position > end) {
        // With a hole of 4800 frames and a credit of 3000, 3000 are booked as moved and only 1800
        // as a gap.
        uint64_t hole = position - end;
        uint64_t credited = credit ? std::min(*credit, hole) : 0;
        shortfall.moved += credited;
        uint64_t rest = hole - credited;
        if (rest > 0) {
            shortfall.gap(end, rest);
            missing += rest;
        }
    }
    uint64_t need = position + n - base;
    // Growing with zeros makes a hole silent; where blocks overlap, the later one overwrites.
    if (queue.size() < need) queue.resize(need, 0.0f);
    std::copy(block.begin(), block.end(), queue.begin() + static_cast<std::ptrdiff_t>(position - base));
    end = std::max(end, position + n);
    // Audio has arrived, so an open mark is settled. finish relies on this: a mark it still finds
    // had no stored sound after it.
    shortfall.mark_time.reset();
    shortfall.mark_cause.reset();
}

void Track::trim(uint64_t encoded) {
    if (base < encoded) {
        uint64_t drop = std::min<uint64_t>(encoded - base, queue.size());
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(drop));
        base += drop;
    }
    // An empty queue can jump straight to encoded, so a half that stopped does not leave base
    // behind.
    if (queue.empty()) base = std::max(base, encoded);
}

Levels Track::speech_level() const {
    size_t i = 0;
    while (i < histogram.size() && histogram[i] == 0) ++i;
    if (i == histogram.size()) return {-120.0f, -120.0f, 0};
    float floor_db = static_cast<float>(i) - 120.0f;
    uint64_t n = 0;
    // Speech is what lies at least 15 dB above the lowest filled bin: with the floor in bin 60,
    // bins 75 to 120 count. A floor above bin 105 leaves nothing to count.
    for (size_t b = i + 15; b <= 120; ++b) n += histogram[b];
    if (n == 0) return {-120.0f, floor_db, 0};
    // Picks the level at the ninetieth percentile, counted from the quiet end: of 20 seconds, the
    // 19th.
    uint64_t rank = std::min<uint64_t>(static_cast<uint64_t>(0.9 * static_cast<double>(n)) + 1, n);
    uint64_t acc = 0;
    for (size_t j = i + 15; j <= 120; ++j) {
        acc += histogram[j];
        if (acc >= rank)
            return {static_cast<float>(j) - 120.0f, floor_db, static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX))};
    }
    return {-120.0f, floor_db, 0};
}

}  // namespace capture::track

namespace capture::mixer::late {

// Here e is the encoded border and o the other half's end. A block reaching past e is usable and
// keeps its place; one wholly behind it is late, and too long a run of those moves this half
// forward.
uint64_t LateWatch::place(uint64_t frames, uint64_t n, uint64_t e, uint64_t o) {
    uint64_t position = frames + shift;
    if (position < frames) position = UINT64_MAX;  // saturate
    if (position + n > e) {
        late_total += e > position ? e - position : 0;
        late_run = 0;
        // Remembers how far the other half was in front when this one was last on time, which
        // becomes the credit if it has to be moved.
        ahead = o > position + n ? o - (position + n) : 0;
        return position;
    }
    // Up to 96000 frames, two seconds, of wholly late audio in a row are put up with before
    // moving.
    if (late_run < 96000) {
        late_total += n;
        late_run += n;
        return position;
    }
    // The block is set to end level with the other half, but never before e. With e 480000, o
    // 500000 and n 960, it goes to 499040.
    uint64_t fresh = std::max(o > n ? o - n : 0, e);
    pending_credit = ahead;
    late_run = 0;
    ++re_anchors;
    // Later blocks are shifted by the same amount, so the half stays in step from here on.
    shift += fresh - position;
    log(fmt::format("a half was heard and placed {:.1f}s behind what was written; moved {:.1f}s forward",
                    static_cast<double>(e - position) / 48000.0, static_cast<double>(fresh - position) / 48000.0));
    return fresh;
}

}  // namespace capture::mixer::late

namespace capture::mixer {

void EncoderDeleter::operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }

std::expected<Mixer, Error> Mixer::create(const std::filesystem::path& path) {
    // Never over an existing recording: a name that is taken fails.
    auto file = container::BufferedFile::open(path, container::BufferedFile::Open::CreateNew);
    if (!file) return std::unexpected(file.error());
    auto writer = container::OggWriter::with_serial(std::move(*file), container::BASE_SERIAL);
    if (!writer) return std::unexpected(writer.error());
    return with(path, std::move(*writer), std::nullopt);
}

std::expected<Mixer, Error> Mixer::split(const std::filesystem::path& folder, uint32_t first) {
    auto opened = pieces::Pieces::open(folder, first);
    if (!opened) return std::unexpected(opened.error());
    return with(std::move(opened->path), std::move(opened->writer), std::move(opened->pieces));
}

std::expected<Mixer, Error> Mixer::with(std::filesystem::path path, container::OggWriter writer,
                                        std::optional<pieces::Pieces> pieces) {
    int err = OPUS_OK;
    OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_VOIP, &err);
    if (!enc || err != OPUS_OK) {
        if (enc) opus_encoder_destroy(enc);
        return std::unexpected(Error::encode(fmt::format("opus_encoder_create: {}", opus_strerror(err))));
    }
    Mixer m;
    // Owned by m from here on, so the early return below needs no destroy call.
    m.encoder_.reset(enc);
    err = opus_encoder_ctl(enc, OPUS_SET_BITRATE(48000));
    if (err != OPUS_OK)
        return std::unexpected(Error::encode(fmt::format("opus_encoder_ctl: {}", opus_strerror(err))));
    m.path = std::move(path);
    m.writer.emplace(std::move(writer));
    m.pieces = std::move(pieces);
    m.pcm_.assign(PACKET_FRAMES * 2, 0.0f);
    return m;
}

void Mixer::rebuild_cause(bool is_switch, bool mic_rebuilt, bool sys_rebuilt) {
    const uint64_t later = further_end();
    const std::array<std::pair<track::Track*, bool>, 2> tracks{{{&mic, mic_rebuilt}, {&sys, sys_rebuilt}}};
    for (auto [t, rebuilt_half] : tracks) {
        // A cause already waiting is kept; a second rebuild in the same silence does not replace
        // it.
        if (t->shortfall.cause) continue;
        // On a switch, the half that was not rebuilt is marked from the further of the two ends,
        // so only time beyond that is laid to the switch.
        if (is_switch && !rebuilt_half) t->shortfall.cause = track::shortfall::Cause{std::max(t->end, later), "device switch"};
        else t->shortfall.cause = track::shortfall::Cause{t->end, "source recovery"};
    }
}

void Mixer::push(Half half, std::span<const float> block, double at) {
    if (block.empty() || closed || paused_at) return;
    const size_t h = half == Half::Microphone ? 0 : 1;
    auto& track = track_of(half);
    auto& watch = late_of(half);
    auto& other = half == Half::Microphone ? sys : mic;
    // The first block after a rebuild, from either half, starts a new timeline at the end of the
    // old one. With 480000 frames there, offset becomes -10, so a block at origin gets t = 10 s.
    // Shifts and corrections belonged to the old timeline and are cleared.
    if (rebuilt) {
        rebuilt = false;
        generation_seen = rebuild_generation;
        uint64_t m = further_end();
        floor = m;
        offset = -static_cast<double>(m) / 48000.0;
        origin = at;
        correction = {0.0, 0.0};
        for (auto* w : {&mic_late, &sys_late}) {
            w->shift = 0;
            w->late_run = 0;
            w->ahead = 0;
        }
    }
    if (!origin) origin = at;
    const uint64_t other_end = other.end;
    double t = at - *origin - offset - correction[h];
    {
        double m2 = static_cast<double>(further_end());
        double shift = static_cast<double>(watch.shift);
        // A jump of more than 30 s past the audio is closed up. With 10 s of audio, no shift and t
        // = 45, s is 10, the correction grows by 35, and this half's later blocks follow on.
        if (shift + 48000.0 * t > m2 + 1'440'000.0) {
            double s = std::max(m2 - shift, 0.0) / 48000.0;
            log(fmt::format("a half came back {:.0f}s past the audio written; gluing it on rather than writing that as silence",
                            t - s));
            correction[h] += t - s;
            ++came_back;
            t = s;
        }
    }
    if (t < 0.0) return;
    double rounded = std::round(t * 48000.0);
    // Converting a double beyond the range of uint64_t is undefined, so it is capped first.
    uint64_t frames = rounded >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(rounded);
    uint64_t position = watch.place(frames, block.size(), encoded, other_end);
    if (watch.pending_credit) {
        track.late_credit = watch.pending_credit;
        watch.pending_credit.reset();
    }
    // Audio captured before a rebuild's starting point may not write over what the old capture
    // left there.
    if (position < floor) {
        if (position + block.size() <= floor) return;
        block = block.subspan(floor - position);
        position = floor;
    }
    float p = 0.0f;
    for (float x : block) p = std::max(p, std::fabs(x));
    peak = std::max(peak, p);
    if (half == Half::Microphone) mic_peak = std::max(mic_peak, p);
    track.write_at(position, block);
    (void)flush(false);
}

// One channel of the next packet: the track's samples where it has them, silence elsewhere.
void Mixer::fill_channel(const track::Track& t, size_t ch) {
    for (uint64_t i = 0; i < PACKET_FRAMES; ++i) pcm_[2 * i + ch] = 0.0f;
    uint64_t lo = std::max(t.base, encoded);
    uint64_t hi = std::min(t.base + t.queue.size(), encoded + PACKET_FRAMES);
    // Without overlap the offset could point outside the queue, so the iterator stays at its
    // beginning and the loop does not run.
    auto it = t.queue.begin() + static_cast<std::ptrdiff_t>(lo < hi ? lo - t.base : 0);
    for (uint64_t p = lo; p < hi; ++p, ++it) {
        float x = *it;
        pcm_[2 * (p - encoded) + ch] = std::isnan(x) ? 0.0f : x;
    }
}

std::expected<void, Error> Mixer::flush(bool final) {
    uint64_t hi = further_end();
    uint64_t target;
    if (final) {
        target = hi;
    } else {
        uint64_t near = std::min(mic.end, sys.end);
        // Packets wait for the slower half, but only until the faster one is STALL_HOLD_FRAMES
        // ahead; then the missing side is written as silence.
        target = std::max(near > ALIGN_HOLD_FRAMES ? near - ALIGN_HOLD_FRAMES : 0,
                          hi > STALL_HOLD_FRAMES ? hi - STALL_HOLD_FRAMES : 0);
    }
    // Must come before the trims below, which drop samples the live copy still needs.
    if (live) live->read(mic, sys, encoded, final);
    unsigned char out[4000];
    // The final pass also encodes a partial packet, padded with silence, so encoded can end up
    // beyond the last sample.
    while (encoded + PACKET_FRAMES <= target || (final && encoded < target)) {
        fill_channel(mic, 0);
        fill_channel(sys, 1);
        opus_int32 n = opus_encode_float(encoder_.get(), pcm_.data(), static_cast<int>(PACKET_FRAMES), out, sizeof out);
        if (n < 0) return std::unexpected(Error::encode(fmt::format("opus_encode_float: {}", opus_strerror(n))));
        encoded += PACKET_FRAMES;
        written += PACKET_FRAMES;
        // Each piece counts its packets from its own start, hence the difference.
        uint64_t start = pieces ? pieces->start : 0;
        if (auto r = writer->packet(std::span<const uint8_t>(out, static_cast<size_t>(n)), written - start); !r)
            return r;
        if (pieces) pieces->after_packet(*writer, written);
    }
    mic.trim(encoded);
    sys.trim(encoded);
    return {};
}

namespace {
float level_db(double rms) {
    float r = static_cast<float>(rms);
    if (!(r > 1e-9f)) return -120.0f;
    return 20.0f * std::log10(r);
}
uint64_t round_frames(double sec) {
    double v = std::round(sec * 48000.0);
    // Negative times become zero and huge ones the maximum.
    if (v <= 0.0) return 0;
    if (v >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<uint64_t>(v);
}
}  // namespace

std::expected<Measured, Error> Mixer::finish() {
    paused_at.reset();
    if (auto r = flush(true); !r) return std::unexpected(r.error());
    if (pieces) {
        if (auto r = pieces->last(*writer, written); !r) return std::unexpected(r.error());
    } else {
        if (auto r = writer->finish(written); !r) return std::unexpected(r.error());
    }
    // Taken before the tails below move end, so the reported seconds are those that really
    // arrived.
    const uint64_t mic_end = mic.end, sys_end = sys.end;
    // The stop point keeps the padding of the last packet from being counted as lost sound.
    uint64_t e = stop_point ? std::min(*stop_point, encoded) : encoded;
    for (auto* t : {&mic, &sys}) {
        // A half that never delivered a block has no tail to miss and is left alone.
        if (t->blocks > 0 && t->end < e) {
            t->shortfall.tail_at(t->end, e - t->end);
            t->missing += e - t->end;
            t->end = e;
        }
    }
    for (auto* t : {&mic, &sys}) {
        auto& s = t->shortfall;
        // A device switch still open at the stop counts up to the stop: a mark at 480000 with 2 s
        // passed gives 576000, and the part beyond end is missing.
        if (s.mark_time && s.stop_time && s.mark_cause == "device switch") {
            uint64_t d = round_frames(std::max(*s.stop_time - *s.mark_time, 0.0));
            uint64_t e2 = s.mark_position + d;
            if (e2 < d) e2 = UINT64_MAX;
            if (t->blocks > 0 && t->end < e2) {
                s.tail_at(t->end, e2 - t->end);
                t->missing += e2 - t->end;
                t->end = e2;
            }
        }
    }
    closed = true;
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);

    Measured m;
    m.path = path.string();
    m.gap_list = gap_record.list;
    m.mic_lost_line = mic.shortfall.line();
    m.sys_lost_line = sys.shortfall.line();
    m.sys_path = meeting_sound_path;
    m.bytes = ec ? 0 : size;
    m.file_seconds = static_cast<double>(written) / 48000.0;
    // The halves run side by side, so the larger loss is reported, not the sum.
    m.lost_seconds = static_cast<double>(std::max(mic.missing, sys.missing)) / 48000.0;
    m.longest_gap_seconds = static_cast<double>(gap_record.longest) / 48000.0;
    m.mic_seconds = static_cast<double>(mic_end) / 48000.0;
    m.sys_seconds = static_cast<double>(sys_end) / 48000.0;
    m.mic_blocks = mic.blocks;
    m.sys_blocks = sys.blocks;
    m.mic_late_seconds = static_cast<double>(mic_late.late_total) / 48000.0;
    m.sys_late_seconds = static_cast<double>(sys_late.late_total) / 48000.0;
    m.switch_seconds =
        static_cast<double>(std::max(mic.shortfall.switch_frames, sys.shortfall.switch_frames)) / 48000.0;
    m.gaps = gap_record.count;
    auto mean = [](const track::Track& t) {
        if (t.samples == 0) return -120.0f;
        return level_db(std::sqrt(t.energy / static_cast<double>(t.samples)));
    };
    m.mic_mean_db = mean(mic);
    m.sys_mean_db = mean(sys);
    m.mic_peak_db = level_db(mic.peak);
    m.sys_peak_db = level_db(sys.peak);
    m.re_anchors = mic_late.re_anchors + sys_late.re_anchors;
    m.mic_rate = mic_rate;
    m.positions_counted = positions_counted;
    m.clocks_refused = clocks_refused;
    m.mic_sound_seconds = mic.sound_seconds;
    m.sys_sound_seconds = sys.sound_seconds;
    return m;
}

void Mixer::mic_died_of_zeros(const std::string& name) {
    if (std::find(died_of_zeros.begin(), died_of_zeros.end(), name) == died_of_zeros.end())
        died_of_zeros.push_back(name);
}

void Mixer::sys_path(const std::string& name) {
    auto comma = meeting_sound_path.rfind(',');
    std::string_view last = comma == std::string::npos ? std::string_view(meeting_sound_path)
                                                       : std::string_view(meeting_sound_path).substr(comma + 1);
    // Only a repeat of the last name is skipped; going from A to B and back gives A,B,A.
    if (!meeting_sound_path.empty() && last == name) return;
    if (!meeting_sound_path.empty()) meeting_sound_path += ",";
    meeting_sound_path += name;
}

void Mixer::set_live_copy(std::optional<live_copy::Sender> sender) {
    // The old feed goes first and closes its sender. The new one starts at zero, but its first
    // read skips to encoded.
    live.reset();
    if (sender) live.emplace(live_copy::Feed{std::move(*sender), 0});
}

void Mixer::pause_at(double sec) {
    // A second pause keeps the first mark, so the whole stretch is taken out on resume.
    if (!paused_at) paused_at = sec;
}

void Mixer::resume_at(double sec) {
    auto mark = paused_at;
    paused_at.reset();
    // Later times shrink by the pause, so sound goes on where it stopped: paused at 100 and
    // resumed at 160 adds 60.
    if (mark && sec > *mark) offset += sec - *mark;
}

}  // namespace capture::mixer
