#pragma once
// Capture frames of a managed endpoint's screen turned into plain RGBA pixels: raw RGBA,
// raw BGRA, PNG and JPEG. Every size comes from a peer, so images are bounded from their
// header before a single pixel buffer is allocated.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/base/result.hpp"
#include "client/core/support/frame_scale.hpp"

namespace qm::support {

// Largest side and largest RGBA buffer an image may decode to.
inline constexpr std::uint32_t kMaxImageSide = 16384;
inline constexpr std::uint64_t kMaxImageRgbaBytes = 256ull << 20;

struct DecodedFrame {
  std::vector<std::uint8_t> rgba;  // pixel_width * pixel_height * 4, rows top to bottom, straight alpha
  std::uint64_t width = 0;         // the image's own size
  std::uint64_t height = 0;
  std::uint64_t pixel_width = 0;   // the size its pixels are kept at: its own, or smaller to fit a view
  std::uint64_t pixel_height = 0;
};

// Turns one capture frame into pixels. `codec` is matched without regard to ASCII case.
// A compressed image keeps its own size even when it differs from the declared one;
// `on_size_mismatch` (when set) hears of it.
struct SizeMismatch {
  std::uint64_t expected_width, expected_height, actual_width, actual_height;
};
Result<DecodedFrame, std::string> decode_capture_frame(std::string_view codec, std::uint32_t width,
                                                       std::uint32_t height, std::span<const std::uint8_t> bytes,
                                                       std::uint32_t max_side = kMaxImageSide,
                                                       void (*on_size_mismatch)(const SizeMismatch&) = nullptr);

// The same, with the pixels kept at fitted_size(the image's size, `view`): a larger image
// is scaled down with a box filter as it is decoded, so that its full size is never held
// (row by row for raw frames and PNG; JPEG through the decoder's own scaling first; only
// an interlaced PNG is decoded whole, then scaled). The pixels are written into `storage`
// (say, a frame no longer shown) when it already has the kept size: a stream of equal
// frames then neither clears nor maps a fresh buffer per frame; any other storage is
// dropped and a new buffer made. A view with a side of 0 keeps the image's own size.
Result<DecodedFrame, std::string> decode_capture_frame_fitted(std::vector<std::uint8_t> storage, std::string_view codec,
                                                              std::uint32_t width, std::uint32_t height,
                                                              std::span<const std::uint8_t> bytes, PixelSize view,
                                                              std::uint32_t max_side = kMaxImageSide,
                                                              void (*on_size_mismatch)(const SizeMismatch&) = nullptr);

}  // namespace qm::support
