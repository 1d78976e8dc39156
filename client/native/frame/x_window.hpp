#pragma once
// The window's X side, for what draws into it without OpenGL: the CPU painter's pictures
// and the desktop's direct path. Images reach the window through shared memory where the
// X server can read ours (MIT-SHM), through the connection otherwise. Pixels are written
// in the window's own order, so a picture costs the X server's copy, nothing in between.
// GUI thread only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "client/core/rfb/framebuffer.hpp"

struct SDL_Window;

namespace qm::native {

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

class XWindow {
 public:
  // None when the window is not an X11 window or its visual has no WindowPixelOrder.
  static std::unique_ptr<XWindow> open(SDL_Window* window);
  ~XWindow();
  XWindow(const XWindow&) = delete;
  XWindow& operator=(const XWindow&) = delete;

  WindowPixelOrder order() const;
  // Whether the X server reads our shared memory (false once it refused an attach).
  bool shares_memory() const;
  // Waits until the server has carried out every request: the images put are ours again.
  void sync();

 private:
  friend class XImageBuffer;
  struct Impl;
  explicit XWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Pixels in the window's order that an image holds.
struct WindowImage {
  std::uint8_t* data = nullptr;
  std::size_t stride = 0;  // bytes from one row to the next
};

// One image on the window's connection: in shared memory the server reads in place, or a
// plain one sent through the connection. It must go before its XWindow.
class XImageBuffer {
 public:
  // The largest side an image may have: a bound on what one image holds (1 GiB).
  static constexpr std::uint32_t kMaxSide = 16384;

  explicit XImageBuffer(XWindow& window);
  ~XImageBuffer();
  XImageBuffer(const XImageBuffer&) = delete;
  XImageBuffer& operator=(const XImageBuffer&) = delete;

  // The server reads `memory` (made by x_shared_pixels) as a w x h image from now on;
  // false, holding nothing, when it cannot.
  bool attach(std::shared_ptr<rfb::PixelMemory> memory, std::uint32_t w, std::uint32_t h);
  bool holds(const rfb::PixelMemory* memory, std::uint32_t w, std::uint32_t h) const;
  // An image of its own of w x h pixels, or of at least that with `at_least` (one that
  // fits is kept); false, holding nothing, when none can be had.
  bool ensure(std::uint32_t w, std::uint32_t h, bool at_least = false);

  bool empty() const { return !image_; }
  std::uint32_t width() const;
  std::uint32_t height() const;
  bool shared() const;
  std::optional<WindowImage> pixels() const;
  std::size_t bytes() const;

  // Puts its (src_x, src_y) corner of w x h pixels on the window at (x, y). The pixels
  // are the server's to read until the window's sync().
  void put(int src_x, int src_y, int x, int y, std::uint32_t w, std::uint32_t h);
  void release();

 private:
  struct Image;
  XWindow& window_;
  std::unique_ptr<Image> image_;
};

}  // namespace qm::native
