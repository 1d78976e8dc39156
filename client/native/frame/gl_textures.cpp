#include "client/native/frame/gl_textures.hpp"

#include <GL/gl.h>
#include <GL/glext.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <string_view>

namespace qm::native {

namespace {

// The format that `order` is written into textures in (what create() set up).
GLenum upload_format(TexelOrder order) {
  // Blue-first texels go into a texture that swaps red and blue when it is sampled: the
  // bytes are stored as they come.
  if (order == TexelOrder::Rgba || texture_swizzle()) return GL_RGBA;
  return GL_BGRA;
}

// Unpacking rows out of a larger image; reset afterwards so other uploads see the
// defaults.
struct RowLength {
  explicit RowLength(std::uint32_t pixels) {
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(pixels));
  }
  ~RowLength() { glPixelStorei(GL_UNPACK_ROW_LENGTH, 0); }
  RowLength(const RowLength&) = delete;
  RowLength& operator=(const RowLength&) = delete;
};

}  // namespace

bool texture_swizzle() {
  static const bool supported = [] {
    GLint major = 0, minor = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    if (major > 3 || (major == 3 && minor >= 3)) return true;
    const auto* ext = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
    const std::string_view all = ext ? ext : "";
    return all.find("GL_ARB_texture_swizzle") != std::string_view::npos ||
           all.find("GL_EXT_texture_swizzle") != std::string_view::npos;
  }();
  return supported;
}

GlTextures::GlTextures() {
  GLint side = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &side);
  // OpenGL guarantees at least 1024 (3.0); a context that says nothing gets that.
  max_side_ = side > 0 ? static_cast<std::uint32_t>(side) : 1024;
}

std::uint32_t GlTextures::create(std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels,
                                 TexelOrder order, TextureFilter filter) {
  GLuint name = 0;
  glGenTextures(1, &name);
  if (name == 0) return 0;
  glBindTexture(GL_TEXTURE_2D, name);
  const GLint f = filter == TextureFilter::Linear ? GL_LINEAR : GL_NEAREST;
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, f);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, f);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  if (order == TexelOrder::Bgra && texture_swizzle()) {
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_R, GL_BLUE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_B, GL_RED);
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  fill(name, width, height, pixels, order);
  return name;
}

std::uint32_t GlTextures::create_desktop(const rfb::SharedFramebuffer& shared) {
  const rfb::Framebuffer& fb = shared->fb;
  return create(fb.width, fb.height, fb.pixels().data(), TexelOrder::Bgra, TextureFilter::Nearest);
}

void GlTextures::fill(std::uint32_t name, std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels,
                      TexelOrder order) {
  glBindTexture(GL_TEXTURE_2D, name);
  {
    const RowLength tight(0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0,
                 upload_format(order), GL_UNSIGNED_BYTE, width && height ? pixels : nullptr);
  }
  glBindTexture(GL_TEXTURE_2D, 0);
}

void GlTextures::write(std::uint32_t name, const rfb::DirtyRect& r, const std::uint8_t* pixels,
                       std::uint32_t row_stride_pixels, TexelOrder order) {
  glBindTexture(GL_TEXTURE_2D, name);
  {
    const RowLength rows(row_stride_pixels);
    glTexSubImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(r.x), static_cast<GLint>(r.y), static_cast<GLsizei>(r.width),
                    static_cast<GLsizei>(r.height), upload_format(order), GL_UNSIGNED_BYTE, pixels);
  }
  glBindTexture(GL_TEXTURE_2D, 0);
}

void GlTextures::shrink(std::uint32_t name) {
  const std::uint8_t clear[4] = {0, 0, 0, 0};
  glBindTexture(GL_TEXTURE_2D, name);
  {
    const RowLength tight(0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, clear);
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  // The renderer lets go of the old pixels only when it next draws with the texture (it
  // keeps what its last draw sampled): one draw of nothing, sampling the stand-in, and its
  // end make it do so now.
  ImDrawList list(ImGui::GetDrawListSharedData());
  list._ResetForNewFrame();
  list.PushClipRect(ImVec2(0, 0), ImVec2(1, 1));
  list.PushTextureID(imgui_texture_id(name));
  list.PrimReserve(6, 4);
  list.PrimRect(ImVec2(0, 0), ImVec2(0, 0), 0);
  ImDrawList* lists[] = {&list};
  ImDrawData data;
  data.Valid = true;
  data.CmdLists = lists;
  data.CmdListsCount = 1;
  data.TotalIdxCount = list.IdxBuffer.Size;
  data.TotalVtxCount = list.VtxBuffer.Size;
  data.DisplayPos = ImVec2(0, 0);
  data.DisplaySize = ImVec2(1, 1);
  data.FramebufferScale = ImVec2(1, 1);
  ImGui_ImplOpenGL3_RenderDrawData(&data);
  glFinish();
}

void GlTextures::destroy(std::span<const std::uint32_t> names) {
  if (!names.empty()) glDeleteTextures(static_cast<GLsizei>(names.size()), names.data());
}

}  // namespace qm::native
