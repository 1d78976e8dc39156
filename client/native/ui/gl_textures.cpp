#include "client/native/ui/gl_textures.hpp"

#include <GL/gl.h>

namespace qm::native {

namespace {
std::uint64_t& texture_write_count() {
  static std::uint64_t count = 0;
  return count;
}
}  // namespace

std::uint64_t texture_writes() { return texture_write_count(); }
void note_texture_write() { ++texture_write_count(); }

std::uint32_t create_rgba_texture(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba,
                                  TextureFilter filter) {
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
  // Tightly packed rows, whatever an earlier upload left set.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0, GL_RGBA,
               GL_UNSIGNED_BYTE, width && height ? rgba : nullptr);
  glBindTexture(GL_TEXTURE_2D, 0);
  note_texture_write();
  return name;
}

GpuTexture GlTextures::upload_rgba(const RgbaImage& image, TextureFilter filter) {
  const std::uint32_t name = create_rgba_texture(image.width, image.height, image.pixels.data(), filter);
  return GpuTexture(name, image.width, image.height, queue_);
}

void GlTextures::delete_queued() {
  auto names = queue_->take();
  if (!names.empty()) glDeleteTextures(static_cast<GLsizei>(names.size()), names.data());
}

}  // namespace qm::native
