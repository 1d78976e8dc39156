/*
 * Checks the PNG codec by a lossless round trip and by input it must refuse. Small images are
 * encoded from a generated pattern, then cut short, altered, or given a header claiming another
 * size. That header gets a fresh checksum, so a refusal comes from the claimed size and not from a
 * CRC mismatch.
 */
#include "client/core/clipboard/png_codec.hpp"

#include <gtest/gtest.h>

namespace qm::clipboard {
namespace {

// Bitwise CRC-32 as PNG uses it; 0u - (c & 1u) is all ones when the low bit is set, so the
// polynomial is applied without a branch.
std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// PNG integers are big-endian: the highest byte goes first.
void put32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
  for (int k = 0; k < 4; ++k) v[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(x >> (24 - 8 * k));
}

// A valid PNG whose header claims another size (its pixel data stays that of 2x2).
std::vector<std::uint8_t> with_claimed_size(std::vector<std::uint8_t> png, std::uint32_t w, std::uint32_t h) {
  // Signature (8), IHDR length (4), "IHDR" (4), width at 16, height at 20, CRC at 29.
  put32(png, 16, w);
  put32(png, 20, h);
  // The CRC covers the chunk type and its 13 data bytes, offsets 12 to 28, but not the length.
  put32(png, 29, crc32(std::span(png).subspan(12, 17)));
  return png;
}

RgbaImage sample(std::uint32_t w, std::uint32_t h) {
  RgbaImage img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  for (std::size_t i = 0; i < img.rgba.size(); ++i) img.rgba[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return img;
}

TEST(ClipboardPng, RoundTripsPixelsExactly) {
  const RgbaImage img = sample(37, 11);
  auto png = encode_png_rgba(img.width, img.height, img.rgba);
  ASSERT_TRUE(png.ok()) << png.error();
  auto back = decode_png_rgba(*png);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, img);
  // 4 x 4 pixels need 64 bytes, so 63 is one short.
  EXPECT_FALSE(encode_png_rgba(4, 4, std::vector<std::uint8_t>(63)).ok());
}

TEST(ClipboardPng, RefusesOversizedHeadersBeforeDecoding) {
  auto png = encode_png_rgba(2, 2, sample(2, 2).rgba);
  ASSERT_TRUE(png.ok());
  ASSERT_TRUE(png_dimensions(*png).ok());
  // 16385 x 1 needs only 65540 bytes, so it tests the side limit; 16384 x 4097 is one 65536-byte
  // row over 256 MiB.
  for (auto [w, h] : {std::pair{65535u, 65535u}, std::pair{16385u, 1u}, std::pair{16384u, 4097u}}) {
    auto bomb = with_claimed_size(*png, w, h);
    auto r = decode_png_rgba(bomb);
    ASSERT_FALSE(r.ok()) << w << "x" << h;
    EXPECT_FALSE(r.error().empty());
    EXPECT_FALSE(png_dimensions(bomb).ok());
  }
  // 16384 x 4096 is exactly 256 MiB: the header passes (the pixel data then does not).
  EXPECT_TRUE(png_dimensions(with_claimed_size(*png, 16384, 4096)).ok());
}

TEST(ClipboardPng, GarbageAndTruncationAreErrors) {
  auto png = encode_png_rgba(8, 8, sample(8, 8).rgba);
  ASSERT_TRUE(png.ok());
  // The cuts leave nothing, part of the signature, part of the IHDR checksum, and half the file.
  for (std::size_t cut : {std::size_t{0}, std::size_t{7}, std::size_t{30}, png->size() / 2}) {
    EXPECT_FALSE(decode_png_rgba(std::span(*png).first(cut)).ok()) << cut;
  }
  std::vector<std::uint8_t> flipped = *png;
  flipped[18] ^= 0x01;  // the header no longer matches its checksum
  EXPECT_FALSE(decode_png_rgba(flipped).ok());
}

}  // namespace
}  // namespace qm::clipboard
