#pragma once
// SHA-256 of files in transit, fed piece by piece (OpenSSL EVP underneath), and its text
// form: 64 lowercase hexadecimal characters, high nibble first.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace qm {

using Sha256Digest = std::array<std::uint8_t, 32>;

std::string sha256_hex(const Sha256Digest& digest);

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything fed so far; the object starts over afterwards.
  Sha256Digest finish();

  static Sha256Digest of(std::span<const std::uint8_t> bytes);

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace qm
