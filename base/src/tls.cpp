#include "base/tls.hpp"

#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace base::tls {

namespace ssl = boost::asio::ssl;

std::shared_ptr<ssl::context> client_context() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_verify_mode(ssl::verify_peer);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
#if NUPI_TESTING
  if (const char* ca = std::getenv("NUPI_TEST_CA_FILE"); ca && *ca) ctx->load_verify_file(ca, ec);
#endif
  return ctx;
}

bool expect_peer(SSL* s, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(s);
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(host, ec);
  if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  if (SSL_set_tlsext_host_name(s, host.c_str()) != 1) return false;
  return X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1;
}

}  // namespace base::tls
