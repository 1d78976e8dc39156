#pragma once
// GPU textures on the GUI thread: made from RGBA images, and deleted once a frame from
// the queue that GpuTexture values fill wherever they are dropped.

#include <cstdint>
#include <memory>
#include <vector>

#include "client/core/rfb/framebuffer.hpp"

#include "client/native/session/gpu_texture.hpp"
#include "client/native/session/session_view_state.hpp"
#include "client/native/ui/assets.hpp"

namespace qm::native {

enum class TextureFilter { Linear, Nearest };

// GUI thread only. A new 2D texture of width x height RGBA pixels from tightly packed
// rows (left undefined when `rgba` is null), clamped at its edges, without mipmaps.
// Returns its GL name, 0 when GL made none; it is left unbound.
std::uint32_t create_rgba_texture(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba,
                                  TextureFilter filter);

// GUI thread only. Notes every write into a texture's pixels (new textures included), so
// the shell can tell whether a frame whose draw lists did not change still shows new
// pixels, and where: everything drawn with a written texture is drawn again. A write
// without a name stands for any texture (the whole window is drawn again).
void note_texture_write(std::uint32_t name);
void note_texture_write();
// The textures written since the last call, each once; 0 for a write without a name.
std::vector<std::uint32_t> take_texture_writes();

// The session desktop's new pixels of one frame, held back until the shell knows how the
// frame reaches the window: drawn with OpenGL (then they go into the texture first), or
// put straight on the window when the desktop shows at 1:1 with nothing over it (then the
// texture catches up before the next OpenGL frame). The pixels stay in the shell's
// staging buffer (GlTextures::desktop_staging), which only the next frame writes again.
struct DesktopPart {
  rfb::DirtyRect rect;
  const std::uint8_t* rgba = nullptr;  // its first pixel
  std::uint32_t row_stride_pixels = 0;
  bool in_texture = false;             // written into the texture already (a new texture)
};

struct DesktopDamage {
  std::uint32_t texture = 0;  // GL name of the desktop texture; 0 when nothing is held
  std::uint32_t width = 0, height = 0;
  std::vector<DesktopPart> parts;

  void clear() { parts.clear(); }
};

// Where the texture lags behind the desktop: the bounding box of the parts that only
// reached the window. Dropped with the texture.
struct DesktopLag {
  std::uint32_t texture = 0;
  rfb::DirtyRect box;
  bool empty() const { return texture == 0 || box.width == 0 || box.height == 0; }
  void add(std::uint32_t name, const rfb::DirtyRect& r);
};

class GlTextures {
 public:
  GlTextures() : queue_(std::make_shared<TextureDeletionQueue>()) {}

  // GUI thread only.
  GpuTexture upload_rgba(const RgbaImage& image, TextureFilter filter);
  // GUI thread only, once a frame: deletes every texture dropped since the last call.
  void delete_queued();

  const std::shared_ptr<TextureDeletionQueue>& queue() const { return queue_; }

  // GUI thread only: this frame's desktop pixels, and where the texture lags behind.
  DesktopDamage& desktop_damage() { return damage_; }
  DesktopLag& desktop_lag() { return lag_; }
  // Where the session view copies the framebuffer's changes to, owned here rather than by
  // the view's state (which another thread may drop) so the frame's parts stay valid.
  TextureStaging& desktop_staging() { return staging_; }

 private:
  std::shared_ptr<TextureDeletionQueue> queue_;
  DesktopDamage damage_;
  DesktopLag lag_;
  TextureStaging staging_;
};

// ImGui's name for a texture.
inline void* imgui_texture_id(const GpuTexture& t) {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(t.name()));
}

}  // namespace qm::native
