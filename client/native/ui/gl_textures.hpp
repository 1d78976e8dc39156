#pragma once
// GPU textures on the GUI thread: made from RGBA images, and deleted once a frame from
// the queue that GpuTexture values fill wherever they are dropped.

#include <cstdint>
#include <memory>

#include "client/native/session/gpu_texture.hpp"
#include "client/native/ui/assets.hpp"

namespace qm::native {

enum class TextureFilter { Linear, Nearest };

// GUI thread only. A new 2D texture of width x height RGBA pixels from tightly packed
// rows (left undefined when `rgba` is null), clamped at its edges, without mipmaps.
// Returns its GL name, 0 when GL made none; it is left unbound.
std::uint32_t create_rgba_texture(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba,
                                  TextureFilter filter);

// GUI thread only. Counts every write into a texture's pixels (new textures included), so
// the shell can tell whether a frame whose draw lists did not change still shows new pixels.
std::uint64_t texture_writes();
void note_texture_write();

class GlTextures {
 public:
  GlTextures() : queue_(std::make_shared<TextureDeletionQueue>()) {}

  // GUI thread only.
  GpuTexture upload_rgba(const RgbaImage& image, TextureFilter filter);
  // GUI thread only, once a frame: deletes every texture dropped since the last call.
  void delete_queued();

  const std::shared_ptr<TextureDeletionQueue>& queue() const { return queue_; }

 private:
  std::shared_ptr<TextureDeletionQueue> queue_;
};

// ImGui's name for a texture.
inline void* imgui_texture_id(const GpuTexture& t) {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(t.name()));
}

}  // namespace qm::native
