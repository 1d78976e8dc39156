#pragma once
// Dear ImGui's own OpenGL renderer as the reference for the CPU renderer: draw data drawn
// into an offscreen framebuffer and read back as the window's pixels (blue, green, red,
// 255, top row first), and textures made once for both. Needs a current GL 3.0 context
// with ImGui's OpenGL backend started.

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <backends/imgui_impl_opengl3.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "client/native/frame/cpu_raster.hpp"

namespace qm::native::test {

class GlReference {
 public:
  GlReference(int width, int height) : w_(width), h_(height) {
    glGenFramebuffers(1, &fbo_);
    glGenRenderbuffers(1, &rb_);
    glBindRenderbuffer(GL_RENDERBUFFER, rb_);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, w_, h_);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rb_);
    ok_ = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  }
  ~GlReference() {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo_);
    glDeleteRenderbuffers(1, &rb_);
  }
  GlReference(const GlReference&) = delete;
  GlReference& operator=(const GlReference&) = delete;
  bool ok() const { return ok_; }

  // Draws and waits for the drawing to end.
  void draw(ImDrawData* data, const ImVec4& clear) {
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glViewport(0, 0, w_, h_);
    glDisable(GL_SCISSOR_TEST);
    glClearColor(clear.x, clear.y, clear.z, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(data);
    glFinish();
  }

  std::vector<std::uint8_t> read() const {
    std::vector<std::uint8_t> up(static_cast<std::size_t>(w_) * h_ * 4), out(up.size());
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, w_, h_, GL_BGRA, GL_UNSIGNED_BYTE, up.data());
    const std::size_t row = static_cast<std::size_t>(w_) * 4;
    for (int y = 0; y < h_; ++y) std::memcpy(&out[y * row], &up[(h_ - 1 - y) * row], row);
    for (std::size_t i = 3; i < out.size(); i += 4) out[i] = 255;
    return out;
  }

 private:
  int w_, h_;
  GLuint fbo_ = 0, rb_ = 0;
  bool ok_ = false;
};

// A texture in GL and the same texels as the CPU renderer reads them.
inline ImTextureID gl_texture(const CpuTexels& t) {
  GLuint name = 0;
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_2D, name);
  const GLint f = t.linear ? GL_LINEAR : GL_NEAREST;
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, f);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, f);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(t.stride / 4));
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(t.width), static_cast<GLsizei>(t.height), 0,
               t.format == CpuTexels::Format::Bgra8 ? GL_BGRA : GL_RGBA, GL_UNSIGNED_BYTE, t.data);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glBindTexture(GL_TEXTURE_2D, 0);
  return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(name));
}

// The font atlas as the CPU renderer reads it (ImGui's OpenGL backend filters it linearly).
inline CpuTexels font_texels(ImGuiIO& io) {
  unsigned char* px = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsAlpha8(&px, &w, &h);
  return {px, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), static_cast<std::size_t>(w),
          CpuTexels::Format::Alpha8, true};
}

}  // namespace qm::native::test
