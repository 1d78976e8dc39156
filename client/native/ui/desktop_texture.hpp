#pragma once
// The session desktop's texture: sampled nearest, made whole from the framebuffer, then
// written only where the framebuffer changed, straight from its rows under its lock, with
// no copy in between (where the CPU draws the GUI it is the framebuffer itself). The
// changes after creation are held in the textures' DesktopDamage for the shell to place,
// and the framebuffer moves into the memory the shell asks for. GUI thread only; dropped
// textures go to the frame's deletion queue.

#include "client/native/session/gui_texture.hpp"
#include "client/native/session/session_view.hpp"
#include "client/native/ui/textures.hpp"

namespace qm::native {

class DesktopTextureUploader final : public TextureUploader {
 public:
  explicit DesktopTextureUploader(GuiTextures& textures) : textures_(textures) {}

  std::optional<GuiTexture> create(const rfb::SharedFramebuffer& fb) override;
  void update(GuiTexture& texture, const rfb::SharedFramebuffer& fb, std::span<const rfb::DirtyRect> parts) override;
  rfb::PixelAllocator pixel_memory() const override { return textures_.desktop_memory(); }

 private:
  GuiTextures& textures_;
};

// Writes the rectangles still missing from the desktop texture, straight from the
// framebuffer (under its lock), each pixel once, and empties `to_texture`; a texture whose
// pixels were given back is filled whole.
void catch_up_desktop_texture(GuiTextures& textures);

// Gives back the desktop texture's pixels (a whole desktop's worth) while the window shows
// the desktop without the painter. Its name stays; catch_up_desktop_texture fills it again
// before the painter draws it. A view holds nothing of its own.
void release_desktop_texture(GuiTextures& textures);

}  // namespace qm::native
