#pragma once
// One glyph at a time from a font file, with FreeType, for the characters the atlas's own
// fonts lack. Glyphs come out as ImGui's builder makes them: sized by the font's height
// from ascender to descender (or by the em of the font they stand beside), unhinted, `oversample` times as wide as drawn with the same
// box filter, so that they sit beside the atlas's own glyphs. No font file is a peer's,
// but a broken one (cut short, tables that lie, outlines far out of bounds) gives no
// glyph, never a crash or a bitmap of any size. A library and its faces are used by one
// thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct FT_LibraryRec_;
struct FT_FaceRec_;

namespace qm::native::ui {

// A glyph's coverage, one byte a texel, or its colours, and where it is drawn.
struct GlyphBitmap {
  int width = 0, height = 0;       // texels; 0 for a glyph that draws nothing (a blank)
  // width * height, rows top to bottom: one byte a texel, or with `colour` four (red,
  // green, blue, alpha; not premultiplied, as the painters blend).
  std::vector<std::uint8_t> alpha;
  bool colour = false;  // from a colour font: drawn in its own colours, never oversampled
  // The quad in pixels from the pen on the baseline, y growing downwards: x1 - x0 is
  // width / oversample.
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  float advance = 0;  // pixels to the next pen position
};

struct GlyphStyle {
  float size = 13.0f;    // pixels from ascender to descender
  int oversample = 1;    // texels a pixel, across (1 to 4)
  bool embolden = false;  // a bold drawn from a regular face
  // Pixels an em, for a glyph drawn beside another font's: fonts differ in their height
  // for the same em (DejaVu 1.16 em, Thai fonts nearly 2), and letters of the same em
  // stand as tall together, as text renderers draw them. 0: sized by `size`.
  float em = 0.0f;
};

class FontLibrary {
 public:
  FontLibrary();
  ~FontLibrary();
  FontLibrary(const FontLibrary&) = delete;
  FontLibrary& operator=(const FontLibrary&) = delete;
  bool ok() const { return lib_ != nullptr; }
  FT_LibraryRec_* get() const { return lib_; }

 private:
  FT_LibraryRec_* lib_ = nullptr;
};

class FontFace {
 public:
  // Face `index` of a font held in memory that outlives the face; none when FreeType
  // cannot read it or it has neither scalable outlines nor colour bitmaps.
  static std::unique_ptr<FontFace> open(FontLibrary& library, std::span<const std::uint8_t> bytes, int index);
  static std::unique_ptr<FontFace> open(FontLibrary& library, const std::string& path, int index);
  ~FontFace();
  FontFace(const FontFace&) = delete;
  FontFace& operator=(const FontFace&) = delete;

  bool has(char32_t c) const;
  // Its height from ascender to descender, in ems.
  float height_per_em() const;
  // The glyph of `c`; none when the face lacks it or cannot draw it within bounds. A
  // colour font's glyph comes in colour (its bitmaps scaled to the em, or its layers
  // where FreeType draws them), sized by `em` (or the face's own em for `size`).
  std::optional<GlyphBitmap> render(char32_t c, const GlyphStyle& style);

 private:
  explicit FontFace(FT_FaceRec_* face) : face_(face) {}
  std::optional<GlyphBitmap> render_colour_bitmap(unsigned index, const GlyphStyle& style);
  FT_FaceRec_* face_;
};

}  // namespace qm::native::ui
