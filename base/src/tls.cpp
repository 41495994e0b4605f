#include "base/tls.hpp"

#include <cstdlib>
#include <mutex>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace base::tls {

namespace ssl = boost::asio::ssl;

std::shared_ptr<ssl::context> client_context() {
  std::string ca;
#if NUPI_TESTING
  if (const char* named = std::getenv("NUPI_TEST_CA_FILE"); named) ca = named;
#endif
  // Reading the system store takes tens of milliseconds: it is read once and
  // the context shared, as OpenSSL allows once it is set up.
  static std::mutex guard;
  static std::shared_ptr<ssl::context> made;
  static std::string made_for;
  std::lock_guard lock(guard);
  if (made && made_for == ca) return made;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_verify_mode(ssl::verify_peer);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (!ca.empty()) ctx->load_verify_file(ca, ec);
  made = ctx;
  made_for = ca;
  return made;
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
