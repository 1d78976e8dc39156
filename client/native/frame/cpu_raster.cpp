#include "client/native/frame/cpu_raster.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "client/native/frame/draw_lists.hpp"

namespace qm::native {

namespace {

using Format = CpuTexels::Format;

// Triangles beyond this many pixels from the origin are not drawn: within it the edge
// functions of 1/256-pixel coordinates stay exact in 64 bits. No GUI lays anything out
// millions of pixels away; rectangles, which need no edge functions, have no such limit.
constexpr double kMaxCoord = 2097152.0;
constexpr std::uint32_t kMaxTextureSide = 1u << 24;

// x / 255 rounded, for x up to 255 * 255.
inline std::uint32_t div255(std::uint32_t x) { return (x + 128 + ((x + 128) >> 8)) >> 8; }

// Blending rounds as OpenGL's software renderer does with bytes: source times alpha and
// pixel times one minus alpha each rounded on their own (x * a / 255 as
// (p + (p >> 8) + 128) >> 8), then added; the sum never passes 255. The three colours
// go together in 16-bit lanes of one word (blue, green, red from the bottom), whose
// products stay below 65536.
constexpr std::uint64_t kLaneLow = 0x000000ff00ff00ffull;
inline std::uint64_t lanes(std::uint32_t b, std::uint32_t g, std::uint32_t r) {
  return b | std::uint64_t{g} << 16 | std::uint64_t{r} << 32;
}
inline std::uint64_t lanes_of(std::uint32_t pixel) {  // a pixel's blue, green, red
  return (pixel & 0xffu) | std::uint64_t{pixel & 0xff00u} << 8 | std::uint64_t{pixel & 0xff0000u} << 16;
}
inline std::uint32_t pixel_of(std::uint64_t l) {
  return static_cast<std::uint32_t>((l & 0xffu) | ((l >> 8) & 0xff00u) | ((l >> 16) & 0xff0000u)) | 0xff000000u;
}
inline std::uint64_t mul_norm(std::uint64_t l, std::uint32_t a) {
  const std::uint64_t x = l * a;
  return ((x + ((x >> 8) & kLaneLow) + 0x0000008000800080ull) >> 8) & kLaneLow;
}

// A float or double as an int in [lo, hi], NaN as lo: converting an out-of-range value is
// undefined, so it is clamped while still floating.
inline int clamp_int(double v, int lo, int hi) {
  if (!(v >= lo)) return lo;
  if (v > hi) return hi;
  return static_cast<int>(v);
}

struct Rgba {
  std::uint32_t r = 0, g = 0, b = 0, a = 0;
};

inline Rgba unpack(ImU32 c) { return {c & 0xffu, (c >> 8) & 0xffu, (c >> 16) & 0xffu, c >> 24}; }
inline Rgba modulate(const Rgba& c, const Rgba& t) {
  return {div255(c.r * t.r), div255(c.g * t.g), div255(c.b * t.b), div255(c.a * t.a)};
}
inline std::uint32_t pack(const Rgba& c) { return c.b | c.g << 8 | c.r << 16 | 0xff000000u; }
inline void put(std::uint8_t* p, std::uint32_t pixel) { std::memcpy(p, &pixel, 4); }

// Source over the pixel with source alpha.
inline void blend(std::uint8_t* p, const Rgba& c) {
  if (c.a == 0) return;
  if (c.a == 255) {
    put(p, pack(c));
    return;
  }
  std::uint32_t dst;
  std::memcpy(&dst, p, 4);
  put(p, pixel_of(mul_norm(lanes(c.b, c.g, c.r), c.a) + mul_norm(lanes_of(dst), 255 - c.a)));
}

// One colour over `n` pixels.
void span(std::uint8_t* p, int n, const Rgba& c) {
  if (c.a == 0 || n <= 0) return;
  if (c.a == 255) {
    const std::uint32_t px = pack(c);
    for (int i = 0; i < n; ++i) put(p + 4 * i, px);
    return;
  }
  const std::uint32_t ia = 255 - c.a;
  const std::uint64_t src = mul_norm(lanes(c.b, c.g, c.r), c.a);
  for (int i = 0; i < n; ++i, p += 4) {
    std::uint32_t dst;
    std::memcpy(&dst, p, 4);
    put(p, pixel_of(src + mul_norm(lanes_of(dst), ia)));
  }
}

struct Texture {
  const std::uint8_t* data = nullptr;
  int w = 0, h = 0;
  std::size_t stride = 0;
  Format format = Format::Rgba8;
  bool linear = false;

  // Texels that can be read: anything else is drawn with no texture at all.
  static std::optional<Texture> from(const CpuTexels& t) {
    const std::size_t bpp = t.format == Format::Alpha8 ? 1 : 4;
    if (!t.data || t.width == 0 || t.height == 0 || t.width > kMaxTextureSide || t.height > kMaxTextureSide ||
        t.stride < t.width * bpp) {
      return std::nullopt;
    }
    return Texture{t.data, static_cast<int>(t.width), static_cast<int>(t.height), t.stride, t.format, t.linear};
  }

  const std::uint8_t* row(int y) const { return data + static_cast<std::size_t>(y) * stride; }

  // The desktop's texels are opaque: their fourth byte is not read.
  Rgba at(int x, int y) const {
    const std::uint8_t* p = row(y);
    switch (format) {
      case Format::Alpha8:
        return {255, 255, 255, p[x]};
      case Format::Bgra8:
        p += static_cast<std::size_t>(x) * 4;
        return {p[2], p[1], p[0], 255};
      case Format::Rgba8:
        break;
    }
    p += static_cast<std::size_t>(x) * 4;
    return {p[0], p[1], p[2], p[3]};
  }

  // Nearest texel of a coordinate (u * size), clamped to the edge.
  static int nearest(double t, int size) { return clamp_int(std::floor(t), 0, size - 1); }

  // The two texels around a coordinate and the weight (0..256) of the second, as GL's
  // bilinear filter takes them: texel centres at half coordinates, clamped to the edge.
  struct Pair {
    int i0, i1, w;
  };
  static Pair pair(double t, int size) {
    const double c = std::clamp(std::isnan(t) ? 0.0 : t - 0.5, -1.0, static_cast<double>(size));
    const double f = std::floor(c);
    const int i = static_cast<int>(f);
    return {std::clamp(i, 0, size - 1), std::clamp(i + 1, 0, size - 1), static_cast<int>((c - f) * 256.0)};
  }

  Rgba bilinear(const Pair& x, const Pair& y) const {
    const Rgba a = at(x.i0, y.i0), b = at(x.i1, y.i0), c = at(x.i0, y.i1), d = at(x.i1, y.i1);
    const std::uint32_t wx = static_cast<std::uint32_t>(x.w), wy = static_cast<std::uint32_t>(y.w);
    const std::uint32_t w00 = (256 - wx) * (256 - wy), w10 = wx * (256 - wy), w01 = (256 - wx) * wy, w11 = wx * wy;
    auto mix = [&](std::uint32_t Rgba::*ch) {
      return (a.*ch * w00 + b.*ch * w10 + c.*ch * w01 + d.*ch * w11 + 32768) >> 16;
    };
    return {mix(&Rgba::r), mix(&Rgba::g), mix(&Rgba::b), mix(&Rgba::a)};
  }

  Rgba sample(double u, double v) const {
    if (linear) return bilinear(pair(u * w, w), pair(v * h, h));
    return at(nearest(u * w, w), nearest(v * h, h));
  }
};

struct Vert {
  float x, y, u, v;
  ImU32 col;
};

// Where one command draws: window pixels inside its clip rectangle, the area and the canvas.
struct Target {
  std::uint8_t* data;
  std::size_t stride;
  int ox, oy;  // the canvas's first window pixel
  PixelRect clip;
  const Texture* tex;
  std::vector<Texture::Pair>* columns;  // scratch for scaled pictures

  std::uint8_t* at(int x, int y) const {
    return data + static_cast<std::size_t>(y - oy) * stride + static_cast<std::size_t>(x - ox) * 4;
  }
};

// Which edge owns the pixel centres on it is as GL's rasteriser has it with GL's window
// y going up: left and top there, so left and bottom in window pixels (y going down).
// Positions are taken to 1/256 pixel, as that rasteriser does.
double snap(double v) { return std::nearbyint(v * 256.0) / 256.0; }
// The first column whose centre is at or right of a left edge at `x`, clamped to [lo, hi].
int first_column(double x, int lo, int hi) { return clamp_int(std::ceil(snap(x) - 0.5), lo, hi); }
// The first row whose centre is below a top edge at `y`, clamped to [lo, hi].
int first_row(double y, int lo, int hi) { return clamp_int(std::floor(snap(y) - 0.5) + 1, lo, hi); }

bool near_integer(double v) { return std::fabs(v - std::nearbyint(v)) < 1e-3; }

// A rectangle with texture coordinates along its axes and one colour; false when the quad
// is not one (it is then drawn as two triangles).
bool draw_rect(const Target& t, const Vert (&q)[4]) {
  const Vert &a = q[0], &b = q[1], &c = q[2], &d = q[3];
  if (a.col != b.col || a.col != c.col || a.col != d.col) return false;
  double x0, x1, y0, y1, u0, u1, v0, v1;
  if (a.y == b.y && b.x == c.x && c.y == d.y && d.x == a.x) {
    if (!(a.v == b.v && b.u == c.u && c.v == d.v && d.u == a.u)) return false;
    x0 = a.x, u0 = a.u, x1 = b.x, u1 = b.u, y0 = a.y, v0 = a.v, y1 = c.y, v1 = c.v;
  } else if (a.x == b.x && b.y == c.y && c.x == d.x && d.y == a.y) {
    if (!(a.u == b.u && b.v == c.v && c.u == d.u && d.v == a.v)) return false;
    x0 = a.x, u0 = a.u, x1 = c.x, u1 = c.u, y0 = a.y, v0 = a.v, y1 = b.y, v1 = b.v;
  } else {
    return false;
  }
  if (x0 > x1) std::swap(x0, x1), std::swap(u0, u1);
  if (y0 > y1) std::swap(y0, y1), std::swap(v0, v1);
  const int px0 = first_column(x0, t.clip.x0, t.clip.x1), px1 = first_column(x1, t.clip.x0, t.clip.x1);
  const int py0 = first_row(y0, t.clip.y0, t.clip.y1), py1 = first_row(y1, t.clip.y0, t.clip.y1);
  if (px0 >= px1 || py0 >= py1) return true;
  const Rgba col = unpack(a.col);
  const Texture& tex = *t.tex;
  const int n = px1 - px0;

  if (u0 == u1 && v0 == v1) {  // one texel, as ImGui's fills use
    const Rgba c0 = modulate(col, tex.sample(u0, v0));
    for (int y = py0; y < py1; ++y) span(t.at(px0, y), n, c0);
    return true;
  }

  // Texel coordinate (u * size) at a pixel centre p + 0.5: first + p * step.
  const double su = (u1 - u0) * tex.w / (x1 - x0), sv = (v1 - v0) * tex.h / (y1 - y0);
  const double fu = u0 * tex.w - (x0 - 0.5) * su, fv = v0 * tex.h - (y0 - 0.5) * sv;
  // One texel to a pixel, centres on centres: nearest and linear both read texel p + offset.
  // (Within a thousandth of a texel over the whole quad: glyph coordinates are floats.)
  if (std::fabs((u1 - u0) * tex.w - (x1 - x0)) < 1e-3 && std::fabs((v1 - v0) * tex.h - (y1 - y0)) < 1e-3 &&
      near_integer(fu - 0.5) && near_integer(fv - 0.5)) {
    const int dx = clamp_int(std::nearbyint(fu - 0.5), -(1 << 30), 1 << 30);
    const int dy = clamp_int(std::nearbyint(fv - 0.5), -(1 << 30), 1 << 30);
    const long long tx0 = static_cast<long long>(px0) + dx, ty0 = static_cast<long long>(py0) + dy;
    if (tx0 >= 0 && tx0 + n <= tex.w && ty0 >= 0 && ty0 + (py1 - py0) <= tex.h) {
      const int tx = static_cast<int>(tx0);
      for (int y = py0; y < py1; ++y) {
        const std::uint8_t* src = tex.row(static_cast<int>(ty0) + (y - py0));
        std::uint8_t* dst = t.at(px0, y);
        if (tex.format == Format::Alpha8) {  // a glyph
          src += tx;
          for (int i = 0; i < n; ++i) {
            if (src[i] == 0) continue;
            blend(dst + 4 * i, {col.r, col.g, col.b, div255(src[i] * col.a)});
          }
        } else if (tex.format == Format::Bgra8 && a.col == 0xffffffffu) {  // the desktop
          src += static_cast<std::size_t>(tx) * 4;
          for (int i = 0; i < n; ++i) {
            std::uint32_t px;
            std::memcpy(&px, src + 4 * i, 4);
            put(dst + 4 * i, px | 0xff000000u);
          }
        } else {
          for (int i = 0; i < n; ++i) blend(dst + 4 * i, modulate(col, tex.at(tx + i, static_cast<int>(ty0) + (y - py0))));
        }
      }
      return true;
    }
  }

  // Scaled: each column's texels once, then row by row.
  auto& cols = *t.columns;
  cols.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const double tu = fu + (px0 + i) * su;
    cols[static_cast<std::size_t>(i)] = tex.linear ? Texture::pair(tu, tex.w) : Texture::Pair{Texture::nearest(tu, tex.w), 0, 0};
  }
  for (int y = py0; y < py1; ++y) {
    const double tv = fv + y * sv;
    std::uint8_t* dst = t.at(px0, y);
    if (tex.linear && tex.format == Format::Alpha8) {  // glyphs drawn from an oversampled atlas
      const Texture::Pair row = Texture::pair(tv, tex.h);
      const std::uint8_t *r0 = tex.row(row.i0), *r1 = tex.row(row.i1);
      const std::uint32_t wy = static_cast<std::uint32_t>(row.w);
      for (int i = 0; i < n; ++i) {
        const Texture::Pair& cp = cols[static_cast<std::size_t>(i)];
        const std::uint32_t wx = static_cast<std::uint32_t>(cp.w);
        const std::uint32_t ta = (r0[cp.i0] * (256 - wx) * (256 - wy) + r0[cp.i1] * wx * (256 - wy) +
                                  r1[cp.i0] * (256 - wx) * wy + r1[cp.i1] * wx * wy + 32768) >> 16;
        if (ta != 0) blend(dst + 4 * i, {col.r, col.g, col.b, div255(ta * col.a)});
      }
    } else if (tex.linear) {
      const Texture::Pair row = Texture::pair(tv, tex.h);
      for (int i = 0; i < n; ++i) blend(dst + 4 * i, modulate(col, tex.bilinear(cols[static_cast<std::size_t>(i)], row)));
    } else {
      const int ty = Texture::nearest(tv, tex.h);
      for (int i = 0; i < n; ++i) blend(dst + 4 * i, modulate(col, tex.at(cols[static_cast<std::size_t>(i)].i0, ty)));
    }
  }
  return true;
}

long long floor_div(long long a, long long b) {  // b > 0
  return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// Any triangle: the pixels whose centres it covers (1/256-pixel vertices, see first_row),
// row by row as spans; colour and texture coordinates interpolated at each centre.
void draw_triangle(const Target& t, Vert v0, Vert v1, Vert v2) {
  Vert* v[3] = {&v0, &v1, &v2};
  long long X[3], Y[3];
  for (int i = 0; i < 3; ++i) {
    if (!(std::fabs(v[i]->x) <= kMaxCoord && std::fabs(v[i]->y) <= kMaxCoord)) return;
    X[i] = std::llround(v[i]->x * 256.0);
    Y[i] = std::llround(v[i]->y * 256.0);
  }
  long long area = (X[1] - X[0]) * (Y[2] - Y[0]) - (Y[1] - Y[0]) * (X[2] - X[0]);
  if (area == 0) return;
  if (area < 0) {
    std::swap(v[1], v[2]);
    std::swap(X[1], X[2]);
    std::swap(Y[1], Y[2]);
    area = -area;
  }
  const PixelRect box = intersection(
      t.clip, {static_cast<int>(std::min({X[0], X[1], X[2]}) >> 8), static_cast<int>(std::min({Y[0], Y[1], Y[2]}) >> 8),
               static_cast<int>((std::max({X[0], X[1], X[2]}) >> 8) + 1),
               static_cast<int>((std::max({Y[0], Y[1], Y[2]}) >> 8) + 1)});
  if (box.empty()) return;

  struct Edge {
    long long dx, dy, px, py, bias;
  } e[3];
  for (int i = 0; i < 3; ++i) {
    const int j = (i + 1) % 3;
    e[i].dx = X[j] - X[i];
    e[i].dy = Y[j] - Y[i];
    e[i].px = X[i];
    e[i].py = Y[i];
    e[i].bias = (e[i].dy < 0 || (e[i].dy == 0 && e[i].dx < 0)) ? 0 : -1;  // left and bottom edges own their pixels
  }

  // Attribute planes over the snapped positions: value at (x, y) = at0 + ddx * (x - x0) + ddy * (y - y0).
  const double x0 = X[0] / 256.0, y0 = Y[0] / 256.0;
  const double ax = (X[1] - X[0]) / 256.0, ay = (Y[1] - Y[0]) / 256.0, bx = (X[2] - X[0]) / 256.0,
               by = (Y[2] - Y[0]) / 256.0;
  const double det = ax * by - bx * ay;
  struct Plane {
    double at0, ddx, ddy;
    float at(double x, double y) const { return static_cast<float>(at0 + ddx * x + ddy * y); }
  };
  auto plane = [&](float f0, float f1, float f2) {
    const double d1 = double(f1) - f0, d2 = double(f2) - f0;
    return Plane{f0, (d1 * by - d2 * ay) / det, (d2 * ax - d1 * bx) / det};
  };
  const Rgba c[3] = {unpack(v[0]->col), unpack(v[1]->col), unpack(v[2]->col)};
  const bool one_colour = v[0]->col == v[1]->col && v[0]->col == v[2]->col;
  const bool one_texel = v[0]->u == v[1]->u && v[0]->u == v[2]->u && v[0]->v == v[1]->v && v[0]->v == v[2]->v;
  const Texture& tex = *t.tex;
  const Rgba texel = one_texel ? tex.sample(v[0]->u, v[0]->v) : Rgba{};
  const Plane pr = plane(c[0].r, c[1].r, c[2].r), pg = plane(c[0].g, c[1].g, c[2].g), pb = plane(c[0].b, c[1].b, c[2].b),
              pa = plane(c[0].a, c[1].a, c[2].a), pu = plane(v[0]->u, v[1]->u, v[2]->u),
              pv = plane(v[0]->v, v[1]->v, v[2]->v);

  for (int y = box.y0; y < box.y1; ++y) {
    const long long cy = static_cast<long long>(y) * 256 + 128, cx = static_cast<long long>(box.x0) * 256 + 128;
    long long kmin = 0, kmax = box.x1 - box.x0 - 1;
    for (const Edge& g : e) {
      const long long f = g.dx * (cy - g.py) - g.dy * (cx - g.px) + g.bias;  // >= 0 inside
      const long long s = -g.dy * 256;                                      // per pixel to the right
      if (s == 0) {
        if (f < 0) kmax = -1;
      } else if (s > 0) {
        kmin = std::max(kmin, -floor_div(f, s));
      } else {
        kmax = std::min(kmax, floor_div(f, -s));
      }
    }
    if (kmin > kmax) continue;
    const int sx = box.x0 + static_cast<int>(kmin), n = static_cast<int>(kmax - kmin + 1);
    std::uint8_t* dst = t.at(sx, y);
    if (one_colour && one_texel) {
      span(dst, n, modulate(c[0], texel));
      continue;
    }
    const double ry = y + 0.5 - y0;
    for (int i = 0; i < n; ++i) {
      const double rx = sx + i + 0.5 - x0;
      auto channel = [&](const Plane& p) { return static_cast<std::uint32_t>(std::clamp(p.at(rx, ry), 0.0f, 255.0f) + 0.5f); };
      const Rgba col = one_colour ? c[0] : Rgba{channel(pr), channel(pg), channel(pb), channel(pa)};
      blend(dst + 4 * i, modulate(col, one_texel ? texel : tex.sample(pu.at(rx, ry), pv.at(rx, ry))));
    }
  }
}

// A window coordinate from a float, truncated as GL's scissor takes it.
int scissor_int(float v) { return clamp_int(v, -(1 << 30), 1 << 30); }

}  // namespace

void cpu_draw(const ImDrawData& draw, const CpuCanvas& canvas, const PixelRect& area, const ImVec4& clear,
              const CpuTextureLookup& lookup) {
  if (!canvas.data || canvas.width <= 0 || canvas.height <= 0 ||
      canvas.stride < static_cast<std::size_t>(canvas.width) * 4) {
    return;
  }
  auto clamp_coord = [](long long v) { return static_cast<int>(std::clamp(v, -(1LL << 30), 1LL << 30)); };
  const PixelRect whole{clamp_coord(canvas.x0), clamp_coord(canvas.y0),
                        clamp_coord(static_cast<long long>(canvas.x0) + canvas.width),
                        clamp_coord(static_cast<long long>(canvas.y0) + canvas.height)};
  const PixelRect inside = intersection(whole, area);
  if (inside.empty()) return;

  auto level = [](float f) { return static_cast<std::uint32_t>(std::clamp(std::isnan(f) ? 0.0f : f, 0.0f, 1.0f) * 255.0f + 0.5f); };
  const std::uint32_t bg = pack({level(clear.x), level(clear.y), level(clear.z), 255});
  for (int y = inside.y0; y < inside.y1; ++y) {
    std::uint8_t* row = canvas.data + static_cast<std::size_t>(y - canvas.y0) * canvas.stride +
                        static_cast<std::size_t>(inside.x0 - canvas.x0) * 4;
    for (int x = 0; x < inside.x1 - inside.x0; ++x) put(row + 4 * x, bg);
  }

  const PixelSpace space = PixelSpace::of(draw);
  const int fb_h = scissor_int(draw.DisplaySize.y * space.scale.y);
  if (scissor_int(draw.DisplaySize.x * space.scale.x) <= 0 || fb_h <= 0) return;

  std::vector<Texture::Pair> columns;
  ImTextureID last_id = nullptr;
  std::optional<Texture> last_tex;
  bool looked_up = false;

  for_each_command(draw, [&](const DrawListView& list, const ImDrawCmd& cmd) {
    if (cmd.ElemCount == 0 || cmd.UserCallback) return;  // ResetRenderState holds nothing to reset here
    if (!looked_up || cmd.TextureId != last_id) {
      last_id = cmd.TextureId;
      looked_up = true;
      last_tex.reset();
      if (lookup) {
        if (const auto texels = lookup(cmd.TextureId)) last_tex = Texture::from(*texels);
      }
    }
    if (!last_tex) return;

    const ImVec4 c = space.px(cmd.ClipRect);
    if (!(c.z > c.x) || !(c.w > c.y)) return;
    // As the scissor box GL gets: origin and size truncated, y counted from the bottom.
    const int sx = scissor_int(c.x), sy = scissor_int(static_cast<float>(fb_h) - c.w);
    const int sw = scissor_int(c.z - c.x), sh = scissor_int(c.w - c.y);
    const PixelRect scissor{sx, clamp_coord(static_cast<long long>(fb_h) - sy - sh), clamp_coord(static_cast<long long>(sx) + sw),
                            clamp_coord(static_cast<long long>(fb_h) - sy)};
    const Target target{canvas.data, canvas.stride, canvas.x0, canvas.y0, intersection(scissor, inside), &*last_tex, &columns};
    if (target.clip.empty()) return;

    const std::size_t end = list.index_count(cmd);
    if (end == 0) return;
    const ImDrawIdx* idx = list.idx.data() + cmd.IdxOffset;
    auto vert = [&](std::size_t i, Vert& out) {
      const ImDrawVert* dv = list.vertex(cmd, i);
      if (!dv) return false;
      const ImVec2 p = space.px(dv->pos);
      out = {p.x, p.y, dv->uv.x, dv->uv.y, dv->col};
      return true;
    };
    for (std::size_t i = 0; i + 3 <= end;) {
      Vert q[4];
      if (i + 6 <= end && idx[i + 3] == idx[i] && idx[i + 4] == idx[i + 2] && vert(i, q[0]) && vert(i + 1, q[1]) &&
          vert(i + 2, q[2]) && vert(i + 5, q[3]) && draw_rect(target, q)) {
        i += 6;
        continue;
      }
      if (vert(i, q[0]) && vert(i + 1, q[1]) && vert(i + 2, q[2])) draw_triangle(target, q[0], q[1], q[2]);
      i += 3;
    }
  });
}

}  // namespace qm::native
