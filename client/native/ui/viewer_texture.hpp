#pragma once
// The session view's display texture on OpenGL: nearest-neighbour sampling, clamped
// edges, no mipmaps; written whole on creation and then only where the framebuffer
// changed, straight from the framebuffer's rows (GL_UNPACK_ROW_LENGTH), with no copy
// in between. GUI thread only; dropped textures go to the frame's deletion queue.

#include <memory>

#include "client/native/session/gpu_texture.hpp"
#include "client/native/session/session_view.hpp"

namespace qm::native {

class GlViewerUploader final : public TextureUploader {
 public:
  explicit GlViewerUploader(std::shared_ptr<TextureDeletionQueue> queue) : queue_(std::move(queue)) {}

  std::optional<GpuTexture> create(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba) override;
  void replace(GpuTexture& texture, const std::uint8_t* rgba) override;
  void update(GpuTexture& texture, const rfb::DirtyRect& r, const std::uint8_t* rgba,
              std::uint32_t row_stride_pixels) override;

 private:
  std::shared_ptr<TextureDeletionQueue> queue_;
};

}  // namespace qm::native
