/*
 * Turns the difference between two captured frames into a short list of pixel rectangles, and
 * reads two more answers from live draw data: a digest of the frame, and the place where a texture
 * shows unscaled and uncovered. frame_damage pairs the lists of both frames by id, gives each pair
 * to list_damage and then adds texture writes through texture_damage. Both flatten a list into
 * triangle corners and measure those with Geometry, which holds one frame's scale and window. The
 * resulting rectangles go through Damage::add, which keeps their number bounded. A list that
 * cannot be walked widens the damage to its clip rectangles.
 */
#include "client/native/frame/frame_damage.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>
#include <unordered_map>

namespace qm::native {

namespace {

// Shared edges count as contained, so a rectangle contains its own duplicate.
bool contains(const PixelRect& outer, const PixelRect& inner) {
  return outer.x0 <= inner.x0 && outer.y0 <= inner.y0 && outer.x1 >= inner.x1 && outer.y1 >= inner.y1;
}

}  // namespace

// On return there are at most kMaxRects rectangles, none empty and none inside another. Rectangles
// may still overlap, so a pixel can be covered more than once.
void Damage::add(const PixelRect& r) {
  if (r.empty()) return;
  for (const PixelRect& have : rects_) {
    if (contains(have, r)) return;
  }
  // The new rectangle replaces those it swallows, which can free enough room to avoid a merge
  // below.
  std::erase_if(rects_, [&](const PixelRect& have) { return contains(r, have); });
  rects_.push_back(r);
  while (rects_.size() > kMaxRects) {
    // Waste is the area the joint box adds beyond the two rectangles, and overlap makes it
    // negative. Two 10x10 squares shifted by 5 in x have a 15x10 box, so 150 - 100 - 100 = -50,
    // and they merge before a pair that is merely close.
    std::size_t best_i = 0, best_j = 1;
    long long best_waste = std::numeric_limits<long long>::max();
    for (std::size_t i = 0; i < rects_.size(); ++i) {
      for (std::size_t j = i + 1; j < rects_.size(); ++j) {
        const long long waste = bounding(rects_[i], rects_[j]).area() - rects_[i].area() - rects_[j].area();
        if (waste < best_waste) best_waste = waste, best_i = i, best_j = j;
      }
    }
    const PixelRect joined = bounding(rects_[best_i], rects_[best_j]);
    // best_j is the larger index, so erasing it first leaves best_i pointing at the right element.
    rects_.erase(rects_.begin() + static_cast<std::ptrdiff_t>(best_j));
    rects_.erase(rects_.begin() + static_cast<std::ptrdiff_t>(best_i));
    // The joined box may contain other rectangles, so it goes through add again. The recursion
    // ends because each round takes two rectangles out and puts at most one back.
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

// The buffers are copied in full because ImGui reuses its own for the next frame. Null lists are
// skipped, so there can be fewer copies than CmdListsCount.
DrawnFrame DrawnFrame::capture(const ImDrawData& draw) {
  DrawnFrame f;
  f.display_pos = draw.DisplayPos;
  f.display_size = draw.DisplaySize;
  f.scale = draw.FramebufferScale;
  f.lists.reserve(static_cast<std::size_t>(std::max(draw.CmdListsCount, 0)));
  for_each_list(draw, [&](const DrawListView& src) {
    f.lists.push_back({src.id, {src.vtx.begin(), src.vtx.end()}, {src.idx.begin(), src.idx.end()},
                       {src.commands.begin(), src.commands.end()}});
  });
  return f;
}

// Rounds to the nearest pixel: 801 display points at scale 1.25 give 1001.25, so 1001 pixels.
PixelRect DrawnFrame::window() const {
  return {0, 0, static_cast<int>(std::lround(display_size.x * scale.x)),
          static_cast<int>(std::lround(display_size.y * scale.y))};
}

namespace {

using List = DrawnFrame::List;

// One corner of a triangle as drawn: the vertex it reaches and the command drawing it.
struct Corner {
  // Points into the list's vertex buffer, so a corner is valid only as long as that list is.
  const ImDrawVert* vertex = nullptr;
  std::uint32_t command = 0;
};

// A list's triangles' corners in drawing order; false when the list cannot be walked
// (a callback may draw anything, an index may point past the vertices).
bool corners(const DrawListView& l, std::vector<Corner>& out) {
  // Callers may reuse one vector for many lists. After a false return it holds a partial result
  // that must not be read.
  out.clear();
  for (std::uint32_t c = 0; c < l.commands.size(); ++c) {
    const ImDrawCmd& cmd = l.commands[c];
    if (cmd.UserCallback) return false;
    // index_count falls short of ElemCount when the command runs past the index buffer. Whole
    // triangles per command keep every third corner a triangle's start, which the rounding in
    // list_damage and the steps of three rely on.
    if (l.index_count(cmd) != cmd.ElemCount || cmd.ElemCount % 3 != 0) return false;
    for (unsigned i = 0; i < cmd.ElemCount; ++i) {
      const ImDrawVert* v = l.vertex(cmd, i);
      if (!v) return false;
      out.push_back({v, c});
    }
  }
  return true;
}

bool same_clip(const ImVec4& a, const ImVec4& b) { return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w; }

// Offsets matter here, unlike in the triangle comparison, because this serves lists that are
// compared as raw buffers.
bool same_command(const ImDrawCmd& x, const ImDrawCmd& y) {
  return same_clip(x.ClipRect, y.ClipRect) && x.TextureId == y.TextureId && x.VtxOffset == y.VtxOffset &&
         x.IdxOffset == y.IdxOffset && x.ElemCount == y.ElemCount && (x.UserCallback != nullptr) == (y.UserCallback != nullptr);
}

// Turns one frame's display points into window pixels. Old and new frames each get their own, so
// each list is measured with the frame it came from.
class Geometry {
 public:
  explicit Geometry(const DrawnFrame& f) : space_(f.space()), window_(f.window()) {}

  // Pixels covered by a box in window pixels, rounded outward with a pixel to spare for
  // anti-aliasing and filtering, inside the clip rectangle (display points) and the window.
  PixelRect cover(ImVec2 a, ImVec2 b, const ImVec4& clip) const {
    const ImVec4 c = space_.px(clip);
    // Clipping comes before the outward rounding, so the result may reach slightly past the clip
    // rectangle, but not past the window.
    const float x0 = std::max(a.x, c.x), y0 = std::max(a.y, c.y), x1 = std::min(b.x, c.z), y1 = std::min(b.y, c.w);
    // Written as a negation so that a NaN reaching the comparison also gives an empty rectangle.
    if (!(x0 < x1 && y0 < y1)) return {};
    // An edge at 10.3 becomes 9, and a far edge at 20.2 becomes 22. The limits of 1e9 apply before
    // the cast, since converting a float outside int's range is undefined.
    auto lo = [](float v) { return static_cast<int>(std::max(std::floor(v) - 1.0f, -1.0e9f)); };
    auto hi = [](float v) { return static_cast<int>(std::min(std::ceil(v) + 1.0f, 1.0e9f)); };
    return intersection({lo(x0), lo(y0), hi(x1), hi(y1)}, window_);
  }

  // Triangle `t` (its first corner's index) of list `l`: its box in window pixels before
  // clipping, its texture coordinates' box and its clip rectangle.
  struct Triangle {
    // Starts inside out, so the first corner replaces both ends.
    ImVec2 a{INFINITY, INFINITY}, b{-INFINITY, -INFINITY};
    ImVec4 uv{INFINITY, INFINITY, -INFINITY, -INFINITY};
    const ImVec4* clip = nullptr;
  };
  Triangle triangle_at(const DrawListView& l, const std::vector<Corner>& cs, std::size_t t) const {
    Triangle tri;
    for (std::size_t k = t; k < t + 3; ++k) {
      const ImDrawVert& v = *cs[k].vertex;
      const ImVec2 p = space_.px(v.pos);
      tri.a = ImVec2(std::min(tri.a.x, p.x), std::min(tri.a.y, p.y));
      tri.b = ImVec2(std::max(tri.b.x, p.x), std::max(tri.b.y, p.y));
      tri.uv = ImVec4(std::min(tri.uv.x, v.uv.x), std::min(tri.uv.y, v.uv.y), std::max(tri.uv.z, v.uv.x),
                      std::max(tri.uv.w, v.uv.y));
    }
    // The first corner's command speaks for all three, because corners admits only commands made
    // of whole triangles.
    tri.clip = &l.commands[cs[t].command].ClipRect;
    return tri;
  }

  PixelRect triangle(const DrawListView& l, const std::vector<Corner>& cs, std::size_t t) const {
    const Triangle tri = triangle_at(l, cs, t);
    return cover(tri.a, tri.b, *tri.clip);
  }

  // An empty range gives an empty rectangle, which Damage::add ignores.
  PixelRect triangles(const DrawListView& l, const std::vector<Corner>& cs, std::size_t from, std::size_t to) const {
    PixelRect r;
    for (std::size_t t = from; t + 3 <= to; t += 3) r = bounding(r, triangle(l, cs, t));
    return r;
  }

  // Everything a list draws; a list that cannot be walked counts as its clip rectangles.
  PixelRect whole(const DrawListView& l) const {
    std::vector<Corner> cs;
    if (corners(l, cs)) return triangles(l, cs, 0, cs.size());
    PixelRect r;
    for (const ImDrawCmd& c : l.commands) {
      const ImVec4 box = space_.px(c.ClipRect);
      r = bounding(r, cover(ImVec2(box.x, box.y), ImVec2(box.z, box.w), c.ClipRect));
    }
    return r;
  }

  const PixelRect& window() const { return window_; }

 private:
  PixelSpace space_;
  PixelRect window_;
};

// What changed between two versions of one window's list: the triangles between the
// longest shared start and the longest shared end, in the old list and in the new.
void list_damage(const Geometry& old_g, const DrawListView& old_l, const Geometry& new_g, const DrawListView& new_l,
                 Damage& out) {
  std::vector<Corner> a, b;
  if (!corners(old_l, a) || !corners(new_l, b)) {
    // Callbacks draw what they like: a list with one counts whole once anything differs.
    const bool same = old_l.vtx.size() == new_l.vtx.size() && std::ranges::equal(old_l.idx, new_l.idx) &&
                      std::memcmp(old_l.vtx.data(), new_l.vtx.data(), old_l.vtx.size_bytes()) == 0 &&
                      std::ranges::equal(old_l.commands, new_l.commands, same_command);
    if (!same) {
      out.add(old_g.whole(old_l));
      out.add(new_g.whole(new_l));
    }
    return;
  }
  // Compares what a corner draws, not its index or offsets. Vertices inserted earlier in the list
  // shift later indices, yet the later triangles still match.
  auto same = [&](std::size_t i, std::size_t j) {
    const ImDrawCmd& ca = old_l.commands[a[i].command];
    const ImDrawCmd& cb = new_l.commands[b[j].command];
    return ca.TextureId == cb.TextureId && same_clip(ca.ClipRect, cb.ClipRect) &&
           std::memcmp(a[i].vertex, b[j].vertex, sizeof(ImDrawVert)) == 0;
  };
  const std::size_t shorter = std::min(a.size(), b.size());
  std::size_t head = 0;
  while (head < shorter && same(head, head)) ++head;
  // Back to a triangle's start. With 12 corners on both sides and only corner 4 changed, head goes
  // from 4 to 3 and tail from 7 to 6, leaving corners 3 to 5: the one changed triangle.
  head -= head % 3;
  // The tail may use only what the head left over. If one triangle becomes two identical ones, the
  // head takes 3 corners and the tail none, so the added triangle is still reported.
  std::size_t tail = 0;
  while (tail < shorter - head && same(a.size() - 1 - tail, b.size() - 1 - tail)) ++tail;
  tail -= tail % 3;
  // The old place needs drawing too, or something that moved or vanished would stay visible there.
  out.add(old_g.triangles(old_l, a, head, a.size() - tail));
  out.add(new_g.triangles(new_l, b, head, b.size() - tail));
}

// Where the texels `r` of a texture drawn by `tri` land in the window (an axis-aligned
// image quad maps texture coordinates to pixels linearly).
PixelRect map_texels(const Geometry& g, const rfb::DirtyRect& r, std::uint32_t w, std::uint32_t h,
                     const Geometry::Triangle& tri) {
  // The dirty texels are cut to the part of the texture this triangle spans, then carried over in
  // proportion. In a texture 100 wide drawn from x 50 to 250, texels 10 to 30 become u 0.1 to 0.3
  // and land at about x 70 to 110.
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

// Only the new frame's lists are walked: whatever the old frame drew elsewhere is already damage
// from the list comparison.
void texture_damage(const Geometry& g, const DrawnFrame& f, const TextureChanges& t, Damage& out) {
  // Zero sizes are ruled out here because map_texels divides by them.
  const bool texels = t.texture != nullptr && t.width != 0 && t.height != 0 && !t.texels.empty();
  if (t.whole.empty() && !texels) return;
  std::vector<Corner> cs;
  for (const List& list : f.lists) {
    const DrawListView l = list.view();
    if (!corners(l, cs)) {
      // It is unknown which textures such a list uses, so a write to any texture damages it.
      out.add(g.whole(l));
      continue;
    }
    // One box per list gathers these triangles, so a texture used by many of them, such as a
    // font's, does not push each one through the merging in Damage::add.
    PixelRect whole;
    for (std::size_t i = 0; i + 3 <= cs.size(); i += 3) {
      const ImTextureID tex = l.commands[cs[i].command].TextureId;
      if (std::find(t.whole.begin(), t.whole.end(), tex) != t.whole.end()) {
        whole = bounding(whole, g.triangle(l, cs, i));
      } else if (texels && tex == t.texture) {
        const Geometry::Triangle tri = g.triangle_at(l, cs, i);
        // Both halves of an axis-aligned quad have the same box and so map to the same rectangle,
        // and Damage::add drops the second.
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
    // With another origin, size or scale the same vertices land on other pixels, so comparing
    // lists would prove nothing.
    out.add(new_g.window());
    return out;
  }
  // Both maps hold pointers into the frames passed in, which outlive this call.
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
      out.add(old_g.whole(l.view()));
    }
  }
  for (const List& l : next.lists) {
    if (old_by_id.count(l.id)) {
      kept_new.push_back(&l);
    } else {
      out.add(new_g.whole(l.view()));
    }
  }
  // With each id appearing once per frame, both vectors hold the same set of ids and one index
  // serves both. From A B C to A C D, B and D are damaged whole while A and C are compared; from A
  // B to B A, the first pair differs and the whole window is drawn.
  for (std::size_t i = 0; i < kept_old.size(); ++i) {
    if (kept_old[i]->id != kept_new[i]->id) {
      out.clear();
      out.add(new_g.window());
      return out;
    }
    list_damage(old_g, kept_old[i]->view(), new_g, kept_new[i]->view(), out);
  }
  texture_damage(new_g, next, textures, out);
  return out;
}

// Mixing depends on order, so the same lists stacked differently give another digest. std::hash
// may differ between programs and runs, so the value is only good for comparison within this
// process.
std::uint64_t draw_digest(const ImDrawData& d) {
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](std::string_view bytes) { h = (h ^ std::hash<std::string_view>{}(bytes)) * 1099511628211ull; };
  auto mix_value = [&mix](const auto& v) { mix(std::string_view(reinterpret_cast<const char*>(&v), sizeof v)); };
  auto mix_span = [&mix](auto s) { mix(std::string_view(reinterpret_cast<const char*>(s.data()), s.size_bytes())); };
  mix_value(d.DisplayPos);
  mix_value(d.DisplaySize);
  mix_value(d.FramebufferScale);
  mix_value(d.CmdListsCount);
  for_each_list(d, [&](const DrawListView& list) {
    mix_span(list.vtx);
    mix_span(list.idx);
    for (const ImDrawCmd& cmd : list.commands) {
      // Fields are mixed one by one, since the bytes of the whole struct could include padding
      // with arbitrary contents.
      mix_value(cmd.ClipRect);
      mix_value(cmd.TextureId);
      mix_value(cmd.VtxOffset);
      mix_value(cmd.IdxOffset);
      mix_value(cmd.ElemCount);
      mix_value(cmd.UserCallback);
      mix_value(cmd.UserCallbackData);
    }
  });
  return h;
}

std::optional<DesktopPlacement> find_unobstructed_desktop(const ImDrawData& draw, ImTextureID texture,
                                                          std::uint32_t width, std::uint32_t height) {
  if (!texture) return std::nullopt;
  const PixelSpace space = PixelSpace::of(draw);
  // Allows for float error from scaling: 99.995 passes as whole, 99.5 does not.
  auto whole = [](float v) { return std::fabs(v - std::round(v)) < 0.01f; };
  std::optional<ImVec4> image;
  bool obstructed = false;
  for_each_command(draw, [&](const DrawListView& list, const ImDrawCmd& cmd) {
    // Commands come in drawing order, so only those after the picture can cover it. A callback
    // before it is let through, because image is still empty then.
    if (cmd.UserCallback) {
      // ResetRenderState draws nothing; any other callback may draw anything.
      obstructed = image && cmd.UserCallback != ImDrawCallback_ResetRenderState;
      return !obstructed;
    }
    // An empty command has no vertex box, and without this exit it would be taken below for one
    // that may cover the picture.
    if (cmd.ElemCount == 0) return true;
    const std::optional<ImVec4> box = vertex_box(list, cmd, space);
    const ImVec4 clip = space.px(cmd.ClipRect);
    if (cmd.TextureId == texture) {
      // One quad, white, the whole texture, texel for pixel, not cut by its clip rectangle.
      obstructed = image || cmd.ElemCount != 6 || !box;
      // Past this point the box exists, which means all six indices reach a vertex, so the
      // pointers below can be dereferenced.
      if (obstructed) return false;
      ImVec4 uv(INFINITY, INFINITY, -INFINITY, -INFINITY);
      for (unsigned i = 0; i < 6; ++i) {
        const ImDrawVert& v = *list.vertex(cmd, i);
        if (v.col != IM_COL32_WHITE) obstructed = true;
        uv = ImVec4(std::min(uv.x, v.uv.x), std::min(uv.y, v.uv.y), std::max(uv.z, v.uv.x), std::max(uv.w, v.uv.y));
      }
      const ImVec4& b = *box;
      obstructed = obstructed || uv.x != 0.0f || uv.y != 0.0f || uv.z != 1.0f || uv.w != 1.0f || !whole(b.x) ||
                   !whole(b.y) || std::fabs((b.z - b.x) - static_cast<float>(width)) > 0.01f ||
                   std::fabs((b.w - b.y) - static_cast<float>(height)) > 0.01f || clip.x > b.x + 0.01f ||
                   clip.y > b.y + 0.01f || clip.z < b.z - 0.01f || clip.w < b.w - 0.01f;
      if (obstructed) return false;
      image = ImVec4(std::round(b.x), std::round(b.y), std::round(b.z), std::round(b.w));
      return true;
    }
    // Whatever is drawn before the picture lies beneath it.
    if (!image) return true;
    // Drawn later: it must stay clear of the picture.
    if (!box) {
      // Its extent is unknown, so it counts as covering the picture.
      obstructed = true;
      return false;
    }
    // Only the part left by the clip rectangle counts: a scrolled panel whose vertices run under
    // the picture does not obstruct it if its clip stops short.
    const ImVec4 b(std::max(box->x, clip.x), std::max(box->y, clip.y), std::min(box->z, clip.z), std::min(box->w, clip.w));
    // Strict comparisons let neighbours touch: with a picture ending at x 800, a toolbar starting
    // at 800 is clear of it. Colour is not looked at, so a fully transparent shape still
    // obstructs.
    obstructed = b.x < b.z && b.y < b.w && b.x < image->z && b.z > image->x && b.y < image->w && b.w > image->y;
    return !obstructed;
  });
  // image stays set when a later command covers it, so both have to be checked.
  if (!image || obstructed) return std::nullopt;
  return DesktopPlacement{static_cast<int>(image->x), static_cast<int>(image->y)};
}

}  // namespace qm::native
