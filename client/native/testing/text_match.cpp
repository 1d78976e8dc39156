/*
 * Turns a strip of a screenshot and pictures drawn by pango-view into ink maps and scores how
 * alike they are. Both kinds of picture take the same path: ImageMagick converts them to 8-bit
 * grey, the ink is measured from the commonest grey level, and the result is cut to its bounds.
 * Scoring stretches the reference to the strip's size and correlates the two, and the best and
 * second-best scores are kept. The intermediate pictures have fixed names in the scratch folder,
 * so calls sharing one folder must not overlap.
 */
#include "client/native/testing/text_match.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "client/native/testing/x11_harness.hpp"

namespace qm::native::test {

namespace {

// Pixels with less ink than this are ground when the ink's bounds are found.
constexpr float kInkEdge = 0.2f;

// `gray` as ink, measured from the ground: the commonest grey level.
InkImage to_ink(const GrayImage& gray, bool light_on_dark) {
  std::array<std::size_t, 256> counts{};
  for (unsigned char c : gray.bytes) ++counts[c];
  const int ground = static_cast<int>(std::max_element(counts.begin(), counts.end()) - counts.begin());
  // The range is the distance from the ground to full black, or to full white for light text. Dark
  // text on a ground of 200 gives a pixel of 50 an ink of 150/200 = 0.75, while a pixel brighter
  // than the ground clamps to 0. A ground already at the extreme leaves no range, and so no ink.
  const float range = light_on_dark ? static_cast<float>(255 - ground) : static_cast<float>(ground);
  InkImage out{static_cast<int>(gray.width), static_cast<int>(gray.height), {}};
  out.ink.reserve(gray.bytes.size());
  for (unsigned char c : gray.bytes) {
    const float d = light_on_dark ? static_cast<float>(c - ground) : static_cast<float>(ground - c);
    out.ink.push_back(range > 0.0f ? std::clamp(d / range, 0.0f, 1.0f) : 0.0f);
  }
  return out;
}

std::optional<InkImage> trimmed(const InkImage& in) {
  int x0 = in.width, y0 = in.height, x1 = -1, y1 = -1;
  for (int y = 0; y < in.height; ++y) {
    for (int x = 0; x < in.width; ++x) {
      if (in.at(x, y) < kInkEdge) continue;
      x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    }
  }
  // No pixel reached the edge threshold, so there are no bounds to cut to.
  if (x1 < 0) return std::nullopt;
  InkImage out{x1 - x0 + 1, y1 - y0 + 1, {}};
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) out.ink.push_back(in.at(x, y));
  }
  return out;
}

std::optional<InkImage> gray_ink(const std::string& image, const std::vector<std::string>& crop, bool light_on_dark,
                                 const TempDir& scratch) {
  const std::string pgm = scratch.sub("ink.pgm");
  std::vector<std::string> argv{"convert", image};
  argv.insert(argv.end(), crop.begin(), crop.end());
  for (const char* a : {"-colorspace", "Gray", "-depth", "8"}) argv.emplace_back(a);
  argv.push_back("pgm:" + pgm);
  if (!run_capture(argv)) return std::nullopt;
  const auto gray = read_pgm(pgm);
  if (!gray) return std::nullopt;
  return trimmed(to_ink(*gray, light_on_dark));
}

// The mean ink of `r` over the part of it that the box [x0, x1) x [y0, y1) covers, in
// steps of a quarter of the box.
float area_mean(const InkImage& r, double x0, double y0, double x1, double y1) {
  constexpr int kSteps = 4;
  float sum = 0.0f;
  for (int j = 0; j < kSteps; ++j) {
    for (int i = 0; i < kSteps; ++i) {
      // Samples lie at the centres of the quarters: a box from 0 to 4 reads pixels 0, 1, 2 and 3.
      // A box smaller than a pixel reads the same one repeatedly, so enlarging works too.
      const int x = std::clamp(static_cast<int>(x0 + (x1 - x0) * (i + 0.5) / kSteps), 0, r.width - 1);
      const int y = std::clamp(static_cast<int>(y0 + (y1 - y0) * (j + 0.5) / kSteps), 0, r.height - 1);
      sum += r.at(x, y);
    }
  }
  return sum / (kSteps * kSteps);
}

}  // namespace

std::optional<InkImage> screen_ink(const std::string& png, const OcrRegion& r, const TempDir& scratch) {
  // ImageMagick's crop form, such as 120x20+35+60 for width, height, x and y; +repage then drops
  // the offset the crop would leave on the canvas.
  const std::string crop =
      std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) + "+" + std::to_string(r.y);
  return gray_ink(png, {"-crop", crop, "+repage"}, r.light_on_dark, scratch);
}

std::optional<InkImage> pango_ink(const std::string& text, const std::string& font, const TempDir& scratch,
                                  bool markup) {
  const std::string png = scratch.sub("pango.png");
  std::vector<std::string> args = {"pango-view", "--no-display", "--output=" + png, "--font=" + font, "--dpi=96",
                                   "--margin=8", "--background=white", "--foreground=black", "--text=" + text};
  if (markup) args.push_back("--markup");
  if (!run_capture(args)) return std::nullopt;
  return gray_ink(png, {}, false, scratch);
}

double likeness(const InkImage& shown, const InkImage& reference) {
  const int w = shown.width, h = shown.height;
  if (w == 0 || h == 0 || reference.width == 0 || reference.height == 0) return -1.0;
  // Each axis is scaled by itself, so a difference in proportions is stretched away. A 200x60
  // reference against a 100x20 strip gives 2 and 3: each strip pixel is compared with the mean of
  // a 2x3 box.
  const double sx = static_cast<double>(reference.width) / w, sy = static_cast<double>(reference.height) / h;
  std::vector<float> scaled;
  scaled.reserve(shown.ink.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) scaled.push_back(area_mean(reference, x * sx, y * sy, (x + 1) * sx, (y + 1) * sy));
  }
  double ma = 0, mb = 0;
  for (std::size_t i = 0; i < scaled.size(); ++i) ma += shown.ink[i], mb += scaled[i];
  ma /= static_cast<double>(scaled.size());
  mb /= static_cast<double>(scaled.size());
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < scaled.size(); ++i) {
    const double a = shown.ink[i] - ma, b = scaled[i] - mb;
    ab += a * b, aa += a * a, bb += b * b;
  }
  // Subtracting the means and dividing by the spread makes evenly fainter ink score the same. An
  // image of one uniform level has no spread and gets -1 instead of a division by zero.
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : -1.0;
}

TextMatch best_match(const InkImage& shown, const std::vector<InkImage>& candidates) {
  TextMatch m;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const double s = likeness(shown, candidates[i]);
    // Scores 0.6, 0.9, 0.7 end with best 1, score 0.9 and runner-up 0.7. A tie keeps the earlier
    // candidate and raises the runner-up to the same score, so the gap shows the doubt. With no
    // candidates best stays 0 and the score -1, so check the score before using the index.
    if (s > m.score) {
      m.runner_up = m.score;
      m.score = s;
      m.best = i;
    } else if (s > m.runner_up) {
      m.runner_up = s;
    }
  }
  return m;
}

}  // namespace qm::native::test
