#pragma once
// The GUI's textures kept in this process's memory, for the CPU painter (cpu_raster.hpp
// samples them). The session desktop's texture is no copy here: it names the framebuffer
// itself, read while the picture is drawn, under the framebuffer's lock (lock_views).
// GUI thread only.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "client/core/rfb/framebuffer.hpp"
#include "client/native/ui/textures.hpp"

namespace qm::native {

// A texture as the CPU renderer samples it, clamped at its edges.
struct CpuTexels {
  enum class Format : std::uint8_t {
    Alpha8,  // one byte a texel: white with that alpha (the font atlas)
    Rgba8,   // red, green, blue, alpha (images)
    Bgra8,   // blue, green, red, then a byte not read (the session desktop: opaque)
  };
  const std::uint8_t* data = nullptr;
  std::uint32_t width = 0, height = 0;
  std::size_t stride = 0;  // bytes from one row to the next
  Format format = Format::Rgba8;
  bool linear = false;  // bilinear filtering; the nearest texel otherwise
};

class CpuTextures final : public TextureBackend {
 public:
  // The longest side: as long as the framebuffer's, which the desktop's view must take.
  static constexpr std::uint32_t kMaxSide = 16384;

  std::uint32_t create(std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels, TexelOrder order,
                       TextureFilter filter) override;
  // A texture of width x height texels of `format` from tightly packed rows (left clear
  // when `pixels` is null).
  std::uint32_t create_texels(std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels,
                              CpuTexels::Format format, bool linear);
  // The framebuffer as it is when drawn (blue first, nearest).
  std::uint32_t create_desktop(const rfb::SharedFramebuffer& fb) override;
  bool is_view(std::uint32_t name) const override;
  // The texture's format stays whatever `order` says.
  void fill(std::uint32_t name, std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels,
            TexelOrder order) override;
  // A view takes nothing: it shows the framebuffer already.
  void write(std::uint32_t name, const rfb::DirtyRect& r, const std::uint8_t* pixels, std::uint32_t row_stride_pixels,
             TexelOrder order) override;
  void shrink(std::uint32_t name) override;
  void destroy(std::span<const std::uint32_t> names) override;
  std::uint32_t max_side() const override { return kMaxSide; }
  // `height` rows (more than it has), as wide as it is: its rows keep their texels, the
  // new ones are clear.
  void extend(std::uint32_t name, std::uint32_t height);

  // What a draw samples; none for an unknown name. A view's texels are only valid under
  // the locks lock_views() returns.
  std::optional<CpuTexels> texels(std::uint32_t name) const;
  std::vector<std::unique_lock<std::mutex>> lock_views() const;

  // Bytes of pixels held (views count nothing).
  std::size_t bytes() const;

 private:
  struct Texture {
    CpuTexels::Format format = CpuTexels::Format::Rgba8;
    bool linear = false;
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> pixels;
    rfb::SharedFramebuffer view;
  };
  void fill_texels(Texture& t, std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels);

  std::unordered_map<std::uint32_t, Texture> textures_;
  std::uint32_t next_ = 1;
};

}  // namespace qm::native
