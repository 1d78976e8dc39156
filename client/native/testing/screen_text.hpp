#pragma once
// Reading the text a window shows: OCR (tesseract) over a region of a screenshot file.
// Small anti-aliased interface text is enlarged and turned to black and white first;
// light text on a dark fill is inverted so that OCR always sees dark text on light.
// ImageMagick writes the enlarged image as a PGM, which it does in memory even for a whole
// screen (a PNG that large goes past its memory policy into a disk cache, and fails on a
// full disk); the bitmap tesseract reads is packed here.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/native/testing/x11_harness.hpp"

namespace qm::native::test {

// Text compared without its spaces: OCR often joins or splits words ("Type amessage").
std::string squeeze(const std::string& s);

// A word or a line of text that OCR found, in screen pixels.
struct OcrBox {
  std::string text;
  int x = 0, y = 0, width = 0, height = 0;
  int centre_x() const { return x + width / 2; }
  int centre_y() const { return y + height / 2; }
};

struct OcrPage {
  std::vector<OcrBox> lines;
  std::vector<OcrBox> words;
  // Why nothing could be read (the image tools failed), else empty.
  std::string failure;
  // The lines read, or the failure.
  std::string all() const;
  // The first line holding `needle` (spaces ignored).
  const OcrBox* line_with(const std::string& needle) const;
  // The rest of the first line holding `key`, after the key (spaces removed).
  std::optional<std::string> after(const std::string& key) const;
  // The words right of the line holding `key`, on the same row (a table's value column,
  // which OCR may read as a line of its own), spaces removed.
  std::optional<std::string> row_value(const std::string& key) const;
};

struct OcrRegion {
  int x = 0, y = 0, width = 0, height = 0;
  int threshold_percent = 70;  // the grey level that separates text from fill
  bool light_on_dark = false;
};

// Reads `region` of the screenshot at `png`; `scratch` holds the enlarged image.
OcrPage read_screen_text(const std::string& png, const TempDir& scratch, const OcrRegion& region);

// Reads `region` of fresh screenshots of `display` until what OCR finds there satisfies
// `done`, within `limit`; the tries go round three thresholds (small text reads better at
// one or another), starting at the region's own. The last page read is left in `page`, the
// last screenshot kept as shot_path(`name`); `scratch` holds the work files.
bool wait_for_text(const XvfbDisplay& display, const TempDir& scratch, OcrRegion region,
                   const std::function<bool(const OcrPage&)>& done, OcrPage& page, const std::string& name,
                   std::chrono::milliseconds limit = std::chrono::seconds(60));
// A `done` for wait_for_text(): a line holding `needle` was read.
std::function<bool(const OcrPage&)> shows_text(const std::string& needle);

// An 8-bit grey image as ImageMagick writes a binary PGM ("pgm:" with "-depth 8").
struct GrayImage {
  std::size_t width = 0, height = 0;
  std::string bytes;  // width * height, rows top to bottom
};
std::optional<GrayImage> read_pgm(const std::string& path);

}  // namespace qm::native::test
