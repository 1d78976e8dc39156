#include "client/native/ui/font_face.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>

namespace qm::native::ui {

namespace {

// A glyph drawn larger than this many font heights (or 64 pixels) is a broken outline.
constexpr float kMaxGlyphHeights = 8.0f;

// A colour font of bitmaps alone (CBDT, sbix) has strikes, not outlines.
bool colour_bitmaps(FT_Face face) { return FT_HAS_COLOR(face) && !FT_IS_SCALABLE(face) && face->num_fixed_sizes > 0; }

bool usable(FT_Face face) {
  if (colour_bitmaps(face)) return true;
  return FT_IS_SCALABLE(face) && face->units_per_EM > 0 && face->ascender - face->descender > 0;
}

// The most texels a side of a colour bitmap may have as the font holds it (Noto Color
// Emoji's are 136).
constexpr unsigned kMaxStrikeSide = 1024;

// Where ImGui's builder puts an oversampled glyph: its box filter moves it right by this
// many pixels, which the quad takes back.
float oversample_shift(int oversample) {
  return oversample > 1 ? -static_cast<float>(oversample - 1) / (2.0f * static_cast<float>(oversample)) : 0.0f;
}

// Each texel the mean of the `n` texels up to it, across: the glyph one texel per pixel
// when drawn smaller, without the stripes of plain sampling. The rows grow by n - 1.
std::vector<std::uint8_t> box_filter(const std::vector<std::uint8_t>& in, int width, int height, int n) {
  const int out_width = width + n - 1;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(out_width) * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* src = in.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
    std::uint8_t* dst = out.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(out_width);
    int sum = 0;
    for (int x = 0; x < out_width; ++x) {
      if (x < width) sum += src[x];
      if (x - n >= 0) sum -= src[x - n];
      dst[x] = static_cast<std::uint8_t>(sum / n);
    }
  }
  return out;
}

// Premultiplied blue, green, red, alpha rows (FreeType's colour bitmaps) scaled to
// `out_w` x `out_h`, each texel the mean of the area it covers (in floats, premultiplied,
// so that colours do not bleed into clear texels).
std::vector<float> area_scaled(const FT_Bitmap& bm, int out_w, int out_h) {
  const int w = static_cast<int>(bm.width), h = static_cast<int>(bm.rows);
  const double sx = static_cast<double>(w) / out_w, sy = static_cast<double>(h) / out_h;
  // Across first: each output column's share of each source column.
  std::vector<float> across(static_cast<std::size_t>(out_w) * static_cast<std::size_t>(h) * 4, 0.0f);
  for (int y = 0; y < h; ++y) {
    const int from = bm.pitch >= 0 ? y : h - 1 - y;
    const std::uint8_t* row = bm.buffer + static_cast<std::ptrdiff_t>(from) * std::abs(bm.pitch);
    for (int ox = 0; ox < out_w; ++ox) {
      const double a = ox * sx, b = (ox + 1) * sx;
      float sum[4] = {0, 0, 0, 0};
      for (int x = static_cast<int>(a); x < w && x < b; ++x) {
        const double part = std::min<double>(b, x + 1) - std::max<double>(a, x);
        for (int k = 0; k < 4; ++k) sum[k] += static_cast<float>(part) * row[x * 4 + k];
      }
      float* out = &across[(static_cast<std::size_t>(y) * out_w + ox) * 4];
      for (int k = 0; k < 4; ++k) out[k] = sum[k] / static_cast<float>(sx);
    }
  }
  std::vector<float> out(static_cast<std::size_t>(out_w) * static_cast<std::size_t>(out_h) * 4, 0.0f);
  for (int oy = 0; oy < out_h; ++oy) {
    const double a = oy * sy, b = (oy + 1) * sy;
    for (int y = static_cast<int>(a); y < h && y < b; ++y) {
      const float part = static_cast<float>((std::min<double>(b, y + 1) - std::max<double>(a, y)) / sy);
      const float* src = &across[static_cast<std::size_t>(y) * out_w * 4];
      float* dst = &out[static_cast<std::size_t>(oy) * out_w * 4];
      for (int i = 0; i < out_w * 4; ++i) dst[i] += part * src[i];
    }
  }
  return out;
}

// Premultiplied blue, green, red, alpha texels as the painters take colour glyphs: red,
// green, blue, alpha, not premultiplied. A clear texel takes the colour of the texels
// beside it, so that filtering at a glyph's edge mixes in its own colour, not black.
std::vector<std::uint8_t> straight_rgba(const std::vector<float>& bgra, int w, int h) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4, 0);
  auto texel = [&](int x, int y) { return &bgra[(static_cast<std::size_t>(y) * w + x) * 4]; };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const float* p = texel(x, y);
      std::uint8_t* o = &out[(static_cast<std::size_t>(y) * w + x) * 4];
      const float a = std::clamp(p[3], 0.0f, 255.0f);
      if (a >= 0.5f) {
        for (int k = 0; k < 3; ++k) o[2 - k] = static_cast<std::uint8_t>(std::clamp(p[k] * 255.0f / a, 0.0f, 255.0f) + 0.5f);
        o[3] = static_cast<std::uint8_t>(a + 0.5f);
        continue;
      }
      float sum[3] = {0, 0, 0}, weight = 0;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          if (x + dx < 0 || x + dx >= w || y + dy < 0 || y + dy >= h) continue;
          const float* q = texel(x + dx, y + dy);
          for (int k = 0; k < 3; ++k) sum[k] += q[k];
          weight += q[3];
        }
      }
      if (weight >= 0.5f) {
        for (int k = 0; k < 3; ++k) o[2 - k] = static_cast<std::uint8_t>(std::clamp(sum[k] * 255.0f / weight, 0.0f, 255.0f) + 0.5f);
      }
    }
  }
  return out;
}

// A colour glyph from FreeType's bitmap (premultiplied blue, green, red, alpha) at
// `scale` texels a bitmap texel, placed from the bitmap's own origin.
std::optional<GlyphBitmap> colour_glyph(const FT_Bitmap& bm, int left, int top, float advance, double scale,
                                        float limit) {
  if (bm.pixel_mode != FT_PIXEL_MODE_BGRA || bm.width > kMaxStrikeSide || bm.rows > kMaxStrikeSide) return std::nullopt;
  if (!(scale > 0.0 && scale <= 64.0) || !(std::isfinite(advance) && advance >= 0.0f && advance <= limit)) {
    return std::nullopt;
  }
  GlyphBitmap g;
  g.colour = true;
  g.advance = advance;
  if (bm.width == 0 || bm.rows == 0 || bm.buffer == nullptr) return g;  // a blank
  if (static_cast<unsigned>(std::abs(bm.pitch)) < bm.width * 4) return std::nullopt;
  const double x0 = left * scale, y0 = -top * scale;
  const int w = std::max(1, static_cast<int>(std::lround(bm.width * scale)));
  const int h = std::max(1, static_cast<int>(std::lround(bm.rows * scale)));
  if (w > limit + 8.0f || h > limit + 8.0f || std::fabs(x0) > 4.0 * limit || std::fabs(y0) > 4.0 * limit) {
    return std::nullopt;
  }
  g.alpha = straight_rgba(area_scaled(bm, w, h), w, h);
  g.width = w;
  g.height = h;
  g.x0 = static_cast<float>(x0);
  g.y0 = static_cast<float>(y0);
  g.x1 = g.x0 + static_cast<float>(w);
  g.y1 = g.y0 + static_cast<float>(h);
  return g;
}

}  // namespace

FontLibrary::FontLibrary() {
  FT_Library lib = nullptr;
  if (FT_Init_FreeType(&lib) == 0) lib_ = lib;
}

FontLibrary::~FontLibrary() {
  if (lib_) FT_Done_FreeType(lib_);
}

std::unique_ptr<FontFace> FontFace::open(FontLibrary& library, std::span<const std::uint8_t> bytes, int index) {
  if (!library.ok() || bytes.empty() || index < 0) return nullptr;
  FT_Face face = nullptr;
  if (FT_New_Memory_Face(library.get(), bytes.data(), static_cast<FT_Long>(bytes.size()), index, &face) != 0) {
    return nullptr;
  }
  if (!usable(face)) {
    FT_Done_Face(face);
    return nullptr;
  }
  return std::unique_ptr<FontFace>(new FontFace(face));
}

std::unique_ptr<FontFace> FontFace::open(FontLibrary& library, const std::string& path, int index) {
  if (!library.ok() || index < 0) return nullptr;
  FT_Face face = nullptr;
  if (FT_New_Face(library.get(), path.c_str(), index, &face) != 0) return nullptr;
  if (!usable(face)) {
    FT_Done_Face(face);
    return nullptr;
  }
  return std::unique_ptr<FontFace>(new FontFace(face));
}

FontFace::~FontFace() { FT_Done_Face(face_); }

bool FontFace::has(char32_t c) const { return FT_Get_Char_Index(face_, c) != 0; }

float FontFace::height_per_em() const {
  if (face_->units_per_EM == 0) return 0.0f;  // a font of colour bitmaps alone may say none
  return static_cast<float>(face_->ascender - face_->descender) / static_cast<float>(face_->units_per_EM);
}

std::optional<GlyphBitmap> FontFace::render(char32_t c, const GlyphStyle& style) {
  if (!(style.size >= 1.0f && style.size <= 512.0f) || style.oversample < 1 || style.oversample > 4 ||
      !(style.em == 0.0f || (style.em >= 1.0f && style.em <= 512.0f))) {
    return std::nullopt;
  }
  const FT_UInt index = FT_Get_Char_Index(face_, c);
  if (index == 0) return std::nullopt;
  if (colour_bitmaps(face_)) return render_colour_bitmap(index, style);
  FT_Size_RequestRec request{};
  if (style.em > 0.0f) {
    request.type = FT_SIZE_REQUEST_TYPE_NOMINAL;
    request.height = static_cast<FT_Long>(std::lround(style.em * 64.0f));
  } else {
    request.type = FT_SIZE_REQUEST_TYPE_REAL_DIM;  // ascender to descender, as ImGui sizes its fonts
    request.height = static_cast<FT_Long>(std::lround(style.size * 64.0f));
  }
  if (FT_Request_Size(face_, &request) != 0) return std::nullopt;
  const float limit = std::max(64.0f, style.size * kMaxGlyphHeights);
  if (FT_HAS_COLOR(face_)) {
    // Layers of colour (COLR), drawn by FreeType where it can, one texel a pixel; a glyph
    // it draws without colour is drawn as any other below.
    FT_Set_Transform(face_, nullptr, nullptr);
    if (FT_Load_Glyph(face_, index, FT_LOAD_NO_HINTING | FT_LOAD_COLOR) == 0 &&
        face_->glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
      FT_GlyphSlot slot = face_->glyph;
      FT_BBox box{};
      FT_Outline_Get_CBox(&slot->outline, &box);
      const double far = std::max({std::fabs(static_cast<double>(box.xMin)), std::fabs(static_cast<double>(box.xMax)),
                                   std::fabs(static_cast<double>(box.yMin)), std::fabs(static_cast<double>(box.yMax))}) /
                         64.0;
      if (far <= 2.0 * limit && FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) == 0 &&
          slot->bitmap.pixel_mode == FT_PIXEL_MODE_BGRA) {
        return colour_glyph(slot->bitmap, slot->bitmap_left, slot->bitmap_top,
                            static_cast<float>(slot->linearHoriAdvance) / 65536.0f, 1.0, limit);
      }
    }
  }
  FT_Matrix wide{static_cast<FT_Fixed>(style.oversample) * 0x10000, 0, 0, 0x10000};
  FT_Set_Transform(face_, &wide, nullptr);
  if (FT_Load_Glyph(face_, index, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return std::nullopt;
  FT_GlyphSlot slot = face_->glyph;
  if (slot->format != FT_GLYPH_FORMAT_OUTLINE) return std::nullopt;

  float advance = static_cast<float>(slot->linearHoriAdvance) / 65536.0f;
  FT_BBox box{};
  FT_Outline_Get_CBox(&slot->outline, &box);
  // In 26.6 pixels, the width oversampled: anything past the limit is left undrawn.
  const double box_w = static_cast<double>(box.xMax - box.xMin) / 64.0 / style.oversample;
  const double box_h = static_cast<double>(box.yMax - box.yMin) / 64.0;
  const double far = std::max({std::fabs(static_cast<double>(box.xMin)), std::fabs(static_cast<double>(box.xMax)),
                               std::fabs(static_cast<double>(box.yMin)), std::fabs(static_cast<double>(box.yMax))}) /
                     64.0;
  if (!(box_w <= limit && box_h <= limit && far <= 4.0 * limit * style.oversample)) return std::nullopt;
  if (!(std::isfinite(advance) && advance >= 0.0f && advance <= limit)) return std::nullopt;

  if (style.embolden) {
    // About what fontconfig's synthetic bold does: a twenty-fourth of the size each way.
    const FT_Pos strength = static_cast<FT_Pos>(std::lround(style.size * 64.0f / 24.0f));
    if (FT_Outline_EmboldenXY(&slot->outline, strength * style.oversample, strength) != 0) return std::nullopt;
    advance += static_cast<float>(strength) / 64.0f;
  }
  if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) return std::nullopt;
  const FT_Bitmap& bm = slot->bitmap;
  if (bm.pixel_mode != FT_PIXEL_MODE_GRAY || bm.num_grays != 256) return std::nullopt;
  const int width = static_cast<int>(bm.width), height = static_cast<int>(bm.rows);
  if (width > limit * static_cast<float>(style.oversample) + 8.0f || height > limit + 8.0f) return std::nullopt;

  GlyphBitmap g;
  g.advance = advance;
  if (width == 0 || height == 0 || bm.buffer == nullptr) return g;  // a blank
  std::vector<std::uint8_t> rows(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  const int pitch = bm.pitch;
  if (pitch < width && -pitch < width) return std::nullopt;
  for (int y = 0; y < height; ++y) {
    const int from = pitch >= 0 ? y : height - 1 - y;
    std::copy_n(bm.buffer + static_cast<std::ptrdiff_t>(from) * std::abs(pitch), width,
                rows.begin() + static_cast<std::ptrdiff_t>(y) * width);
  }
  const int n = style.oversample;
  g.alpha = n > 1 ? box_filter(rows, width, height, n) : std::move(rows);
  g.width = width + n - 1;
  g.height = height;
  g.x0 = static_cast<float>(slot->bitmap_left) / static_cast<float>(n) + oversample_shift(n);
  g.x1 = g.x0 + static_cast<float>(g.width) / static_cast<float>(n);
  g.y0 = -static_cast<float>(slot->bitmap_top);
  g.y1 = g.y0 + static_cast<float>(height);
  return g;
}

std::optional<GlyphBitmap> FontFace::render_colour_bitmap(unsigned index, const GlyphStyle& style) {
  // Sized as a font's outlines would be at this em: the strike nearest above it (or the
  // largest), scaled down to it.
  const float em = style.em > 0.0f ? style.em : style.size;
  int best = -1;
  double best_ppem = 0.0;
  for (int i = 0; i < face_->num_fixed_sizes; ++i) {
    const FT_Bitmap_Size& s = face_->available_sizes[i];
    const double ppem = s.y_ppem > 0 ? static_cast<double>(s.y_ppem) / 64.0 : static_cast<double>(s.height);
    if (!(ppem >= 1.0 && ppem <= kMaxStrikeSide)) continue;
    const bool better = best < 0 || (best_ppem < em ? ppem > best_ppem : (ppem >= em && ppem < best_ppem));
    if (better) best = i, best_ppem = ppem;
  }
  if (best < 0 || FT_Select_Size(face_, best) != 0) return std::nullopt;
  FT_Set_Transform(face_, nullptr, nullptr);
  if (FT_Load_Glyph(face_, index, FT_LOAD_COLOR) != 0) return std::nullopt;
  const FT_GlyphSlot slot = face_->glyph;
  if (slot->format != FT_GLYPH_FORMAT_BITMAP) return std::nullopt;
  const double scale = em / best_ppem;
  const float limit = std::max(64.0f, style.size * kMaxGlyphHeights);
  return colour_glyph(slot->bitmap, slot->bitmap_left, slot->bitmap_top,
                      static_cast<float>(static_cast<double>(slot->advance.x) / 64.0 * scale), scale, limit);
}

}  // namespace qm::native::ui
