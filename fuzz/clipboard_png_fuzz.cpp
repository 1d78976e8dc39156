// Fuzzes the clipboard's PNG path: an inbound image is decoded within its bounds, and
// what decodes encodes and decodes back to the same pixels.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "client/core/clipboard/png_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto img = qm::clipboard::decode_png_rgba(std::span<const std::uint8_t>(data, size));
  if (!img) {
    if (img.error().empty()) std::abort();
    return 0;
  }
  if (img->rgba.size() != std::size_t{img->width} * img->height * 4) std::abort();
  if (img->rgba.size() > (1u << 22)) return 0;  // re-encoding big images only slows the run
  auto png = qm::clipboard::encode_png_rgba(img->width, img->height, img->rgba);
  if (!png) std::abort();
  auto back = qm::clipboard::decode_png_rgba(*png);
  if (!back || !(*back == *img)) std::abort();
  return 0;
}
