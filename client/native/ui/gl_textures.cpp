#include "client/native/ui/gl_textures.hpp"

#include <GL/gl.h>

#include <algorithm>
#include <utility>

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
  note_texture_write(name);
  return name;
}

GpuTexture GlTextures::upload_rgba(const RgbaImage& image, TextureFilter filter) {
  const std::uint32_t name = create_rgba_texture(image.width, image.height, image.pixels.data(), filter);
  return GpuTexture(name, image.width, image.height, queue_);
}

void GlTextures::delete_queued() {
  auto names = queue_->take();
  if (names.empty()) return;
  // A name GL hands out again must not inherit what was held for the old texture.
  for (std::uint32_t name : names) {
    if (name == damage_.texture) {
      damage_.clear();
      damage_.texture = 0;
    }
    if (name == lag_.texture) lag_ = {};
  }
  glDeleteTextures(static_cast<GLsizei>(names.size()), names.data());
}

void DesktopLag::add(std::uint32_t name, const rfb::DirtyRect& r) {
  if (r.width == 0 || r.height == 0) return;
  if (name != texture || empty()) {
    texture = name;
    box = r;
    return;
  }
  const std::uint32_t x0 = std::min(box.x, r.x), y0 = std::min(box.y, r.y);
  const std::uint32_t x1 = std::max(box.x + box.width, r.x + r.width);
  const std::uint32_t y1 = std::max(box.y + box.height, r.y + r.height);
  box = {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace qm::native
