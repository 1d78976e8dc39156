/*
 * Brings the session's framebuffer into the texture that is drawn, through OpenGL or, where
 * CpuTextures is current, in this process's memory. After creation, changes are either written at
 * once or held in DesktopDamage until catch_up_desktop_texture copies them. Releasing the texture
 * marks it empty, which turns the next catch-up into a whole fill. The uploader takes no lock
 * itself, so its caller holds the framebuffer's; catch_up_desktop_texture locks it on its own and
 * must be called without it.
 */
#include "client/native/ui/viewer_texture.hpp"

#include <GL/gl.h>
#include <GL/glext.h>

#include <mutex>

namespace qm::native {

namespace {

// Unpacking rows out of a larger image; reset afterwards so the GUI's own uploads see
// the defaults.
struct RowLength {
  explicit RowLength(std::uint32_t pixels) {
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(pixels));
  }
  // Zero means rows as wide as the upload; a length left set would make later tightly packed
  // uploads read from wrong offsets.
  ~RowLength() { glPixelStorei(GL_UNPACK_ROW_LENGTH, 0); }
  RowLength(const RowLength&) = delete;
  RowLength& operator=(const RowLength&) = delete;
};

// `r` must lie inside the framebuffer, as nothing is cut here. In one 100 pixels wide, a rectangle
// at (10, 2) starts at byte (2 * 100 + 10) * 4 = 840.
void write_from(std::uint32_t name, const rfb::Framebuffer& fb, const rfb::DirtyRect& r) {
  const std::uint8_t* first = fb.pixels().data() + (std::size_t{r.y} * fb.width + r.x) * 4;
  write_texture_rect(name, r, first, fb.width, TexelOrder::Bgra);
}

}  // namespace

void write_texture_rect(std::uint32_t name, const rfb::DirtyRect& r, const std::uint8_t* pixels,
                        std::uint32_t row_stride_pixels, TexelOrder order) {
  // An empty rectangle is not noted as a write either.
  if (r.width == 0 || r.height == 0) return;
  if (CpuTextures* cpu = current_cpu_textures()) {
    // The stride goes in as bytes here, while OpenGL's row length counts pixels.
    cpu->write(name, r.x, r.y, r.width, r.height, pixels, std::size_t{row_stride_pixels} * 4);
    note_texture_write(name);
    return;
  }
  glBindTexture(GL_TEXTURE_2D, name);
  {
    RowLength rows(row_stride_pixels);
    glTexSubImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(r.x), static_cast<GLint>(r.y), static_cast<GLsizei>(r.width),
                    static_cast<GLsizei>(r.height), upload_format(order), GL_UNSIGNED_BYTE, pixels);
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  note_texture_write(name);
}

std::optional<GpuTexture> GlViewerUploader::create(const rfb::SharedFramebuffer& shared) {
  const rfb::Framebuffer& fb = shared->fb;
  CpuTextures* cpu = current_cpu_textures();
  // Drawn on the CPU, the desktop is sampled straight from the framebuffer.
  const std::uint32_t name =
      cpu ? cpu->create_view(shared)
          : create_texture(fb.width, fb.height, fb.pixels().data(), TexelOrder::Bgra, TextureFilter::Nearest);
  if (name == 0) return std::nullopt;
  GpuTexture texture(name, fb.width, fb.height, queue_);
  if (textures_ && fb.width != 0 && fb.height != 0) {
    const rfb::DirtyRect all{0, 0, fb.width, fb.height};
    textures_->desktop_damage().hold(name, shared, {&all, 1}, true);
  }
  return texture;
}

void GlViewerUploader::update(GpuTexture& texture, const rfb::SharedFramebuffer& shared,
                              std::span<const rfb::DirtyRect> parts) {
  // With the shell's textures only the rectangles are recorded; the pixels are read later, as they
  // are by then.
  if (textures_) {
    textures_->desktop_damage().hold(texture.name(), shared, parts, false);
    return;
  }
  for (const rfb::DirtyRect& r : parts) write_from(texture.name(), shared->fb, r);
}

rfb::PixelAllocator GlViewerUploader::pixel_memory() const {
  return textures_ ? textures_->desktop_memory() : rfb::PixelAllocator{};
}

void catch_up_desktop_texture(DesktopDamage& damage) {
  // Nothing is missing, so the framebuffer's lock is not taken.
  if (damage.to_texture.empty() && !damage.texture_empty) return;
  const CpuTextures* cpu = current_cpu_textures();
  if (damage.texture != 0 && damage.framebuffer && !(cpu && cpu->is_view(damage.texture))) {
    std::lock_guard<std::mutex> lock(damage.framebuffer->mutex);
    const rfb::Framebuffer& fb = damage.framebuffer->fb;
    // After a resize the view makes a new texture from the whole framebuffer.
    if (fb.memory() == damage.memory && fb.width == damage.width && fb.height == damage.height) {
      // The whole fill covers any rectangles held as well.
      if (damage.texture_empty) {
        fill_texture(damage.texture, fb.width, fb.height, fb.pixels().data(), TexelOrder::Bgra);
      } else {
        for (const rfb::DirtyRect& r : rfb::disjoint_union(damage.to_texture, fb.width, fb.height)) {
          write_from(damage.texture, fb, r);
        }
      }
    }
  }
  // Cleared even when nothing was copied: a view needs no copy, and rectangles of a replaced
  // framebuffer no longer fit.
  damage.to_texture.clear();
  damage.texture_empty = false;
}

void release_desktop_texture(DesktopDamage& damage) {
  if (damage.texture == 0 || damage.texture_empty) return;
  // A view holds nothing of its own.
  if (const CpuTextures* cpu = current_cpu_textures(); !cpu || !cpu->is_view(damage.texture)) {
    shrink_texture(damage.texture);
  }
  // Set for a view too, where the next catch-up merely clears it. The rectangles can go, since a
  // whole fill follows.
  damage.texture_empty = true;
  damage.to_texture.clear();
}

}  // namespace qm::native
