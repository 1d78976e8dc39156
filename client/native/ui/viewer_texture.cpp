#include "client/native/ui/viewer_texture.hpp"

#include <GL/gl.h>

namespace qm::native {

namespace {

// Unpacking rows out of a larger image; reset afterwards so the GUI's own uploads see
// the defaults.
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

std::optional<GpuTexture> GlViewerUploader::create(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba) {
  GLuint name = 0;
  glGenTextures(1, &name);
  if (name == 0) return std::nullopt;
  glBindTexture(GL_TEXTURE_2D, name);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  {
    RowLength rows(0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, width && height ? rgba : nullptr);
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  return GpuTexture(name, width, height, queue_);
}

void GlViewerUploader::replace(GpuTexture& texture, const std::uint8_t* rgba) {
  if (texture.width() == 0 || texture.height() == 0) return;
  glBindTexture(GL_TEXTURE_2D, texture.name());
  {
    RowLength rows(0);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(texture.width()),
                    static_cast<GLsizei>(texture.height()), GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  }
  glBindTexture(GL_TEXTURE_2D, 0);
}

void GlViewerUploader::update(GpuTexture& texture, const rfb::DirtyRect& r, const std::uint8_t* rgba,
                              std::uint32_t row_stride_pixels) {
  glBindTexture(GL_TEXTURE_2D, texture.name());
  {
    RowLength rows(row_stride_pixels);
    glTexSubImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(r.x), static_cast<GLint>(r.y), static_cast<GLsizei>(r.width),
                    static_cast<GLsizei>(r.height), GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  }
  glBindTexture(GL_TEXTURE_2D, 0);
}

}  // namespace qm::native
