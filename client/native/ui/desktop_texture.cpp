/*
 * Tracks which parts of the desktop framebuffer the texture still lacks and copies them over on
 * demand. create() makes the texture and records the whole desktop as changed for the window
 * alone; hold_changes() then adds later changes to both lists. catch_up() settles the texture's
 * list, while release() drops it and marks the texture for a whole fill. They share one
 * DesktopDamage, tied to a single texture and framebuffer at a time.
 */
#include "client/native/ui/desktop_texture.hpp"

#include <algorithm>
#include <mutex>

namespace qm::native {

namespace {

void write_from(GuiTextures& textures, std::uint32_t name, const rfb::Framebuffer& fb, const rfb::DirtyRect& r) {
  // Rows lie fb.width texels apart at four bytes each: with a width of 100, a rectangle at x 5, y
  // 2 starts at byte (2 * 100 + 5) * 4 = 820.
  const std::uint8_t* first = fb.pixels().data() + (std::size_t{r.y} * fb.width + r.x) * 4;
  textures.write(name, r, first, fb.width, TexelOrder::Bgra);
}

}  // namespace

void DesktopDamage::hold(std::uint32_t name, const rfb::SharedFramebuffer& fb, std::span<const rfb::DirtyRect> rects,
                         bool in_texture) {
  const rfb::Framebuffer& f = fb->fb;
  if (texture != name || framebuffer != fb || width != f.width || height != f.height) {
    forget();
    texture = name;
    framebuffer = fb;
    width = f.width;
    height = f.height;
  }
  // Taken anew on every call, since catch_up() copies only while the framebuffer still has this
  // memory and size.
  memory = f.memory();
  // Two updates of one frame (a rare second call) may overlap: the list stays disjoint.
  const bool had_window = !to_window.empty();
  to_window.insert(to_window.end(), rects.begin(), rects.end());
  if (had_window) to_window = rfb::disjoint_union(to_window, width, height);
  if (in_texture) return;
  to_texture.insert(to_texture.end(), rects.begin(), rects.end());
  // Frames that only reached the window pile up here: kept short, still disjoint.
  if (to_texture.size() > rfb::kMaxDirtyRects / 2) to_texture = rfb::disjoint_union(to_texture, width, height);
}

std::optional<GuiTexture> DesktopTexture::create(const rfb::SharedFramebuffer& shared) {
  const rfb::Framebuffer& fb = shared->fb;
  const std::uint32_t name = textures_.backend().create_desktop(shared);
  if (name == 0) return std::nullopt;
  textures_.note_write(name);
  if (fb.width != 0 && fb.height != 0) {
    const rfb::DirtyRect all{0, 0, fb.width, fb.height};
    damage_.hold(name, shared, {&all, 1}, true);
  }
  return textures_.own(name, fb.width, fb.height);
}

void DesktopTexture::hold_changes(GuiTexture& texture, const rfb::SharedFramebuffer& shared,
                                  std::span<const rfb::DirtyRect> parts) {
  damage_.hold(texture.name(), shared, parts, false);
}

void DesktopTexture::catch_up() {
  if (damage_.to_texture.empty() && !damage_.texture_empty) return;
  if (damage_.texture != 0 && damage_.framebuffer && !textures_.backend().is_view(damage_.texture)) {
    std::lock_guard<std::mutex> lock(damage_.framebuffer->mutex);
    const rfb::Framebuffer& fb = damage_.framebuffer->fb;
    // After a resize the view makes a new texture from the whole framebuffer.
    if (fb.memory() == damage_.memory && fb.width == damage_.width && fb.height == damage_.height) {
      if (damage_.texture_empty) {
        textures_.fill(damage_.texture, fb.width, fb.height, fb.pixels().data(), TexelOrder::Bgra);
      } else {
        // Rectangles appended over several frames can overlap, so they are merged again before the
        // copy.
        for (const rfb::DirtyRect& r : rfb::disjoint_union(damage_.to_texture, fb.width, fb.height)) {
          write_from(textures_, damage_.texture, fb, r);
        }
      }
    }
  }
  // Emptied even when nothing was copied: a view needs no writes, and rectangles taken from
  // replaced memory no longer apply.
  damage_.to_texture.clear();
  damage_.texture_empty = false;
}

void DesktopTexture::release() {
  if (damage_.texture == 0 || damage_.texture_empty) return;
  if (!textures_.backend().is_view(damage_.texture)) textures_.shrink(damage_.texture);
  damage_.texture_empty = true;
  // The whole fill that texture_empty asks for covers these too.
  damage_.to_texture.clear();
}

void DesktopTexture::forget_deleted(std::span<const std::uint32_t> names) {
  if (std::find(names.begin(), names.end(), damage_.texture) != names.end()) damage_.forget();
}

}  // namespace qm::native
