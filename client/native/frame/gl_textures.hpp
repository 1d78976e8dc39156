#pragma once
// The GUI's textures as OpenGL textures, for the OpenGL painter: RGBA, clamped, without
// mipmaps. The session desktop's blue-first pixels are stored as they come, in a texture
// that swaps red and blue when sampled, so every write is a plain copy. Needs the
// painter's context current; GUI thread only.

#include <cstdint>

#include "client/native/ui/textures.hpp"

namespace qm::native {

// Whether textures can reorder their channels when sampled (OpenGL 3.3, or its extension).
bool texture_swizzle();

class GlTextures final : public TextureBackend {
 public:
  GlTextures();

  std::uint32_t create(std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels, TexelOrder order,
                       TextureFilter filter) override;
  std::uint32_t create_desktop(const rfb::SharedFramebuffer& fb) override;
  bool is_view(std::uint32_t) const override { return false; }
  void fill(std::uint32_t name, std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels,
            TexelOrder order) override;
  void write(std::uint32_t name, const rfb::DirtyRect& r, const std::uint8_t* pixels, std::uint32_t row_stride_pixels,
             TexelOrder order) override;
  void shrink(std::uint32_t name) override;
  void destroy(std::span<const std::uint32_t> names) override;
  std::uint32_t max_side() const override { return max_side_; }

 private:
  std::uint32_t max_side_ = 0;
};

}  // namespace qm::native
