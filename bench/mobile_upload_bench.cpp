// Upload throughput to the fake notes service on loopback, beside curl -T of
// the same file to the same fake, in one run; plus the peak memory growth of
// this process during our upload (a part at a time, never the whole file).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "fake.hpp"
#include "mobile/upload.hpp"

using namespace testing_fake;

namespace {

// On Linux ru_maxrss is in KiB and is a high-water mark that never falls, so the difference of two
// readings shows only growth beyond the earlier peak. RUSAGE_SELF leaves out child processes, so
// curl's memory is not counted.
long max_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  TempDir dir;
  fs::path file = dir.path / "bench.ogg";
  {
    // The inner scope closes the stream, so the file is complete before either uploader opens it.
    std::ofstream out(file, std::ios::binary);
    // Writing one block again and again keeps the cost of building the file small, whatever its
    // size.
    std::string block = pattern(1 << 20, 7);
    for (std::uint64_t i = 0; i < mib; ++i) out << block;
  }
  const double size_mib = static_cast<double>(mib);
  Fake fake;
  mobile::Context ctx;
  ctx.allowed.roots = {dir.path};
  std::uint64_t events = 0;
  // The payload is dropped, so counting adds next to nothing to the measured time.
  ctx.emit = [&](std::string_view, const mobile::Json&) { ++events; };

  // Read after the file is written and the fake is set up, so that a peak reached by then is not
  // charged to the uploads.
  long rss_before = max_rss_kib();
  std::vector<double> ours_s, curl_s;
  for (int round = 1; round <= rounds; ++round) {
    upload::UploadRequest req;
    req.api_base = fake.base();
    req.token = NOTES_TOKEN;
    req.recording_id = fmt::format("bench-{}", round);
    req.path = file.string();
    req.client = "bench";
    req.mime = "audio/ogg";
    auto t0 = std::chrono::steady_clock::now();
    auto r = upload::upload_recording(ctx, req);
    double ours = seconds_since(t0);
    if (!r) {
      std::fprintf(stderr, "upload failed: %s\n", r.error().c_str());
      return 1;
    }

    // With -f an HTTP error becomes a non-zero exit status, which the check below turns into a
    // failed run.
    std::string cmd = fmt::format("curl -sS -f -o /dev/null -H 'authorization: Bearer {}' -T {} {}/v1/recordings/curl-{}/audio",
                                  NOTES_TOKEN, file.string(), fake.base(), round);
    t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    // This time includes starting the shell and curl, because std::system waits for both.
    double theirs = seconds_since(t0);
    // Both sides move the same bytes, so the inverse ratio of times is the ratio of speeds: 200
    // MiB in 2 s against curl's 1 s is 100 against 200 MiB/s, or 50 %.
    fmt::print("round {}: nupi {:.1f} MiB/s ({:.2f} s, multipart, {} progress events), curl -T {:.1f} MiB/s ({:.2f} s), "
               "ratio {:.0f} %\n",
               round, size_mib / ours, ours, events, size_mib / theirs, theirs, 100.0 * theirs / ours);
    // Each round's line shows its own event count.
    events = 0;
    ours_s.push_back(ours);
    curl_s.push_back(theirs);
    fake.call("POST", "/__fake/reset");
  }
  std::sort(ours_s.begin(), ours_s.end());
  std::sort(curl_s.begin(), curl_s.end());
  // With 3 rounds this takes index 1, the middle; with 4 it takes index 2, the upper of the two
  // middle values. The lists are sorted separately, so the medians may come from different rounds.
  double o = ours_s[ours_s.size() / 2], c = curl_s[curl_s.size() / 2];
  fmt::print("median of {} rounds: nupi {:.1f} MiB/s, curl -T {:.1f} MiB/s, nupi reaches {:.0f} % of curl\n", rounds,
             size_mib / o, size_mib / c, 100.0 * c / o);
  auto st = fake.state();
  fmt::print("fake holds {} bytes for bench-1 (sha256 {}), file sha256 {}\n",
             st["objects"]["bench-1/0"]["size"].get<std::uint64_t>(),
             st["objects"]["bench-1/0"]["sha256"].get<std::string>().substr(0, 16), sha256_file(file).substr(0, 16));
  fmt::print("peak memory growth of this process during the uploads: {} KiB (file {} MiB)\n",
             max_rss_kib() - rss_before, mib);
  return 0;
}
