// The plain build's entry: every file named, or found under a folder named,
// goes once through the target's entry point. An input that takes more
// than a second, or lifts the process above 512 MiB, fails like a crash.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

constexpr auto SLOWEST = std::chrono::seconds(1);
constexpr long MOST_KIB = 512 * 1024;

long peak_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Sanitizer builds keep freed memory in quarantine and map shadow memory:
// their resident size says nothing about the parser.
bool sanitized() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    const fs::path p = argv[i];
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      for (const auto& e : fs::recursive_directory_iterator(p))
        if (e.is_regular_file() && e.path().filename() != "README.md") files.push_back(e.path());
    } else if (fs::exists(p, ec)) {
      files.push_back(p);
    }
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "[fuzz] no inputs found\n");
    return 2;
  }
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && in.fail()) {
      std::fprintf(stderr, "[fuzz] cannot read %s\n", f.c_str());
      return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    // A copy of just the input's length, so a read past it is a read past
    // the allocation.
    std::vector<uint8_t> exact(bytes);
    static uint8_t none = 0;
    LLVMFuzzerTestOneInput(exact.empty() ? &none : exact.data(), exact.size());
    const auto took = std::chrono::steady_clock::now() - start;
    if (took > SLOWEST) {
      std::fprintf(stderr, "[fuzz] %s took %lld ms (more than a second)\n", f.c_str(),
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
      return 1;
    }
    if (!sanitized() && peak_kib() > MOST_KIB) {
      std::fprintf(stderr, "[fuzz] %s lifted the process to %ld MiB (more than 512)\n", f.c_str(),
                   peak_kib() / 1024);
      return 1;
    }
  }
  std::printf("[fuzz] %zu inputs passed\n", files.size());
  return 0;
}
