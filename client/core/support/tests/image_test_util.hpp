/*
 * Turns raw RGBA pixels held in memory into complete PNG or JPEG files, also in memory, and makes
 * a synthetic picture to feed the encoders. Pixels are tightly packed, four bytes each, rows from
 * the top down, so a caller passes w * h * 4 bytes. A failed encode is thrown as
 * std::runtime_error. The functions share no state and can be called in any order.
 */
#pragma once
// Encoders for test images: PNG through libspng, JPEG through libturbojpeg.

#include <spng.h>
#include <turbojpeg.h>
#include <zlib.h>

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
  // This call hands the buffer over to the caller, so it outlives the context freed next and has
  // to be released with free().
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
  // A null buffer makes TurboJPEG allocate one, which tjFree must release. Pitch 0 means rows of w
  // * 4 bytes, and 4:4:4 keeps colour at full resolution. JPEG has no alpha, so that channel is
  // dropped.
  int rc = tjCompress2(t, rgba.data(), static_cast<int>(w), 0, static_cast<int>(h), TJPF_RGBA, &out, &len, TJSAMP_444,
                       quality, 0);
  tjDestroy(t);
  if (rc != 0) throw std::runtime_error("jpeg encode failed");
  std::vector<std::uint8_t> v(out, out + len);
  tjFree(out);
  return v;
}

// An Adam7-interlaced RGBA PNG, written by hand (libspng encodes only plain ones): each
// pass's rows with filter type 0, deflated with zlib.
inline std::vector<std::uint8_t> encode_png_interlaced(const std::vector<std::uint8_t>& rgba, std::uint32_t w,
                                                       std::uint32_t h) {
  // Each pass is {first x, first y, x step, y step}. In a 2x1 image, pass 1 takes pixel (0, 0),
  // pass 6 takes (1, 0) and the other five are empty.
  static constexpr std::uint32_t kPass[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                                {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  std::vector<std::uint8_t> raw;
  for (const auto& p : kPass) {
    // An empty pass must add nothing. With w = 1, pass 6 has rows but no columns, and without this
    // check it would leave stray filter bytes in the stream.
    if (p[0] >= w || p[1] >= h) continue;
    for (std::uint32_t y = p[1]; y < h; y += p[3]) {
      raw.push_back(0);
      for (std::uint32_t x = p[0]; x < w; x += p[2]) {
        const auto* px = &rgba[(std::size_t{y} * w + x) * 4];
        raw.insert(raw.end(), px, px + 4);
      }
    }
  }
  uLongf packed_len = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> packed(packed_len);
  if (compress2(packed.data(), &packed_len, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK) {
    throw std::runtime_error("deflate failed");
  }
  packed.resize(packed_len);
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  auto be32 = [&](std::vector<std::uint8_t>& v, std::uint32_t n) {
    for (int shift = 24; shift >= 0; shift -= 8) v.push_back(static_cast<std::uint8_t>(n >> shift));
  };
  // The length counts the data alone, while the CRC covers type and data. An empty IEND is
  // therefore 12 bytes: length 0, type and CRC.
  auto chunk = [&](const char* type, const std::vector<std::uint8_t>& data) {
    be32(out, static_cast<std::uint32_t>(data.size()));
    std::vector<std::uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    be32(out, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
  };
  std::vector<std::uint8_t> ihdr;
  be32(ihdr, w);
  be32(ihdr, h);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 1});  // 8-bit RGBA, deflate, adaptive filters, Adam7
  chunk("IHDR", ihdr);
  chunk("IDAT", packed);
  chunk("IEND", {});
  return out;
}

// A gradient with distinct channels, so swapped or shifted bytes show.
inline std::vector<std::uint8_t> gradient(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> v(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &v[(std::size_t{y} * w + x) * 4];
      // Scaled so that the last column reaches 255: a width of 5 gives 0, 63, 127, 191, 255. A
      // width of 1 divides by 1 instead of 0.
      p[0] = static_cast<std::uint8_t>(x * 255 / (w > 1 ? w - 1 : 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / (h > 1 ? h - 1 : 1));
      p[2] = 128;
      p[3] = 255;
    }
  }
  return v;
}

}  // namespace qm::support::testing
