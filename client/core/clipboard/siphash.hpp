#pragma once
// SipHash-1-3 (one compression round, three finalisation rounds), 64-bit output.

#include <cstdint>
#include <span>

namespace qm::clipboard {

class SipHash13 {
 public:
  SipHash13(std::uint64_t k0, std::uint64_t k1);
  void update(std::span<const std::uint8_t> bytes);
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  std::uint64_t total_ = 0;
};

// The clipboard image fingerprint: the buffer's length as 8 little-endian bytes, then the
// buffer, under both keys zero.
std::uint64_t image_fingerprint(std::span<const std::uint8_t> rgba);

}  // namespace qm::clipboard
