#include "client/core/support/capture_frame.hpp"

#include <spng.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace qm::support {
namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string too_large(std::uint64_t w, std::uint64_t h) {
  return "image too large: " + std::to_string(w) + "x" + std::to_string(h);
}

bool within_bounds(std::uint64_t w, std::uint64_t h, std::uint32_t max_side) {
  return w > 0 && h > 0 && w <= max_side && h <= max_side && w * h * 4 <= kMaxImageRgbaBytes;
}

struct SpngFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
struct TjFree {
  void operator()(void* h) const { tjDestroy(h); }
};

// A PNG or JPEG image decoded to 8-bit RGBA, kept at `kept`.
struct DecodedImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelSize kept;
};

// `storage` as a buffer of `size` bytes whose content the caller overwrites whole.
std::vector<std::uint8_t> output_buffer(std::vector<std::uint8_t>& storage, std::size_t size) {
  if (storage.size() == size) return std::move(storage);
  return std::vector<std::uint8_t>(size);
}

// A non-interlaced PNG a row at a time into the scaler: the image is never whole.
Result<void, std::string> decode_png_rows(spng_ctx* ctx, PixelSize image, BoxScaler& scaler) {
  int rc = spng_decode_image(ctx, nullptr, 0, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE);
  if (rc != 0) return Err(std::string(spng_strerror(rc)));
  std::vector<std::uint8_t> row(std::size_t{image.width} * 4);
  do {
    rc = spng_decode_row(ctx, row.data(), row.size());
    if (rc == 0 || rc == SPNG_EOI) scaler.push_row(row.data());
  } while (rc == 0);
  if (rc != SPNG_EOI) return Err(std::string(spng_strerror(rc)));
  if (!scaler.done()) return Err(std::string("unexpected decoded size"));
  return {};
}

Result<DecodedImage, std::string> decode_png(std::span<const std::uint8_t> bytes, std::uint32_t max_side,
                                             PixelSize view, std::vector<std::uint8_t>& storage) {
  std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(0));
  if (!ctx) return Err(std::string("out of memory"));
  // Ancillary chunks are never used; keep a hostile file from making libspng buffer them.
  spng_set_chunk_limits(ctx.get(), 1u << 20, 4u << 20);
  spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
  spng_set_image_limits(ctx.get(), max_side, max_side);
  int rc = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size());
  if (rc != 0) return Err(std::string(spng_strerror(rc)));
  spng_ihdr ihdr{};
  rc = spng_get_ihdr(ctx.get(), &ihdr);
  if (rc == SPNG_EWIDTH || rc == SPNG_EHEIGHT || rc == SPNG_EUSER_WIDTH || rc == SPNG_EUSER_HEIGHT) {
    return Err(std::string(spng_strerror(rc)));
  }
  if (rc != 0) return Err(std::string(spng_strerror(rc)));
  if (!within_bounds(ihdr.width, ihdr.height, max_side)) return Err(too_large(ihdr.width, ihdr.height));
  std::size_t out_size = 0;
  rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &out_size);
  if (rc != 0) return Err(std::string(spng_strerror(rc)));
  if (out_size != std::size_t{ihdr.width} * ihdr.height * 4) return Err(std::string("unexpected decoded size"));
  DecodedImage img;
  img.width = ihdr.width;
  img.height = ihdr.height;
  const PixelSize image{ihdr.width, ihdr.height};
  img.kept = fitted_size(image, view);
  if (img.kept == image) {
    img.rgba = output_buffer(storage, out_size);
    rc = spng_decode_image(ctx.get(), img.rgba.data(), out_size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
    if (rc != 0) return Err(std::string(spng_strerror(rc)));
    return img;
  }
  img.rgba = output_buffer(storage, img.kept.bytes());
  BoxScaler scaler(image, img.kept, img.rgba.data());
  if (ihdr.interlace_method == SPNG_INTERLACE_NONE) {
    auto rows = decode_png_rows(ctx.get(), image, scaler);
    if (!rows.ok()) return Err(std::move(rows.error()));
    return img;
  }
  // An interlaced image only completes with its last pass: decoded whole, then scaled.
  std::vector<std::uint8_t> whole(out_size);
  rc = spng_decode_image(ctx.get(), whole.data(), out_size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
  if (rc != 0) return Err(std::string(spng_strerror(rc)));
  for (std::uint32_t y = 0; y < image.height; ++y) scaler.push_row(whole.data() + std::size_t{y} * image.width * 4);
  return img;
}

// One decompressor per decoding thread, kept while its images decode cleanly: a stream of
// frames then does not set one up and tear it down per frame. After a failure it is
// dropped (a failed header read can leave it mid-parse) and the next image gets a fresh
// one. Reached through a call that is never inlined, so a caller on a coroutine that
// changed threads cannot keep another thread's address.
[[gnu::noinline]] std::unique_ptr<void, TjFree>& thread_jpeg_decoder() {
  thread_local std::unique_ptr<void, TjFree> h;
  if (!h) h.reset(tjInitDecompress());
  return h;
}

std::string drop_decoder(std::unique_ptr<void, TjFree>& decoder) {
  std::string text = tjGetErrorStr2(decoder.get());
  decoder.reset();
  return text;
}

// The decoder's own scaling nearest above `kept`: the DCT scaled down in whole eighths
// (and a few other steps) costs a fraction of a full decode and needs only a fraction of
// its buffer; the box filter does the rest.
PixelSize jpeg_decode_size(PixelSize image, PixelSize kept) {
  int n = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&n);
  PixelSize best = image;
  for (int i = 0; factors != nullptr && i < n; ++i) {
    const tjscalingfactor f = factors[i];
    if (f.num >= f.denom) continue;
    const PixelSize s{static_cast<std::uint32_t>(TJSCALED(static_cast<int>(image.width), f)),
                      static_cast<std::uint32_t>(TJSCALED(static_cast<int>(image.height), f))};
    if (s.width >= kept.width && s.height >= kept.height && s.bytes() < best.bytes()) best = s;
  }
  return best;
}

Result<DecodedImage, std::string> decode_jpeg(std::span<const std::uint8_t> bytes, std::uint32_t max_side,
                                              PixelSize view, std::vector<std::uint8_t>& storage) {
  auto& decoder = thread_jpeg_decoder();
  tjhandle const h = decoder.get();
  if (!h) return Err(std::string("cannot start the JPEG decoder"));
  auto* buf = const_cast<unsigned char*>(bytes.data());  // turbojpeg 2.1 takes a non-const pointer; it only reads
  const auto size = static_cast<unsigned long>(bytes.size());
  int w = 0, hgt = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(h, buf, size, &w, &hgt, &subsamp, &colorspace) != 0) {
    return Err(drop_decoder(decoder));
  }
  if (w <= 0 || hgt <= 0 || !within_bounds(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(hgt), max_side)) {
    return Err(too_large(static_cast<std::uint64_t>(std::max(w, 0)), static_cast<std::uint64_t>(std::max(hgt, 0))));
  }
  DecodedImage img;
  img.width = static_cast<std::uint32_t>(w);
  img.height = static_cast<std::uint32_t>(hgt);
  const PixelSize image{img.width, img.height};
  img.kept = fitted_size(image, view);
  const PixelSize decoded = img.kept == image ? image : jpeg_decode_size(image, img.kept);
  std::vector<std::uint8_t> pixels =
      decoded == img.kept ? output_buffer(storage, img.kept.bytes()) : std::vector<std::uint8_t>(decoded.bytes());
  if (tjDecompress2(h, buf, size, pixels.data(), static_cast<int>(decoded.width), 0, static_cast<int>(decoded.height),
                    TJPF_RGBA, TJFLAG_STOPONWARNING) != 0) {
    return Err(drop_decoder(decoder));
  }
  if (decoded == img.kept) {
    img.rgba = std::move(pixels);
    return img;
  }
  img.rgba = output_buffer(storage, img.kept.bytes());
  box_scale(pixels.data(), std::size_t{decoded.width} * 4, decoded, ChannelOrder::Rgba, img.rgba.data(), img.kept);
  return img;
}

Result<DecodedImage, std::string> decode_image_into(std::span<const std::uint8_t> bytes, std::uint32_t max_side,
                                                    PixelSize view, std::vector<std::uint8_t>& storage) {
  static constexpr std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), kPng, 8) == 0) return decode_png(bytes, max_side, view, storage);
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) {
    return decode_jpeg(bytes, max_side, view, storage);
  }
  return Err(std::string("unrecognised image format"));
}

}  // namespace

Result<DecodedFrame, std::string> decode_capture_frame(std::string_view codec, std::uint32_t width,
                                                       std::uint32_t height, std::span<const std::uint8_t> bytes,
                                                       std::uint32_t max_side,
                                                       void (*on_size_mismatch)(const SizeMismatch&)) {
  return decode_capture_frame_fitted({}, codec, width, height, bytes, {}, max_side, on_size_mismatch);
}

Result<DecodedFrame, std::string> decode_capture_frame_fitted(std::vector<std::uint8_t> storage, std::string_view codec,
                                                              std::uint32_t width, std::uint32_t height,
                                                              std::span<const std::uint8_t> bytes, PixelSize view,
                                                              std::uint32_t max_side,
                                                              void (*on_size_mismatch)(const SizeMismatch&)) {
  if (width == 0 || height == 0) return Err(std::string("empty frame dimensions"));
  // Two 32-bit factors and a 4 never overflow 64 bits; the check stays for wider callers.
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (pixels >= (1ull << 62)) return Err(std::string("frame dimensions overflow"));
  const std::uint64_t expected = pixels * 4;
  const std::string c = lower_ascii(codec);
  const bool rgba = c == "raw-rgba" || c == "rgba";
  const bool bgra = c == "raw-bgra" || c == "bgra";
  if (rgba || bgra) {
    if (bytes.size() != expected) {
      return Err(std::string(rgba ? "raw-rgba" : "raw-bgra") + " payload length mismatch: expected " +
                 std::to_string(expected) + ", got " + std::to_string(bytes.size()));
    }
    const PixelSize frame{width, height};
    const PixelSize kept = fitted_size(frame, view);
    DecodedFrame f{output_buffer(storage, kept.bytes()), width, height, kept.width, kept.height};
    if (kept != frame) {
      // Scaled straight from the message's bytes: no copy of the full frame is made.
      box_scale(bytes.data(), std::size_t{width} * 4, frame, bgra ? ChannelOrder::Bgra : ChannelOrder::Rgba,
                f.rgba.data(), kept);
      return f;
    }
    std::copy(bytes.begin(), bytes.end(), f.rgba.begin());
    if (bgra) {
      for (std::size_t i = 0; i + 3 < f.rgba.size(); i += 4) std::swap(f.rgba[i], f.rgba[i + 2]);
    }
    return f;
  }
  if (c == "png" || c == "jpg" || c == "jpeg") {
    auto img = decode_image_into(bytes, max_side, view, storage);
    if (!img.ok()) return Err(c + " decode: " + img.error());
    if ((img->width != width || img->height != height) && on_size_mismatch) {
      on_size_mismatch(SizeMismatch{width, height, img->width, img->height});
    }
    return DecodedFrame{std::move(img->rgba), img->width, img->height, img->kept.width, img->kept.height};
  }
  return Err("unsupported frame codec: " + c);
}

}  // namespace qm::support
