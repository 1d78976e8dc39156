#pragma once
// The session desktop's texture: sampled nearest, made whole from the framebuffer, then
// written only where the framebuffer changed, straight from its rows under its lock, with
// no copy in between (where the CPU draws the GUI it is the framebuffer itself). The
// changes after creation are held (DesktopDamage) for the shell to place, and the
// framebuffer moves into the memory the shell asks for. GUI thread only; dropped textures
// go to the frame's deletion queue.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "client/core/rfb/framebuffer.hpp"
#include "client/native/session/gui_texture.hpp"
#include "client/native/session/session_view.hpp"
#include "client/native/ui/textures.hpp"

namespace qm::native {

// The session desktop's changes, held back until the shell knows how the frame reaches
// the window: drawn by the painter (then the texture takes them first), or put straight on
// the window from the framebuffer when the desktop shows at 1:1 with nothing over it (then
// they wait for the next frame the painter draws). Only rectangles are held: the pixels
// stay in the framebuffer, and each one is copied once, out of it, under its lock.
struct DesktopDamage {
  std::uint32_t texture = 0;  // name of the desktop texture; 0 when nothing is held
  std::uint32_t width = 0, height = 0;
  rfb::SharedFramebuffer framebuffer;
  // The framebuffer's memory when the rectangles were taken; a newer one (after a resize)
  // comes with a new texture.
  std::shared_ptr<rfb::PixelMemory> memory;
  std::vector<rfb::DirtyRect> to_window;   // changed in this frame; no two overlap
  std::vector<rfb::DirtyRect> to_texture;  // changed since the texture was last written
  // The texture's pixels were given back while only the window showed the desktop: the
  // next frame the painter draws fills it whole.
  bool texture_empty = false;

  // Rectangles (disjoint, inside) of `fb` that changed; `in_texture` when the texture has
  // them already. Whatever was held for another texture or framebuffer is dropped.
  void hold(std::uint32_t name, const rfb::SharedFramebuffer& fb, std::span<const rfb::DirtyRect> rects,
            bool in_texture);
  void forget() { *this = {}; }
};

// The window's desktop texture from one frame to the next, kept by the shell beside the
// GUI's textures: the session view makes and changes it through this uploader, the loop
// places what it holds.
class DesktopTexture final : public TextureUploader {
 public:
  explicit DesktopTexture(GuiTextures& textures) : textures_(textures) {}

  std::optional<GuiTexture> create(const rfb::SharedFramebuffer& fb) override;
  void hold_changes(GuiTexture& texture, const rfb::SharedFramebuffer& fb,
                    std::span<const rfb::DirtyRect> parts) override;
  rfb::PixelAllocator pixel_memory() const override { return memory_; }

  // Where the framebuffer is to keep its pixels: memory the window system reads straight
  // from, when the shell has such a way to the window; none otherwise.
  void set_pixel_memory(rfb::PixelAllocator allocate) { memory_ = std::move(allocate); }

  // The changes not yet on the window or in the texture.
  DesktopDamage& damage() { return damage_; }
  const DesktopDamage& damage() const { return damage_; }

  // Writes the rectangles still missing from the texture, straight from the framebuffer
  // (under its lock), each pixel once, and empties `to_texture`; a texture whose pixels
  // were given back is filled whole.
  void catch_up();
  // Gives back the texture's pixels (a whole desktop's worth) while the window shows the
  // desktop without the painter. Its name stays; catch_up() fills it again before the
  // painter draws it. A view holds nothing of its own.
  void release();
  // After the frame's deletions (GuiTextures::delete_queued): a name handed out again must
  // not inherit what was held for the old texture.
  void forget_deleted(std::span<const std::uint32_t> names);

 private:
  GuiTextures& textures_;
  rfb::PixelAllocator memory_;
  DesktopDamage damage_;
};

}  // namespace qm::native
