#include "client/core/tls/trust_anchors.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <mutex>
#include <vector>

namespace qm::tls::detail {
extern const std::string_view kEmbeddedAnchors[];
extern const std::size_t kEmbeddedAnchorCount;

// Defined only by the test-support library: PEM text of an extra anchor that the tests'
// own CA signs with. Release builds leave it undefined, so nothing outside the build can
// widen the set.
__attribute__((weak)) std::string test_anchor_pem();
}  // namespace qm::tls::detail

namespace qm::tls {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::vector<X509Ptr> parse_pem_certs(std::string_view pem) {
  std::vector<X509Ptr> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return out;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(x);
  BIO_free(bio);
  ERR_clear_error();  // the read that ends the loop leaves "no start line" behind
  return out;
}

// Never destroyed: the curl thread may still be verifying a peer while the process exits.
const std::vector<X509Ptr>& builtin_certs() {
  static const std::vector<X509Ptr>* const certs = [] {
    auto* all = new std::vector<X509Ptr>();
    for (std::size_t i = 0; i < detail::kEmbeddedAnchorCount; ++i) {
      for (auto& c : parse_pem_certs(detail::kEmbeddedAnchors[i])) all->push_back(std::move(c));
    }
    return all;
  }();
  return *certs;
}

X509_STORE* build_store(std::string_view extra_pem) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  for (const auto& c : builtin_certs()) X509_STORE_add_cert(store, c.get());
  for (const auto& c : parse_pem_certs(extra_pem)) X509_STORE_add_cert(store, c.get());
  ERR_clear_error();  // duplicates are harmless
  return store;
}

X509_STORE* shared_builtin_store() {
  static X509_STORE* const store = build_store({});
  return store;
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

std::string last_openssl_error() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? std::string("unknown TLS error") : text;
}

std::size_t builtin_anchor_count() { return builtin_certs().size(); }

X509StorePtr anchor_store() {
  if (detail::test_anchor_pem != nullptr) {
    std::string extra = detail::test_anchor_pem();
    if (!extra.empty()) return X509StorePtr(build_store(extra));
  }
  X509_STORE* store = shared_builtin_store();
  if (store == nullptr || X509_STORE_up_ref(store) != 1) return nullptr;
  return X509StorePtr(store);
}

void install_anchors(SSL_CTX* ctx) {
  // SSL_CTX_set_cert_store takes over the reference and frees the previous store.
  SSL_CTX_set_cert_store(ctx, anchor_store().release());
}

Result<SslCtxPtr, std::string> make_client_ctx() {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Err(last_openssl_error());
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) return Err(last_openssl_error());
  X509StorePtr store = anchor_store();
  if (!store) return Err(std::string("trust anchors unavailable"));
  SSL_CTX_set_cert_store(ctx.get(), store.release());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

Result<void, std::string> prepare_client_ssl(SSL* ssl, std::string_view host_in) {
  std::string host(host_in);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return Err(std::string("empty TLS server name"));
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  if (is_ip_literal(host)) {
    // Addresses are checked against the certificate's IP entries and get no SNI.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) return Err(last_openssl_error());
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return Err(last_openssl_error());
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, host.c_str()) != 1) return Err(last_openssl_error());
  return {};
}

}  // namespace qm::tls
