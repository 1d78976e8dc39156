#pragma once
// Which pixels of the window a new frame changes. The draw lists of the frame the window
// shows are kept; a new frame's lists are compared with them list by list, and within a
// list over the triangles in drawing order: what both share at the start and at the end
// is the same picture, and the changed triangles between (old and new alike) bound the
// damage. A hover colour, a caret or a line of new text thus damages the few pixels it
// covers, not the window. Pure functions over ImGui's draw data; GUI thread only.

#include <imgui.h>

#include <cstdint>
#include <vector>

#include "client/core/rfb/framebuffer.hpp"

namespace qm::native {

// Window pixels: x0, y0 inclusive, x1, y1 exclusive, from the top-left corner.
struct PixelRect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  long long area() const { return empty() ? 0 : static_cast<long long>(x1 - x0) * (y1 - y0); }
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

PixelRect bounding(const PixelRect& a, const PixelRect& b);
PixelRect intersection(const PixelRect& a, const PixelRect& b);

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
  struct Command {
    ImVec4 clip;
    ImTextureID texture = nullptr;
    unsigned vtx_offset = 0, idx_offset = 0, count = 0;
    bool callback = false;
  };
  struct List {
    const void* id = nullptr;  // the ImDrawList, which belongs to one window for its life
    std::vector<ImDrawVert> vtx;
    std::vector<ImDrawIdx> idx;
    std::vector<Command> commands;
  };
  ImVec2 display_pos{0, 0}, display_size{0, 0}, scale{1, 1};
  std::vector<List> lists;

  static DrawnFrame capture(const ImDrawData& draw);
  PixelRect window() const;  // the whole window in pixels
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

}  // namespace qm::native
