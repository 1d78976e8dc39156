#pragma once
// PNG to and from 8-bit RGBA for clipboard images (libspng). Decoding bounds the image
// from its header before any pixel buffer exists: at most 16384 pixels per side and at
// most 256 MiB of RGBA, whatever the file claims.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "client/core/base/result.hpp"

namespace qm::clipboard {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
  friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

inline constexpr std::uint32_t kMaxImageSide = 16384;
inline constexpr std::uint64_t kMaxImageBytes = 256ull << 20;

// Any PNG colour type and depth, as 8-bit RGBA (transparency chunks applied).
Result<RgbaImage, std::string> decode_png_rgba(std::span<const std::uint8_t> png);
// Reads only the header: width and height, with the same bounds as decoding.
Result<RgbaImage, std::string> png_dimensions(std::span<const std::uint8_t> png);
// 8-bit RGBA PNG of `width` x `height` from the first width*height*4 bytes of `rgba`.
Result<std::vector<std::uint8_t>, std::string> encode_png_rgba(std::uint32_t width, std::uint32_t height,
                                                               std::span<const std::uint8_t> rgba);

}  // namespace qm::clipboard
