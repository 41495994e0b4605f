// The transport over TLS: the throw-away test authority is trusted only when
// a test build is told about it; anything else is refused.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fake.hpp"
#include "mobile/upload.hpp"

using namespace testing_fake;

namespace {

struct Tls : ::testing::Test {
  static void SetUpTestSuite() {
    certs = new TempDir();
    std::string cmd = (source_dir() / "tests/fakes/make_test_ca.sh").string() + " " + certs->path.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() {
    delete certs;
    certs = nullptr;
  }
  void TearDown() override { ::unsetenv("NUPI_TEST_CA_FILE"); }

  std::expected<mobile::Json, std::string> upload_to(Fake& fake) {
    TempDir dir;
    CountingClock clock;
    mobile::Context ctx;
    ctx.clock = &clock;
    ctx.allowed.roots = {dir.path};
    write_file(dir.path / "r.ogg", pattern(2048));
    upload::UploadRequest r;
    r.api_base = fake.base();
    r.token = NOTES_TOKEN;
    r.recording_id = "r";
    r.path = (dir.path / "r.ogg").string();
    r.client = "desktop linux";
    return upload::upload_recording(ctx, r);
  }

  static TempDir* certs;
};
TempDir* Tls::certs = nullptr;

std::vector<std::string> tls_args(const TempDir& d) {
  return {"--tls-cert", (d.path / "server.pem").string(), "--tls-key", (d.path / "server.key").string()};
}

}  // namespace

TEST_F(Tls, TestAuthorityIsTrustedWhenNamed) {
  Fake fake(tls_args(*certs), "https");
  ::setenv("NUPI_TEST_CA_FILE", (certs->path / "ca.pem").c_str(), 1);
  auto r = upload_to(fake);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"bytes":2048,"status":"uploaded"})");
}

TEST_F(Tls, UntrustedCertificateIsRefused) {
  Fake fake(tls_args(*certs), "https");
  for (const char* ca : {"", "other-ca.pem"}) {
    if (*ca) ::setenv("NUPI_TEST_CA_FILE", (certs->path / ca).c_str(), 1);
    auto r = upload_to(fake);
    ASSERT_FALSE(r) << ca;
    EXPECT_TRUE(r.error().starts_with("upload failed: could not connect: ")) << r.error();
    EXPECT_NE(r.error().find("certificate"), std::string::npos) << r.error();
  }
  // No request reached the service (asked with the test authority trusted).
  ::setenv("NUPI_TEST_CA_FILE", (certs->path / "ca.pem").c_str(), 1);
  EXPECT_EQ(fake.requests().size(), 0u);
}
