// The framebuffer: creation and resize, clipping with the full source stride, the
// server's BGRX made opaque for decoders, the dirty list that collapses at its 129th
// entry, the union of dirty rectangles that copies each pixel once, and pixels moved into
// memory of another kind.

#include "client/core/rfb/framebuffer.hpp"

#include <gtest/gtest.h>

namespace qm::rfb {
namespace {

DecodedRect rect_of(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h) {
  DecodedRect r{x, y, w, h, {}};
  r.pixels.resize(std::size_t{w} * h * 4);
  // Each source pixel (BGRA, as decoders write them) names its own position: blue = 0x77,
  // green = row, red = column.
  for (unsigned row = 0; row < h; ++row) {
    for (unsigned col = 0; col < w; ++col) {
      std::uint8_t* p = r.pixels.data() + (std::size_t{row} * w + col) * 4;
      p[0] = 0x77;
      p[1] = static_cast<std::uint8_t>(row);
      p[2] = static_cast<std::uint8_t>(col);
      p[3] = 0xFF;
    }
  }
  return r;
}

std::array<std::uint8_t, 4> at(const Framebuffer& fb, unsigned x, unsigned y) {
  const std::uint8_t* p = fb.pixels().data() + (std::size_t{y} * fb.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

std::vector<std::uint8_t> bytes(const Framebuffer& fb) { return {fb.pixels().begin(), fb.pixels().end()}; }

TEST(Framebuffer, NewAndResizeGiveBlackTransparentBufferWithOneDirtyRect) {
  Framebuffer fb(4, 3);
  EXPECT_EQ(bytes(fb), std::vector<std::uint8_t>(48, 0));
  EXPECT_EQ(fb.dirty, (std::vector<DirtyRect>{{0, 0, 4, 3}}));
  EXPECT_TRUE(fb.changed);

  ASSERT_TRUE(blit_rect(fb, rect_of(0, 0, 4, 3)));
  fb.changed = false;
  fb.dirty.clear();
  fb.resize(2, 5);
  EXPECT_EQ(bytes(fb), std::vector<std::uint8_t>(40, 0));
  EXPECT_EQ(fb.dirty, (std::vector<DirtyRect>{{0, 0, 2, 5}}));
  EXPECT_TRUE(fb.changed);

  for (auto [w, h] : {std::pair{0u, 0u}, std::pair{0u, 7u}, std::pair{7u, 0u}}) {
    Framebuffer empty(w, h);
    EXPECT_TRUE(empty.dirty.empty());
    EXPECT_TRUE(empty.changed);
    EXPECT_TRUE(empty.pixels().empty());
    fb.resize(w, h);
    EXPECT_TRUE(fb.dirty.empty());
    EXPECT_TRUE(fb.changed);
  }
}

TEST(Framebuffer, BlitCopiesDecodedPixelsAsTheyAre) {
  Framebuffer fb(2, 1);
  DecodedRect r{1, 0, 1, 1, {}};
  r.pixels = {0x30, 0x20, 0x10, 0xFF};
  ASSERT_TRUE(blit_rect(fb, r));
  EXPECT_EQ(at(fb, 1, 0), (std::array<std::uint8_t, 4>{0x30, 0x20, 0x10, 0xFF}));
  EXPECT_EQ(at(fb, 0, 0), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
}

// Every length, so the vector paths and their scalar tails each meet a pixel.
TEST(Framebuffer, ServerPixelsBecomeOpaque) {
  for (std::size_t n = 0; n <= 37; ++n) {
    std::vector<std::uint8_t> src(n * 4), dst(n * 4 + 4, 0xEE);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 7 + 1);
    bgrx_to_pixels(dst.data(), src.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::array<std::uint8_t, 4> want{src[4 * i], src[4 * i + 1], src[4 * i + 2], 0xFF};
      EXPECT_EQ((std::array<std::uint8_t, 4>{dst[4 * i], dst[4 * i + 1], dst[4 * i + 2], dst[4 * i + 3]}), want)
          << "pixel " << i << " of " << n;
    }
    EXPECT_EQ(dst[n * 4], 0xEE) << "nothing written past " << n << " pixels";
  }
}

TEST(Framebuffer, OverhangingRectIsClippedReadingFullSourceRows) {
  Framebuffer fb(10, 8);
  fb.dirty.clear();
  fb.changed = false;
  ASSERT_TRUE(blit_rect(fb, rect_of(7, 5, 6, 4)));  // 3 x 3 of it lands
  EXPECT_EQ(fb.dirty, (std::vector<DirtyRect>{{7, 5, 3, 3}}));
  for (unsigned row = 0; row < 3; ++row) {
    for (unsigned col = 0; col < 3; ++col) {
      EXPECT_EQ(at(fb, 7 + col, 5 + row), (std::array<std::uint8_t, 4>{0x77, static_cast<std::uint8_t>(row),
                                                                         static_cast<std::uint8_t>(col), 0xFF}));
    }
  }
  EXPECT_EQ(at(fb, 6, 5)[3], 0);
  EXPECT_EQ(at(fb, 7, 4)[3], 0);
}

TEST(Framebuffer, RectOutsideOrEmptyChangesNothing) {
  for (DecodedRect r : {rect_of(10, 0, 3, 3), rect_of(0, 8, 3, 3), rect_of(2, 2, 0, 3), rect_of(2, 2, 3, 0),
                        rect_of(65535, 65535, 1, 1)}) {
    Framebuffer fb(10, 8);
    fb.dirty.clear();
    fb.changed = false;
    ASSERT_TRUE(blit_rect(fb, r));
    EXPECT_FALSE(fb.changed);
    EXPECT_TRUE(fb.dirty.empty());
    EXPECT_EQ(bytes(fb), std::vector<std::uint8_t>(320, 0));
  }
}

TEST(Framebuffer, ShortPixelDataIsRefused) {
  Framebuffer fb(4, 4);
  fb.changed = false;
  DecodedRect r = rect_of(0, 0, 2, 2);
  r.pixels.resize(15);
  EXPECT_FALSE(blit_rect(fb, r));
  EXPECT_FALSE(fb.changed);
}

TEST(Framebuffer, DirtyListCollapsesIntoBoundingRectAtTheLimit) {
  Framebuffer fb(1000, 1000);
  fb.dirty.clear();
  for (unsigned i = 0; i < 128; ++i) {
    ASSERT_TRUE(blit_rect(fb, rect_of(static_cast<std::uint16_t>(100 + i), static_cast<std::uint16_t>(200 + i), 1, 1)));
  }
  ASSERT_EQ(fb.dirty.size(), 128u);
  ASSERT_TRUE(blit_rect(fb, rect_of(50, 900, 10, 5)));
  EXPECT_EQ(fb.dirty, (std::vector<DirtyRect>{{50, 200, 178, 705}}));
  // The list then grows again from that one entry.
  ASSERT_TRUE(blit_rect(fb, rect_of(0, 0, 1, 1)));
  EXPECT_EQ(fb.dirty.size(), 2u);
}

// Covers the union of `rects` exactly once per pixel: counts per pixel of a small grid.
std::vector<int> coverage(const std::vector<DirtyRect>& rects, std::uint32_t w, std::uint32_t h) {
  std::vector<int> n(std::size_t{w} * h, 0);
  for (const DirtyRect& r : rects) {
    for (std::uint32_t y = r.y; y < r.y + r.height; ++y) {
      for (std::uint32_t x = r.x; x < r.x + r.width; ++x) ++n[std::size_t{y} * w + x];
    }
  }
  return n;
}

TEST(DisjointUnion, EachPixelOfTheUnionOnceAndNothingElse) {
  struct Case {
    const char* what;
    std::vector<DirtyRect> rects;
    std::size_t pieces;  // how many rectangles the union takes
  };
  const Case cases[] = {
      {"nothing", {}, 0},
      {"one", {{3, 4, 5, 6}}, 1},
      {"the same twice", {{3, 4, 5, 6}, {3, 4, 5, 6}}, 1},
      {"one inside another", {{0, 0, 20, 20}, {5, 5, 3, 3}}, 1},
      {"side by side stay two", {{0, 0, 10, 5}, {10, 0, 10, 5}}, 2},
      {"a cross", {{10, 0, 4, 30}, {0, 12, 30, 4}}, 3},
      {"overlapping corners", {{0, 0, 10, 10}, {5, 5, 10, 10}}, 3},
      {"one over three", {{0, 0, 5, 5}, {10, 0, 5, 5}, {20, 0, 5, 5}, {0, 2, 30, 1}}, 6},
      {"apart", {{0, 0, 2, 2}, {20, 20, 2, 2}}, 2},
      {"empty and outside ones left out", {{1, 1, 0, 5}, {28, 0, 5, 5}, {0, 29, 1, 2}, {2, 2, 2, 2}}, 1},
  };
  for (const Case& c : cases) {
    const auto out = disjoint_union(c.rects, 30, 30);
    EXPECT_EQ(out.size(), c.pieces) << c.what;
    const auto got = coverage(out, 30, 30);
    std::vector<DirtyRect> kept;
    for (const DirtyRect& r : c.rects) {
      if (r.width != 0 && r.height != 0 && r.x + r.width <= 30 && r.y + r.height <= 30) kept.push_back(r);
    }
    auto want = coverage(kept, 30, 30);
    for (int& v : want) v = v > 0 ? 1 : 0;
    EXPECT_EQ(got, want) << c.what;
  }
}

TEST(DisjointUnion, RectanglesApartComeOutAsTheyWere) {
  const std::vector<DirtyRect> apart = {{300, 0, 1, 900}, {10, 20, 5, 5}, {0, 1000, 1920, 80}};
  EXPECT_EQ(disjoint_union(apart, 1920, 1080), apart);
}

TEST(DisjointUnion, TooManyPiecesBecomeTheirBoundingRectangle) {
  // A staircase of 1 x 1 pixels apart from each other: one piece each, up to the limit.
  std::vector<DirtyRect> steps;
  for (std::uint32_t i = 0; i < kMaxDirtyRects; ++i) steps.push_back({2 * i, 2 * i, 1, 1});
  EXPECT_EQ(disjoint_union(steps, 1000, 1000).size(), kMaxDirtyRects);
  steps.push_back({2 * 128, 2 * 128, 1, 1});
  EXPECT_EQ(disjoint_union(steps, 1000, 1000), (std::vector<DirtyRect>{{0, 0, 257, 257}}));
}

// Memory of another kind, counting how much of it was handed out.
struct Counted : PixelMemory {
  explicit Counted(std::size_t n) : PixelMemory(new std::uint8_t[n](), n) {}
  ~Counted() override { delete[] data(); }
};

TEST(Framebuffer, MovedPixelsKeepTheirContentAndLaterSizesComeFromTheSameMemory) {
  Framebuffer fb(4, 2);
  ASSERT_TRUE(blit_rect(fb, rect_of(1, 0, 2, 2)));
  const auto before = bytes(fb);
  int handed_out = 0;
  fb.move_to([&](std::size_t n) {
    ++handed_out;
    return std::make_shared<Counted>(n);
  });
  EXPECT_EQ(handed_out, 1);
  EXPECT_NE(dynamic_cast<Counted*>(fb.memory().get()), nullptr);
  EXPECT_EQ(bytes(fb), before);

  fb.resize(3, 3);
  EXPECT_EQ(handed_out, 2);
  EXPECT_NE(dynamic_cast<Counted*>(fb.memory().get()), nullptr);
  EXPECT_EQ(bytes(fb), std::vector<std::uint8_t>(36, 0));

  // Memory that cannot be had: the pixels stay, and later ones are ordinary memory.
  fb.move_to([](std::size_t) { return std::shared_ptr<PixelMemory>(); });
  EXPECT_NE(dynamic_cast<Counted*>(fb.memory().get()), nullptr);
  fb.resize(5, 5);
  EXPECT_EQ(dynamic_cast<Counted*>(fb.memory().get()), nullptr);
  EXPECT_EQ(bytes(fb), std::vector<std::uint8_t>(100, 0));
}

}  // namespace
}  // namespace qm::rfb
