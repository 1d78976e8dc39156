#pragma once
// Whether the GUI is drawn with OpenGL or on the CPU, decided before the window is made.
// Where OpenGL would draw on the CPU anyway (no graphics hardware behind the display, as
// under Xvfb, Xvnc or a remote X connection), a software OpenGL driver costs tens of
// mebibytes and a compiler for what the GUI's rectangles cost to fill directly; the CPU
// then draws straight into the window's pixels instead.

#include <optional>
#include <string_view>

#include "input_bridge/sdl_window.hpp"

namespace qm::native {

using input::GuiRenderer;

// What the display offers, as far as it matters here.
struct DisplayTraits {
  bool x11 = false;             // SDL draws on an X display
  bool drawable_visual = false;  // its default visual takes the framebuffer's pixels as they are
  bool glx = false;             // it offers OpenGL at all
  bool hardware_gl = false;     // a direct-rendering or vendor OpenGL extension is there
};

struct RendererChoice {
  GuiRenderer renderer = GuiRenderer::OpenGl;
  std::string_view reason;
};

// `asked`: QUILLMARSH_RENDERER ("opengl" or "cpu"); `software_gl`: OpenGL is told to draw
// in software (LIBGL_ALWAYS_SOFTWARE).
RendererChoice choose_renderer(std::optional<std::string_view> asked, bool software_gl, const DisplayTraits& display);

// Asks the display SDL uses (its own connection, closed again); `sdl_driver` is SDL's
// current video driver.
DisplayTraits probe_display(std::string_view sdl_driver);

// From the environment and the display: the choice, logged once.
RendererChoice choose_renderer_here(std::string_view sdl_driver);

}  // namespace qm::native
