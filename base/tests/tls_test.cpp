// The shared TLS set-up names the peer it expects: a host name as SNI and
// as the name to check, an IP literal only as the address to check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/tls.hpp"

namespace {

struct Conn {
  std::shared_ptr<boost::asio::ssl::context> ctx = base::tls::client_context();
  SSL* ssl = SSL_new(ctx->native_handle());
  ~Conn() { SSL_free(ssl); }
};

TEST(Tls, VerifiesEveryPeer) {
  auto ctx = base::tls::client_context();
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx->native_handle()) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
}

// The system store is read once, yet a test that names another authority
// gets a context that trusts it.
TEST(Tls, OneContextUntilTheTestAuthorityChanges) {
  const char* before = std::getenv("NUPI_TEST_CA_FILE");
  const std::string kept = before ? before : "";
  ::setenv("NUPI_TEST_CA_FILE", "/nonexistent/a.pem", 1);
  auto a = base::tls::client_context();
  EXPECT_EQ(base::tls::client_context(), a);
  ::setenv("NUPI_TEST_CA_FILE", "/nonexistent/b.pem", 1);
  auto b = base::tls::client_context();
  EXPECT_NE(b, a);
  EXPECT_EQ(base::tls::client_context(), b);
  if (before) ::setenv("NUPI_TEST_CA_FILE", kept.c_str(), 1);
  else ::unsetenv("NUPI_TEST_CA_FILE");
}

TEST(Tls, HostNamesGoAsSniAndAreChecked) {
  Conn c;
  ASSERT_TRUE(base::tls::expect_peer(c.ssl, "stt.example.com"));
  const char* sni = SSL_get_servername(c.ssl, TLSEXT_NAMETYPE_host_name);
  ASSERT_NE(sni, nullptr);
  EXPECT_STREQ(sni, "stt.example.com");
  EXPECT_STREQ(X509_VERIFY_PARAM_get0_host(SSL_get0_param(c.ssl), 0), "stt.example.com");
}

TEST(Tls, AddressesAreCheckedWithoutSni) {
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    Conn c;
    ASSERT_TRUE(base::tls::expect_peer(c.ssl, ip));
    EXPECT_EQ(SSL_get_servername(c.ssl, TLSEXT_NAMETYPE_host_name), nullptr);
    EXPECT_EQ(X509_VERIFY_PARAM_get0_host(SSL_get0_param(c.ssl), 0), nullptr);
  }
}

}  // namespace
