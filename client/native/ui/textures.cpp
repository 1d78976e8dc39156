/*
 * Passes texture work to a backend and keeps, in written_, the names whose texels were set.
 * Creating, filling and writing all end in note_write, while deletion takes its names from a
 * separate queue.
 */
#include "client/native/ui/textures.hpp"

#include <algorithm>
#include <utility>

namespace qm::native {

// The linear search keeps a name from being added twice, however often its texture is written.
void GuiTextures::note_write(std::uint32_t name) {
  if (std::find(written_.begin(), written_.end(), name) == written_.end()) written_.push_back(name);
}

std::uint32_t GuiTextures::create(std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels,
                                  TexelOrder order, TextureFilter filter) {
  const std::uint32_t name = backend_.create(width, height, pixels, order, filter);
  // Zero stands for no texture here, so it is returned but not noted.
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
  // An empty rectangle returns before the backend call and the note, so it doesn't mark the
  // texture as written.
  if (r.width == 0 || r.height == 0) return;
  backend_.write(name, r, pixels, row_stride_pixels, order);
  note_write(name);
}

GuiTexture GuiTextures::upload_rgba(const RgbaImage& image, TextureFilter filter) {
  const std::uint32_t name = create(image.width, image.height, image.pixels.data(), TexelOrder::Rgba, filter);
  return own(name, image.width, image.height);
}

std::vector<std::uint32_t> GuiTextures::delete_queued() {
  std::vector<std::uint32_t> names = queue_->take();
  // The backend isn't called for an empty queue; otherwise the names returned are already
  // destroyed.
  if (!names.empty()) backend_.destroy(names);
  return names;
}

}  // namespace qm::native
