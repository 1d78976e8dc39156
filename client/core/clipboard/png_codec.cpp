/*
 * Decodes PNG data to RGBA pixels and encodes pixels back, through libspng. Both reading functions
 * share open_decoder, which sets the limits, attaches the input and checks the header before a
 * pixel buffer is allocated. The context is held by a unique_ptr, so early error returns release
 * it too.
 */
#include "client/core/clipboard/png_codec.hpp"

#include <spng.h>

#include <cstdlib>
#include <memory>

namespace qm::clipboard {

namespace {

struct CtxFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxFree>;

std::string spng_text(const char* what, int err) { return std::string(what) + ": " + spng_strerror(err); }

// On success `ihdr` is filled and the context is ready to decode. libspng reads from the caller's
// buffer without copying it, so `png` must outlive the returned context.
Result<Ctx, std::string> open_decoder(std::span<const std::uint8_t> png, spng_ihdr& ihdr) {
  Ctx ctx(spng_ctx_new(0));
  if (!ctx) return Err{std::string("png decoder: out of memory")};
  // Chunk limits keep ancillary chunks (text, profiles) from growing without bound.
  spng_set_chunk_limits(ctx.get(), 1u << 20, 4u << 20);
  spng_set_image_limits(ctx.get(), kMaxImageSide, kMaxImageSide);
  // The two arguments cover critical and ancillary chunks: a bad checksum in either kind is an
  // error.
  spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
  if (int e = spng_set_png_buffer(ctx.get(), png.data(), png.size())) return Err{spng_text("png buffer", e)};
  if (int e = spng_get_ihdr(ctx.get(), &ihdr)) return Err{spng_text("png header", e)};
  if (ihdr.width > kMaxImageSide || ihdr.height > kMaxImageSide) {
    return Err{"png image " + std::to_string(ihdr.width) + "x" + std::to_string(ihdr.height) + " exceeds " +
               std::to_string(kMaxImageSide) + " pixels per side"};
  }
  // The side limit alone isn't enough: 16384 x 16384 needs 1 GiB. 8192 x 8192 comes to exactly 256
  // MiB and passes.
  const std::uint64_t bytes = std::uint64_t{ihdr.width} * ihdr.height * 4;
  if (bytes > kMaxImageBytes) {
    return Err{"png image " + std::to_string(ihdr.width) + "x" + std::to_string(ihdr.height) +
               " needs more than 256 MiB of RGBA"};
  }
  return ctx;
}

}  // namespace

Result<RgbaImage, std::string> png_dimensions(std::span<const std::uint8_t> png) {
  spng_ihdr ihdr{};
  auto ctx = open_decoder(png, ihdr);
  if (!ctx) return Err{std::move(ctx).error()};
  // The pixel vector stays empty, and success says nothing about whether the pixel data would
  // decode.
  return RgbaImage{ihdr.width, ihdr.height, {}};
}

Result<RgbaImage, std::string> decode_png_rgba(std::span<const std::uint8_t> png) {
  spng_ihdr ihdr{};
  auto ctx = open_decoder(png, ihdr);
  if (!ctx) return Err{std::move(ctx).error()};
  std::size_t size = 0;
  if (int e = spng_decoded_image_size(ctx->get(), SPNG_FMT_RGBA8, &size)) return Err{spng_text("png size", e)};
  // Ties the library's size to the RgbaImage layout, so the buffer below holds exactly four bytes
  // per pixel.
  if (size != std::uint64_t{ihdr.width} * ihdr.height * 4) return Err{std::string("png size: unexpected")};
  RgbaImage img{ihdr.width, ihdr.height, {}};
  img.rgba.resize(size);
  // SPNG_DECODE_TRNS applies a tRNS chunk to the alpha channel; without it such pixels would come
  // out opaque.
  if (int e = spng_decode_image(ctx->get(), img.rgba.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS)) {
    return Err{spng_text("png decode", e)};
  }
  return img;
}

Result<std::vector<std::uint8_t>, std::string> encode_png_rgba(std::uint32_t width, std::uint32_t height,
                                                               std::span<const std::uint8_t> rgba) {
  // Widening comes before the multiplication, since 65536 x 65536 would wrap to 0 in 32 bits and
  // any buffer would seem long enough.
  const std::uint64_t need = std::uint64_t{width} * height * 4;
  if (width == 0 || height == 0 || rgba.size() < need) return Err{std::string("png encode: short pixel buffer")};
  Ctx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return Err{std::string("png encoder: out of memory")};
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (int e = spng_set_ihdr(ctx.get(), &ihdr)) return Err{spng_text("png encode", e)};
  // SPNG_FMT_PNG means the pixels already have the layout set in the header. Passing `need` rather
  // than rgba.size() leaves surplus bytes out, and FINALIZE writes the closing chunk.
  if (int e = spng_encode_image(ctx.get(), rgba.data(), static_cast<std::size_t>(need), SPNG_FMT_PNG,
                                SPNG_ENCODE_FINALIZE)) {
    return Err{spng_text("png encode", e)};
  }
  std::size_t len = 0;
  int err = 0;
  // Ownership of the buffer passes to the caller, who must release it with free(), so it is copied
  // into a vector first.
  void* buf = spng_get_png_buffer(ctx.get(), &len, &err);
  if (buf == nullptr) return Err{spng_text("png encode", err)};
  std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
  std::free(buf);
  return out;
}

}  // namespace qm::clipboard
