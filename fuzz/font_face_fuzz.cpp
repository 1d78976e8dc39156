// Any bytes as a font file: FreeType reads it or refuses it, and a glyph drawn from what
// it read is within bounds, its coverage (or its colours, four bytes a texel) exactly its
// width times its height, its advance a finite size, in both weights, oversampled or not.
// The corpus holds colour fonts of each kind (layers, bitmaps) to start from.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "client/native/ui/font_face.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm::native::ui;
  static FontLibrary library;
  auto face = FontFace::open(library, std::span(data, size), 0);
  if (!face) return 0;
  for (char32_t c : {U'A', U'\u0416', U'\u4e2d', U'\U0001F44D',
                     static_cast<char32_t>(size > 2 ? data[1] << 8 | data[2] : 0x20)}) {
    for (const GlyphStyle style : {GlyphStyle{12.5f, 2, false}, GlyphStyle{38.0f, 1, true}}) {
      const auto g = face->render(c, style);
      if (!g) continue;
      const std::size_t texel = g->colour ? 4 : 1;
      if (g->alpha.size() != static_cast<std::size_t>(g->width) * static_cast<std::size_t>(g->height) * texel) std::abort();
      if (g->height > style.size * 8 + 8 || g->width > style.size * 8 * style.oversample + 8 + style.oversample) std::abort();
      if (!std::isfinite(g->advance) || g->advance < 0 || g->advance > style.size * 8 + style.size) std::abort();
    }
  }
  return 0;
}
