#pragma once
// One walk over Dear ImGui's draw lists, for everything that reads them: the CPU renderer,
// the damage between two frames, the search for the desktop drawn 1:1, the frame's digest
// and the clip rectangles OpenGL's painter cuts to the damage. A list is seen through a
// view (ImGui's own, or the copy the damage keeps of the frame on the window), and a
// command's indices are checked against its list's vertices here, once, so draw data of
// any shape never reads outside its buffers. GUI thread only.

#include <imgui.h>

#include <cstddef>
#include <optional>
#include <span>
#include <type_traits>

namespace qm::native {

// Window pixels of a frame's display points.
struct PixelSpace {
  ImVec2 origin{0, 0}, scale{1, 1};

  static PixelSpace of(const ImDrawData& d) { return {d.DisplayPos, d.FramebufferScale}; }
  ImVec2 px(ImVec2 p) const { return {(p.x - origin.x) * scale.x, (p.y - origin.y) * scale.y}; }
  // A clip rectangle (x0, y0, x1, y1 in display points) in window pixels.
  ImVec4 px(const ImVec4& clip) const {
    const ImVec2 a = px(ImVec2(clip.x, clip.y)), b = px(ImVec2(clip.z, clip.w));
    return {a.x, a.y, b.x, b.y};
  }
};

// One draw list's vertices, indices and commands.
struct DrawListView {
  const void* id = nullptr;  // the ImDrawList, which belongs to one window for its life
  std::span<const ImDrawVert> vtx;
  std::span<const ImDrawIdx> idx;
  std::span<const ImDrawCmd> commands;

  static DrawListView of(const ImDrawList& l);
  // How many of the command's indices lie in the list's index buffer.
  std::size_t index_count(const ImDrawCmd& c) const;
  // The vertex the command's i-th index reaches (i below index_count); null when it lies
  // outside the list's vertices.
  const ImDrawVert* vertex(const ImDrawCmd& c, std::size_t i) const {
    const std::size_t k = std::size_t{c.VtxOffset} + idx[c.IdxOffset + i];
    return k < vtx.size() ? &vtx[k] : nullptr;
  }
};

// The lists of a frame in drawing order: f(const DrawListView&).
template <class F>
void for_each_list(const ImDrawData& d, F&& f) {
  if (!d.CmdLists) return;
  for (int l = 0; l < d.CmdListsCount; ++l) {
    if (d.CmdLists[l]) f(DrawListView::of(*d.CmdLists[l]));
  }
}

// Every command of every list in drawing order: f(const DrawListView&, const ImDrawCmd&).
// When f returns a bool, false ends the walk, and so does the walk's own result.
template <class F>
bool for_each_command(const ImDrawData& d, F&& f) {
  bool go_on = true;
  for_each_list(d, [&](const DrawListView& list) {
    for (const ImDrawCmd& c : list.commands) {
      if (!go_on) return;
      if constexpr (std::is_same_v<std::invoke_result_t<F&, const DrawListView&, const ImDrawCmd&>, bool>) {
        go_on = f(list, c);
      } else {
        f(list, c);
      }
    }
  });
  return go_on;
}

// Every command's clip rectangle, to be changed in place: f(ImVec4&).
template <class F>
void for_each_clip(ImDrawData& d, F&& f) {
  if (!d.CmdLists) return;
  for (int l = 0; l < d.CmdListsCount; ++l) {
    if (!d.CmdLists[l]) continue;
    for (ImDrawCmd& c : d.CmdLists[l]->CmdBuffer) f(c.ClipRect);
  }
}

// The box (x0, y0, x1, y1 in window pixels) of a command's vertices; none when it has none
// or one of its indices reaches outside the list.
std::optional<ImVec4> vertex_box(const DrawListView& list, const ImDrawCmd& c, const PixelSpace& space);

}  // namespace qm::native
