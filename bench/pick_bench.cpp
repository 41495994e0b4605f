// Figures for choosing files:
//  - the WebM track check on 200 files from 1 MB to 2 GB: each a header made
//    by gst-launch-1.0 (audio only, or VP8 with Opus) followed by one sparse
//    cluster of the file's size, so the media is there to be read but costs
//    no disk; per file the time and the bytes read, ours from the reader's
//    count and mkvmerge -J's from its /proc/<pid>/io rchar, in the same run;
//  - a 128 MiB export read into its answer: time, and the growth of the
//    peak resident set over the file's size.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pick/pick.hpp"
#include "pick/webm_tracks.hpp"
#include "test_support/run.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A streamable header (segment of unknown size), then a cluster that fills
// the file to `size` with a hole.
void make_file(const fs::path& out, const std::string& header, std::uint64_t size) {
  std::string cluster_head = "\x1f\x43\xb6\x75\x01";
  std::uint64_t body = size - header.size() - 12;
  for (int i = 6; i >= 0; --i) cluster_head.push_back(static_cast<char>((body >> (8 * i)) & 0xff));
  std::ofstream(out, std::ios::binary) << header << cluster_head;
  fs::resize_file(out, size);
}

// mkvmerge -J on the file; its bytes read from /proc before it is reaped.
std::pair<double, std::uint64_t> mkvmerge(const fs::path& file) {
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp("mkvmerge", "mkvmerge", "-J", file.c_str(), nullptr);
    ::_exit(127);
  }
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  std::uint64_t rchar = 0;
  std::ifstream io(fmt::format("/proc/{}/io", pid));
  for (std::string key; io >> key;) {
    std::uint64_t v = 0;
    io >> v;
    if (key == "rchar:") rchar = v;
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return {std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), rchar};
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

long peak_kib() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  // pick_bench [FILES [LARGEST_MB [MKVMERGE_UP_TO_MB]]]: mkvmerge -J walks
  // through the hole of a cluster element by element (about 30 ms per MB
  // here), so it is run only on the files up to the third figure.
  const int kFiles = argc > 1 ? std::atoi(argv[1]) : 200;
  const double largest = argc > 2 ? std::atof(argv[2]) * 1e6 : 2e9;
  const double mkv_up_to = argc > 3 ? std::atof(argv[3]) * 1e6 : 64e6;
  test_support::TempDir dir(fs::temp_directory_path(), "pick-bench-");
  const fs::path audio = dir.path / "a.webm", both = dir.path / "b.webm";
  auto r1 = test_support::run_shell("gst-launch-1.0 -q audiotestsrc num-buffers=1 ! audioconvert ! opusenc ! "
                                    "webmmux streamable=true ! filesink location=" + audio.string());
  auto r2 = test_support::run_shell(
      "gst-launch-1.0 -q webmmux streamable=true name=m videotestsrc num-buffers=1 ! video/x-raw,width=64,height=48 ! "
      "vp8enc ! m. audiotestsrc num-buffers=1 ! audioconvert ! opusenc ! m. m. ! filesink location=" + both.string());
  if (r1.code != 0 || r2.code != 0) {
    std::fprintf(stderr, "gst-launch-1.0 failed\n");
    return 1;
  }
  // Only the header of each: up to its first cluster.
  auto header_of = [](const std::string& f) {
    auto at = f.find("\x1f\x43\xb6\x75");
    return f.substr(0, at);
  };
  const std::string headers[2] = {header_of(slurp(audio)), header_of(slurp(both))};

  std::vector<double> ours_ms, theirs_ms;
  std::uint64_t ours_max = 0, theirs_max = 0, ours_total = 0, theirs_total = 0;
  int wrong = 0, compared = 0;
  for (int i = 0; i < kFiles; ++i) {
    double lo = std::log(1e6), hi = std::log(largest);
    auto size = static_cast<std::uint64_t>(std::exp(lo + (hi - lo) * i / (kFiles - 1)));
    fs::path f = dir.path / fmt::format("{:03}.webm", i);
    make_file(f, headers[i % 2], size);

    auto t0 = Clock::now();
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    auto t = pick::webm_tracks(fd);
    ::close(fd);
    ours_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!t || t->audio_only != (i % 2 == 0)) ++wrong;
    if (t) {
      ours_max = std::max(ours_max, t->bytes_read);
      ours_total += t->bytes_read;
    }
    if (static_cast<double>(size) <= mkv_up_to) {
      auto [ms, rchar] = mkvmerge(f);
      theirs_ms.push_back(ms);
      theirs_max = std::max(theirs_max, rchar);
      theirs_total += rchar;
      ++compared;
    }
    fs::remove(f);
  }
  fmt::print("WebM track check, {} files of 1 MB to {:.0f} MB ({} answered wrongly)\n", kFiles, largest / 1e6, wrong);
  fmt::print("  ours:        p50 {:.3f} ms  p99 {:.3f} ms  bytes read max {}  mean {}\n", percentile(ours_ms, 0.5),
             percentile(ours_ms, 0.99), ours_max, ours_total / kFiles);
  if (compared > 0)
    fmt::print("  mkvmerge -J on the {} files up to {:.0f} MB: p50 {:.3f} ms  p99 {:.3f} ms  bytes read max {}  mean {}"
               " (whole process)\n",
               compared, mkv_up_to / 1e6, percentile(theirs_ms, 0.5), percentile(theirs_ms, 0.99), theirs_max,
               theirs_total / static_cast<std::uint64_t>(compared));

  // The export: random-looking content, so no page is shared or zero.
  const fs::path exp = dir.path / "export.txt";
  {
    std::ofstream out(exp, std::ios::binary);
    std::string block(1 << 20, '\0');
    std::uint32_t x = 12345;
    for (auto& c : block) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    for (std::uint64_t i = 0; i < pick::kExportLimit / block.size(); ++i) out << block;
  }
  long before = peak_kib();
  auto t0 = Clock::now();
  auto chosen = pick::chosen_file(exp);
  auto bytes = pick::read_export(*chosen);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  long after = peak_kib();
  if (!bytes) {
    std::fprintf(stderr, "export: %s\n", bytes.error().c_str());
    return 1;
  }
  fmt::print("128 MiB export: {:.1f} ms, peak resident set grew {:.2f}x the file ({} KiB)\n", ms,
             static_cast<double>(after - before) * 1024.0 / static_cast<double>(pick::kExportLimit), after - before);
  return wrong == 0 ? 0 : 1;
}
