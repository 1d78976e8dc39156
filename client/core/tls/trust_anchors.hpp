#pragma once
// The client's trust anchors and TLS client contexts. Every TLS connection of the client
// (broker, session link, relay) verifies its peer against the Mozilla CA set that was
// embedded at build time, never against the machine's store, and checks the host name.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "client/core/base/result.hpp"

namespace qm::tls {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct X509StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;

// Number of certificates embedded at build time.
std::size_t builtin_anchor_count();

// A store holding the built-in anchors (a new reference for the caller).
X509StorePtr anchor_store();

// Replaces whatever store `ctx` has with the built-in anchors. Used from libcurl's
// SSL_CTX callback so that curl's own defaults never widen the set.
void install_anchors(SSL_CTX* ctx);

// A client context: TLS 1.2 or newer, peer verification against the built-in anchors.
Result<SslCtxPtr, std::string> make_client_ctx();

// Prepares one connection for `host` (a DNS name, an IPv4 address or an IPv6 address,
// with or without brackets): server name indication for names, and the certificate
// check for the name or the address.
Result<void, std::string> prepare_client_ssl(SSL* ssl, std::string_view host);

// The last OpenSSL error of this thread as text (empties the queue).
std::string last_openssl_error();

}  // namespace qm::tls
