// The TLS client set-up every WebSocket client shares: the peer's chain is
// checked against the system store, and its name against the host it was
// asked for. Test builds also trust the throw-away authority named by
// NUPI_TEST_CA_FILE; a release build has no such door.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

typedef struct ssl_st SSL;

namespace base::tls {

// A client context that verifies every peer. Every caller gets the same one
// (in a test build, until NUPI_TEST_CA_FILE names another file): use it,
// never change it.
std::shared_ptr<boost::asio::ssl::context> client_context();

// Before the handshake of one connection: the certificate must name `host`
// (as an IP address when it is one, else as a DNS name), and a host name is
// sent as the server name; an IP literal is not (SNI forbids it).
// `host` is without brackets. False when OpenSSL refused the name.
bool expect_peer(SSL* ssl, const std::string& host);

}  // namespace base::tls
