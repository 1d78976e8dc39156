#pragma once
// Textures kept in this process's memory for the GUI drawn on the CPU (cpu_raster.hpp),
// under the same names and calls as OpenGL textures (gl_textures.hpp): where the shell
// draws on the CPU it sets a store current, and every texture call goes to it.
//
// The session desktop's texture is no copy here: it names the framebuffer itself, read
// while the picture is drawn, under the framebuffer's lock (lock_views). GUI thread only.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "client/core/rfb/framebuffer.hpp"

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

class CpuTextures {
 public:
  // A texture of width x height texels of `format` from tightly packed rows (left clear
  // when `pixels` is null). Returns its name, never 0.
  std::uint32_t create(std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels,
                       CpuTexels::Format format, bool linear);
  // A texture that is the framebuffer as it is when drawn (blue first, nearest).
  std::uint32_t create_view(rfb::SharedFramebuffer framebuffer);
  bool is_view(std::uint32_t name) const;

  // New pixels of a new size; the texture's format stays.
  void fill(std::uint32_t name, std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels);
  // Rectangle (x, y, w, h) from rows `row_stride` bytes apart, clipped to the texture. A
  // view takes nothing: it shows the framebuffer already.
  void write(std::uint32_t name, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
             const std::uint8_t* pixels, std::size_t row_stride);
  // Gives the pixels back; the texture stays, holding nothing, until filled again.
  void shrink(std::uint32_t name);
  void destroy(std::uint32_t name);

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
  std::unordered_map<std::uint32_t, Texture> textures_;
  std::uint32_t next_ = 1;
};

// The store texture calls go to on the GUI thread; null while OpenGL draws.
CpuTextures* current_cpu_textures();
void set_current_cpu_textures(CpuTextures* store);

}  // namespace qm::native
