// keep_bench [FOLDER]: prints, for a folder on the file system under test
// (the build folder's by default):
//   - CPU per minute of 16 kHz mono speech (espeak-ng, looped) through the
//     kept-audio writer, beside `opusenc --raw ... --bitrate 24 --framesize 20`
//     on the same PCM in the same run, as a ratio (best of three each);
//   - release to "dictate-kept" for 10 s dictations (p50/p95 of 30), with an
//     fdatasync of a file of the same size, and the journal's own, reported
//     apart.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "keep/keep.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double cpu_s(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::vector<std::uint8_t> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

void feed(const keep::Keep& k, const std::vector<std::uint8_t>& pcm) {
  for (size_t at = 0; at < pcm.size(); at += 3200)
    k.sender().send(keep::Audio{{pcm.begin() + long(at), pcm.begin() + long(std::min(pcm.size(), at + 3200))}});
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::current_path();
  const fs::path dir = root / "keep-bench";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto raw = dir / "speech.raw";
  std::string make = "espeak-ng --stdout 'the quarterly numbers look good, please send the notes to everyone "
                     "before friday' | sox -t wav - -t raw -r 16000 -c 1 -b 16 -e signed-integer -L " +
                     (dir / "one.raw").string();
  if (std::system(make.c_str()) != 0) return 1;
  auto one = read_all(dir / "one.raw");
  std::vector<std::uint8_t> minute;
  while (minute.size() < 60 * 32000) minute.insert(minute.end(), one.begin(), one.end());
  minute.resize(60 * 32000);
  std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(minute.data()), long(minute.size()));

  double ours = 1e18, theirs = 1e18;
  for (int round = 0; round < 3; ++round) {
    double c0 = cpu_s(RUSAGE_SELF);
    auto k = keep::Keep::start(dir, "bench");
    feed(k, minute);
    auto kept = std::move(k).finish("minute");
    if (!kept) return std::fprintf(stderr, "%s\n", kept.error().c_str()), 1;
    ours = std::min(ours, cpu_s(RUSAGE_SELF) - c0);

    double o0 = cpu_s(RUSAGE_CHILDREN);
    std::string enc = "opusenc --quiet --raw --raw-rate 16000 --raw-chan 1 --bitrate 24 --framesize 20 " +
                      raw.string() + " " + (dir / "opusenc.opus").string();
    if (std::system(enc.c_str()) != 0) return 1;
    theirs = std::min(theirs, cpu_s(RUSAGE_CHILDREN) - o0);
  }
  std::printf("CPU per minute of speech: nupi %.1f ms, opusenc %.1f ms (ratio %.2f)\n", ours * 1e3, theirs * 1e3,
              ours / theirs);

  // Release to "dictate-kept" for 10 s dictations.
  std::vector<std::uint8_t> ten(minute.begin(), minute.begin() + 10 * 32000);
  std::vector<double> total, sync;
  for (int i = 0; i < 30; ++i) {
    auto k = keep::Keep::start(dir, "p" + std::to_string(i));
    feed(k, ten);
    // The microphone takes 10 s to give this; the writer keeps up, so it is
    // idle at the release. Give it the time to catch up first.
    usleep(300000);
    Clock::time_point t0 = Clock::now(), kept_at;
    keep::Outlet out{[&] { return std::expected<fs::path, std::string>(dir); }, [] { return std::nullopt; },
                     [&](const std::string&, const nlohmann::ordered_json&) { kept_at = Clock::now(); }};
    keep::keep_audio(out, std::uint64_t(i), std::move(k), 1'700'000'000'000ull + std::uint64_t(i));
    total.push_back(std::chrono::duration<double, std::milli>(kept_at - t0).count());

    // The same size written and synced on its own, plus one journal-sized sync.
    auto f = dir / "sync.bin";
    int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char> bytes(fs::file_size(dir / "dictations" / (keep::history_id(1'700'000'000'000ull + std::uint64_t(i), std::uint64_t(i)) + ".ogg")));
    (void)!::write(fd, bytes.data(), bytes.size());
    auto s0 = Clock::now();
    ::fdatasync(fd);
    (void)!::write(fd, "x\n", 2);
    ::fdatasync(fd);
    sync.push_back(ms_since(s0));
    ::close(fd);
  }
  std::printf("release to dictate-kept (10 s): p50 %.2f ms, p95 %.2f ms; fdatasync share p50 %.2f ms, p95 %.2f ms; "
              "beyond it p95 %.2f ms\n",
              pct(total, 0.5), pct(total, 0.95), pct(sync, 0.5), pct(sync, 0.95), pct(total, 0.95) - pct(sync, 0.95));
  fs::remove_all(dir);
  return 0;
}
