/*
 * Keeps each texture under a number, either as tightly packed texels in a vector or as a view that
 * refers to a framebuffer and holds no texels. Calls that change texels look the number up first
 * and leave unknown numbers and views alone. A draw takes lock_views(), then samples through the
 * pointers texels() returns; refilling, extending, shrinking or destroying a texture can end those
 * pointers, so none of that may happen in between.
 */
#include "client/native/frame/cpu_textures.hpp"

#include <algorithm>
#include <cstring>

namespace qm::native {

namespace {

std::size_t texel_bytes(CpuTexels::Format f) { return f == CpuTexels::Format::Alpha8 ? 1 : 4; }

}  // namespace

std::uint32_t CpuTextures::create(std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels,
                                  TexelOrder order, TextureFilter filter) {
  return create_texels(width, height, pixels,
                       order == TexelOrder::Rgba ? CpuTexels::Format::Rgba8 : CpuTexels::Format::Bgra8,
                       filter == TextureFilter::Linear);
}

std::uint32_t CpuTextures::create_texels(std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels,
                                         CpuTexels::Format format, bool linear) {
  // Numbers count up from 1 and destroy() does not give them back, so a stale name finds nothing
  // rather than a newer texture.
  const std::uint32_t name = next_++;
  Texture& t = textures_[name];
  t.format = format;
  t.linear = linear;
  fill_texels(t, width, height, pixels);
  return name;
}

std::uint32_t CpuTextures::create_desktop(const rfb::SharedFramebuffer& framebuffer) {
  const std::uint32_t name = next_++;
  Texture& t = textures_[name];
  // Width and height stay 0 in a view: texels() takes the size from the framebuffer on each call,
  // so a resize shows without touching the entry.
  t.format = CpuTexels::Format::Bgra8;
  t.view = framebuffer;
  return name;
}

bool CpuTextures::is_view(std::uint32_t name) const {
  const auto it = textures_.find(name);
  return it != textures_.end() && it->second.view != nullptr;
}

void CpuTextures::fill(std::uint32_t name, std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels,
                       TexelOrder) {
  const auto it = textures_.find(name);
  if (it == textures_.end() || it->second.view) return;
  fill_texels(it->second, width, height, pixels);
}

void CpuTextures::fill_texels(Texture& t, std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels) {
  const std::size_t bytes = std::size_t{width} * height * texel_bytes(t.format);
  t.width = width;
  t.height = height;
  // A texture refilled at another size must not keep the larger block.
  std::vector<std::uint8_t> next(bytes);
  if (pixels && bytes) std::memcpy(next.data(), pixels, bytes);
  // The old block lives until this move, so a refill briefly holds both.
  t.pixels = std::move(next);
}

void CpuTextures::write(std::uint32_t name, const rfb::DirtyRect& r, const std::uint8_t* pixels,
                        std::uint32_t row_stride_pixels, TexelOrder) {
  const auto it = textures_.find(name);
  if (it == textures_.end() || it->second.view || !pixels) return;
  Texture& t = it->second;
  const std::uint32_t x = r.x, y = r.y;
  if (x >= t.width || y >= t.height) return;
  // The check above keeps these subtractions from wrapping below zero. A rectangle at x 90, 20
  // wide, in a texture 100 wide is cut to 10 texels, while the source still advances by its full
  // row stride.
  const std::uint32_t w = std::min(r.width, t.width - x);
  const std::uint32_t h = std::min(r.height, t.height - y);
  const std::size_t tb = texel_bytes(t.format);
  const std::size_t row_stride = std::size_t{row_stride_pixels} * tb;
  for (std::uint32_t row = 0; row < h; ++row) {
    // `pixels` starts at the rectangle's own corner, so only the target is offset: x 90, y 2 in a
    // 100-wide texture of 4-byte texels begins at byte (2 * 100 + 90) * 4 = 1160.
    std::memcpy(t.pixels.data() + ((std::size_t{y} + row) * t.width + x) * tb, pixels + row * row_stride, w * tb);
  }
}

void CpuTextures::extend(std::uint32_t name, std::uint32_t height) {
  const auto it = textures_.find(name);
  if (it == textures_.end() || it->second.view || height <= it->second.height) return;
  Texture& t = it->second;
  // Rows are packed by width, so adding rows at the end moves no existing texel within the block;
  // a change of width would. The block itself may move.
  t.pixels.resize(std::size_t{t.width} * height * texel_bytes(t.format), 0);
  t.height = height;
}

void CpuTextures::shrink(std::uint32_t name) {
  const auto it = textures_.find(name);
  if (it == textures_.end() || it->second.view) return;
  it->second.width = it->second.height = 0;
  // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
  // The name, format and filter remain, so fill() can bring the texture back.
  std::vector<std::uint8_t>().swap(it->second.pixels);
}

void CpuTextures::destroy(std::span<const std::uint32_t> names) {
  for (std::uint32_t name : names) textures_.erase(name);
}

std::optional<CpuTexels> CpuTextures::texels(std::uint32_t name) const {
  const auto it = textures_.find(name);
  if (it == textures_.end()) return std::nullopt;
  const Texture& t = it->second;
  CpuTexels out;
  out.format = t.format;
  out.linear = t.linear;
  if (t.view) {
    const rfb::Framebuffer& fb = t.view->fb;
    out.data = fb.pixels().data();
    // Null data goes with a size of 0, so the two never disagree for the sampler.
    out.width = out.data ? fb.width : 0;
    out.height = out.data ? fb.height : 0;
    out.stride = std::size_t{fb.width} * 4;
    return out;
  }
  out.data = t.pixels.empty() ? nullptr : t.pixels.data();
  out.width = out.data ? t.width : 0;
  out.height = out.data ? t.height : 0;
  out.stride = std::size_t{t.width} * texel_bytes(t.format);
  return out;
}

std::vector<std::unique_lock<std::mutex>> CpuTextures::lock_views() const {
  std::vector<std::unique_lock<std::mutex>> locks;
  std::vector<std::mutex*> mutexes;
  for (const auto& [name, t] : textures_) {
    if (t.view) mutexes.push_back(&t.view->mutex);
  }
  // Two views of one framebuffer (an old one not yet deleted) share its lock.
  std::sort(mutexes.begin(), mutexes.end());
  // unique() only drops neighbours, hence the sort: views of A, B and A become A, A, B and then A,
  // B. Locking one std::mutex twice on a thread is undefined.
  mutexes.erase(std::unique(mutexes.begin(), mutexes.end()), mutexes.end());
  for (std::mutex* m : mutexes) locks.emplace_back(*m);
  return locks;
}

std::size_t CpuTextures::bytes() const {
  std::size_t n = 0;
  // Counts the vectors' sizes, not spare capacity that extend() may have left.
  for (const auto& [name, t] : textures_) n += t.pixels.size();
  return n;
}

}  // namespace qm::native
