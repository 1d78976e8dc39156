#pragma once
// Telling which text a strip of a screenshot shows by its shapes, where OCR cannot read
// it (small Chinese, Japanese or Korean): each candidate text is drawn by an independent
// renderer (pango-view, with fontconfig's fonts, its own shaping and bidirectional
// ordering), cut to its ink and scaled to the strip's, and the most alike wins. Used with
// a candidate for each text the strip may show, and for what a fault would draw instead
// (U+FFFD for every character, letters in the wrong order).

#include <optional>
#include <string>
#include <vector>

#include "client/native/testing/screen_text.hpp"
#include "client/native/testing/temp_dir.hpp"

namespace qm::native::test {

// How much ink each pixel holds (0: the ground, 1: full ink), rows top to bottom.
struct InkImage {
  int width = 0, height = 0;
  std::vector<float> ink;
  float at(int x, int y) const { return ink[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + x]; }
};

// The text in `region` of the screenshot at `png`, dark on a lighter ground (lighter on a
// darker one with `light_on_dark`) whatever the ground's colour, cut to the ink's bounds;
// none when there is no ink.
std::optional<InkImage> screen_ink(const std::string& png, const OcrRegion& region, const TempDir& scratch);

// `text` as pango-view draws it in `font` (a Pango font description, "DejaVu Sans 48px"),
// cut to its ink; with `markup`, `text` is Pango markup (a span of another size).
std::optional<InkImage> pango_ink(const std::string& text, const std::string& font, const TempDir& scratch,
                                  bool markup = false);

// How alike `shown` and `reference` scaled to its size are: their normalized
// cross-correlation, 1 for the same drawing.
double likeness(const InkImage& shown, const InkImage& reference);

struct TextMatch {
  std::size_t best = 0;  // the index of the most alike
  double score = -1.0, runner_up = -1.0;
};
TextMatch best_match(const InkImage& shown, const std::vector<InkImage>& candidates);

}  // namespace qm::native::test
