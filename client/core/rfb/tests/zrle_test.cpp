// ZRLE decoding: every subencoding against hand-built vectors, the error texts for
// hostile tiles and streams, and a round trip of randomly encoded rectangles through
// one zlib stream with a sync flush per rectangle, as RFB servers send them.

#include "client/core/rfb/zrle.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>

#include "client/core/testing/rfb_bytes.hpp"

namespace qm::rfb {
namespace {

using testing::Bytes;
using testing::operator+;
using testing::operator+=;
using testing::stored_zlib;
using testing::SyncDeflater;

using Colour = std::array<std::uint8_t, 3>;  // CPIXEL order: blue, green, red

Bytes cpixel(Colour c) { return {c[0], c[1], c[2]}; }

// Expected decoded bytes of a pixel: the framebuffer's blue, green, red, 255.
std::array<std::uint8_t, 4> px(Colour c) { return {c[0], c[1], c[2], 255}; }

std::array<std::uint8_t, 4> pixel_at(const DecodedRect& r, unsigned x, unsigned y) {
  const std::size_t o = (std::size_t{y} * r.width + x) * 4;
  return {r.pixels[o], r.pixels[o + 1], r.pixels[o + 2], r.pixels[o + 3]};
}

// Decodes one rectangle whose inflated bytes are `tiles`, sent as stored blocks.
Result<DecodedRect, RfbSessionError> decode_plain(std::uint16_t w, std::uint16_t h, const Bytes& tiles) {
  ZrleDecoder dec;
  return decode_zrle_rect(dec, 0, 0, w, h, stored_zlib(tiles, true));
}

std::string error_of(std::uint16_t w, std::uint16_t h, const Bytes& tiles) {
  auto r = decode_plain(w, h, tiles);
  return r.ok() ? std::string("<ok>") : r.error().display();
}

const Colour kA{0x11, 0x22, 0x33};
const Colour kB{0x44, 0x55, 0x66};
const Colour kC{0x77, 0x88, 0x99};
const Colour kD{0xAA, 0xBB, 0xCC};

TEST(Zrle, SubencodingsDecodeToExpectedPixels) {
  struct Case {
    const char* name;
    std::uint16_t w, h;
    Bytes tiles;
    // Expected colour of every pixel, row by row.
    std::vector<Colour> pixels;
  };
  auto all = [](Colour c, std::size_t n) { return std::vector<Colour>(n, c); };
  const std::vector<Case> cases = {
      {"solid", 3, 2, Bytes{1} + cpixel(kA), all(kA, 6)},
      {"raw", 2, 2, Bytes{0} + cpixel(kA) + cpixel(kB) + cpixel(kC) + cpixel(kD), {kA, kB, kC, kD}},
      // 2 colours, 1 bit per index, width 10: 2 bytes per row, padding bits ignored.
      {"packed 2 colours",
       10,
       2,
       Bytes{2} + cpixel(kA) + cpixel(kB) + Bytes{0b10100000, 0b01111111, 0b00000000, 0b11000000},
       {kB, kA, kB, kA, kA, kA, kA, kA, kA, kB, kA, kA, kA, kA, kA, kA, kA, kA, kB, kB}},
      // 3 colours, 2 bits per index, width 10: 20 bits, 3 bytes per row.
      {"packed 3 colours",
       10,
       1,
       Bytes{3} + cpixel(kA) + cpixel(kB) + cpixel(kC) + Bytes{0b00011000, 0b01000000, 0b10000000},
       {kA, kB, kC, kA, kB, kA, kA, kA, kC, kA}},
      // 16 colours, 4 bits per index, width 10: 5 bytes per row.
      {"packed 16 colours",
       10,
       1,
       [] {
         Bytes b{16};
         for (int i = 0; i < 16; ++i) b = b + Bytes{static_cast<std::uint8_t>(i), 0, 0};
         return b + Bytes{0x01, 0x23, 0x45, 0x67, 0x8F};
       }(),
       [] {
         std::vector<Colour> v;
         for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 8, 15}) v.push_back(Colour{static_cast<std::uint8_t>(i), 0, 0});
         return v;
       }()},
      // Run bytes 255, 255, 3 give 514 pixels and 255, 0 give 256, crossing rows of a
      // 64-wide tile.
      {"plain rle long runs",
       64,
       13,
       Bytes{128} + cpixel(kA) + Bytes{255, 255, 3} + cpixel(kB) + Bytes{255, 0} + cpixel(kC) + Bytes{61},
       [] {
         std::vector<Colour> v(514, kA);
         v.insert(v.end(), 256, kB);
         v.insert(v.end(), 62, kC);
         return v;
       }()},
      // Palette RLE: 0x03 paints one pixel of entry 3; 0x81 then 2 paints a run of 3.
      {"palette rle",
       2,
       2,
       Bytes{132} + cpixel(kA) + cpixel(kB) + cpixel(kC) + cpixel(kD) + Bytes{0x03, 0x81, 2},
       {kD, kB, kB, kB}},
      // 130 is palette RLE with 2 colours.
      {"palette rle 2 colours", 1, 2, Bytes{130} + cpixel(kA) + cpixel(kB) + Bytes{0x01, 0x00}, {kB, kA}},
      // Rows that end inside a byte, with palettes of 3 and 5 colours (2 and 4 bits).
      {"packed 3 colours, odd width", 3, 2, Bytes{3} + cpixel(kA) + cpixel(kB) + cpixel(kC) + Bytes{0b10010000, 0b00100100},
       {kC, kB, kA, kA, kC, kB}},
      {"packed 5 colours, odd width", 3, 1, Bytes{5} + cpixel(kA) + cpixel(kB) + cpixel(kC) + cpixel(kD) + cpixel(kA) +
       Bytes{0x32, 0x40}, {kD, kC, kA}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_plain(c.w, c.h, c.tiles);
    ASSERT_TRUE(r.ok()) << r.error().display();
    ASSERT_EQ(r->pixels.size(), std::size_t{c.w} * c.h * 4);
    for (std::size_t i = 0; i < c.pixels.size(); ++i) {
      EXPECT_EQ(pixel_at(*r, static_cast<unsigned>(i % c.w), static_cast<unsigned>(i / c.w)), px(c.pixels[i]))
          << "pixel " << i;
    }
  }
}

TEST(Zrle, SolidTileDecodesToOpaquePixels) {
  auto r = decode_plain(1, 1, Bytes{1, 0x11, 0x22, 0x33});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Bytes(r->pixels.begin(), r->pixels.end()), (Bytes{0x11, 0x22, 0x33, 0xFF}));
}

TEST(Zrle, TilesRunLeftToRightThenTopToBottomWithShortEdges) {
  // 100 x 70: tiles 64x64, 36x64, 64x6, 36x6, each solid in its own colour.
  const Bytes tiles = Bytes{1} + cpixel(kA) + Bytes{1} + cpixel(kB) + Bytes{1} + cpixel(kC) + Bytes{1} + cpixel(kD);
  auto r = decode_plain(100, 70, tiles);
  ASSERT_TRUE(r.ok()) << r.error().display();
  const struct {
    unsigned x, y;
    Colour c;
  } probes[] = {{0, 0, kA},  {63, 63, kA}, {64, 0, kB},  {99, 63, kB},
                {0, 64, kC}, {63, 69, kC}, {64, 64, kD}, {99, 69, kD}};
  for (const auto& p : probes) EXPECT_EQ(pixel_at(*r, p.x, p.y), px(p.c)) << p.x << "," << p.y;
}

TEST(Zrle, HostileTilesFailWithTheirTexts) {
  struct Case {
    std::uint16_t w, h;
    Bytes tiles;
    std::string error;
  };
  const std::vector<Case> cases = {
      {4, 4, Bytes{17}, "protocol: zrle: reserved subencoding 17"},
      {4, 4, Bytes{127}, "protocol: zrle: reserved subencoding 127"},
      {4, 4, Bytes{129}, "protocol: zrle: reserved subencoding 129"},
      {4, 1, Bytes{3} + cpixel(kA) + cpixel(kB) + cpixel(kC) + Bytes{0b00011011},
       "protocol: zrle packed palette idx 3 \u2265 3"},
      // The first index past the palette is named, wherever it lies: at the end of a row
      // that ends inside a byte, or in a later row.
      {3, 1, Bytes{3} + cpixel(kA) + cpixel(kB) + cpixel(kC) + Bytes{0b00011100},
       "protocol: zrle packed palette idx 3 \u2265 3"},
      {2, 2, Bytes{5} + cpixel(kA) + cpixel(kB) + cpixel(kC) + cpixel(kD) + cpixel(kA) + Bytes{0x01, 0x46},
       "protocol: zrle packed palette idx 6 \u2265 5"},
      {2, 2, Bytes{128} + cpixel(kA) + Bytes{2} + cpixel(kB) + Bytes{1},
       "protocol: zrle plain-rle run 2 overruns tile (3+2 > 4)"},
      {2, 2, Bytes{128} + cpixel(kA) + Bytes{4}, "protocol: zrle plain-rle run 5 overruns tile (0+5 > 4)"},
      {2, 2, Bytes{132} + cpixel(kA) + cpixel(kB) + cpixel(kC) + cpixel(kD) + Bytes{0x85},
       "protocol: zrle palette-rle idx 5 \u2265 4"},
      {2, 2, Bytes{130} + cpixel(kA) + cpixel(kB) + Bytes{0x81, 4}, "protocol: zrle palette-rle run 5 overruns tile"},
      // Too few inflated bytes for a field: the field's size and what is left.
      {2, 2, Bytes{0} + Bytes(11, 0), "protocol: zrle: needed 12 more bytes, have 11"},
      {2, 2, Bytes{}, "protocol: zrle: needed 1 more bytes, have 0"},
      {2, 2, Bytes{1, 0x11}, "protocol: zrle: needed 3 more bytes, have 1"},
      {2, 2, Bytes{5} + cpixel(kA) + Bytes{1, 2}, "protocol: zrle: needed 3 more bytes, have 2"},
      {8, 8, Bytes{2} + cpixel(kA) + cpixel(kB) + Bytes(7, 0), "protocol: zrle: needed 8 more bytes, have 7"},
      {2, 2, Bytes{128} + cpixel(kA) + Bytes{255}, "protocol: zrle: needed 1 more bytes, have 0"},
      // The second of two tiles is missing.
      {65, 1, Bytes{1} + cpixel(kA), "protocol: zrle: needed 1 more bytes, have 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(c.w, c.h, c.tiles), c.error);
  }
}

TEST(Zrle, CorruptOrOversizedStreamsFail) {
  const Bytes solid = Bytes{1} + cpixel(kA);
  struct Case {
    const char* name;
    std::uint16_t w, h;
    Bytes payload;
    std::string error;
  };
  Bytes bad_checksum_end = Bytes{0x78, 0x01, 0x01, 0x04, 0x00, 0xFB, 0xFF} + solid + Bytes{0, 0, 0, 0};
  const std::vector<Case> cases = {
      {"bad zlib header check", 1, 1, Bytes{0x78, 0x02} + stored_zlib(solid, false),
       "protocol: zrle inflate: ISAL_INCORRECT_CHECKSUM"},
      {"not deflate", 1, 1, Bytes{0x79, 0x18} + stored_zlib(solid, false), "protocol: zrle inflate: ISAL_UNSUPPORTED_METHOD"},
      {"reserved block type", 1, 1, Bytes{0x78, 0x01, 0x07, 0, 0, 0}, "protocol: zrle inflate: ISAL_INVALID_BLOCK"},
      {"stored length mismatch", 1, 1, Bytes{0x78, 0x01, 0x00, 0x04, 0x00, 0x00, 0x00} + solid,
       "protocol: zrle inflate: ISAL_INVALID_BLOCK"},
      {"final block with wrong checksum", 1, 1, bad_checksum_end, "protocol: zrle inflate: ISAL_INCORRECT_CHECKSUM"},
      // A 1x1 rectangle may take at most 1 + 383 bytes, plus slack, after inflating.
      {"inflates past what the tiles can hold", 1, 1, stored_zlib(solid + Bytes(20000, 0), true),
       "protocol: zrle: inflated data exceeds 12736 bytes for a 1x1 rectangle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZrleDecoder dec;
    auto r = decode_zrle_rect(dec, 0, 0, c.w, c.h, c.payload);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.error);
  }
}

TEST(Zrle, BoundFollowsTheLargestLegalTiles) {
  EXPECT_EQ(zrle_max_inflated(0, 0), 0u);
  EXPECT_EQ(zrle_max_inflated(1, 1), 1u + 383);        // palette RLE with 127 colours wins
  EXPECT_EQ(zrle_max_inflated(64, 64), 1u + 4 * 4096);  // plain RLE with runs of one wins
  EXPECT_EQ(zrle_max_inflated(100, 70), (1u + 4 * 4096) + (1 + 4 * 36 * 64) + (1 + 4 * 64 * 6) + (1 + 4 * 36 * 6));
  // The worst legal tile still decodes: plain RLE with runs of one everywhere.
  Bytes tiles{128};
  for (int i = 0; i < 4096; ++i) tiles += cpixel(kA) + Bytes{0};
  EXPECT_TRUE(decode_plain(64, 64, tiles).ok());
}

TEST(Zrle, EmptyRectangleStillInflatesItsPayload) {
  SyncDeflater z;
  ZrleDecoder dec;
  auto empty = decode_zrle_rect(dec, 5, 5, 0, 7, z.chunk(Bytes{}));
  ASSERT_TRUE(empty.ok()) << empty.error().display();
  EXPECT_TRUE(empty->pixels.empty());
  auto next = decode_zrle_rect(dec, 0, 0, 1, 1, z.chunk(Bytes{1} + cpixel(kB)));
  ASSERT_TRUE(next.ok()) << next.error().display();
  EXPECT_EQ(pixel_at(*next, 0, 0), px(kB));
}

TEST(Zrle, StreamCarriesOverBetweenRectangles) {
  // The second payload refers back to the first one's bytes; only a decoder that kept
  // its inflater can read it.
  SyncDeflater z(9);
  Bytes tiles{0};
  for (int i = 0; i < 64; ++i) tiles = tiles + Bytes{static_cast<std::uint8_t>(i * 3), 0x5A, static_cast<std::uint8_t>(255 - i)};
  const Bytes p1 = z.chunk(tiles);
  const Bytes p2 = z.chunk(tiles);
  ASSERT_LT(p2.size(), tiles.size() / 2);

  ZrleDecoder dec;
  auto r1 = decode_zrle_rect(dec, 0, 0, 8, 8, p1);
  auto r2 = decode_zrle_rect(dec, 0, 0, 8, 8, p2);
  ASSERT_TRUE(r1.ok() && r2.ok());
  EXPECT_EQ(r1->pixels, r2->pixels);
  EXPECT_EQ(dec.pending_inflated(), 0u);

  ZrleDecoder fresh;
  EXPECT_FALSE(decode_zrle_rect(fresh, 0, 0, 8, 8, p2).ok());
}

// A small ZRLE encoder for the round trip: it picks a random subencoding that can
// represent each tile.
class TileEncoder {
 public:
  explicit TileEncoder(std::mt19937& rng) : rng_(rng) {}

  Bytes encode(const std::vector<Colour>& img, unsigned w, unsigned h) {
    Bytes out;
    for (unsigned ty = 0; ty < h; ty += 64) {
      for (unsigned tx = 0; tx < w; tx += 64) {
        const unsigned tw = std::min(64u, w - tx), th = std::min(64u, h - ty);
        std::vector<Colour> t;
        for (unsigned y = 0; y < th; ++y)
          for (unsigned x = 0; x < tw; ++x) t.push_back(img[(ty + y) * w + tx + x]);
        out += tile(t, tw);
      }
    }
    return out;
  }

 private:
  Bytes tile(const std::vector<Colour>& t, unsigned tw) {
    std::map<Colour, unsigned> index;
    for (const Colour& c : t) index.emplace(c, 0);
    unsigned i = 0;
    for (auto& [c, idx] : index) idx = i++;
    std::vector<int> options{0, 128};
    if (index.size() == 1) options.push_back(1);
    if (index.size() >= 2 && index.size() <= 16) options.push_back(2);
    if (index.size() >= 2 && index.size() <= 127) options.push_back(130);
    const int choice = options[rng_() % options.size()];
    Bytes out;
    if (choice == 0) {
      out.push_back(0);
      for (const Colour& c : t) out += cpixel(c);
    } else if (choice == 1) {
      out = Bytes{1} + cpixel(t[0]);
    } else if (choice == 2) {
      const unsigned s = static_cast<unsigned>(index.size());
      out.push_back(static_cast<std::uint8_t>(s));
      for (const auto& [c, idx] : index) out += cpixel(c);
      const unsigned bits = s == 2 ? 1 : s <= 4 ? 2 : 4;
      const std::size_t th = t.size() / tw;
      for (std::size_t y = 0; y < th; ++y) {
        Bytes row((tw * bits + 7) / 8, 0);
        for (unsigned x = 0; x < tw; ++x) {
          const unsigned bit = x * bits;
          row[bit / 8] |= static_cast<std::uint8_t>(index[t[y * tw + x]] << (8 - bits - bit % 8));
        }
        out += row;
      }
    } else {
      const bool palette = choice == 130;
      if (palette) {
        out.push_back(static_cast<std::uint8_t>(128 + index.size()));
        for (const auto& [c, idx] : index) out += cpixel(c);
      } else {
        out.push_back(128);
      }
      std::size_t k = 0;
      while (k < t.size()) {
        std::size_t run = 1;
        while (k + run < t.size() && t[k + run] == t[k]) ++run;
        if (palette && run == 1) {
          out.push_back(static_cast<std::uint8_t>(index[t[k]]));
        } else {
          out += (palette ? Bytes{static_cast<std::uint8_t>(0x80 | index[t[k]])} : cpixel(t[k]));
          std::size_t rest = run - 1;
          while (rest >= 255) {
            out.push_back(255);
            rest -= 255;
          }
          out.push_back(static_cast<std::uint8_t>(rest));
        }
        k += run;
      }
    }
    return out;
  }

  std::mt19937& rng_;
};

TEST(Zrle, RandomRectanglesRoundTripThroughOneSyncFlushedStream) {
  std::mt19937 rng(20261217);
  for (int level : {1, 6, 9}) {
    SCOPED_TRACE(level);
    SyncDeflater z(level);
    ZrleDecoder dec;
    TileEncoder enc(rng);
    for (int n = 0; n < 40; ++n) {
      const unsigned w = 1 + rng() % 200, h = 1 + rng() % 150;
      const unsigned ncolours = 1 + rng() % (n % 3 == 0 ? 200 : 6);
      std::vector<Colour> palette;
      for (unsigned i = 0; i < ncolours; ++i) {
        palette.push_back(Colour{static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                                 static_cast<std::uint8_t>(rng())});
      }
      std::vector<Colour> img(std::size_t{w} * h);
      for (std::size_t i = 0; i < img.size(); ++i) {
        // Runs of a colour, as screens have.
        img[i] = (i > 0 && rng() % 4 != 0) ? img[i - 1] : palette[rng() % ncolours];
      }
      const Bytes payload = z.chunk(enc.encode(img, w, h));
      auto r = decode_zrle_rect(dec, 0, 0, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), payload);
      ASSERT_TRUE(r.ok()) << "rect " << n << ": " << r.error().display();
      for (std::size_t i = 0; i < img.size(); ++i) {
        ASSERT_EQ(pixel_at(*r, static_cast<unsigned>(i % w), static_cast<unsigned>(i / w)), px(img[i]))
            << "rect " << n << " pixel " << i;
      }
      ASSERT_EQ(dec.pending_inflated(), 0u);
    }
  }
}

TEST(Zrle, LargeRectangleInflatesAcrossManyCalls) {
  // More than ISA-L's internal window and our starting buffer, and more than the 1 MiB
  // kept between rectangles: raw tiles of noise.
  std::mt19937 rng(7);
  const unsigned w = 640, h = 600;
  std::vector<Colour> img(std::size_t{w} * h);
  for (auto& c : img) c = Colour{static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()), 0};
  Bytes tiles;
  for (unsigned ty = 0; ty < h; ty += 64) {
    for (unsigned tx = 0; tx < w; tx += 64) {
      const unsigned tw = std::min(64u, w - tx), th = std::min(64u, h - ty);
      tiles.push_back(0);
      for (unsigned y = 0; y < th; ++y)
        for (unsigned x = 0; x < tw; ++x) tiles += cpixel(img[(ty + y) * w + tx + x]);
    }
  }
  SyncDeflater z(1);
  ZrleDecoder dec;
  auto r = decode_zrle_rect(dec, 0, 0, w, h, z.chunk(tiles));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(pixel_at(*r, 639, 599), px(img.back()));
  EXPECT_EQ(pixel_at(*r, 320, 100), px(img[100 * w + 320]));
  // The inflate buffer is kept for more large rectangles, given back after a run of
  // small ones, and the stream goes on.
  EXPECT_GT(dec.inflate_capacity(), kKeptInflateBytes);
  for (unsigned i = 1; i <= kSmallRectsBeforeRelease; ++i) {
    auto next = decode_zrle_rect(dec, 0, 0, 2, 2, z.chunk(Bytes{1} + cpixel(kA)));
    ASSERT_TRUE(next.ok()) << next.error().display();
    EXPECT_EQ(pixel_at(*next, 1, 1), px(kA));
    EXPECT_EQ(dec.inflate_capacity() == kInitialInflateBytes, i == kSmallRectsBeforeRelease) << i;
  }
}

}  // namespace
}  // namespace qm::rfb
