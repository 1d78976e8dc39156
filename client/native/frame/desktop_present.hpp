#pragma once
// Puts changed parts of the remote desktop straight on the X window, as a plain X viewer
// does, while the desktop shows at 1:1 with nothing over it (frame_damage.hpp:
// find_unobstructed_desktop). Where it can, the X server reads them out of the framebuffer
// itself: the framebuffer lives in shared memory given to the server, its pixels are
// already in the window's order, and a change costs the reader's decoding and the server's
// copy, nothing in between. Otherwise (a visual of the other byte order, an X server that
// cannot reach our memory) the changes are converted into an image of the presenter's own
// that mirrors the framebuffer. A painter drawing the whole frame instead would cost a
// frame of the GUI for every desktop update. GUI thread only.

#include <cstdint>

#include "client/native/frame/frame_damage.hpp"
#include "client/native/frame/x_window.hpp"
#include "client/native/ui/desktop_texture.hpp"

namespace qm::native {

class DesktopPresenter {
 public:
  explicit DesktopPresenter(XWindow& window) : window_(window), framebuffer_(window), own_(window) {}

  // Memory for the framebuffer that the window can be drawn from without a copy; none
  // when the X server has no shared memory or the visual another order.
  rfb::PixelAllocator pixel_memory() const;
  // Once a frame, whether or not it is presented: keeps the presenter's own image, where
  // it needs one, up to date with the frame's changes, and lets go of any framebuffer the
  // desktop no longer shows (a session that ended, a desktop that changed size).
  void take(const DesktopDamage& damage);
  // Puts the frame's changes (`to_window`) on the window, the desktop's corner at `at`,
  // and waits until the server has read them. False, with nothing drawn, when there is
  // nothing to put or the presenter's own image does not hold the whole desktop.
  bool present(const DesktopDamage& damage, DesktopPlacement at);

  // How the last present() went: through shared memory, and straight out of the
  // framebuffer.
  bool shared_memory() const { return last_shared_; }
  bool from_framebuffer() const { return last_direct_; }
  // Pixels put on the window so far, each changed pixel counted once per frame.
  std::uint64_t pixels_put() const { return pixels_put_; }
  // Bytes of images held for the desktop (the framebuffer's own memory counts too while
  // the server reads it).
  std::size_t bytes_held() const { return framebuffer_.bytes() + own_.bytes(); }

 private:
  bool reads_framebuffer(const DesktopDamage& damage);

  XWindow& window_;
  XImageBuffer framebuffer_;  // the framebuffer's own memory, read by the server
  XImageBuffer own_;          // the own image, where the server cannot read the framebuffer
  std::uint32_t texture_ = 0;  // what the own image mirrors
  bool valid_ = false;
  bool last_shared_ = false;
  bool last_direct_ = false;
  std::uint64_t pixels_put_ = 0;
};

}  // namespace qm::native
