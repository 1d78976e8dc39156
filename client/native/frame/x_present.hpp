#pragma once
// Puts changed parts of the remote desktop straight on the X window, as a plain X viewer
// does. Where it can, the X server reads them out of the framebuffer itself: the
// framebuffer lives in shared memory (MIT-SHM) given to the server, its pixels are already
// in the window's order, and a change costs the reader's decoding and the server's copy,
// nothing in between. Otherwise (a visual of the other byte order, an X server that
// cannot reach our memory) the changes are converted into an image of the presenter's own
// that mirrors the framebuffer, sent through shared memory or the connection. With a
// software OpenGL renderer a whole OpenGL frame of a 1080p window costs tens of
// milliseconds of CPU; this costs the server's copy of the changed pixels. GUI thread only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "client/core/rfb/framebuffer.hpp"
#include "client/native/ui/gl_textures.hpp"

struct SDL_Window;
struct ImDrawData;

namespace qm::native {

// Where the desktop texture shows in the window, in window pixels, drawn 1:1.
struct DesktopPlacement {
  int x = 0, y = 0;
};

// How a window's visual lays out a pixel in memory, when it is one the framebuffer's
// pixels (blue, green, red, 255) can be written into: the same order, or red first.
enum class WindowPixelOrder { Bgrx, Rgbx };

// None for anything but a TrueColor or DirectColor visual of depth 24 or 32 with one whole
// byte per colour, in an image byte order of LSBFirst (the X server's order for images).
std::optional<WindowPixelOrder> window_pixel_order(int visual_class, int depth, unsigned long red_mask,
                                                   unsigned long green_mask, unsigned long blue_mask, int byte_order);

// Rows of framebuffer pixels into a window's order; strides in bytes.
void to_window_order(std::uint8_t* dst, std::size_t dst_stride, const std::uint8_t* src, std::size_t src_stride,
                     std::uint32_t width, std::uint32_t height, WindowPixelOrder order);

// Memory an X server on this machine can be given: a System V shared-memory segment,
// removed as soon as the last process lets go of it. Null when none can be had.
std::shared_ptr<rfb::PixelMemory> x_shared_pixels(std::size_t bytes);

// Pixels in the window's order (order()) that the presenter puts on the window.
struct WindowImage {
  std::uint8_t* data = nullptr;
  std::size_t stride = 0;  // bytes from one row to the next
};

class XDesktopPresenter {
 public:
  // None when the window is not an X11 window or its visual has no WindowPixelOrder.
  static std::unique_ptr<XDesktopPresenter> open(SDL_Window* window);
  ~XDesktopPresenter();
  XDesktopPresenter(const XDesktopPresenter&) = delete;
  XDesktopPresenter& operator=(const XDesktopPresenter&) = delete;

  // Memory for the framebuffer that this window can be drawn from without a copy; none
  // when the X server has no shared memory or the visual another order.
  rfb::PixelAllocator pixel_memory() const;
  // Once a frame, whether or not it is presented: keeps the presenter's own image, where
  // it needs one, up to date with the frame's changes.
  void take(const DesktopDamage& damage);
  // Puts the frame's changes (`to_window`) on the window, the desktop's corner at `at`,
  // and waits until the server has read them. False, with nothing drawn, when there is
  // nothing to put or the presenter's own image does not hold the whole desktop.
  bool present(const DesktopDamage& damage, DesktopPlacement at);

  // An image of at least width x height pixels for the GUI drawn on the CPU, kept for the
  // next frames; none when no image can be had. put_scratch() puts its (src_x, src_y)
  // corner of width x height on the window at (x, y); the image is the caller's again
  // after finish_puts(), when the server has read it.
  std::optional<WindowImage> scratch(std::uint32_t width, std::uint32_t height);
  void put_scratch(int src_x, int src_y, int x, int y, std::uint32_t width, std::uint32_t height);
  void finish_puts();
  void release_scratch();
  std::size_t scratch_bytes() const;
  WindowPixelOrder order() const;

  // How the last present() went: through shared memory, and straight out of the
  // framebuffer.
  bool shared_memory() const { return last_shared_; }
  bool from_framebuffer() const { return last_direct_; }
  // Pixels put on the window so far, each changed pixel counted once per frame.
  std::uint64_t pixels_put() const { return pixels_put_; }

 private:
  struct Impl;
  explicit XDesktopPresenter(std::unique_ptr<Impl> impl);
  bool reads_framebuffer(const DesktopDamage& damage);

  std::unique_ptr<Impl> impl_;
  std::uint32_t texture_ = 0;  // what the own image mirrors
  bool valid_ = false;
  bool last_shared_ = false;
  bool last_direct_ = false;
  std::uint64_t pixels_put_ = 0;
};

// In the frame's draw lists: the single quad that draws texture `name` (width x height
// texels) at 1:1 on whole window pixels, with nothing drawn over any part of it later.
// None when the texture is drawn otherwise (scaled, cut, several times, tinted) or when
// something covers it.
std::optional<DesktopPlacement> find_unobstructed_desktop(const ImDrawData& draw, std::uint32_t name,
                                                          std::uint32_t width, std::uint32_t height);

}  // namespace qm::native
