#pragma once
// Which pixels of the window a new frame changes. The draw lists of the frame the window
// shows are kept; a new frame's lists are compared with them list by list, and within a
// list over the triangles in drawing order: what both share at the start and at the end
// is the same picture, and the changed triangles between (old and new alike) bound the
// damage. A hover colour, a caret or a line of new text thus damages the few pixels it
// covers, not the window. The digest of a frame and where the desktop shows 1:1 are read
// from the same lists. Pure functions over ImGui's draw data; GUI thread only.

#include <imgui.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "client/core/rfb/framebuffer.hpp"
#include "client/native/frame/draw_lists.hpp"
#include "client/native/frame/pixel_rect.hpp"

namespace qm::native {

// A few rectangles that together cover what changed. Kept few: once there are more than
// `max` the two whose joint bounding box wastes the least area are merged, so a handful
// of passes draw it and a scattered change never costs more than the window.
class Damage {
 public:
  static constexpr std::size_t kMaxRects = 4;

  void add(const PixelRect& r);
  void add(const Damage& other);
  void clear() { rects_.clear(); }
  bool empty() const { return rects_.empty(); }
  const std::vector<PixelRect>& rects() const { return rects_; }
  long long area() const;  // of the rectangles, counting overlaps twice
  PixelRect bounds() const;

 private:
  std::vector<PixelRect> rects_;
};

// The draw lists of one frame, copied so the next frame can be compared with them.
struct DrawnFrame {
  struct List {
    const void* id = nullptr;  // the ImDrawList, which belongs to one window for its life
    std::vector<ImDrawVert> vtx;
    std::vector<ImDrawIdx> idx;
    std::vector<ImDrawCmd> commands;
    DrawListView view() const { return {id, vtx, idx, commands}; }
  };
  ImVec2 display_pos{0, 0}, display_size{0, 0}, scale{1, 1};
  std::vector<List> lists;

  static DrawnFrame capture(const ImDrawData& draw);
  PixelRect window() const;  // the whole window in pixels
  PixelSpace space() const { return {display_pos, scale}; }
};

// Texture pixels that changed after the shown frame was drawn.
struct TextureChanges {
  // Textures written anywhere: everything drawn with them is damaged.
  std::vector<ImTextureID> whole;
  // Texels of one texture (the desktop's), mapped through the quads that draw it.
  ImTextureID texture = nullptr;
  std::uint32_t width = 0, height = 0;
  std::vector<rfb::DirtyRect> texels;
};

// The pixels in which `next` differs from `shown`, given the texture writes between them.
// Everything when the window's size, origin or scale changed, or when windows changed
// their order.
Damage frame_damage(const DrawnFrame& shown, const DrawnFrame& next, const TextureChanges& textures);

// A digest of what the frame draws: when it matches the frame on the window, and no
// texture took new pixels, drawing again would put the same picture there.
std::uint64_t draw_digest(const ImDrawData& draw);

// Where the desktop texture shows in the window, in window pixels, drawn 1:1.
struct DesktopPlacement {
  int x = 0, y = 0;
};

// In the frame's draw lists: the single quad that draws texture `texture` (width x height
// texels) at 1:1 on whole window pixels, with nothing drawn over any part of it later.
// None when the texture is drawn otherwise (scaled, cut, several times, tinted) or when
// something covers it: then only a painter can show its changes.
std::optional<DesktopPlacement> find_unobstructed_desktop(const ImDrawData& draw, ImTextureID texture,
                                                          std::uint32_t width, std::uint32_t height);

}  // namespace qm::native
