#include "client/native/ui/desktop_texture.hpp"

#include <mutex>

namespace qm::native {

namespace {

void write_from(GuiTextures& textures, std::uint32_t name, const rfb::Framebuffer& fb, const rfb::DirtyRect& r) {
  const std::uint8_t* first = fb.pixels().data() + (std::size_t{r.y} * fb.width + r.x) * 4;
  textures.write(name, r, first, fb.width, TexelOrder::Bgra);
}

}  // namespace

std::optional<GuiTexture> DesktopTextureUploader::create(const rfb::SharedFramebuffer& shared) {
  const rfb::Framebuffer& fb = shared->fb;
  const std::uint32_t name = textures_.backend().create_desktop(shared);
  if (name == 0) return std::nullopt;
  textures_.note_write(name);
  if (fb.width != 0 && fb.height != 0) {
    const rfb::DirtyRect all{0, 0, fb.width, fb.height};
    textures_.desktop_damage().hold(name, shared, {&all, 1}, true);
  }
  return textures_.own(name, fb.width, fb.height);
}

void DesktopTextureUploader::update(GuiTexture& texture, const rfb::SharedFramebuffer& shared,
                                    std::span<const rfb::DirtyRect> parts) {
  textures_.desktop_damage().hold(texture.name(), shared, parts, false);
}

void catch_up_desktop_texture(GuiTextures& textures) {
  DesktopDamage& damage = textures.desktop_damage();
  if (damage.to_texture.empty() && !damage.texture_empty) return;
  if (damage.texture != 0 && damage.framebuffer && !textures.backend().is_view(damage.texture)) {
    std::lock_guard<std::mutex> lock(damage.framebuffer->mutex);
    const rfb::Framebuffer& fb = damage.framebuffer->fb;
    // After a resize the view makes a new texture from the whole framebuffer.
    if (fb.memory() == damage.memory && fb.width == damage.width && fb.height == damage.height) {
      if (damage.texture_empty) {
        textures.fill(damage.texture, fb.width, fb.height, fb.pixels().data(), TexelOrder::Bgra);
      } else {
        for (const rfb::DirtyRect& r : rfb::disjoint_union(damage.to_texture, fb.width, fb.height)) {
          write_from(textures, damage.texture, fb, r);
        }
      }
    }
  }
  damage.to_texture.clear();
  damage.texture_empty = false;
}

void release_desktop_texture(GuiTextures& textures) {
  DesktopDamage& damage = textures.desktop_damage();
  if (damage.texture == 0 || damage.texture_empty) return;
  if (!textures.backend().is_view(damage.texture)) textures.shrink(damage.texture);
  damage.texture_empty = true;
  damage.to_texture.clear();
}

}  // namespace qm::native
