// The size a frame is kept at for its view, and the box filter that gets it there.

#include "client/core/support/frame_scale.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace qm::support {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(FittedSize, ScaledToFitTheViewWithItsAspectNeverEnlarged) {
  struct Case {
    PixelSize frame, view, kept;
  };
  const Case cases[] = {
      {{8192, 8192}, {1280, 720}, {720, 720}},
      {{1920, 1080}, {960, 540}, {960, 540}},
      {{1920, 1080}, {3840, 2160}, {1920, 1080}},  // smaller than the view: as it is
      {{1920, 1080}, {1920, 1080}, {1920, 1080}},
      {{1001, 777}, {500, 500}, {500, 388}},       // odd sides round to the nearest pixel
      {{777, 1001}, {500, 500}, {388, 500}},
      {{16384, 64}, {1000, 700}, {1000, 4}},
      {{1, 10000}, {800, 600}, {1, 600}},          // never below one pixel a side
      {{10000, 1}, {800, 600}, {800, 1}},
      {{7000, 7000}, {0, 0}, {7000, 7000}},        // no view yet: no bound
      {{7000, 7000}, {640, 0}, {7000, 7000}},
  };
  for (const Case& c : cases) {
    const PixelSize kept = fitted_size(c.frame, c.view);
    EXPECT_EQ(kept, c.kept) << c.frame.width << "x" << c.frame.height << " in " << c.view.width << "x"
                            << c.view.height << ": " << kept.width << "x" << kept.height;
  }
  // The aspect holds to within the rounding of one pixel.
  for (const PixelSize frame : {PixelSize{3000, 2000}, PixelSize{1234, 5678}, PixelSize{8191, 4097}}) {
    const PixelSize kept = fitted_size(frame, {640, 480});
    EXPECT_TRUE(kept.width <= 640 && kept.height <= 480);
    EXPECT_TRUE(kept.width == 640 || kept.height == 480);
    EXPECT_NEAR(double(kept.width) / kept.height, double(frame.width) / frame.height,
                double(frame.width) / frame.height / std::min(kept.width, kept.height) + 1e-9);
  }
}

Bytes random_image(PixelSize s, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes v(s.bytes());
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// The area-weighted mean of the source under each output pixel, in doubles: what a box
// filter means, written the slow way.
Bytes reference_scale(const Bytes& src, PixelSize from, PixelSize to) {
  Bytes out(to.bytes());
  const double sx = double(from.width) / to.width, sy = double(from.height) / to.height;
  for (std::uint32_t oy = 0; oy < to.height; ++oy) {
    for (std::uint32_t ox = 0; ox < to.width; ++ox) {
      double sum[4] = {0, 0, 0, 0};
      const double x0 = ox * sx, x1 = (ox + 1) * sx, y0 = oy * sy, y1 = (oy + 1) * sy;
      for (std::uint32_t y = static_cast<std::uint32_t>(y0); y < from.height && y < y1; ++y) {
        const double wy = std::min<double>(y + 1, y1) - std::max<double>(y, y0);
        for (std::uint32_t x = static_cast<std::uint32_t>(x0); x < from.width && x < x1; ++x) {
          const double w = wy * (std::min<double>(x + 1, x1) - std::max<double>(x, x0));
          for (int c = 0; c < 4; ++c) sum[c] += w * src[(std::size_t{y} * from.width + x) * 4 + c];
        }
      }
      for (int c = 0; c < 4; ++c) {
        out[(std::size_t{oy} * to.width + ox) * 4 + c] = static_cast<std::uint8_t>(std::lround(sum[c] / (sx * sy)));
      }
    }
  }
  return out;
}

Bytes scaled(const Bytes& src, PixelSize from, PixelSize to, ChannelOrder order = ChannelOrder::Rgba) {
  Bytes out(to.bytes(), 0xEE);
  box_scale(src.data(), std::size_t{from.width} * 4, from, order, out.data(), to);
  return out;
}

TEST(BoxScaler, EachOutputPixelIsTheMeanOfTheAreaItCovers) {
  // Sizes that divide, that do not, odd ones, single rows and columns, and none at all.
  const std::pair<PixelSize, PixelSize> sizes[] = {
      {{4, 4}, {2, 2}},   {{5, 3}, {2, 1}},    {{7, 7}, {3, 3}},      {{9, 1}, {4, 1}},
      {{1, 9}, {1, 2}},   {{1000, 1}, {7, 1}}, {{1, 1000}, {1, 13}},  {{33, 17}, {10, 5}},
      {{64, 48}, {63, 47}}, {{3, 3}, {3, 3}},  {{1, 1}, {1, 1}},      {{640, 360}, {97, 55}},
  };
  unsigned seed = 1;
  for (const auto& [from, to] : sizes) {
    const Bytes src = random_image(from, seed++);
    const Bytes got = scaled(src, from, to);
    const Bytes want = reference_scale(src, from, to);
    int worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(int(got[i]) - int(want[i])));
    EXPECT_LE(worst, 1) << from.width << "x" << from.height << " to " << to.width << "x" << to.height;
  }
}

TEST(BoxScaler, ExactCases) {
  // Three pixels into two: 2/3 of the first and 1/3 of the second, then the other way.
  EXPECT_EQ(scaled({0, 0, 0, 255, 90, 90, 90, 255, 180, 180, 180, 255}, {3, 1}, {2, 1}),
            (Bytes{30, 30, 30, 255, 150, 150, 150, 255}));
  // A 2x2 block into one pixel: the mean of each channel, alpha too.
  EXPECT_EQ(scaled({0, 10, 20, 0, 100, 110, 120, 100, 200, 210, 220, 200, 40, 50, 60, 255}, {2, 2}, {1, 1}),
            (Bytes{85, 95, 105, 139}));
  // The same size is the same picture.
  const Bytes src = random_image({13, 7}, 99);
  EXPECT_EQ(scaled(src, {13, 7}, {13, 7}), src);
  // BGRA comes out as RGBA.
  EXPECT_EQ(scaled({1, 2, 3, 4, 1, 2, 3, 4}, {2, 1}, {1, 1}, ChannelOrder::Bgra), (Bytes{3, 2, 1, 4}));
}

TEST(BoxScaler, APlainColourStaysThatColourAtAnySize) {
  for (const PixelSize to : {PixelSize{1, 1}, PixelSize{7, 3}, PixelSize{100, 100}, PixelSize{333, 1}}) {
    const PixelSize from{1001, 333};
    Bytes src(from.bytes());
    for (std::size_t i = 0; i < src.size(); i += 4) src[i] = 48, src[i + 1] = 160, src[i + 2] = 80, src[i + 3] = 255;
    const Bytes got = scaled(src, from, to);
    for (std::size_t i = 0; i < got.size(); i += 4) {
      ASSERT_EQ((Bytes{got[i], got[i + 1], got[i + 2], got[i + 3]}), (Bytes{48, 160, 80, 255})) << to.width;
    }
  }
}

// Fed a row at a time, it writes each output row once all of its rows are in, and
// ignores rows past the last.
TEST(BoxScaler, RowsAtATime) {
  const PixelSize from{6, 6}, to{3, 2};
  const Bytes src = random_image(from, 7);
  Bytes out(to.bytes(), 0);
  BoxScaler scaler(from, to, out.data());
  for (std::uint32_t y = 0; y < 3; ++y) scaler.push_row(src.data() + y * 24);
  EXPECT_FALSE(scaler.done());
  const Bytes whole = scaled(src, from, to);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 12, whole.begin()));  // the first output row is written
  EXPECT_TRUE(std::all_of(out.begin() + 12, out.end(), [](std::uint8_t b) { return b == 0; }));
  for (std::uint32_t y = 3; y < 6; ++y) scaler.push_row(src.data() + y * 24);
  EXPECT_TRUE(scaler.done());
  scaler.push_row(src.data());
  EXPECT_EQ(out, whole);
}

}  // namespace
}  // namespace qm::support
