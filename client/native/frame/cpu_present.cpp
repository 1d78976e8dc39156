#include "client/native/frame/cpu_present.hpp"

#include <algorithm>
#include <cstdint>

#include "client/core/base/log.hpp"
#include "client/native/frame/cpu_raster.hpp"

namespace qm::native {

CpuPainter::CpuPainter(XDesktopPresenter& window, const CpuTextures& textures) : window_(window), textures_(textures) {
  log::info("quillmarsh::present", "GUI frames drawn on the CPU present their changed area");
}

Damage CpuPainter::area_to_draw(const Damage& damage, const PixelRect& window, bool everything) {
  // Nothing else is kept to catch up with: the damage is all there is to draw (cut to the
  // window when drawn).
  if (!everything) return damage;
  Damage whole;
  whole.add(window);
  return whole;
}

void CpuPainter::draw(ImDrawData& draw, const Damage& area, const PixelRect& window, const ImVec4& clear) {
  std::vector<PixelRect> rects;
  for (const PixelRect& r : area.rects()) {
    if (const PixelRect c = intersection(r, window); !c.empty()) rects.push_back(c);
  }
  if (rects.empty()) return;
  // The rectangles lie one under another in the image; overlapping ones are drawn as
  // their bounds, so the image never holds more than the window.
  int width = 0, height = 0;
  for (const PixelRect& r : rects) width = std::max(width, r.x1 - r.x0), height += r.y1 - r.y0;
  if (static_cast<long long>(width) * height > window.area()) {
    rects = {intersection(area.bounds(), window)};
    width = rects[0].x1 - rects[0].x0;
    height = rects[0].y1 - rects[0].y0;
  }
  const auto image = window_.scratch(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
  if (!image) {
    if (!failed_before_) log::warn("quillmarsh::present", "no image to draw the window into", {{"width", width}, {"height", height}});
    failed_before_ = true;
    return;
  }
  const CpuTextureLookup lookup = [this](ImTextureID id) {
    return textures_.texels(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(id)));
  };
  {
    // The desktop is sampled from the framebuffer, which the reader writes meanwhile.
    const auto locks = textures_.lock_views();
    int y = 0;
    for (const PixelRect& r : rects) {
      const CpuCanvas canvas{image->data + static_cast<std::size_t>(y) * image->stride, r.x0, r.y0, r.x1 - r.x0,
                             r.y1 - r.y0, image->stride};
      cpu_draw(draw, canvas, r, clear, lookup);
      y += r.y1 - r.y0;
    }
  }
  int y = 0;
  for (const PixelRect& r : rects) {
    window_.put_scratch(0, y, r.x0, r.y0, static_cast<std::uint32_t>(r.x1 - r.x0),
                        static_cast<std::uint32_t>(r.y1 - r.y0));
    y += r.y1 - r.y0;
  }
}

void CpuPainter::present(const Damage&, const Damage&, const PixelRect&) {
  // The image is ours again once the server has read it.
  window_.finish_puts();
}

std::size_t CpuPainter::release_unused() {
  const std::size_t bytes = window_.scratch_bytes();
  window_.release_scratch();
  return bytes;
}

}  // namespace qm::native
