#include "client/native/ui/viewer_texture.hpp"

#include <GL/gl.h>
#include <GL/glext.h>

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

void write_texture_rect(std::uint32_t name, const rfb::DirtyRect& r, const std::uint8_t* pixels,
                        std::uint32_t row_stride_pixels, bool bgra) {
  if (r.width == 0 || r.height == 0) return;
  glBindTexture(GL_TEXTURE_2D, name);
  {
    RowLength rows(row_stride_pixels);
    glTexSubImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(r.x), static_cast<GLint>(r.y), static_cast<GLsizei>(r.width),
                    static_cast<GLsizei>(r.height), bgra ? GL_BGRA : GL_RGBA, GL_UNSIGNED_BYTE, pixels);
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  note_texture_write(name);
}

std::optional<GpuTexture> GlViewerUploader::create(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba) {
  const std::uint32_t name = create_rgba_texture(width, height, rgba, TextureFilter::Nearest);
  if (name == 0) return std::nullopt;
  GpuTexture texture(name, width, height, queue_);
  if (damage_) {
    hold(texture, {0, 0, width, height}, rgba, width, true);
  }
  return texture;
}

void GlViewerUploader::replace(GpuTexture& texture, const std::uint8_t* rgba) {
  if (texture.width() == 0 || texture.height() == 0) return;
  const rfb::DirtyRect all{0, 0, texture.width(), texture.height()};
  if (damage_) {
    hold(texture, all, rgba, texture.width(), false);
    return;
  }
  write_texture_rect(texture.name(), all, rgba, texture.width(), false);
}

void GlViewerUploader::update(GpuTexture& texture, const rfb::DirtyRect& r, const std::uint8_t* rgba,
                              std::uint32_t row_stride_pixels) {
  if (damage_) {
    hold(texture, r, rgba, row_stride_pixels, false);
    return;
  }
  write_texture_rect(texture.name(), r, rgba, row_stride_pixels, false);
}

void GlViewerUploader::hold(const GpuTexture& texture, const rfb::DirtyRect& r, const std::uint8_t* first,
                            std::uint32_t row_stride_pixels, bool in_texture) {
  if (damage_->texture != texture.name() || damage_->width != texture.width() ||
      damage_->height != texture.height()) {
    // Whatever was held belongs to a texture that is gone.
    damage_->clear();
    damage_->texture = texture.name();
    damage_->width = texture.width();
    damage_->height = texture.height();
  }
  damage_->parts.push_back({r, first, row_stride_pixels, in_texture});
}

}  // namespace qm::native
