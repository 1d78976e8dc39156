/*
 * Computes a keyed 64-bit hash over bytes that may arrive in pieces, and a fingerprint of a pixel
 * buffer built on it. update() packs bytes into little-endian words and mixes full ones into the
 * state, while finish() adds the leftover bytes and the length.
 */
#include "client/core/clipboard/siphash.hpp"

#include <array>
#include <bit>

namespace qm::clipboard {

namespace {
inline void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}
}  // namespace

SipHash13::SipHash13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHash13::compress(std::uint64_t m) {
  v3_ ^= m;
  round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHash13::update(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  // Fill the pending word first.
  while (i < bytes.size() && total_ % 8 != 0) {
    // Byte n of the stream goes to bits 8 * (n % 8), so words come out the same however the input
    // was split.
    tail_ |= std::uint64_t{bytes[i]} << (8 * (total_ % 8));
    ++total_;
    ++i;
    if (total_ % 8 == 0) {
      compress(tail_);
      tail_ = 0;
    }
  }
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t m = 0;
    // Going from the highest byte down builds a little-endian word on any host.
    for (int k = 7; k >= 0; --k) m = (m << 8) | bytes[i + static_cast<std::size_t>(k)];
    compress(m);
    total_ += 8;
  }
  for (; i < bytes.size(); ++i) {
    tail_ |= std::uint64_t{bytes[i]} << (8 * (total_ % 8));
    ++total_;
  }
}

std::uint64_t SipHash13::finish() const {
  // Works on copies, so the object can take more input afterwards.
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // At most 7 bytes are pending, which leaves the top byte for the length modulo 256. After "abc"
  // the word is 0x0300000000636261.
  const std::uint64_t b = (total_ << 56) | tail_;
  v3 ^= b;
  round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int r = 0; r < 3; ++r) round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t image_fingerprint(std::span<const std::uint8_t> rgba) {
  SipHash13 h(0, 0);
  std::array<std::uint8_t, 8> len{};
  const std::uint64_t n = rgba.size();
  for (std::size_t k = 0; k < 8; ++k) len[k] = static_cast<std::uint8_t>(n >> (8 * k));
  h.update(len);
  h.update(rgba);
  return h.finish();
}

}  // namespace qm::clipboard
