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

bool usable(FT_Face face) {
  return FT_IS_SCALABLE(face) && face->units_per_EM > 0 && face->ascender - face->descender > 0;
}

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
  return static_cast<float>(face_->ascender - face_->descender) / static_cast<float>(face_->units_per_EM);
}

std::optional<GlyphBitmap> FontFace::render(char32_t c, const GlyphStyle& style) {
  if (!(style.size >= 1.0f && style.size <= 512.0f) || style.oversample < 1 || style.oversample > 4 ||
      !(style.em == 0.0f || (style.em >= 1.0f && style.em <= 512.0f))) {
    return std::nullopt;
  }
  const FT_UInt index = FT_Get_Char_Index(face_, c);
  if (index == 0) return std::nullopt;
  FT_Size_RequestRec request{};
  if (style.em > 0.0f) {
    request.type = FT_SIZE_REQUEST_TYPE_NOMINAL;
    request.height = static_cast<FT_Long>(std::lround(style.em * 64.0f));
  } else {
    request.type = FT_SIZE_REQUEST_TYPE_REAL_DIM;  // ascender to descender, as ImGui sizes its fonts
    request.height = static_cast<FT_Long>(std::lround(style.size * 64.0f));
  }
  if (FT_Request_Size(face_, &request) != 0) return std::nullopt;
  FT_Matrix wide{static_cast<FT_Fixed>(style.oversample) * 0x10000, 0, 0, 0x10000};
  FT_Set_Transform(face_, &wide, nullptr);
  if (FT_Load_Glyph(face_, index, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return std::nullopt;
  FT_GlyphSlot slot = face_->glyph;
  if (slot->format != FT_GLYPH_FORMAT_OUTLINE) return std::nullopt;

  const float limit = std::max(64.0f, style.size * kMaxGlyphHeights);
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

}  // namespace qm::native::ui
