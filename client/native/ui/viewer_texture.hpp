#pragma once
// The session view's display texture on OpenGL: nearest-neighbour sampling, clamped
// edges, no mipmaps; written whole on creation and then only where the framebuffer
// changed, straight from the rows the view copied out (GL_UNPACK_ROW_LENGTH), with no
// copy in between. GUI thread only; dropped textures go to the frame's deletion queue.
//
// Made with the shell's GlTextures, the writes after creation are held in its
// DesktopDamage for the shell to place (see gl_textures.hpp); made with a deletion queue
// alone, they go into the texture at once.

#include <memory>

#include "client/native/session/gpu_texture.hpp"
#include "client/native/session/session_view.hpp"
#include "client/native/ui/gl_textures.hpp"

namespace qm::native {

class GlViewerUploader final : public TextureUploader {
 public:
  explicit GlViewerUploader(std::shared_ptr<TextureDeletionQueue> queue) : queue_(std::move(queue)) {}
  explicit GlViewerUploader(GlTextures& textures) : queue_(textures.queue()), damage_(&textures.desktop_damage()) {}

  std::optional<GpuTexture> create(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba) override;
  void replace(GpuTexture& texture, const std::uint8_t* rgba) override;
  void update(GpuTexture& texture, const rfb::DirtyRect& r, const std::uint8_t* rgba,
              std::uint32_t row_stride_pixels) override;

 private:
  void hold(const GpuTexture& texture, const rfb::DirtyRect& r, const std::uint8_t* first,
            std::uint32_t row_stride_pixels, bool in_texture);

  std::shared_ptr<TextureDeletionQueue> queue_;
  DesktopDamage* damage_ = nullptr;
};

// GUI thread only: writes rectangle `r` of texture `name` from pixels whose first is at
// `pixels` and whose rows lie `row_stride_pixels` apart, in RGBA order or, with `bgra`,
// in the blue-green-red order of an X image.
void write_texture_rect(std::uint32_t name, const rfb::DirtyRect& r, const std::uint8_t* pixels,
                        std::uint32_t row_stride_pixels, bool bgra);

}  // namespace qm::native
