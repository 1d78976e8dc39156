#include "client/native/frame/gl_present.hpp"

#include <GL/gl.h>
#include <GL/glx.h>
#include <SDL2/SDL.h>
#include <backends/imgui_impl_opengl3.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "client/core/base/log.hpp"

#ifndef GLX_BACK_BUFFER_AGE_EXT
#define GLX_BACK_BUFFER_AGE_EXT 0x20F4
#endif

namespace qm::native {

std::string_view present_method_name(PresentMethod m) {
  switch (m) {
    case PresentMethod::CopySubBuffer: return "copy_sub_buffer";
    case PresentMethod::BufferAge: return "buffer_age";
    case PresentMethod::Swap: return "swap";
  }
  return "swap";
}

Damage DamageHistory::repaint(unsigned age, const Damage& now, const PixelRect& window) const {
  Damage out;
  if (age == 0 || age > known_) {
    out.add(window);
    return out;
  }
  out.add(now);
  out.add(outside_);
  for (unsigned i = 0; i + 1 < age; ++i) out.add(frames_[i]);
  return out;
}

void DamageHistory::swapped(const Damage& now) {
  for (std::size_t i = kFrames - 1; i > 0; --i) frames_[i] = frames_[i - 1];
  frames_[0] = now;
  frames_[0].add(outside_);
  outside_.clear();
  if (known_ < kFrames) ++known_;
}

void DamageHistory::forget() {
  known_ = 0;
  outside_.clear();
}

namespace {

bool has_extension(const char* list, std::string_view name) {
  if (!list) return false;
  std::string_view all(list);
  for (std::size_t at = 0; (at = all.find(name, at)) != std::string_view::npos; at += name.size()) {
    const bool starts = at == 0 || all[at - 1] == ' ';
    const bool ends = at + name.size() == all.size() || all[at + name.size()] == ' ';
    if (starts && ends) return true;
  }
  return false;
}

// OpenGL's scissor and copy rectangles count rows from the bottom.
int gl_y(const PixelRect& r, const PixelRect& window) { return window.y1 - r.y1; }

// Set by the error handler while sub-buffers are copied.
bool g_copy_failed = false;
int note_copy_error(Display*, XErrorEvent*) {
  g_copy_failed = true;
  return 0;
}

}  // namespace

GlPresenter::GlPresenter(SDL_Window* window, bool software) : window_(window) {
  Display* dpy = glXGetCurrentDisplay();
  const GLXDrawable drawable = glXGetCurrentDrawable();
  bool copy = false, age = false;
  if (dpy && drawable) {
    const char* extensions = glXQueryExtensionsString(dpy, DefaultScreen(dpy));
    copy_sub_buffer_ = reinterpret_cast<void (*)(void*, unsigned long, int, int, int, int)>(
        glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXCopySubBufferMESA")));
    copy = has_extension(extensions, "GLX_MESA_copy_sub_buffer") && copy_sub_buffer_;
    age = has_extension(extensions, "GLX_EXT_buffer_age");
    display_ = dpy;
    drawable_ = drawable;
  }
  if (copy && (software || !age)) {
    method_ = PresentMethod::CopySubBuffer;
  } else if (age) {
    method_ = PresentMethod::BufferAge;
  }
  log::info("quillmarsh::present", "OpenGL frames present their changed area",
            {{"method", present_method_name(method_)}});
}

PixelRect GlPresenter::drawable_size() const {
  if (!display_) return {};
  ::Window root = 0;
  int x = 0, y = 0;
  unsigned w = 0, h = 0, border = 0, depth = 0;
  if (!XGetGeometry(static_cast<Display*>(display_), drawable_, &root, &x, &y, &w, &h, &border, &depth)) return {};
  return {0, 0, static_cast<int>(w), static_cast<int>(h)};
}

Damage GlPresenter::area_to_draw(const Damage& damage, const PixelRect& window, bool everything) {
  Damage whole;
  whole.add(window);
  // The X window's own size, which the window system may not have given the window yet
  // (or ever, without a window manager): OpenGL's buffers follow it, not the size asked for.
  drawable_size_ = drawable_size();
  everything = everything || resized_ || drawable_size_ != presented_size_;
  if (everything || method_ == PresentMethod::Swap) {
    if (everything) history_.forget();
    return whole;
  }
  if (method_ == PresentMethod::CopySubBuffer) return damage;
  unsigned age = 0;
  glXQueryDrawable(static_cast<Display*>(display_), drawable_, GLX_BACK_BUFFER_AGE_EXT, &age);
  return history_.repaint(age, damage, window);
}

void GlPresenter::draw(ImDrawData& draw, const Damage& area, const PixelRect& window, const ImVec4& clear) {
  glViewport(0, 0, window.x1, window.y1);
  glClearColor(clear.x, clear.y, clear.z, clear.w);
  if (area.rects().size() == 1 && area.rects()[0] == window) {
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(&draw);
    return;
  }
  std::vector<ImVec4> clips;
  for (int l = 0; l < draw.CmdListsCount; ++l) {
    for (const ImDrawCmd& c : draw.CmdLists[l]->CmdBuffer) clips.push_back(c.ClipRect);
  }
  const ImVec2 scale(draw.FramebufferScale.x > 0 ? draw.FramebufferScale.x : 1.0f,
                     draw.FramebufferScale.y > 0 ? draw.FramebufferScale.y : 1.0f);
  glEnable(GL_SCISSOR_TEST);
  for (const PixelRect& r : area.rects()) {
    glScissor(r.x0, gl_y(r, window), r.x1 - r.x0, r.y1 - r.y0);
    glClear(GL_COLOR_BUFFER_BIT);
    // Every command is cut to the rectangle: the renderer sets its own scissor per command.
    const ImVec4 cut(draw.DisplayPos.x + static_cast<float>(r.x0) / scale.x,
                     draw.DisplayPos.y + static_cast<float>(r.y0) / scale.y,
                     draw.DisplayPos.x + static_cast<float>(r.x1) / scale.x,
                     draw.DisplayPos.y + static_cast<float>(r.y1) / scale.y);
    std::size_t k = 0;
    for (int l = 0; l < draw.CmdListsCount; ++l) {
      for (ImDrawCmd& c : draw.CmdLists[l]->CmdBuffer) {
        const ImVec4& o = clips[k++];
        c.ClipRect = ImVec4(std::max(o.x, cut.x), std::max(o.y, cut.y), std::min(o.z, cut.z), std::min(o.w, cut.w));
      }
    }
    ImGui_ImplOpenGL3_RenderDrawData(&draw);
  }
  glDisable(GL_SCISSOR_TEST);
  std::size_t k = 0;
  for (int l = 0; l < draw.CmdListsCount; ++l) {
    for (ImDrawCmd& c : draw.CmdLists[l]->CmdBuffer) c.ClipRect = clips[k++];
  }
}

void GlPresenter::present(const Damage& area, const Damage& damage, const PixelRect& window) {
  // A software GLX learns the window's new size only from a swap, and this frame was
  // drawn into buffers of the old one: swap, and draw the next frame whole.
  resized_ = drawable_size_ != presented_size_;
  if (resized_) {
    presented_size_ = drawable_size_;
    SDL_GL_SwapWindow(window_);
    history_.forget();
    return;
  }
  if (method_ == PresentMethod::CopySubBuffer) {
    if (!copy_sub_buffers(area, window)) {
      // Refused (the buffers had another size after all): swap and draw whole, as after
      // a resize.
      presented_size_ = {};
    }
    return;
  }
  SDL_GL_SwapWindow(window_);
  if (method_ == PresentMethod::BufferAge) history_.swapped(damage);
}

bool GlPresenter::copy_sub_buffers(const Damage& area, const PixelRect& window) {
  // The copy is in the buffer's rows, counted from its bottom, and must stay inside it:
  // a rectangle beyond the buffer is an X error, which would end the process.
  Display* dpy = static_cast<Display*>(display_);
  g_copy_failed = false;
  auto previous = XSetErrorHandler(&note_copy_error);
  for (const PixelRect& r : area.rects()) {
    const PixelRect in_gl{r.x0, gl_y(r, window), r.x1, gl_y(r, window) + (r.y1 - r.y0)};
    const PixelRect c = intersection(in_gl, drawable_size_);
    // Each copy flushes the frame's drawing first.
    if (!c.empty()) copy_sub_buffer_(display_, drawable_, c.x0, c.y0, c.x1 - c.x0, c.y1 - c.y0);
  }
  XSync(dpy, False);
  XSetErrorHandler(previous);
  return !g_copy_failed;
}

}  // namespace qm::native
