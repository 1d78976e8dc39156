#pragma once
// What draws the GUI into the window: one painter per way of drawing, chosen once when the
// window opens (renderer_choice.hpp) and never asked about again. With graphics hardware
// it is OpenGL (gl_painter.hpp); where OpenGL would only draw on the CPU, the client draws
// the draw lists itself into an image the X server reads (cpu_painter.hpp). Each keeps its
// textures and draws only the damaged part of a frame. Where a frame costs more than
// copying the desktop's changed pixels (the CPU draws it), the desktop's changes can also
// go to the window without the painter (desktop_present.hpp). GUI thread only.

#include <imgui.h>

#include <memory>
#include <string>

#include "client/core/base/result.hpp"
#include "client/native/frame/desktop_present.hpp"
#include "client/native/frame/frame_damage.hpp"
#include "client/native/frame/renderer_choice.hpp"
#include "client/native/frame/x_window.hpp"
#include "client/native/ui/textures.hpp"
#include "input_bridge/imgui_feed.hpp"
#include "input_bridge/sdl_window.hpp"
#include "input_bridge/viewport.hpp"

namespace qm::native {

// What shows where nothing is drawn: RGB (12, 12, 12) at alpha 180.
inline const ImVec4 kClearColour(12.0f / 255.0f, 12.0f / 255.0f, 12.0f / 255.0f, 180.0f / 255.0f);

class WindowPainter {
 public:
  virtual ~WindowPainter() = default;

  // Where the GUI's textures live while this painter draws.
  virtual TextureBackend& textures() = 0;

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
  // for drawing, the desktop texture's pixels where they are a copy included. Logged once.
  virtual void release_unused(GuiTextures& textures) = 0;
};

// The window and everything that draws into it. Declared in the order they are made, so
// released the other way round: the painter and the desktop's direct path before the window.
struct PaintedWindow {
  std::unique_ptr<input::SdlWindow> window;
  std::unique_ptr<XWindow> x;  // where the CPU or the desktop's direct path draws
  std::unique_ptr<WindowPainter> painter;
  std::unique_ptr<DesktopPresenter> desktop;  // where a painted frame costs more than the desktop's pixels

  PaintedWindow() = default;
  PaintedWindow(PaintedWindow&&) = default;
  // Member by member, an assignment would let the old window go before what draws into it.
  PaintedWindow& operator=(PaintedWindow&&) = delete;
};

// Opens the window for `choice` with its painter. A window the CPU cannot draw into (no
// image of its visual) is opened again for OpenGL. An error when neither works.
Result<PaintedWindow, std::string> open_painted_window(input::ImGuiFeeder& feeder,
                                                       const input::ViewportSettings& settings,
                                                       const RendererChoice& choice);

}  // namespace qm::native
