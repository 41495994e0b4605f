// A copy of the sign-in listener's UTF-8 reading with its length check
// taken out: a lead byte near the end reads past the input. The harness
// must report it; nothing but this test builds the copy.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

std::string lossy_without_bounds(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  while (i < bytes.size()) {
    unsigned char c = s[i];
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0;  // planted: no `i + len <= bytes.size()`
    for (std::size_t k = 1; ok && k < len; ++k) ok = (s[i + k] & 0xC0) == 0x80;
    if (ok) {
      out.append(reinterpret_cast<const char*>(s + i), len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)lossy_without_bounds({reinterpret_cast<const char*>(data), size});
  return 0;
}
