#pragma once
// Encoders for test images: PNG through libspng, JPEG through libturbojpeg.

#include <spng.h>
#include <turbojpeg.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace qm::support::testing {

inline std::vector<std::uint8_t> encode_png(const std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t h) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = w;
  ihdr.height = h;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx, &ihdr);
  int rc = spng_encode_image(ctx, rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  std::size_t len = 0;
  int err = 0;
  auto* out = static_cast<std::uint8_t*>(spng_get_png_buffer(ctx, &len, &err));
  spng_ctx_free(ctx);
  if (rc != 0 || out == nullptr) throw std::runtime_error("png encode failed");
  std::vector<std::uint8_t> v(out, out + len);
  free(out);
  return v;
}

inline std::vector<std::uint8_t> encode_jpeg(const std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t h,
                                             int quality = 90) {
  tjhandle t = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long len = 0;
  int rc = tjCompress2(t, rgba.data(), static_cast<int>(w), 0, static_cast<int>(h), TJPF_RGBA, &out, &len, TJSAMP_444,
                       quality, 0);
  tjDestroy(t);
  if (rc != 0) throw std::runtime_error("jpeg encode failed");
  std::vector<std::uint8_t> v(out, out + len);
  tjFree(out);
  return v;
}

// A gradient with distinct channels, so swapped or shifted bytes show.
inline std::vector<std::uint8_t> gradient(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> v(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &v[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 255 / (w > 1 ? w - 1 : 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / (h > 1 ? h - 1 : 1));
      p[2] = 128;
      p[3] = 255;
    }
  }
  return v;
}

}  // namespace qm::support::testing
