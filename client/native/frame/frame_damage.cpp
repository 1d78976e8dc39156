#include "client/native/frame/frame_damage.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

namespace qm::native {

PixelRect bounding(const PixelRect& a, const PixelRect& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

PixelRect intersection(const PixelRect& a, const PixelRect& b) {
  PixelRect r{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
  return r.empty() ? PixelRect{} : r;
}

namespace {

bool contains(const PixelRect& outer, const PixelRect& inner) {
  return outer.x0 <= inner.x0 && outer.y0 <= inner.y0 && outer.x1 >= inner.x1 && outer.y1 >= inner.y1;
}

}  // namespace

void Damage::add(const PixelRect& r) {
  if (r.empty()) return;
  for (const PixelRect& have : rects_) {
    if (contains(have, r)) return;
  }
  std::erase_if(rects_, [&](const PixelRect& have) { return contains(r, have); });
  rects_.push_back(r);
  while (rects_.size() > kMaxRects) {
    std::size_t best_i = 0, best_j = 1;
    long long best_waste = std::numeric_limits<long long>::max();
    for (std::size_t i = 0; i < rects_.size(); ++i) {
      for (std::size_t j = i + 1; j < rects_.size(); ++j) {
        const long long waste = bounding(rects_[i], rects_[j]).area() - rects_[i].area() - rects_[j].area();
        if (waste < best_waste) best_waste = waste, best_i = i, best_j = j;
      }
    }
    const PixelRect joined = bounding(rects_[best_i], rects_[best_j]);
    rects_.erase(rects_.begin() + static_cast<std::ptrdiff_t>(best_j));
    rects_.erase(rects_.begin() + static_cast<std::ptrdiff_t>(best_i));
    add(joined);
  }
}

void Damage::add(const Damage& other) {
  for (const PixelRect& r : other.rects_) add(r);
}

long long Damage::area() const {
  long long a = 0;
  for (const PixelRect& r : rects_) a += r.area();
  return a;
}

PixelRect Damage::bounds() const {
  PixelRect b;
  for (const PixelRect& r : rects_) b = bounding(b, r);
  return b;
}

DrawnFrame DrawnFrame::capture(const ImDrawData& draw) {
  DrawnFrame f;
  f.display_pos = draw.DisplayPos;
  f.display_size = draw.DisplaySize;
  f.scale = draw.FramebufferScale;
  f.lists.reserve(static_cast<std::size_t>(std::max(draw.CmdListsCount, 0)));
  for (int i = 0; i < draw.CmdListsCount; ++i) {
    const ImDrawList& src = *draw.CmdLists[i];
    List l;
    l.id = &src;
    l.vtx.assign(src.VtxBuffer.begin(), src.VtxBuffer.end());
    l.idx.assign(src.IdxBuffer.begin(), src.IdxBuffer.end());
    l.commands.reserve(static_cast<std::size_t>(src.CmdBuffer.Size));
    for (const ImDrawCmd& c : src.CmdBuffer) {
      l.commands.push_back({c.ClipRect, c.TextureId, c.VtxOffset, c.IdxOffset, c.ElemCount, c.UserCallback != nullptr});
    }
    f.lists.push_back(std::move(l));
  }
  return f;
}

PixelRect DrawnFrame::window() const {
  return {0, 0, static_cast<int>(std::lround(display_size.x * scale.x)),
          static_cast<int>(std::lround(display_size.y * scale.y))};
}

namespace {

using List = DrawnFrame::List;
using Command = DrawnFrame::Command;

// One corner of a triangle as drawn: the vertex it reaches and the command drawing it.
struct Corner {
  std::uint32_t vertex = 0;
  std::uint32_t command = 0;
};

// A list's triangles' corners in drawing order; false when the list cannot be walked
// (a callback may draw anything, an index may point past the vertices).
bool corners(const List& l, std::vector<Corner>& out) {
  out.clear();
  for (std::uint32_t c = 0; c < l.commands.size(); ++c) {
    const Command& cmd = l.commands[c];
    if (cmd.callback) return false;
    if (std::size_t{cmd.idx_offset} + cmd.count > l.idx.size() || cmd.count % 3 != 0) return false;
    for (unsigned i = 0; i < cmd.count; ++i) {
      const std::uint32_t v = static_cast<std::uint32_t>(l.idx[cmd.idx_offset + i]) + cmd.vtx_offset;
      if (v >= l.vtx.size()) return false;
      out.push_back({v, c});
    }
  }
  return true;
}

bool same_clip(const ImVec4& a, const ImVec4& b) { return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w; }

class Geometry {
 public:
  explicit Geometry(const DrawnFrame& f) : f_(f), window_(f.window()) {}

  ImVec2 px(ImVec2 p) const { return {(p.x - f_.display_pos.x) * f_.scale.x, (p.y - f_.display_pos.y) * f_.scale.y}; }

  // Pixels covered by a box in display points, rounded outward with a pixel to spare for
  // anti-aliasing and filtering, inside the clip rectangle and the window.
  PixelRect cover(ImVec2 a, ImVec2 b, const ImVec4& clip) const {
    const ImVec2 c0 = px({clip.x, clip.y}), c1 = px({clip.z, clip.w});
    const float x0 = std::max(a.x, c0.x), y0 = std::max(a.y, c0.y), x1 = std::min(b.x, c1.x), y1 = std::min(b.y, c1.y);
    if (!(x0 < x1 && y0 < y1)) return {};
    auto lo = [](float v) { return static_cast<int>(std::max(std::floor(v) - 1.0f, -1.0e9f)); };
    auto hi = [](float v) { return static_cast<int>(std::min(std::ceil(v) + 1.0f, 1.0e9f)); };
    return intersection({lo(x0), lo(y0), hi(x1), hi(y1)}, window_);
  }

  // Triangle `t` (its first corner's index) of list `l`: its box in window pixels before
  // clipping, its texture coordinates' box and its clip rectangle.
  struct Triangle {
    ImVec2 a{INFINITY, INFINITY}, b{-INFINITY, -INFINITY};
    ImVec4 uv{INFINITY, INFINITY, -INFINITY, -INFINITY};
    const ImVec4* clip = nullptr;
  };
  Triangle triangle_at(const List& l, const std::vector<Corner>& cs, std::size_t t) const {
    Triangle tri;
    for (std::size_t k = t; k < t + 3; ++k) {
      const ImDrawVert& v = l.vtx[cs[k].vertex];
      const ImVec2 p = px(v.pos);
      tri.a = ImVec2(std::min(tri.a.x, p.x), std::min(tri.a.y, p.y));
      tri.b = ImVec2(std::max(tri.b.x, p.x), std::max(tri.b.y, p.y));
      tri.uv = ImVec4(std::min(tri.uv.x, v.uv.x), std::min(tri.uv.y, v.uv.y), std::max(tri.uv.z, v.uv.x),
                      std::max(tri.uv.w, v.uv.y));
    }
    tri.clip = &l.commands[cs[t].command].clip;
    return tri;
  }

  PixelRect triangle(const List& l, const std::vector<Corner>& cs, std::size_t t) const {
    const Triangle tri = triangle_at(l, cs, t);
    return cover(tri.a, tri.b, *tri.clip);
  }

  PixelRect triangles(const List& l, const std::vector<Corner>& cs, std::size_t from, std::size_t to) const {
    PixelRect r;
    for (std::size_t t = from; t + 3 <= to; t += 3) r = bounding(r, triangle(l, cs, t));
    return r;
  }

  // Everything a list draws; a list that cannot be walked counts as its clip rectangles.
  PixelRect whole(const List& l) const {
    std::vector<Corner> cs;
    if (corners(l, cs)) return triangles(l, cs, 0, cs.size());
    PixelRect r;
    for (const Command& c : l.commands) {
      r = bounding(r, cover(px({c.clip.x, c.clip.y}), px({c.clip.z, c.clip.w}), c.clip));
    }
    return r;
  }

  const PixelRect& window() const { return window_; }

 private:
  const DrawnFrame& f_;
  PixelRect window_;
};

// What changed between two versions of one window's list: the triangles between the
// longest shared start and the longest shared end, in the old list and in the new.
void list_damage(const Geometry& old_g, const List& old_l, const Geometry& new_g, const List& new_l, Damage& out) {
  std::vector<Corner> a, b;
  if (!corners(old_l, a) || !corners(new_l, b)) {
    // Callbacks draw what they like: a list with one counts whole once anything differs.
    const bool same = old_l.vtx.size() == new_l.vtx.size() && old_l.idx == new_l.idx &&
                      std::memcmp(old_l.vtx.data(), new_l.vtx.data(), old_l.vtx.size() * sizeof(ImDrawVert)) == 0 &&
                      old_l.commands.size() == new_l.commands.size() &&
                      std::equal(old_l.commands.begin(), old_l.commands.end(), new_l.commands.begin(),
                                 [](const Command& x, const Command& y) {
                                   return same_clip(x.clip, y.clip) && x.texture == y.texture &&
                                          x.vtx_offset == y.vtx_offset && x.idx_offset == y.idx_offset &&
                                          x.count == y.count && x.callback == y.callback;
                                 });
    if (!same) {
      out.add(old_g.whole(old_l));
      out.add(new_g.whole(new_l));
    }
    return;
  }
  auto same = [&](std::size_t i, std::size_t j) {
    const Command& ca = old_l.commands[a[i].command];
    const Command& cb = new_l.commands[b[j].command];
    return ca.texture == cb.texture && same_clip(ca.clip, cb.clip) &&
           std::memcmp(&old_l.vtx[a[i].vertex], &new_l.vtx[b[j].vertex], sizeof(ImDrawVert)) == 0;
  };
  const std::size_t shorter = std::min(a.size(), b.size());
  std::size_t head = 0;
  while (head < shorter && same(head, head)) ++head;
  head -= head % 3;
  std::size_t tail = 0;
  while (tail < shorter - head && same(a.size() - 1 - tail, b.size() - 1 - tail)) ++tail;
  tail -= tail % 3;
  out.add(old_g.triangles(old_l, a, head, a.size() - tail));
  out.add(new_g.triangles(new_l, b, head, b.size() - tail));
}

// Where the texels `r` of a texture drawn by `tri` land in the window (an axis-aligned
// image quad maps texture coordinates to pixels linearly).
PixelRect map_texels(const Geometry& g, const rfb::DirtyRect& r, std::uint32_t w, std::uint32_t h,
                     const Geometry::Triangle& tri) {
  const ImVec4& uv = tri.uv;
  const float u0 = std::max(static_cast<float>(r.x) / static_cast<float>(w), uv.x);
  const float v0 = std::max(static_cast<float>(r.y) / static_cast<float>(h), uv.y);
  const float u1 = std::min(static_cast<float>(r.x + r.width) / static_cast<float>(w), uv.z);
  const float v1 = std::min(static_cast<float>(r.y + r.height) / static_cast<float>(h), uv.w);
  if (!(u0 < u1 && v0 < v1)) return {};
  if (!(uv.z > uv.x && uv.w > uv.y)) return g.cover(tri.a, tri.b, *tri.clip);
  auto at = [](float t, float t0, float t1, float p0, float p1) { return p0 + (t - t0) / (t1 - t0) * (p1 - p0); };
  const ImVec2 a(at(u0, uv.x, uv.z, tri.a.x, tri.b.x), at(v0, uv.y, uv.w, tri.a.y, tri.b.y));
  const ImVec2 b(at(u1, uv.x, uv.z, tri.a.x, tri.b.x), at(v1, uv.y, uv.w, tri.a.y, tri.b.y));
  return intersection(g.cover(a, b, *tri.clip), g.cover(tri.a, tri.b, *tri.clip));
}

void texture_damage(const Geometry& g, const DrawnFrame& f, const TextureChanges& t, Damage& out) {
  const bool texels = t.texture != nullptr && t.width != 0 && t.height != 0 && !t.texels.empty();
  if (t.whole.empty() && !texels) return;
  std::vector<Corner> cs;
  for (const List& l : f.lists) {
    if (!corners(l, cs)) {
      out.add(g.whole(l));
      continue;
    }
    PixelRect whole;
    for (std::size_t i = 0; i + 3 <= cs.size(); i += 3) {
      const ImTextureID tex = l.commands[cs[i].command].texture;
      if (std::find(t.whole.begin(), t.whole.end(), tex) != t.whole.end()) {
        whole = bounding(whole, g.triangle(l, cs, i));
      } else if (texels && tex == t.texture) {
        const Geometry::Triangle tri = g.triangle_at(l, cs, i);
        for (const rfb::DirtyRect& r : t.texels) out.add(map_texels(g, r, t.width, t.height, tri));
      }
    }
    out.add(whole);
  }
}

}  // namespace

Damage frame_damage(const DrawnFrame& shown, const DrawnFrame& next, const TextureChanges& textures) {
  Damage out;
  const Geometry old_g(shown), new_g(next);
  if (shown.display_pos.x != next.display_pos.x || shown.display_pos.y != next.display_pos.y ||
      shown.display_size.x != next.display_size.x || shown.display_size.y != next.display_size.y ||
      shown.scale.x != next.scale.x || shown.scale.y != next.scale.y) {
    out.add(new_g.window());
    return out;
  }
  std::unordered_map<const void*, const List*> old_by_id;
  for (const List& l : shown.lists) old_by_id.emplace(l.id, &l);
  std::unordered_map<const void*, const List*> new_by_id;
  for (const List& l : next.lists) new_by_id.emplace(l.id, &l);

  // Windows that came or went; the others must keep their order, or what overlaps them
  // changes everywhere.
  std::vector<const List*> kept_old, kept_new;
  for (const List& l : shown.lists) {
    if (new_by_id.count(l.id)) {
      kept_old.push_back(&l);
    } else {
      out.add(old_g.whole(l));
    }
  }
  for (const List& l : next.lists) {
    if (old_by_id.count(l.id)) {
      kept_new.push_back(&l);
    } else {
      out.add(new_g.whole(l));
    }
  }
  for (std::size_t i = 0; i < kept_old.size(); ++i) {
    if (kept_old[i]->id != kept_new[i]->id) {
      out.clear();
      out.add(new_g.window());
      return out;
    }
    list_damage(old_g, *kept_old[i], new_g, *kept_new[i], out);
  }
  texture_damage(new_g, next, textures, out);
  return out;
}

}  // namespace qm::native
