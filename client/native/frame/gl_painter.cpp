#include "client/native/frame/gl_painter.hpp"

#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glx.h>
#include <SDL2/SDL_video.h>
#include <backends/imgui_impl_opengl3.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "client/core/base/log.hpp"
#include "client/native/ui/fonts.hpp"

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

constexpr std::string_view kTarget = "quillmarsh::present";

void APIENTRY gl_debug_output(GLenum source, GLenum, GLuint, GLenum severity, GLsizei length, const GLchar* message,
                              const void*) {
  std::string_view target = source == GL_DEBUG_SOURCE_SHADER_COMPILER ? "glsl"
                            : source == GL_DEBUG_SOURCE_API           ? "opengl"
                                                                      : "opengl::driver";
  log::Level level = severity == GL_DEBUG_SEVERITY_HIGH     ? log::Level::Error
                     : severity == GL_DEBUG_SEVERITY_MEDIUM ? log::Level::Warn
                     : severity == GL_DEBUG_SEVERITY_LOW    ? log::Level::Info
                                                            : log::Level::Debug;
  if (!log::enabled(level, target)) return;
  std::string text = length >= 0 ? std::string(message, static_cast<std::size_t>(length)) : std::string(message);
  log::event(level, target, text);
}

// The driver's own messages, under the targets "opengl", "opengl::driver" and "glsl".
void bridge_gl_debug_output() {
  if (SDL_GL_ExtensionSupported("GL_KHR_debug") != SDL_TRUE) return;
  auto set_callback = reinterpret_cast<PFNGLDEBUGMESSAGECALLBACKPROC>(SDL_GL_GetProcAddress("glDebugMessageCallback"));
  if (!set_callback) set_callback = reinterpret_cast<PFNGLDEBUGMESSAGECALLBACKPROC>(SDL_GL_GetProcAddress("glDebugMessageCallbackKHR"));
  if (!set_callback) return;
  glEnable(GL_DEBUG_OUTPUT);
  set_callback(&gl_debug_output, nullptr);
}

// Whether the driver draws on the CPU.
bool software_renderer() {
  const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  if (!name) return false;
  const std::string_view r(name);
  return r.find("llvmpipe") != std::string_view::npos || r.find("softpipe") != std::string_view::npos ||
         r.find("swrast") != std::string_view::npos;
}

// The font atlas as the renderer's font texture. The renderer uploads it as RGBA
// (GetTexDataAsRGBA32: white, the glyph in the alpha), four bytes a texel where one says
// it all: it gets a 1x1 stand-in to make its texture, which then takes the atlas as one
// channel, read by the shader as that white. True when it did.
bool upload_font_atlas(ImFontAtlas& atlas) {
  unsigned char* alpha = nullptr;
  int width = 0, height = 0;
  atlas.GetTexDataAsAlpha8(&alpha, &width, &height);
  const bool one_channel = alpha != nullptr && texture_swizzle();
  if (one_channel) {
    atlas.TexPixelsRGBA32 = static_cast<unsigned int*>(IM_ALLOC(sizeof(unsigned int)));
    *atlas.TexPixelsRGBA32 = 0xFFFFFFFFu;
    atlas.TexWidth = atlas.TexHeight = 1;
  }
  ImGui_ImplOpenGL3_CreateDeviceObjects();
  if (one_channel) {
    atlas.TexWidth = width;
    atlas.TexHeight = height;
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(atlas.TexID)));
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, width, height, 0, GL_RED, GL_UNSIGNED_BYTE, alpha);
    const GLint white_with_alpha[] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
    glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, white_with_alpha);
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  ui::release_font_sources(atlas);
  return one_channel;
}

GLuint font_texture_name() {
  return static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(ImGui::GetIO().Fonts->TexID));
}

// Binds `name` for the scope, with byte-aligned rows, and puts back what was bound.
struct BoundForBytes {
  GLint before = 0;
  explicit BoundForBytes(GLuint name) {
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &before);
    glBindTexture(GL_TEXTURE_2D, name);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
  }
  ~BoundForBytes() { glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(before)); }
  BoundForBytes(const BoundForBytes&) = delete;
  BoundForBytes& operator=(const BoundForBytes&) = delete;
};

// Texels as the font texture holds them: one byte, or white with the byte as alpha.
std::vector<std::uint8_t> as_white_rgba(const std::uint8_t* alpha, std::size_t count) {
  std::vector<std::uint8_t> rgba(count * 4, 0xFF);
  for (std::size_t i = 0; i < count; ++i) rgba[i * 4 + 3] = alpha[i];
  return rgba;
}

// Set by the error handler while sub-buffers are copied.
bool g_copy_failed = false;
int note_copy_error(Display*, XErrorEvent*) {
  g_copy_failed = true;
  return 0;
}

}  // namespace

Result<std::unique_ptr<GlPainter>, std::string> GlPainter::open(SDL_Window* window) {
  SDL_GLContext context = SDL_GL_CreateContext(window);
  if (!context) return Err{std::string("cannot create an OpenGL context: ") + SDL_GetError()};
  SDL_GL_MakeCurrent(window, context);
  if (SDL_GL_SetSwapInterval(1) != 0) SDL_GL_SetSwapInterval(0);
  return std::unique_ptr<GlPainter>(new GlPainter(window, context));
}

GlPainter::GlPainter(SDL_Window* window, void* context) : window_(window), context_(context) {
  ImGui_ImplOpenGL3_Init("#version 130");
  // ImGui's renderer takes draw commands that start anywhere in their list's vertices from
  // OpenGL 3.2 on: a list past 65,536 vertices keeps 16-bit indices.
  if (!(ImGui::GetIO().BackendFlags & ImGuiBackendFlags_RendererHasVtxOffset)) {
    log::warn(kTarget, "OpenGL draws no draw list of more than 65536 vertices");
  }
  font_.one_channel = upload_font_atlas(*ImGui::GetIO().Fonts);
  font_.max_side = static_cast<int>(textures_.max_side());
  bridge_gl_debug_output();
  software_ = software_renderer();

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
  if (copy && (software_ || !age)) {
    method_ = PresentMethod::CopySubBuffer;
  } else if (age) {
    method_ = PresentMethod::BufferAge;
  }
  log::info(kTarget, "OpenGL frames present their changed area", {{"method", present_method_name(method_)}});
}

// The texels it has are read back and given again with the new rows: OpenGL keeps no
// copy of them in this process.
void GlPainter::FontTexture::grow(int width, int height) {
  const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  const int old_height = atlas.TexHeight;
  if (width <= 0 || height <= old_height || old_height <= 0) return;
  const BoundForBytes bound(font_texture_name());
  const std::size_t texel = one_channel ? 1 : 4;
  std::vector<std::uint8_t> texels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * texel, 0);
  const GLenum format = one_channel ? GL_RED : GL_RGBA;
  glGetTexImage(GL_TEXTURE_2D, 0, format, GL_UNSIGNED_BYTE, texels.data());
  if (!one_channel) {  // the new rows white, clear
    for (std::size_t i = static_cast<std::size_t>(width) * static_cast<std::size_t>(old_height) * 4; i < texels.size(); i += 4) {
      texels[i] = texels[i + 1] = texels[i + 2] = 0xFF;
    }
  }
  glTexImage2D(GL_TEXTURE_2D, 0, one_channel ? GL_R8 : GL_RGBA, width, height, 0, format, GL_UNSIGNED_BYTE,
               texels.data());
}

void GlPainter::FontTexture::write(int x, int y, int width, int height, const std::uint8_t* alpha) {
  if (x < 0 || y < 0 || width <= 0 || height <= 0) return;
  const BoundForBytes bound(font_texture_name());
  if (one_channel) {
    glTexSubImage2D(GL_TEXTURE_2D, 0, x, y, width, height, GL_RED, GL_UNSIGNED_BYTE, alpha);
  } else {
    const auto rgba = as_white_rgba(alpha, static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    glTexSubImage2D(GL_TEXTURE_2D, 0, x, y, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  }
}

void GlPainter::FontTexture::grow_colour(int width, int height) {
  if (width <= 0 || height <= colour_height) return;
  std::vector<std::uint8_t> texels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
  if (colour_name == 0) {
    GLuint name = 0;
    glGenTextures(1, &name);
    if (name == 0) return;
    colour_name = name;
    const BoundForBytes bound(colour_name);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  }
  const BoundForBytes bound(colour_name);
  // The rows it has, read back first: as wide as before, they come first.
  if (colour_height > 0) glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
  colour_height = height;
}

void GlPainter::FontTexture::write_colour(int x, int y, int width, int height, const std::uint8_t* rgba) {
  if (colour_name == 0 || x < 0 || y < 0 || width <= 0 || height <= 0) return;
  const BoundForBytes bound(colour_name);
  glTexSubImage2D(GL_TEXTURE_2D, 0, x, y, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
}

GlPainter::~GlPainter() {
  if (font_.colour_name != 0) glDeleteTextures(1, &font_.colour_name);
  ImGui_ImplOpenGL3_Shutdown();
  SDL_GL_DeleteContext(static_cast<SDL_GLContext>(context_));
}

void GlPainter::new_frame() { ImGui_ImplOpenGL3_NewFrame(); }

PixelRect GlPainter::drawable_size() const {
  if (!display_) return {};
  ::Window root = 0;
  int x = 0, y = 0;
  unsigned w = 0, h = 0, border = 0, depth = 0;
  if (!XGetGeometry(static_cast<Display*>(display_), drawable_, &root, &x, &y, &w, &h, &border, &depth)) return {};
  return {0, 0, static_cast<int>(w), static_cast<int>(h)};
}

Damage GlPainter::area_to_draw(const Damage& damage, const PixelRect& window, bool everything) {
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

void GlPainter::draw(ImDrawData& draw, const Damage& changed, const PixelRect& window, bool whole) {
  if (font_.colour_name != 0) {
    ui::route_colour_glyphs(draw, ImGui::GetIO().Fonts->TexID, imgui_texture_id(font_.colour_name));
  }
  area_ = area_to_draw(changed, window, whole);
  changed_ = changed;
  window_px_ = window;
  glViewport(0, 0, window.x1, window.y1);
  glClearColor(kClearColour.x, kClearColour.y, kClearColour.z, kClearColour.w);
  if (area_.rects().size() == 1 && area_.rects()[0] == window) {
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(&draw);
    return;
  }
  std::vector<ImVec4> clips;
  for_each_clip(draw, [&](ImVec4& c) { clips.push_back(c); });
  const ImVec2 scale(draw.FramebufferScale.x > 0 ? draw.FramebufferScale.x : 1.0f,
                     draw.FramebufferScale.y > 0 ? draw.FramebufferScale.y : 1.0f);
  glEnable(GL_SCISSOR_TEST);
  for (const PixelRect& r : area_.rects()) {
    glScissor(r.x0, gl_y(r, window), r.x1 - r.x0, r.y1 - r.y0);
    glClear(GL_COLOR_BUFFER_BIT);
    // Every command is cut to the rectangle: the renderer sets its own scissor per command.
    const ImVec4 cut(draw.DisplayPos.x + static_cast<float>(r.x0) / scale.x,
                     draw.DisplayPos.y + static_cast<float>(r.y0) / scale.y,
                     draw.DisplayPos.x + static_cast<float>(r.x1) / scale.x,
                     draw.DisplayPos.y + static_cast<float>(r.y1) / scale.y);
    std::size_t k = 0;
    for_each_clip(draw, [&](ImVec4& c) {
      const ImVec4& o = clips[k++];
      c = ImVec4(std::max(o.x, cut.x), std::max(o.y, cut.y), std::min(o.z, cut.z), std::min(o.w, cut.w));
    });
    ImGui_ImplOpenGL3_RenderDrawData(&draw);
  }
  glDisable(GL_SCISSOR_TEST);
  std::size_t k = 0;
  for_each_clip(draw, [&](ImVec4& c) { c = clips[k++]; });
}

void GlPainter::present() {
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
    if (!copy_sub_buffers(area_, window_px_)) {
      // Refused (the buffers had another size after all): swap and draw whole, as after
      // a resize.
      presented_size_ = {};
    }
    return;
  }
  SDL_GL_SwapWindow(window_);
  if (method_ == PresentMethod::BufferAge) history_.swapped(changed_);
}

bool GlPainter::copy_sub_buffers(const Damage& area, const PixelRect& window) {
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

// The desktop texture is all there is: the loop gives its pixels back.
void GlPainter::release_unused(const DesktopDamage& desktop) {
  const std::uint64_t bytes = std::uint64_t{desktop.width} * desktop.height * 4;
  if (released_before_) return;
  log::info(kTarget, "desktop texture given back while the window shows the desktop", {{"bytes", bytes}});
  released_before_ = true;
}

}  // namespace qm::native
