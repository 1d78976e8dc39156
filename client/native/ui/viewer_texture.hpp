#pragma once
// The session view's display texture on OpenGL: nearest-neighbour sampling, clamped
// edges, no mipmaps; written whole on creation and then only where the framebuffer
// changed, straight from the framebuffer's rows (GL_UNPACK_ROW_LENGTH, blue-first
// pixels as it holds them) under its lock, with no copy in between. GUI thread only;
// dropped textures go to the frame's deletion queue.
//
// Made with the shell's GlTextures, the changes after creation are held in its
// DesktopDamage for the shell to place (see gl_textures.hpp), and the framebuffer moves
// into the memory the shell asks for; made with a deletion queue alone, they go into the
// texture at once.

#include <memory>

#include "client/native/session/gpu_texture.hpp"
#include "client/native/session/session_view.hpp"
#include "client/native/ui/gl_textures.hpp"

namespace qm::native {

class GlViewerUploader final : public TextureUploader {
 public:
  explicit GlViewerUploader(std::shared_ptr<TextureDeletionQueue> queue) : queue_(std::move(queue)) {}
  explicit GlViewerUploader(GlTextures& textures) : queue_(textures.queue()), textures_(&textures) {}

  std::optional<GpuTexture> create(const rfb::SharedFramebuffer& fb) override;
  void update(GpuTexture& texture, const rfb::SharedFramebuffer& fb, std::span<const rfb::DirtyRect> parts) override;
  rfb::PixelAllocator pixel_memory() const override;

 private:
  std::shared_ptr<TextureDeletionQueue> queue_;
  GlTextures* textures_ = nullptr;
};

// GUI thread only: writes rectangle `r` of texture `name` from pixels whose first is at
// `pixels` and whose rows lie `row_stride_pixels` apart, in the byte order `order`.
void write_texture_rect(std::uint32_t name, const rfb::DirtyRect& r, const std::uint8_t* pixels,
                        std::uint32_t row_stride_pixels, TexelOrder order);

// GUI thread only: writes the rectangles still missing from the desktop texture, straight
// from the framebuffer (under its lock), each pixel once, and empties `to_texture`; a
// released texture is filled whole.
void catch_up_desktop_texture(DesktopDamage& damage);

// GUI thread only: gives back the desktop texture's pixels (a whole desktop's worth, held
// by a software renderer in this process's memory) while the window shows the desktop
// without OpenGL. Its name stays; catch_up_desktop_texture fills it again before OpenGL
// draws it.
void release_desktop_texture(DesktopDamage& damage);

}  // namespace qm::native
