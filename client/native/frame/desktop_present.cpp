/*
 * Puts the changed rectangles of the remote desktop on the X window from one of two images: the
 * framebuffer's memory attached for the server, or a converted copy. take() comes first in a frame
 * and brings the copy up to date; present() then puts the rectangles from the image that serves.
 */
#include "client/native/frame/desktop_present.hpp"

#include <algorithm>
#include <mutex>

namespace qm::native {

rfb::PixelAllocator DesktopPresenter::pixel_memory() const {
  if (!window_.shares_memory() || window_.order() != WindowPixelOrder::Bgrx) return {};
  return &x_shared_pixels;
}

bool DesktopPresenter::reads_framebuffer(const DesktopDamage& damage) {
  if (window_.order() != WindowPixelOrder::Bgrx || !damage.memory) return false;
  // Once take() has attached the memory, present() ends here without attaching again.
  if (framebuffer_.holds(damage.memory.get(), damage.width, damage.height)) return true;
  return framebuffer_.attach(damage.memory, damage.width, damage.height);
}

void DesktopPresenter::take(const DesktopDamage& damage) {
  // The memory the server reads, or the own image, of a desktop no longer shown goes (a
  // 16384-square desktop is a gibibyte).
  if (!framebuffer_.empty() && !framebuffer_.holds(damage.memory.get(), damage.width, damage.height)) {
    framebuffer_.release();
  }
  if (damage.texture == 0) {
    own_.release();
    valid_ = false;
  }
  if (damage.texture == 0 || damage.to_window.empty() || !damage.framebuffer) return;
  if (reads_framebuffer(damage)) return;
  if (damage.texture != texture_ || own_.width() != damage.width || own_.height() != damage.height) {
    valid_ = false;
    texture_ = damage.texture;
  }
  // Only a single rectangle counts as whole: two 960x1080 halves of a 1920x1080 desktop do not.
  const bool whole = std::any_of(damage.to_window.begin(), damage.to_window.end(), [&](const rfb::DirtyRect& r) {
    return r.x == 0 && r.y == 0 && r.width == damage.width && r.height == damage.height;
  });
  // Partial changes on an image that lacks the rest would leave wrong pixels around them, so the
  // copy waits for a whole update.
  if (!valid_ && !whole) return;
  if (!own_.ensure(damage.width, damage.height)) {
    valid_ = false;
    return;
  }
  const WindowImage img = *own_.pixels();
  // Held from the memory check to the last row copied, so the rectangles are read from the same
  // memory they were checked against.
  std::lock_guard<std::mutex> lock(damage.framebuffer->mutex);
  const rfb::Framebuffer& fb = damage.framebuffer->fb;
  if (fb.memory() != damage.memory) return;  // resized since: a new texture comes whole
  for (const rfb::DirtyRect& r : damage.to_window) {
    to_window_order(img.data + std::size_t{r.y} * img.stride + std::size_t{r.x} * 4, img.stride,
                    fb.pixels().data() + (std::size_t{r.y} * fb.width + r.x) * 4, std::size_t{fb.width} * 4, r.width,
                    r.height, window_.order());
  }
  valid_ = true;
}

bool DesktopPresenter::present(const DesktopDamage& damage, DesktopPlacement at) {
  if (damage.to_window.empty() || damage.texture == 0) return false;
  XImageBuffer* img = nullptr;
  const bool direct = reads_framebuffer(damage);
  if (direct) {
    img = &framebuffer_;
  } else if (valid_ && damage.texture == texture_) {
    img = &own_;
  }
  if (!img) return false;
  for (const rfb::DirtyRect& r : damage.to_window) {
    const int sx = static_cast<int>(r.x), sy = static_cast<int>(r.y);
    // With the desktop's corner at (100, 50), a change at (10, 20) lands at (110, 70).
    img->put(sx, sy, at.x + sx, at.y + sy, r.width, r.height);
    pixels_put_ += std::uint64_t{r.width} * r.height;
  }
  // The server reads shared memory when it gets to the request: an own image is ours
  // again only after the round trip.
  window_.sync();
  // The two flags differ when the own image is itself in shared memory: shared, but not direct.
  last_shared_ = img->shared();
  last_direct_ = direct;
  return true;
}

}  // namespace qm::native
