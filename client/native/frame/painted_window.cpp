#include "client/native/frame/painted_window.hpp"

#include "client/core/base/log.hpp"
#include "client/native/frame/cpu_painter.hpp"
#include "client/native/frame/gl_painter.hpp"

namespace qm::native {

namespace {

constexpr std::string_view kTarget = "quillmarsh::present";

Result<void, std::string> open_window(PaintedWindow& w, input::ImGuiFeeder& feeder,
                                      const input::ViewportSettings& settings, GuiRenderer renderer) {
  auto opened = input::open_viewport_window(feeder, settings, renderer);
  if (!opened.ok()) return Err{"cannot create the window: " + opened.error()};
  w.window = std::move(opened).value();
  return {};
}

// Drawn on the CPU, the window's pixels are written straight: none when there is no way
// to (no image of its visual).
bool paint_on_the_cpu(PaintedWindow& w) {
  w.x = XWindow::open(w.window->sdl());
  if (!w.x || w.x->order() != WindowPixelOrder::Bgrx) {
    w.x.reset();
    return false;
  }
  w.painter = std::make_unique<CpuPainter>(*w.x);
  w.desktop = std::make_unique<DesktopPresenter>(*w.x);
  return true;
}

Result<void, std::string> paint_with_opengl(PaintedWindow& w) {
  auto painter = GlPainter::open(w.window->sdl());
  if (!painter.ok()) return Err{painter.error()};
  // Where OpenGL draws on the CPU, the desktop's changes go straight to the window when
  // they are all that changed.
  if (painter.value()->draws_in_software()) w.x = XWindow::open(w.window->sdl());
  if (w.x) w.desktop = std::make_unique<DesktopPresenter>(*w.x);
  w.painter = std::move(painter).value();
  return {};
}

}  // namespace

Result<PaintedWindow, std::string> open_painted_window(input::ImGuiFeeder& feeder,
                                                       const input::ViewportSettings& settings,
                                                       const RendererChoice& choice) {
  PaintedWindow w;
  if (auto opened = open_window(w, feeder, settings, choice.renderer); !opened.ok()) return Err{opened.error()};
  if (choice.renderer == GuiRenderer::Cpu && !paint_on_the_cpu(w)) {
    log::warn(kTarget, "the window cannot be drawn into directly; GUI drawn with OpenGL");
    w.window.reset();
    if (auto opened = open_window(w, feeder, settings, GuiRenderer::OpenGl); !opened.ok()) return Err{opened.error()};
  }
  if (!w.painter) {
    if (auto painted = paint_with_opengl(w); !painted.ok()) return Err{painted.error()};
  }
  log::info(kTarget, "desktop changes straight to the window", {{"enabled", w.desktop != nullptr}});
  return w;
}

}  // namespace qm::native
