/*
 * Computes SHA-256 over data given in pieces, through one OpenSSL digest context per object, and
 * writes a digest as hexadecimal text. A new object is ready for update; finish returns the digest
 * and prepares the context for the next input.
 */
#include "client/core/files/sha256.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace qm {

std::string sha256_hex(const Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

struct Sha256::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(md); }
  void reset() {
    if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 init failed");
  }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) { ctx_->reset(); }
// Defaulted here, where Ctx is complete, because unique_ptr needs the whole type to delete it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest d{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_->md, d.data(), &n);
  // A finalised context takes no more data until it is initialised again.
  ctx_->reset();
  return d;
}

Sha256Digest Sha256::of(std::span<const std::uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

}  // namespace qm
