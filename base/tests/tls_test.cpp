// The shared TLS set-up names the peer it expects: a host name as SNI and
// as the name to check, an IP literal only as the address to check.
#include <gtest/gtest.h>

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
