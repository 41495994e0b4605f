// What the import reads archives with must be there in the real main page:
// the web engine's raw-deflate decompressor and its SHA-256.
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include "program.hpp"

namespace {

using e2e::Json;
namespace fs = std::filesystem;

TEST(PageFacilities, RawDeflateAndSha256GiveTheExpectedBytes) {
  const test_support::TempDir dir(fs::temp_directory_path(), "nupi-facilities-");
  e2e::Program p;
  ASSERT_TRUE(p.start({NUPI_PROGRAM}, dir.path).has_value());
  // "nupi nupi nupi nupi import" as Python's zlib writes raw deflate (wbits -15).
  const Json got = p.eval(R"js(
    const packed = new Uint8Array([203, 43, 45, 200, 84, 200, 67, 37, 50, 115, 11, 242, 139, 74, 0]);
    const out = {};
    try {
      const s = new Blob([packed]).stream().pipeThrough(new DecompressionStream('deflate-raw'));
      out.inflated = new TextDecoder().decode(await new Response(s).arrayBuffer());
    } catch (e) { out.inflated = 'failed: ' + e; }
    try {
      const h = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode('nupi-import')));
      out.sha256 = [...h].map((x) => x.toString(16).padStart(2, '0')).join('');
    } catch (e) { out.sha256 = 'failed: ' + e; }
    out.secure = window.isSecureContext;
    return out;
  )js");
  EXPECT_EQ(got.value("inflated", ""), "nupi nupi nupi nupi import");
  EXPECT_EQ(got.value("sha256", ""), "a0229f57ed5e5ffe6d9680f9dc213689a10929f7bed177ee3aad5406e3830c49");
  EXPECT_TRUE(got.value("secure", false));
}

}  // namespace
