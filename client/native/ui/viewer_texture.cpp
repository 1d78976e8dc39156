#include "client/native/ui/viewer_texture.hpp"

#include <GL/gl.h>

#include "client/native/ui/gl_textures.hpp"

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
  const std::uint32_t name = create_rgba_texture(width, height, rgba, TextureFilter::Nearest);
  if (name == 0) return std::nullopt;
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
  note_texture_write();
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
  note_texture_write();
}

}  // namespace qm::native
