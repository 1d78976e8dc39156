#include "client/native/ui/textures.hpp"

#include <algorithm>
#include <utility>

namespace qm::native {

void GuiTextures::note_write(std::uint32_t name) {
  if (std::find(written_.begin(), written_.end(), name) == written_.end()) written_.push_back(name);
}

std::uint32_t GuiTextures::create(std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels,
                                  TexelOrder order, TextureFilter filter) {
  const std::uint32_t name = backend_.create(width, height, pixels, order, filter);
  if (name != 0) note_write(name);
  return name;
}

void GuiTextures::fill(std::uint32_t name, std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels,
                       TexelOrder order) {
  backend_.fill(name, width, height, pixels, order);
  note_write(name);
}

void GuiTextures::write(std::uint32_t name, const rfb::DirtyRect& r, const std::uint8_t* pixels,
                        std::uint32_t row_stride_pixels, TexelOrder order) {
  if (r.width == 0 || r.height == 0) return;
  backend_.write(name, r, pixels, row_stride_pixels, order);
  note_write(name);
}

GuiTexture GuiTextures::upload_rgba(const RgbaImage& image, TextureFilter filter) {
  const std::uint32_t name = create(image.width, image.height, image.pixels.data(), TexelOrder::Rgba, filter);
  return own(name, image.width, image.height);
}

void GuiTextures::delete_queued() {
  const std::vector<std::uint32_t> names = queue_->take();
  if (names.empty()) return;
  // A name handed out again must not inherit what was held for the old texture.
  if (std::find(names.begin(), names.end(), damage_.texture) != names.end()) damage_.forget();
  backend_.destroy(names);
}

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

}  // namespace qm::native
