// The CPU renderer on small canvases, pixel by pixel: what is filled, how colours blend,
// which pixels an edge owns, how textures are sampled, and that hostile draw data never
// draws outside the area nor reads outside a texture (buffers are sized exactly, so the
// address sanitizer build catches a stray access).

#include "client/native/frame/cpu_raster.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <vector>

namespace qm::native {
namespace {

constexpr int kSide = 16;
constexpr std::uint8_t kUntouched = 0x5a;

struct Pixel {
  int r, g, b;
  friend bool operator==(const Pixel&, const Pixel&) = default;
};
std::ostream& operator<<(std::ostream& os, const Pixel& p) { return os << '(' << p.r << ',' << p.g << ',' << p.b << ')'; }

// Canvas pixels, every byte kUntouched until drawn.
struct Canvas {
  int x0 = 0, y0 = 0, w = kSide, h = kSide;
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(static_cast<std::size_t>(w * h * 4), kUntouched);
  CpuCanvas view() { return {bytes.data(), x0, y0, w, h, static_cast<std::size_t>(w) * 4}; }
  const std::uint8_t* at(int x, int y) const { return bytes.data() + ((y - y0) * w + (x - x0)) * 4; }
  Pixel px(int x, int y) const { return {at(x, y)[2], at(x, y)[1], at(x, y)[0]}; }
  bool untouched(int x, int y) const {
    const std::uint8_t* p = at(x, y);
    return p[0] == kUntouched && p[1] == kUntouched && p[2] == kUntouched && p[3] == kUntouched;
  }
};

// One draw list built by hand, in window coordinates unless DisplayPos says otherwise.
struct Frame {
  ImDrawList list{nullptr};
  ImDrawList* lists[1] = {&list};
  ImDrawData data;
  Frame() {
    data.Valid = true;
    data.CmdLists = lists;
    data.CmdListsCount = 1;
    data.DisplayPos = ImVec2(0, 0);
    data.DisplaySize = ImVec2(kSide, kSide);
    data.FramebufferScale = ImVec2(1, 1);
  }
  void command(std::uintptr_t texture, ImVec4 clip = ImVec4(0, 0, kSide, kSide)) {
    ImDrawCmd c;
    c.ClipRect = clip;
    c.TextureId = reinterpret_cast<ImTextureID>(texture);
    c.IdxOffset = static_cast<unsigned>(list.IdxBuffer.Size);
    c.VtxOffset = 0;
    c.ElemCount = 0;
    list.CmdBuffer.push_back(c);
  }
  ImDrawIdx vertex(ImVec2 p, ImVec2 uv, ImU32 col) {
    list.VtxBuffer.push_back(ImDrawVert{p, uv, col});
    return static_cast<ImDrawIdx>(list.VtxBuffer.Size - 1);
  }
  void triangle(ImDrawIdx a, ImDrawIdx b, ImDrawIdx c) {
    for (ImDrawIdx i : {a, b, c}) list.IdxBuffer.push_back(i);
    list.CmdBuffer.back().ElemCount += 3;
  }
  // As ImGui's PrimRectUV: corners a b c d clockwise, triangles (a, b, c) (a, c, d); with
  // `split`, the same two triangles in an order that is not a quad's.
  void rect(ImVec2 p0, ImVec2 p1, ImVec2 uv0, ImVec2 uv1, ImU32 col, bool split = false) {
    const ImDrawIdx a = vertex(p0, uv0, col), b = vertex({p1.x, p0.y}, {uv1.x, uv0.y}, col), c = vertex(p1, uv1, col),
                    d = vertex({p0.x, p1.y}, {uv0.x, uv1.y}, col);
    triangle(a, b, c);
    if (split) {
      triangle(c, d, a);
    } else {
      triangle(a, c, d);
    }
  }
};

constexpr std::uintptr_t kWhite = 1, kPicture = 2, kMissing = 3;
const std::uint8_t kWhiteTexel[4] = {255, 255, 255, 255};

struct Textures {
  std::map<std::uintptr_t, CpuTexels> by_id{{kWhite, CpuTexels{kWhiteTexel, 1, 1, 4, CpuTexels::Format::Rgba8, false}}};
  CpuTextureLookup lookup() const {
    return [this](ImTextureID id) -> std::optional<CpuTexels> {
      auto it = by_id.find(reinterpret_cast<std::uintptr_t>(id));
      if (it == by_id.end()) return std::nullopt;
      return it->second;
    };
  }
};

const ImVec4 kBlue(0, 0, 1, 1);
const PixelRect kAll{0, 0, kSide, kSide};

void draw(const Frame& f, Canvas& c, const Textures& t, PixelRect area = kAll, ImVec4 clear = kBlue) {
  cpu_draw(f.data, c.view(), area, clear, t.lookup());
}

TEST(CpuRaster, ClearFillsOnlyTheAreaInsideTheCanvas) {
  Canvas c;
  c.x0 = 4;  // the canvas shows window pixels 4..19, 2..17
  c.y0 = 2;
  Frame f;
  draw(f, c, Textures{}, {0, 5, 9, 30}, ImVec4(1.0f, 0.5f, 0.2f, 0.0f));
  for (int y = c.y0; y < c.y0 + kSide; ++y) {
    for (int x = c.x0; x < c.x0 + kSide; ++x) {
      if (x < 9 && y >= 5) {
        EXPECT_EQ(c.px(x, y), (Pixel{255, 128, 51})) << x << "," << y;
        EXPECT_EQ(c.at(x, y)[3], 255);
      } else {
        EXPECT_TRUE(c.untouched(x, y)) << x << "," << y;
      }
    }
  }
}

// What each case draws at one pixel inside and one outside its shape.
TEST(CpuRaster, SolidShapesBlendWithSourceAlphaAndEachEdgeOwnsItsPixels) {
  struct Case {
    const char* name;
    bool split;  // as two general triangles instead of a rectangle
    ImVec2 p0, p1;
    int x0, y0, x1, y1;  // the pixels covered
  };
  const Case cases[] = {
      {"whole pixels", false, {2, 3}, {7, 9}, 2, 3, 7, 9},
      {"whole pixels, triangles", true, {2, 3}, {7, 9}, 2, 3, 7, 9},
      // Edges through pixel centres: the left and bottom ones own them (as GL's, whose y
      // goes up, left and top), and the diagonal goes through centres too (it must blend
      // them once).
      {"centre edges", false, {2.5f, 2.5f}, {9.5f, 9.5f}, 2, 3, 9, 10},
      {"centre edges, triangles", true, {2.5f, 2.5f}, {9.5f, 9.5f}, 2, 3, 9, 10},
      {"fractions", true, {1.2f, 0.6f}, {4.6f, 3.4f}, 1, 1, 5, 3},
  };
  for (const Case& k : cases) {
    Frame f;
    f.command(kWhite);
    f.rect(k.p0, k.p1, {0, 0}, {0, 0}, IM_COL32(255, 0, 0, 128), k.split);
    Canvas c;
    draw(f, c, Textures{});
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        const bool in = x >= k.x0 && x < k.x1 && y >= k.y0 && y < k.y1;
        EXPECT_EQ(c.px(x, y), (in ? Pixel{128, 0, 127} : Pixel{0, 0, 255})) << k.name << " at " << x << "," << y;
      }
    }
  }
}

TEST(CpuRaster, OneToOnePicturesAreCopiedAndGlyphsTakeTheirColour) {
  // A 3x2 picture inside a 5x4 texture (as a glyph sits in the atlas), at window (6, 7).
  std::vector<std::uint8_t> bgra(5 * 4 * 4), alpha(5 * 4);
  for (std::size_t i = 0; i < alpha.size(); ++i) {
    alpha[i] = static_cast<std::uint8_t>(i * 13);
    bgra[i * 4] = static_cast<std::uint8_t>(i);
    bgra[i * 4 + 1] = static_cast<std::uint8_t>(100 + i);
    bgra[i * 4 + 2] = static_cast<std::uint8_t>(200 + i);
    bgra[i * 4 + 3] = 0;  // not read: the desktop is opaque
  }
  struct Case {
    CpuTexels::Format format;
    const std::uint8_t* texels;
    std::size_t stride;
    ImU32 col;
    bool linear;
  };
  const Case cases[] = {
      {CpuTexels::Format::Bgra8, bgra.data(), 20, IM_COL32_WHITE, false},
      {CpuTexels::Format::Bgra8, bgra.data(), 20, IM_COL32_WHITE, true},
      {CpuTexels::Format::Alpha8, alpha.data(), 5, IM_COL32(0, 255, 0, 255), true},
      {CpuTexels::Format::Alpha8, alpha.data(), 5, IM_COL32(40, 255, 0, 128), false},
  };
  for (const Case& k : cases) {
    Textures t;
    t.by_id[kPicture] = {k.texels, 5, 4, k.stride, k.format, k.linear};
    Frame f;
    f.command(kPicture);
    f.rect({6, 7}, {9, 9}, {1 / 5.0f, 2 / 4.0f}, {4 / 5.0f, 4 / 4.0f}, k.col);
    Canvas c;
    draw(f, c, t, kAll, ImVec4(0, 0, 0, 1));
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        Pixel want{0, 0, 0};
        if (x >= 6 && x < 9 && y >= 7 && y < 9) {
          const std::size_t i = static_cast<std::size_t>((y - 7 + 2) * 5 + (x - 6 + 1));
          if (k.format == CpuTexels::Format::Bgra8) {
            want = {bgra[i * 4 + 2], bgra[i * 4 + 1], bgra[i * 4]};
          } else {
            const int a = (alpha[i] * 128 + 127) / 255;  // the colour's alpha 128 scales the glyph's
            want = k.col == IM_COL32(0, 255, 0, 255) ? Pixel{0, alpha[i], 0}
                                                     : Pixel{(40 * a + 127) / 255, (255 * a + 127) / 255, 0};
          }
        }
        const Pixel got = c.px(x, y);
        EXPECT_LE(std::abs(got.r - want.r) + std::abs(got.g - want.g) + std::abs(got.b - want.b), 1)
            << static_cast<int>(k.format) << " at " << x << "," << y << ": " << got << " want " << want;
        EXPECT_EQ(c.at(x, y)[3], 255);
      }
    }
  }
}

// A 2x2 texture (black, red / green, white) over 8x8 pixels at (4, 4).
TEST(CpuRaster, ScaledTexturesSampleNearestOrBilinearAsGlDoes) {
  const std::uint8_t texels[16] = {0, 0, 0, 255, 255, 0, 0, 255, 0, 255, 0, 255, 255, 255, 255, 255};
  for (bool linear : {false, true}) {
    for (bool split : {false, true}) {
      Textures t;
      t.by_id[kPicture] = {texels, 2, 2, 8, CpuTexels::Format::Rgba8, linear};
      Frame f;
      f.command(kPicture);
      f.rect({4, 4}, {12, 12}, {0, 0}, {1, 1}, IM_COL32_WHITE, split);
      Canvas c;
      draw(f, c, t);
      // The weight of the second texel at a pixel: texel centres at half coordinates, edges clamped.
      auto weight = [&](int p) {
        const double tc = (p - 4 + 0.5) * 2 / 8 - 0.5;
        return linear ? std::clamp(tc, 0.0, 1.0) : (p - 4 < 4 ? 0.0 : 1.0);
      };
      for (int y = 4; y < 12; ++y) {
        for (int x = 4; x < 12; ++x) {
          const double wx = weight(x), wy = weight(y);
          const Pixel want{static_cast<int>(std::lround(255 * wx)), static_cast<int>(std::lround(255 * wy)),
                           static_cast<int>(std::lround(255 * wx * wy))};
          const Pixel got = c.px(x, y);
          EXPECT_TRUE(std::abs(got.r - want.r) <= 1 && std::abs(got.g - want.g) <= 1 && std::abs(got.b - want.b) <= 1)
              << (linear ? "linear" : "nearest") << (split ? " triangles" : " rect") << " at " << x << "," << y << ": "
              << got << " want " << want;
        }
      }
      EXPECT_EQ(c.px(3, 4), (Pixel{0, 0, 255}));
      EXPECT_EQ(c.px(12, 11), (Pixel{0, 0, 255}));
    }
  }
}

TEST(CpuRaster, ClipRectangleAreaAndDisplayTransformCut) {
  struct Case {
    const char* name;
    ImVec2 display_pos, scale;
    ImVec4 clip;
    PixelRect area;
    PixelRect drawn;  // window pixels left red
  };
  const Case cases[] = {
      {"clip and area", {0, 0}, {1, 1}, {0, 0, 8, 16}, {4, 2, 16, 16}, {4, 2, 8, 16}},
      {"inverted clip", {0, 0}, {1, 1}, {8, 0, 0, 16}, kAll, {}},
      {"clip outside", {0, 0}, {1, 1}, {20, 20, 30, 30}, kAll, {}},
      {"area outside the canvas", {0, 0}, {1, 1}, {0, 0, 16, 16}, {-10, 12, 3, 40}, {0, 12, 3, 16}},
      // Display (100, 50) at twice the pixels: the rect (101, 51)-(105, 57) is pixels (2, 2)-(10, 14),
      // the clip (100, 50)-(104, 60) pixels (0, 0)-(8, 20).
      {"display transform", {100, 50}, {2, 2}, {100, 50, 104, 60}, kAll, {2, 2, 8, 14}},
  };
  for (const Case& k : cases) {
    Frame f;
    f.data.DisplayPos = k.display_pos;
    f.data.FramebufferScale = k.scale;
    f.command(kWhite, k.clip);
    const ImVec2 p0 = k.scale.x == 1 ? ImVec2(0, 0) : ImVec2(101, 51), p1 = k.scale.x == 1 ? ImVec2(16, 16) : ImVec2(105, 57);
    f.rect(p0, p1, {0, 0}, {0, 0}, IM_COL32(255, 0, 0, 255));
    Canvas c;
    draw(f, c, Textures{}, k.area);
    const PixelRect cleared = intersection(k.area, kAll);
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        const PixelRect p{x, y, x + 1, y + 1};
        if (!intersection(p, k.drawn).empty()) {
          EXPECT_EQ(c.px(x, y), (Pixel{255, 0, 0})) << k.name << " at " << x << "," << y;
        } else if (!intersection(p, cleared).empty()) {
          EXPECT_EQ(c.px(x, y), (Pixel{0, 0, 255})) << k.name << " at " << x << "," << y;
        } else {
          EXPECT_TRUE(c.untouched(x, y)) << k.name << " at " << x << "," << y;
        }
      }
    }
  }
}

// A slanted triangle with a colour gradient: its pixels are those whose centres are
// inside it (no centre lies on an edge here), each the colour at that centre.
TEST(CpuRaster, GeneralTrianglesCoverTheirCentresAndInterpolateColour) {
  const ImVec2 p[3] = {{1.3f, 2.7f}, {13.1f, 5.2f}, {4.6f, 14.4f}};
  for (bool reversed : {false, true}) {
    Frame f;
    f.command(kWhite);
    const ImDrawIdx a = f.vertex(p[0], {0, 0}, IM_COL32(0, 0, 0, 255)), b = f.vertex(p[1], {0, 0}, IM_COL32(255, 0, 0, 255)),
                    c3 = f.vertex(p[2], {0, 0}, IM_COL32(0, 255, 0, 255));
    if (reversed) {
      f.triangle(a, c3, b);
    } else {
      f.triangle(a, b, c3);
    }
    Canvas c;
    draw(f, c, Textures{});
    int covered = 0;
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        const double cx = x + 0.5, cy = y + 0.5;
        auto edge = [&](ImVec2 s, ImVec2 e) { return (e.x - s.x) * (cy - s.y) - (e.y - s.y) * (cx - s.x); };
        const double w2 = edge(p[0], p[1]), w0 = edge(p[1], p[2]), w1 = edge(p[2], p[0]);
        const bool in = w0 > 0 && w1 > 0 && w2 > 0;
        if (!in) {
          EXPECT_EQ(c.px(x, y), (Pixel{0, 0, 255})) << x << "," << y;
          continue;
        }
        ++covered;
        const double sum = w0 + w1 + w2;
        const Pixel want{static_cast<int>(std::lround(255 * w1 / sum)), static_cast<int>(std::lround(255 * w2 / sum)), 0};
        const Pixel got = c.px(x, y);
        EXPECT_TRUE(std::abs(got.r - want.r) <= 1 && std::abs(got.g - want.g) <= 1 && got.b == 0)
            << x << "," << y << ": " << got << " want " << want;
      }
    }
    EXPECT_GT(covered, 40);
  }
}

TEST(CpuRaster, CommandsWhoseTextureIsMissingOrUnreadableAreSkipped) {
  const std::uint8_t one[4] = {9, 9, 9, 255};
  Textures t;
  t.by_id[kPicture] = {nullptr, 4, 4, 16, CpuTexels::Format::Rgba8, false};
  t.by_id[kPicture + 10] = {one, 0, 1, 4, CpuTexels::Format::Rgba8, false};
  t.by_id[kPicture + 11] = {one, 2, 1, 4, CpuTexels::Format::Rgba8, false};  // rows shorter than its width
  Frame f;
  for (std::uintptr_t id : {kMissing, kPicture, kPicture + 10, kPicture + 11}) {
    f.command(id);
    f.rect({0, 0}, {16, 16}, {0, 0}, {1, 1}, IM_COL32_WHITE);
  }
  ImDrawCmd callback;
  callback.UserCallback = [](const ImDrawList*, const ImDrawCmd*) { FAIL() << "a callback ran"; };
  callback.ElemCount = 3;
  f.list.CmdBuffer.push_back(callback);
  callback.UserCallback = ImDrawCallback_ResetRenderState;
  f.list.CmdBuffer.push_back(callback);
  f.command(kWhite);
  f.rect({2, 2}, {3, 3}, {0, 0}, {0, 0}, IM_COL32(0, 255, 0, 255));
  Canvas c;
  draw(f, c, t);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      EXPECT_EQ(c.px(x, y), (x == 2 && y == 2 ? Pixel{0, 255, 0} : Pixel{0, 0, 255})) << x << "," << y;
    }
  }
}

// Draw data no renderer should trust: whatever it holds, pixels outside the area keep
// their bytes, and nothing is read outside the 3x3 texture (the sanitizer build sees it).
TEST(CpuRaster, HostileDrawDataDrawsNothingOutsideTheAreaAndReadsNoStrayTexel) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  std::vector<std::uint8_t> texels(3 * 3 * 4, 200);
  struct Case {
    const char* name;
    std::vector<ImVec2> pos;  // quads of four
    ImVec2 uv0, uv1;
    ImVec4 clip;
  };
  const ImVec4 wide(-1e30f, -1e30f, 1e30f, 1e30f);
  const Case cases[] = {
      {"NaN corner", {{nan, 2}, {8, 2}, {8, 8}, {2, 8}}, {0, 0}, {1, 1}, wide},
      {"NaN rect", {{nan, nan}, {nan, nan}, {nan, nan}, {nan, nan}}, {0, 0}, {1, 1}, wide},
      {"infinite rect", {{-inf, -inf}, {inf, -inf}, {inf, inf}, {-inf, inf}}, {0, 0}, {1, 1}, wide},
      {"huge rect", {{-3e9f, -3e9f}, {3e9f, -3e9f}, {3e9f, 3e9f}, {-3e9f, 3e9f}}, {-5, -5}, {5, 5}, wide},
      {"huge triangle", {{-3e9f, 5}, {3e9f, 1}, {3e9f, 3e9f}, {7, 3e9f}}, {0, 0}, {1e20f, -1e20f}, wide},
      {"NaN texture coordinates", {{0, 0}, {16, 0}, {16, 16}, {0, 16}}, {nan, nan}, {inf, -inf}, wide},
      {"huge texture coordinates", {{0, 0}, {16, 0}, {16, 16}, {0, 16}}, {-1e30f, 1e30f}, {1e30f, -1e30f}, wide},
      {"NaN clip", {{0, 0}, {16, 0}, {16, 16}, {0, 16}}, {0, 0}, {1, 1}, {nan, nan, nan, nan}},
      {"huge clip", {{0, 0}, {16, 0}, {16, 16}, {0, 16}}, {0, 0}, {1, 1}, {-3e9f, -3e9f, 3e9f, 3e9f}},
  };
  const PixelRect area{3, 4, 11, 13};
  for (bool linear : {false, true}) {
    for (const Case& k : cases) {
      Textures t;
      t.by_id[kPicture] = {texels.data(), 3, 3, 12, CpuTexels::Format::Rgba8, linear};
      Frame f;
      f.command(kPicture, k.clip);
      const ImVec2 uvs[4] = {k.uv0, {k.uv1.x, k.uv0.y}, k.uv1, {k.uv0.x, k.uv1.y}};
      for (std::size_t i = 0; i < k.pos.size(); ++i) f.vertex(k.pos[i], uvs[i % 4], IM_COL32_WHITE);
      // As a quad, as two triangles, with indices past the vertex buffer, and reaching
      // past the index buffer; then a command wholly past it.
      for (ImDrawIdx i : {0, 1, 2, 0, 2, 3, 0, 1, 2, 2, 3, 0, 0, 1, 60000, 60000, 2, 3}) f.list.IdxBuffer.push_back(i);
      f.list.CmdBuffer.back().ElemCount = 30;
      f.command(kPicture, k.clip);
      f.list.CmdBuffer.back().IdxOffset = 100000;
      f.list.CmdBuffer.back().ElemCount = 6;
      Canvas c;
      draw(f, c, t, area, kBlue);
      for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
          if (x < area.x0 || x >= area.x1 || y < area.y0 || y >= area.y1) {
            EXPECT_TRUE(c.untouched(x, y)) << k.name << " at " << x << "," << y;
          } else {
            EXPECT_EQ(c.at(x, y)[3], 255) << k.name;
          }
        }
      }
    }
  }
}

TEST(CpuRaster, EmptyCanvasesAndBadDisplaysDrawNothing) {
  Frame f;
  f.command(kWhite);
  f.rect({0, 0}, {16, 16}, {0, 0}, {0, 0}, IM_COL32(255, 0, 0, 255));
  Canvas c;
  CpuCanvas empty = c.view();
  empty.width = 0;
  cpu_draw(f.data, empty, kAll, kBlue, Textures{}.lookup());
  CpuCanvas short_rows = c.view();
  short_rows.stride = 8;
  cpu_draw(f.data, short_rows, kAll, kBlue, Textures{}.lookup());
  CpuCanvas far = c.view();
  far.x0 = std::numeric_limits<int>::max() - 4;
  cpu_draw(f.data, far, {0, 0, std::numeric_limits<int>::max(), 16}, kBlue, Textures{}.lookup());
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) ASSERT_TRUE(c.untouched(x, y)) << x << "," << y;
  }
  // A display with no size: GL draws nothing into it either, so only the clear is done.
  f.data.DisplaySize = ImVec2(std::numeric_limits<float>::quiet_NaN(), 0);
  Canvas d;
  cpu_draw(f.data, d.view(), kAll, kBlue, Textures{}.lookup());
  EXPECT_EQ(d.px(5, 5), (Pixel{0, 0, 255}));
}

}  // namespace
}  // namespace qm::native
