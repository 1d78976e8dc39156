#pragma once
// GPU textures on the GUI thread: made from images, and deleted once a frame from the
// queue that GpuTexture values fill wherever they are dropped. Where the GUI is drawn on
// the CPU, the same calls keep them in memory (cpu_textures.hpp).

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "client/core/rfb/framebuffer.hpp"

#include "client/native/session/gpu_texture.hpp"
#include "client/native/ui/cpu_textures.hpp"
#include "client/native/ui/assets.hpp"

namespace qm::native {

enum class TextureFilter { Linear, Nearest };

// The byte order of the pixels a texture is written from: red first (images), or blue
// first (the session desktop, as the framebuffer holds it).
enum class TexelOrder { Rgba, Bgra };

// GUI thread only. A new 2D RGBA texture of width x height pixels from tightly packed
// rows (left undefined when `pixels` is null), clamped at its edges, without mipmaps.
// Returns its GL name, 0 when GL made none; it is left unbound.
std::uint32_t create_texture(std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels, TexelOrder order,
                             TextureFilter filter);

// GUI thread only. Gives texture `name` (made by create_texture in `order`) new pixels of
// a new size; or (shrink) a 1 x 1 stand-in that holds nothing while the texture is not
// drawn, not counted as a write since what shows on screen did not change.
void fill_texture(std::uint32_t name, std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels,
                  TexelOrder order);
void shrink_texture(std::uint32_t name);

// GUI thread only, with a current context: whether textures can reorder their channels
// when sampled (OpenGL 3.3, or its extension).
bool texture_swizzle();
// The format that `order` is written into textures in (what create_texture set up).
unsigned upload_format(TexelOrder order);
CpuTexels::Format cpu_format(TexelOrder order);

// GUI thread only. Notes every write into a texture's pixels (new textures included), so
// the shell can tell whether a frame whose draw lists did not change still shows new
// pixels, and where: everything drawn with a written texture is drawn again. A write
// without a name stands for any texture (the whole window is drawn again).
void note_texture_write(std::uint32_t name);
void note_texture_write();
// The textures written since the last call, each once; 0 for a write without a name.
std::vector<std::uint32_t> take_texture_writes();

// The session desktop's changes, held back until the shell knows how the frame reaches
// the window: drawn with OpenGL (then the texture takes them first), or put straight on
// the window from the framebuffer when the desktop shows at 1:1 with nothing over it (then
// they wait for the next OpenGL frame). Only rectangles are held: the pixels stay in the
// framebuffer, and each one is copied once, out of it, under its lock.
struct DesktopDamage {
  std::uint32_t texture = 0;  // GL name of the desktop texture; 0 when nothing is held
  std::uint32_t width = 0, height = 0;
  rfb::SharedFramebuffer framebuffer;
  // The framebuffer's memory when the rectangles were taken; a newer one (after a resize)
  // comes with a new texture.
  std::shared_ptr<rfb::PixelMemory> memory;
  std::vector<rfb::DirtyRect> to_window;   // changed in this frame; no two overlap
  std::vector<rfb::DirtyRect> to_texture;  // changed since the texture was last written
  // The texture's pixels were given back while only the window showed the desktop: the
  // next OpenGL frame fills it whole.
  bool texture_empty = false;

  // Rectangles (disjoint, inside) of `fb` that changed; `in_texture` when the texture has
  // them already. Whatever was held for another texture or framebuffer is dropped.
  void hold(std::uint32_t name, const rfb::SharedFramebuffer& fb, std::span<const rfb::DirtyRect> rects,
            bool in_texture);
  void forget() { *this = {}; }
};

class GlTextures {
 public:
  GlTextures() : queue_(std::make_shared<TextureDeletionQueue>()) {}

  // GUI thread only.
  GpuTexture upload_rgba(const RgbaImage& image, TextureFilter filter);
  // GUI thread only, once a frame: deletes every texture dropped since the last call.
  void delete_queued();

  const std::shared_ptr<TextureDeletionQueue>& queue() const { return queue_; }

  // GUI thread only: the desktop's changes not yet on the window or in the texture.
  DesktopDamage& desktop_damage() { return damage_; }
  // Where the session desktop's framebuffer keeps its pixels: memory the window system
  // reads straight from, when the shell has such a way to the window; none otherwise.
  const rfb::PixelAllocator& desktop_memory() const { return desktop_memory_; }
  void set_desktop_memory(rfb::PixelAllocator allocate) { desktop_memory_ = std::move(allocate); }

 private:
  std::shared_ptr<TextureDeletionQueue> queue_;
  DesktopDamage damage_;
  rfb::PixelAllocator desktop_memory_;
};

// ImGui's name for a texture.
inline void* imgui_texture_id(const GpuTexture& t) {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(t.name()));
}

}  // namespace qm::native
