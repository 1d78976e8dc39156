#pragma once
// What puts a frame's changed area on the window: OpenGL (gl_present.hpp), or the CPU
// drawing into an X image (cpu_present.hpp). GUI thread only.

#include <imgui.h>

#include <cstddef>

#include "client/native/frame/frame_damage.hpp"

namespace qm::native {

class WindowPainter {
 public:
  virtual ~WindowPainter() = default;
  // The pixels to draw for a frame whose picture changed in `damage`: the whole window
  // when `everything`, or whatever more the painter's buffers need.
  virtual Damage area_to_draw(const Damage& damage, const PixelRect& window, bool everything) = 0;
  // Draws `draw` inside `area` only, over the clear colour.
  virtual void draw(ImDrawData& draw, const Damage& area, const PixelRect& window, const ImVec4& clear) = 0;
  // Puts the frame drawn in `area` (its own damage `damage`) on the window.
  virtual void present(const Damage& area, const Damage& damage, const PixelRect& window) = 0;
  // Pixels the window got from elsewhere (the desktop's direct path).
  virtual void note_window_written(const PixelRect& r) = 0;
  // Whether the next frame must be drawn whole.
  virtual bool resized() const = 0;
  // Memory kept for the next frames, given back while nothing is drawn: how many bytes.
  virtual std::size_t release_unused() { return 0; }
};

}  // namespace qm::native
