#include "client/native/ui/gl_textures.hpp"

#include <GL/gl.h>
#include <GL/glext.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "client/native/ui/cpu_textures.hpp"

namespace qm::native {

namespace {
std::vector<std::uint32_t>& written_textures() {
  static std::vector<std::uint32_t> names;
  return names;
}
}  // namespace

void note_texture_write(std::uint32_t name) {
  std::vector<std::uint32_t>& names = written_textures();
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}
void note_texture_write() { note_texture_write(0); }

std::vector<std::uint32_t> take_texture_writes() { return std::exchange(written_textures(), {}); }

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

CpuTexels::Format cpu_format(TexelOrder order) {
  return order == TexelOrder::Rgba ? CpuTexels::Format::Rgba8 : CpuTexels::Format::Bgra8;
}

unsigned upload_format(TexelOrder order) {
  // Blue-first texels go into a texture that swaps red and blue when it is sampled: the
  // bytes are stored as they come, so every write is a plain copy.
  if (order == TexelOrder::Rgba || texture_swizzle()) return GL_RGBA;
  return GL_BGRA;
}

std::uint32_t create_texture(std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels, TexelOrder order,
                             TextureFilter filter) {
  if (CpuTextures* cpu = current_cpu_textures()) {
    const std::uint32_t name = cpu->create(width, height, pixels, cpu_format(order), filter == TextureFilter::Linear);
    note_texture_write(name);
    return name;
  }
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
  fill_texture(name, width, height, pixels, order);
  return name;
}

void fill_texture(std::uint32_t name, std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels,
                  TexelOrder order) {
  if (CpuTextures* cpu = current_cpu_textures()) {
    cpu->fill(name, width, height, pixels);
    note_texture_write(name);
    return;
  }
  glBindTexture(GL_TEXTURE_2D, name);
  // Tightly packed rows, whatever an earlier upload left set.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0,
               upload_format(order), GL_UNSIGNED_BYTE, width && height ? pixels : nullptr);
  glBindTexture(GL_TEXTURE_2D, 0);
  note_texture_write(name);
}

void shrink_texture(std::uint32_t name) {
  if (CpuTextures* cpu = current_cpu_textures()) {
    cpu->shrink(name);
    return;
  }
  const std::uint8_t clear[4] = {0, 0, 0, 0};
  glBindTexture(GL_TEXTURE_2D, name);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, clear);
  glBindTexture(GL_TEXTURE_2D, 0);
  // The renderer lets go of the old pixels only when it next draws with the texture (it
  // keeps what its last draw sampled): one draw of nothing, sampling the stand-in, and its
  // end make it do so now.
  ImDrawList list(ImGui::GetDrawListSharedData());
  list._ResetForNewFrame();
  list.PushClipRect(ImVec2(0, 0), ImVec2(1, 1));
  list.PushTextureID(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(name)));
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

GpuTexture GlTextures::upload_rgba(const RgbaImage& image, TextureFilter filter) {
  const std::uint32_t name = create_texture(image.width, image.height, image.pixels.data(), TexelOrder::Rgba, filter);
  return GpuTexture(name, image.width, image.height, queue_);
}

void GlTextures::delete_queued() {
  auto names = queue_->take();
  if (names.empty()) return;
  // A name GL hands out again must not inherit what was held for the old texture.
  for (std::uint32_t name : names) {
    if (name == damage_.texture) damage_.forget();
  }
  if (CpuTextures* cpu = current_cpu_textures()) {
    for (std::uint32_t name : names) cpu->destroy(name);
    return;
  }
  glDeleteTextures(static_cast<GLsizei>(names.size()), names.data());
}

void DesktopDamage::hold(std::uint32_t name, const rfb::SharedFramebuffer& fb, std::span<const rfb::DirtyRect> rects,
                         bool in_texture) {
  const rfb::Framebuffer& f = fb->fb;
  if (texture != name || framebuffer != fb || width != f.width || height != f.height) {
    forget();
    texture = name;
    framebuffer = fb;
    width = f.width;
    height = f.height;
  }
  memory = f.memory();
  // Two updates of one frame (a rare second call) may overlap: the list stays disjoint.
  const bool had_window = !to_window.empty();
  to_window.insert(to_window.end(), rects.begin(), rects.end());
  if (had_window) to_window = rfb::disjoint_union(to_window, width, height);
  if (in_texture) return;
  to_texture.insert(to_texture.end(), rects.begin(), rects.end());
  // Frames that only reached the window pile up here: kept short, still disjoint.
  if (to_texture.size() > rfb::kMaxDirtyRects / 2) to_texture = rfb::disjoint_union(to_texture, width, height);
}

}  // namespace qm::native
