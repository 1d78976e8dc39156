#pragma once
// What draws the GUI into the window: one painter per way of drawing, chosen once when the
// window opens (painted_window.hpp) and never asked about again. With graphics hardware
// it is OpenGL (gl_painter.hpp); where OpenGL would only draw on the CPU, the client draws
// the draw lists itself into an image the X server reads (cpu_painter.hpp). Each keeps its
// textures and draws only the damaged part of a frame. GUI thread only.

#include <imgui.h>

#include "client/native/frame/frame_damage.hpp"
#include "client/native/frame/pixel_rect.hpp"
#include "client/native/ui/desktop_texture.hpp"
#include "client/native/ui/glyph_atlas.hpp"
#include "client/native/ui/textures.hpp"

namespace qm::native {

// What shows where nothing is drawn: RGB (12, 12, 12) at alpha 180.
inline const ImVec4 kClearColour(12.0f / 255.0f, 12.0f / 255.0f, 12.0f / 255.0f, 180.0f / 255.0f);

class WindowPainter {
 public:
  virtual ~WindowPainter() = default;

  // Where the GUI's textures live while this painter draws.
  virtual TextureBackend& textures() = 0;
  // The font atlas's texture, which takes the glyphs found between frames.
  virtual ui::FontTexture& font_texture() = 0;

  // Before ImGui's new frame.
  virtual void new_frame() = 0;
  // Draws the frame where its picture changed (`changed`), or the whole window when
  // `whole`, over the clear colour, into what present() puts on the window.
  virtual void draw(ImDrawData& draw, const Damage& changed, const PixelRect& window, bool whole) = 0;
  // Puts what draw() drew on the window, and waits until it is there.
  virtual void present() = 0;
  // Whether the next frame must be drawn whole (the window changed size under the last).
  virtual bool needs_whole_frame() const { return false; }
  // Pixels the window got from elsewhere (the desktop's direct path).
  virtual void note_window_written(const PixelRect&) {}
  // While the window has shown only the desktop for a while: gives back the memory kept
  // for drawing. The loop gives back the pixels of the desktop texture (`desktop`) itself,
  // right after. Logged once.
  virtual void release_unused(const DesktopDamage& desktop) = 0;
};

}  // namespace qm::native
