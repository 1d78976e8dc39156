/*
 * Gives bounds-checked views of ImGui's draw lists and measures the box of a command's vertices in
 * pixels.
 */
#include "client/native/frame/draw_lists.hpp"

#include <algorithm>
#include <cmath>

namespace qm::native {

DrawListView DrawListView::of(const ImDrawList& l) {
  auto span_of = [](const auto& v) {
    return std::span(v.Data, static_cast<std::size_t>(std::max(v.Size, 0)));
  };
  return {&l, span_of(l.VtxBuffer), span_of(l.IdxBuffer), span_of(l.CmdBuffer)};
}

std::size_t DrawListView::index_count(const ImDrawCmd& c) const {
  // Keeps the subtraction below from wrapping. With 100 indices, offset 90 and 30 elements the
  // count is 10, which vertex_box() rejects as cut short.
  if (c.IdxOffset >= idx.size()) return 0;
  return std::min<std::size_t>(c.ElemCount, idx.size() - c.IdxOffset);
}

std::optional<ImVec4> vertex_box(const DrawListView& list, const ImDrawCmd& c, const PixelSpace& space) {
  const std::size_t n = list.index_count(c);
  if (n == 0 || n < c.ElemCount) return std::nullopt;
  // Starts inside out, so the first vertex sets all four sides.
  ImVec4 box(INFINITY, INFINITY, -INFINITY, -INFINITY);
  for (std::size_t i = 0; i < n; ++i) {
    const ImDrawVert* v = list.vertex(c, i);
    if (!v) return std::nullopt;
    const ImVec2 p = space.px(v->pos);
    box = ImVec4(std::min(box.x, p.x), std::min(box.y, p.y), std::max(box.z, p.x), std::max(box.w, p.y));
  }
  return box;
}

}  // namespace qm::native
