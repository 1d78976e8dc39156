#pragma once
// The window and everything that draws into it, made together for the way of drawing
// chosen for the display (renderer_choice.hpp): its painter (window_painter.hpp) and,
// where a frame costs more than copying the desktop's changed pixels (the CPU draws it),
// the desktop's direct path (desktop_present.hpp) with the X window it writes. The only
// place that knows every painter: the loop and what is above it see a WindowPainter.
//
// A third way of drawing touches, besides its own painter and the TextureBackend its
// textures live behind (ui/textures.hpp):
//   - the choice: a GuiRenderer value (input_bridge/sdl_window.hpp), and when and why
//     choose_renderer() takes it;
//   - the window SDL makes for it (open_viewport_window);
//   - here: how its painter opens, what it falls back to when it cannot, and whether the
//     desktop's direct path comes with it;
//   - the frame folder's libraries (its CMakeLists.txt) and its row in the README;
//   - a run of its own in the test that draws the sign-in form every way and compares
//     the pictures (client/native/tests/startup_gui_test.cpp).
// GUI thread only.

#include <memory>
#include <string>

#include "client/core/base/result.hpp"
#include "client/native/frame/desktop_present.hpp"
#include "client/native/frame/renderer_choice.hpp"
#include "client/native/frame/window_painter.hpp"
#include "client/native/frame/x_window.hpp"
#include "input_bridge/imgui_feed.hpp"
#include "input_bridge/sdl_window.hpp"
#include "input_bridge/viewport.hpp"

namespace qm::native {

// Declared in the order they are made, so released the other way round: the painter and
// the desktop's direct path before the window.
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
