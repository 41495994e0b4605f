// The transport over TLS: the throw-away test authority is trusted only when
// a test build is told about it; anything else is refused.
#include <gtest/gtest.h>

#include <cstdio>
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

  std::expected<mobile::Json, std::string> upload_to(Fake& fake) { return upload_to(fake.base()); }
  std::expected<mobile::Json, std::string> upload_to(const std::string& base) {
    TempDir dir;
    CountingClock clock;
    mobile::Context ctx;
    ctx.clock = &clock;
    ctx.allowed.roots = {dir.path};
    write_file(dir.path / "r.ogg", pattern(2048));
    upload::UploadRequest r;
    r.api_base = base;
    r.token = NOTES_TOKEN;
    r.recording_id = "r";
    r.path = (dir.path / "r.ogg").string();
    r.client = "desktop linux";
    return upload::upload_recording(ctx, r);
  }

  static TempDir* certs;
};
TempDir* Tls::certs = nullptr;

std::vector<std::string> tls_args(const TempDir& d, const std::string& cert = "server") {
  return {"--tls-cert", (d.path / (cert + ".pem")).string(), "--tls-key", (d.path / (cert + ".key")).string()};
}

// The requests the fake saw, asked over a channel that trusts any certificate.
mobile::Json requests_seen(const Fake& fake) {
  const std::string cmd = "timeout 20 curl -sk https://127.0.0.1:" + std::to_string(fake.port()) + "/__fake/requests";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return mobile::Json::parse(out, nullptr, false);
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

// The upload and the sign-in's token exchange share this transport: a
// certificate from the trusted authority for another name or address is
// refused before any request (and its token) is sent.
TEST_F(Tls, CertificateForAnotherHostIsRefused) {
  ::setenv("NUPI_TEST_CA_FILE", (certs->path / "ca.pem").c_str(), 1);
  struct Case {
    const char* cert;
    const char* host;
    bool ok;
  } cases[] = {
      {"elsewhere", "127.0.0.1", false},  // the address is checked
      {"elsewhere", "localhost", false},  // the name is checked
      {"localhost", "localhost", true},   // and a name that matches passes
  };
  for (const auto& c : cases) {
    Fake fake(tls_args(*certs, c.cert), "https");
    auto r = upload_to("https://" + std::string(c.host) + ":" + std::to_string(fake.port()));
    const auto seen = requests_seen(fake);
    ASSERT_TRUE(seen.is_array()) << seen.dump();
    if (c.ok) {
      EXPECT_TRUE(r) << c.cert << " at " << c.host << ": " << r.error();
      EXPECT_FALSE(seen.empty()) << c.cert << " at " << c.host;
      continue;
    }
    ASSERT_FALSE(r) << c.cert << " at " << c.host;
    EXPECT_TRUE(r.error().starts_with("upload failed: could not connect: ")) << r.error();
    EXPECT_NE(r.error().find("certificate"), std::string::npos) << r.error();
    EXPECT_EQ(seen.size(), 0u) << c.cert << " at " << c.host << ": " << seen.dump();
  }
}
