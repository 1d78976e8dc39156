/*
 * Gathers three inputs, the user's wish and a software-OpenGL flag from the environment and the
 * traits of the X display, then turns them into one renderer and a reason. The deciding step reads
 * neither environment nor display, so it depends on its arguments alone. The result is logged and
 * returned.
 */
#include "client/native/frame/renderer_choice.hpp"

#include <X11/Xlib.h>

#include <cstdlib>
#include <string>

#include "client/core/base/log.hpp"
#include "client/native/frame/x_window.hpp"

namespace qm::native {

namespace {

bool env_true(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  const std::string_view s(v);
  // Case matters: "0" is false, but "FALSE" and "off" count as true.
  return !s.empty() && s != "0" && s != "false" && s != "no";
}

}  // namespace

// The first matching rule wins. Reasons are string literals, so the returned view never dangles.
RendererChoice choose_renderer(std::optional<std::string_view> asked, bool software_gl, const DisplayTraits& d) {
  // Precedes the wish: even "cpu" gives OpenGL here.
  if (!d.x11 || !d.drawable_visual) return {GuiRenderer::OpenGl, "the window cannot be drawn into directly"};
  if (asked == "opengl") return {GuiRenderer::OpenGl, "asked for"};
  if (asked == "cpu") return {GuiRenderer::Cpu, "asked for"};
  if (!d.glx) return {GuiRenderer::Cpu, "the display offers no OpenGL"};
  // Outranks the hardware test: with the flag set and DRI3 present, the answer is still Cpu.
  if (software_gl) return {GuiRenderer::Cpu, "OpenGL is set to draw in software"};
  if (d.hardware_gl) return {GuiRenderer::OpenGl, "the display renders OpenGL on graphics hardware"};
  return {GuiRenderer::Cpu, "OpenGL would draw in software"};
}

DisplayTraits probe_display(std::string_view sdl_driver) {
  DisplayTraits t;
  // All-false traits, also returned when the display won't open, lead to OpenGL.
  if (sdl_driver != "x11") return t;
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return t;
  t.x11 = true;
  const int screen = DefaultScreen(dpy);
  const Visual* v = DefaultVisual(dpy, screen);
  // The null test must come first, since the masks are read through v.
  t.drawable_visual = v && window_pixel_order(v->c_class, DefaultDepth(dpy, screen), v->red_mask, v->green_mask,
                                              v->blue_mask, ImageByteOrder(dpy)) == WindowPixelOrder::Bgrx;
  auto has = [dpy](const char* name) {
    int opcode = 0, event = 0, error = 0;
    return XQueryExtension(dpy, name, &opcode, &event, &error) == True;
  };
  t.glx = has("GLX");
  // Mesa's hardware drivers come through DRI3 or DRI2; NVIDIA's own through NV-GLX.
  t.hardware_gl = has("DRI3") || has("DRI2") || has("NV-GLX");
  // Must follow the last has(), which queries through dpy.
  XCloseDisplay(dpy);
  return t;
}

RendererChoice choose_renderer_here(std::string_view sdl_driver) {
  const char* asked = std::getenv("QUILLMARSH_RENDERER");
  std::optional<std::string_view> wish;
  // A variable set to nothing counts as no wish.
  if (asked && *asked) {
    wish = asked;
    if (*wish != "opengl" && *wish != "cpu") {
      log::warn("quillmarsh::present", "unknown renderer asked for; choosing one", {{"asked", std::string(asked)}});
      wish.reset();
    }
  }
  const RendererChoice c = choose_renderer(wish, env_true("LIBGL_ALWAYS_SOFTWARE"), probe_display(sdl_driver));
  log::info("quillmarsh::present", c.renderer == GuiRenderer::Cpu ? "GUI drawn on the CPU" : "GUI drawn with OpenGL",
            {{"reason", c.reason}});
  return c;
}

}  // namespace qm::native
