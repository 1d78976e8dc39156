#include "client/core/rfb/framebuffer.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#define QM_FB_X86 1
#endif

namespace qm::rfb {

namespace {

std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t s = a + b;
  return s < a ? std::numeric_limits<std::uint32_t>::max() : s;
}

void add_dirty(Framebuffer& fb, DirtyRect area) {
  if (fb.dirty.size() < kMaxDirtyRects) {
    fb.dirty.push_back(area);
    return;
  }
  std::uint32_t left = area.x, top = area.y;
  std::uint32_t right = sat_add(area.x, area.width), bottom = sat_add(area.y, area.height);
  for (const DirtyRect& d : fb.dirty) {
    left = std::min(left, d.x);
    top = std::min(top, d.y);
    right = std::max(right, sat_add(d.x, d.width));
    bottom = std::max(bottom, sat_add(d.y, d.height));
  }
  fb.dirty.clear();
  fb.dirty.push_back(DirtyRect{left, top, right > left ? right - left : 0, bottom > top ? bottom - top : 0});
}

// One row of BGRX pixels to RGBA with opaque alpha.
void swizzle_scalar(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t p;
      std::memcpy(&p, src + 4 * i, 4);
      const std::uint32_t q = ((p >> 16) & 0xFFu) | (p & 0xFF00u) | ((p & 0xFFu) << 16) | 0xFF000000u;
      std::memcpy(dst + 4 * i, &q, 4);
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      dst[4 * i + 0] = src[4 * i + 2];
      dst[4 * i + 1] = src[4 * i + 1];
      dst[4 * i + 2] = src[4 * i + 0];
      dst[4 * i + 3] = 255;
    }
  }
}

#if QM_FB_X86
__attribute__((target("ssse3"))) void swizzle_ssse3(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  const __m128i shuffle = _mm_setr_epi8(2, 1, 0, -1, 6, 5, 4, -1, 10, 9, 8, -1, 14, 13, 12, -1);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * i), _mm_or_si128(_mm_shuffle_epi8(in, shuffle), alpha));
  }
  swizzle_scalar(dst + 4 * i, src + 4 * i, n - i);
}
#endif

#if QM_FB_X86
__attribute__((target("avx2"))) void swizzle_avx2(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  const __m256i shuffle = _mm256_setr_epi8(2, 1, 0, -1, 6, 5, 4, -1, 10, 9, 8, -1, 14, 13, 12, -1,  //
                                           2, 1, 0, -1, 6, 5, 4, -1, 10, 9, 8, -1, 14, 13, 12, -1);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * i),
                        _mm256_or_si256(_mm256_shuffle_epi8(in, shuffle), alpha));
  }
  swizzle_ssse3(dst + 4 * i, src + 4 * i, n - i);
}
#endif

using SwizzleFn = void (*)(std::uint8_t*, const std::uint8_t*, std::size_t);

SwizzleFn pick_swizzle() {
#if QM_FB_X86
  __builtin_cpu_init();  // this runs during static initialisation
  if (__builtin_cpu_supports("avx2")) return swizzle_avx2;
  if (__builtin_cpu_supports("ssse3")) return swizzle_ssse3;
#endif
  return swizzle_scalar;
}

const SwizzleFn swizzle_row = pick_swizzle();

}  // namespace

Framebuffer::Framebuffer(std::uint32_t w, std::uint32_t h) { resize(w, h); }

void Framebuffer::resize(std::uint32_t w, std::uint32_t h) {
  // A fresh vector rather than assign(): the old pixels are not worth keeping, and a
  // new allocation lets the kernel hand out zeroed pages.
  std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 0).swap(pixels);
  width = w;
  height = h;
  dirty.clear();
  if (w != 0 && h != 0) dirty.push_back(DirtyRect{0, 0, w, h});
  changed = true;
}

bool blit_rect(Framebuffer& fb, const DecodedRect& rect) {
  if (rect.pixels.size() < static_cast<std::size_t>(rect.width) * rect.height * 4) return false;
  const std::uint32_t right = std::min<std::uint32_t>(fb.width, std::uint32_t{rect.x} + rect.width);
  const std::uint32_t bottom = std::min<std::uint32_t>(fb.height, std::uint32_t{rect.y} + rect.height);
  if (right <= rect.x || bottom <= rect.y) return true;
  const std::uint32_t cw = right - rect.x;
  const std::uint32_t ch = bottom - rect.y;
  const std::size_t src_stride = static_cast<std::size_t>(rect.width) * 4;
  const std::size_t dst_stride = static_cast<std::size_t>(fb.width) * 4;
  const std::uint8_t* src = rect.pixels.data();
  std::uint8_t* dst = fb.pixels.data() + static_cast<std::size_t>(rect.y) * dst_stride + std::size_t{rect.x} * 4;
  for (std::uint32_t r = 0; r < ch; ++r) {
    std::memcpy(dst, src, std::size_t{cw} * 4);
    src += src_stride;
    dst += dst_stride;
  }
  fb.changed = true;
  add_dirty(fb, DirtyRect{rect.x, rect.y, cw, ch});
  return true;
}

void mark_drawn(Framebuffer& fb, DirtyRect area) {
  if (area.width == 0 || area.height == 0) return;
  fb.changed = true;
  add_dirty(fb, area);
}

void draw_bgrx(Framebuffer& fb, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height,
               const std::uint8_t* src) {
  if (width == 0 || height == 0) return;
  const std::size_t dst_stride = static_cast<std::size_t>(fb.width) * 4;
  std::uint8_t* dst = fb.pixels.data() + static_cast<std::size_t>(y) * dst_stride + std::size_t{x} * 4;
  if (width == fb.width) {
    swizzle_row(dst, src, static_cast<std::size_t>(width) * height);
  } else {
    for (std::uint32_t r = 0; r < height; ++r, dst += dst_stride, src += std::size_t{width} * 4) {
      swizzle_row(dst, src, width);
    }
  }
  mark_drawn(fb, DirtyRect{x, y, width, height});
}

void bgrx_to_rgba(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) { swizzle_row(dst, src, n); }

void set_change_callback(GuardedFramebuffer& g, std::function<void()> on_change) {
  auto callback = on_change ? std::make_shared<const std::function<void()>>(std::move(on_change)) : nullptr;
  std::lock_guard<std::mutex> lk(g.mutex);
  g.on_change = std::move(callback);
}

}  // namespace qm::rfb
