// Mixer + Opus encoder throughput as a real-time factor and CPU per recorded
// hour, beside opusenc encoding the same PCM at the same settings (48 kbit/s,
// 20 ms frames, stereo, 48 kHz, complexity 10) in the same run.
//
// Also the file size and CPU of one-second pages beside 5.1 s pages.
//
//   build/<dir>/bench/capture_bench [--benchmark_min_time=5]

#include <benchmark/benchmark.h>
#include <ogg/ogg.h>

#include <algorithm>
#include <climits>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "capture/mixer.hpp"

namespace {

constexpr double SECONDS = 60.0;
// 2,880,000 samples a channel, a whole 3,000 packets of 960. The loops below rely on this:
// subspan(pos, 960) must never reach past the end.
constexpr size_t FRAMES = static_cast<size_t>(SECONDS * 48000);

// Speech-like bursts on the left, tones over noise on the right.
struct Audio {
    std::vector<float> left, right;
    Audio() : left(FRAMES), right(FRAMES) {
        // A fixed seed gives the same sound in each run, so results can be compared.
        uint32_t s = 12345;
        auto noise = [&] {
            s = s * 1664525u + 1013904223u;
            // The upper 24 bits, scaled to the range from -1 to 1.
            return static_cast<float>(s >> 8) / static_cast<float>(1 << 24) * 2.0f - 1.0f;
        };
        for (size_t i = 0; i < FRAMES; ++i) {
            double t = static_cast<double>(i) / 48000.0;
            double syllable = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4.0 * t);
            double talking = std::fmod(t, 7.0) < 4.5 ? 1.0 : 0.05;
            left[i] = static_cast<float>(0.3 * talking * syllable *
                                         (0.6 * std::sin(2 * std::numbers::pi * 180.0 * t) + 0.4 * noise()));
            right[i] = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 440.0 * t) +
                                          0.1 * std::sin(2 * std::numbers::pi * 660.0 * t) + 0.05 * noise());
            // Both encoders get exactly the same 16-bit PCM.
            left[i] = static_cast<float>(std::lround(left[i] * 32767.0f)) / 32768.0f;
            // Scaled by 32767 on the way in but divided by 32768, so each sample is an exact
            // multiple of 1/32768. BM_Opusenc multiplies by 32768 and gets the same whole number
            // back.
            right[i] = static_cast<float>(std::lround(right[i] * 32767.0f)) / 32768.0f;
        }
    }
};

// Built on the first call and then shared. The benchmarks call it before their loops, so making
// the sound is never timed.
const Audio& audio() {
    static Audio a;
    return a;
}

// The process id keeps runs side by side apart. The benchmarks of one run share the folder in
// turn: each removes it at the end and the next makes it again.
std::filesystem::path scratch() {
    auto p = std::filesystem::temp_directory_path() / ("nupi-capture-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    return p;
}

// User and system time together. RUSAGE_THREAD counts the calling thread alone, so work handed to
// another thread would not show.
double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Takes the CPU summed over all passes. With 0.6 s for 5 passes, the audio is 300 s long, so
// realtime_x is 500 and cpu_s_per_hour is 7.2.
void report(benchmark::State& state, double cpu, int iterations) {
    double audio_s = SECONDS * iterations;
    state.counters["realtime_x"] = audio_s / cpu;
    state.counters["cpu_s_per_hour"] = cpu / audio_s * 3600.0;
}

void BM_MixerEncode(benchmark::State& state) {
    const auto& a = audio();
    auto dir = scratch();
    double cpu = 0;
    int runs = 0;
    for (auto _ : state) {
        auto path = dir / "mixer.ogg";
        // Each pass starts without a file, and the removal comes before the clock is read.
        std::filesystem::remove(path);
        double c0 = cpu_seconds(RUSAGE_THREAD);
        auto m = capture::Mixer::create(path);
        if (!m) {
            state.SkipWithError(m.error().text().c_str());
            return;
        }
        // 960 samples are 20 ms. Both halves get the same time for the same position, so they stay
        // aligned; at pos 48,000 that is 2.0.
        for (size_t pos = 0; pos < FRAMES; pos += 960) {
            double at = 1.0 + static_cast<double>(pos) / 48000.0;
            m->push(capture::Half::Microphone, std::span(a.left).subspan(pos, 960), at);
            m->push(capture::Half::MeetingSound, std::span(a.right).subspan(pos, 960), at);
        }
        auto done = m->finish();
        // Keeps the compiler from dropping a result that nothing else reads.
        benchmark::DoNotOptimize(done);
        cpu += cpu_seconds(RUSAGE_THREAD) - c0;
        ++runs;
        // Under UseManualTime this is the time the table shows, so it is CPU seconds and not wall
        // time.
        state.SetIterationTime(cpu_seconds(RUSAGE_THREAD) - c0);
    }
    report(state, cpu, runs);
    std::filesystem::remove_all(dir);
}

// The same PCM through opusenc, timed by the child's own CPU time.
void BM_Opusenc(benchmark::State& state) {
    const auto& a = audio();
    auto dir = scratch();
    auto raw = dir / "in.s16";
    {
        // Closed at the end of the block, before any child opens the file.
        std::ofstream out(raw, std::ios::binary);
        for (size_t i = 0; i < FRAMES; ++i) {
            // Left and right alternate, as the two raw channels given to opusenc expect.
            int16_t lr[2] = {static_cast<int16_t>(std::lround(a.left[i] * 32768.0f)),
                             static_cast<int16_t>(std::lround(a.right[i] * 32768.0f))};
            out.write(reinterpret_cast<const char*>(lr), sizeof lr);
        }
    }
    auto opus = dir / "out.opus";
    double cpu = 0;
    int runs = 0;
    for (auto _ : state) {
        pid_t pid = fork();
        if (pid == 0) {
            execlp("opusenc", "opusenc", "--quiet", "--raw", "--raw-bits", "16", "--raw-rate", "48000",
                   "--raw-chan", "2", "--bitrate", "48", "--framesize", "20", "--comp", "10",
                   raw.c_str(), opus.c_str(), static_cast<char*>(nullptr));
            // Reached only when execlp fails. _exit leaves at once, without running the parent's
            // exit handlers or writing its buffered output a second time.
            _exit(127);
        }
        int status = 0;
        rusage u{};
        // The fork check comes first, because wait4 with -1 would wait for any child. wait4
        // reports the usage of this one child, where RUSAGE_CHILDREN would give a sum over all of
        // them.
        if (pid < 0 || wait4(pid, &status, 0, &u) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("opusenc did not run");
            return;
        }
        double c = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                   static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
        cpu += c;
        ++runs;
        state.SetIterationTime(c);
    }
    report(state, cpu, runs);
    std::filesystem::remove_all(dir);
}

// A 10-minute recording (the minute above, ten times) as the mixer writes it,
// with one-second pages, beside the same packets paged by the 255-packet
// rule alone (5.1 s pages, as files were before): the file sizes, the
// mixer's encode CPU, and the page layer's CPU (pages built and written,
// each as it closes) for either cadence.
std::vector<std::vector<uint8_t>> audio_packets(const std::filesystem::path& path) {
    // The whole file goes into libogg in one piece; pages come out of the sync layer, and packets
    // out of the stream layer.
    std::vector<std::vector<uint8_t>> out;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    // The buffer belongs to sync, which counts the bytes as present only after ogg_sync_wrote.
    char* buf = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), buf);
    ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
    ogg_stream_state os;
    bool started = false;
    ogg_page og;
    // Any result but 1 ends the loop: 0 means no further whole page, and -1 means bytes were
    // skipped to find the next one.
    while (ogg_sync_pageout(&sync, &og) == 1) {
        // The stream state needs the serial number, which is first known from a page.
        if (!started) ogg_stream_init(&os, ogg_page_serialno(&og));
        started = true;
        ogg_stream_pagein(&os, &og);
        // Its data pointer leads into memory owned by os, so the bytes are copied out before the
        // next page goes in.
        ogg_packet op;
        while (ogg_stream_packetout(&os, &op) == 1) out.emplace_back(op.packet, op.packet + op.bytes);
    }
    // os is set up only once a page has been seen; clearing it otherwise would free pointers that
    // were never set.
    if (started) ogg_stream_clear(&os);
    ogg_sync_clear(&sync);
    if (out.size() >= 2) out.erase(out.begin(), out.begin() + 2);  // the two headers
    return out;
}

// The earlier page rule: a page closes at 255 lacing values only.
size_t write_255_rule(const std::filesystem::path& path, const std::vector<std::vector<uint8_t>>& packets) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    ogg_stream_state os;
    // The same serial as in write_writer, so the two files differ in their paging and not in their
    // stream number.
    ogg_stream_init(&os, static_cast<int>(capture::container::BASE_SERIAL));
    ogg_page og;
    // Writes the page in og if libogg made one. The false for no page ends the while loops below,
    // whose bodies are empty for that reason. The flush sends each page out as it closes, so that
    // cost is measured too.
    auto put = [&](int got) {
        if (!got) return false;
        out.write(reinterpret_cast<const char*>(og.header), og.header_len);
        out.write(reinterpret_cast<const char*>(og.body), og.body_len);
        out.flush();
        return true;
    };
    std::vector<uint8_t> head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0, 0, 0x80, 0xBB, 0, 0, 0, 0, 0};
    std::vector<uint8_t> tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 4, 0, 0, 0, 'n', 'u', 'p', 'i', 0, 0, 0, 0};
    int64_t n = 0;
    // Each header is flushed at once and so gets its own page, as Ogg Opus requires. Only the
    // first carries the start-of-stream mark.
    for (auto* h : {&head, &tags}) {
        ogg_packet op{h->data(), static_cast<long>(h->size()), n == 0, 0, 0, n};
        ++n;
        ogg_stream_packetin(&os, &op);
        while (put(ogg_stream_flush(&os, &og))) {
        }
    }
    for (size_t i = 0; i < packets.size(); ++i) {
        bool last = i + 1 == packets.size();
        // The granule position is the sample count at the end of the packet: 960 for the first,
        // 1920 for the second. n goes on from the headers, so audio starts at packet number 2.
        ogg_packet op{const_cast<unsigned char*>(packets[i].data()), static_cast<long>(packets[i].size()), 0, last,
                      static_cast<int64_t>(960 * (i + 1)), n++};
        ogg_stream_packetin(&os, &op);
        // With the fill size at INT_MAX, page size never closes a page; a full table of 255 lacing
        // values does. A packet under 255 bytes takes one value, so 255 packets of 20 ms make 5.1
        // s. The last packet flushes what is left.
        while (put(last ? ogg_stream_flush_fill(&os, &og, INT_MAX) : ogg_stream_pageout_fill(&os, &og, INT_MAX))) {
        }
    }
    ogg_stream_clear(&os);
    // Closed before the size is read, so that no bytes are still in the buffer.
    out.close();
    return std::filesystem::file_size(path);
}

size_t write_writer(const std::filesystem::path& path, const std::vector<std::vector<uint8_t>>& packets) {
    // CreateNew wants a path with no file, and an earlier pass has left one here.
    std::filesystem::remove(path);
    auto f = capture::container::BufferedFile::open(path, capture::container::BufferedFile::Open::CreateNew);
    auto w = capture::container::OggWriter::with_serial(std::move(*f), capture::container::BASE_SERIAL);
    // Positions count samples up to the end of each packet, as in write_255_rule; finish gets the
    // same total as the last packet.
    for (size_t i = 0; i < packets.size(); ++i) (void)w->packet(packets[i], 960 * (i + 1));
    (void)w->finish(960 * packets.size());
    return std::filesystem::file_size(path);
}

// Encodes ten minutes, takes the packets back out of the file and pages them again in both ways.
// The encoder runs once a pass, so both page layers handle the very same packets and their
// difference is paging alone.
void BM_PageCadenceTenMinutes(benchmark::State& state) {
    const auto& a = audio();
    auto dir = scratch();
    const auto one = dir / "one-second-pages.ogg";
    double encode_cpu = 0, page_1s = 0, page_5s = 0;
    size_t bytes_1s = 0, bytes_5s = 0, rewritten_1s = 0;
    int runs = 0;
    for (auto _ : state) {
        std::filesystem::remove(one);
        double c0 = cpu_seconds(RUSAGE_THREAD);
        auto m = capture::Mixer::create(one);
        if (!m) {
            state.SkipWithError(m.error().text().c_str());
            return;
        }
        for (int lap = 0; lap < 10; ++lap)
            for (size_t pos = 0; pos < FRAMES; pos += 960) {
                // The lap is added so that time runs on through the repeated minute: lap 3 starts
                // at 181.0, straight after lap 2.
                double at = 1.0 + lap * SECONDS + static_cast<double>(pos) / 48000.0;
                m->push(capture::Half::Microphone, std::span(a.left).subspan(pos, 960), at);
                m->push(capture::Half::MeetingSound, std::span(a.right).subspan(pos, 960), at);
            }
        auto done = m->finish();
        benchmark::DoNotOptimize(done);
        double c1 = cpu_seconds(RUSAGE_THREAD);
        encode_cpu += c1 - c0;
        // The time shown covers the encoding alone; the paging below is reported through counters.
        state.SetIterationTime(c1 - c0);
        // Sizes are overwritten in each pass, while CPU times are added up and divided by runs at
        // the end.
        bytes_1s = std::filesystem::file_size(one);

        // Unpacked before p0 is read, so that neither page writer is charged for it.
        const auto packets = audio_packets(one);
        double p0 = cpu_seconds(RUSAGE_THREAD);
        rewritten_1s = write_writer(dir / "again.ogg", packets);
        double p1 = cpu_seconds(RUSAGE_THREAD);
        bytes_5s = write_255_rule(dir / "five-second-pages.ogg", packets);
        double p2 = cpu_seconds(RUSAGE_THREAD);
        page_1s += p1 - p0;
        page_5s += p2 - p1;
        ++runs;
    }
    state.counters["bytes_1s_pages"] = static_cast<double>(bytes_1s);
    state.counters["bytes_5s_pages"] = static_cast<double>(bytes_5s);
    // 102 bytes against 100 would give 2.
    state.counters["larger_pct"] = 100.0 * (static_cast<double>(bytes_1s) - static_cast<double>(bytes_5s)) /
                                   static_cast<double>(bytes_5s);
    // Compares sizes only: 1 says that paging the packets again gave a file as long as the mixer's
    // own.
    state.counters["same_packets"] = rewritten_1s == bytes_1s ? 1 : 0;
    state.counters["encode_cpu_s"] = encode_cpu / runs;
    state.counters["page_cpu_ms_1s"] = 1000.0 * page_1s / runs;
    state.counters["page_cpu_ms_5s"] = 1000.0 * page_5s / runs;
    std::filesystem::remove_all(dir);
}

}  // namespace

// Manual time is needed because the functions report CPU seconds themselves. Three passes here,
// fewer than for the others, as each one encodes ten times the audio.
BENCHMARK(BM_PageCadenceTenMinutes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MixerEncode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Opusenc)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
