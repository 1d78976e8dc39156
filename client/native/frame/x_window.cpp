/*
 * Wraps one X11 window and the images copied onto it. XWindow::open() takes the display and window
 * from SDL and accepts just visuals whose pixels can be written by plain copy or a red-blue swap.
 * XImageBuffer then holds one image at a time, either over a shared-memory segment the X server
 * has attached or over malloc'd pixels sent through the connection. A caller fills the pixels,
 * calls put(), and runs XWindow::sync() before touching shared pixels again. When the server
 * refuses an attach, the window's shared flag is cleared, so later images go the plain way.
 */
#include "client/native/frame/x_window.hpp"

#include "client/core/base/log.hpp"

#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <cstring>

namespace qm::native {

namespace {

constexpr std::string_view kTarget = "quillmarsh::present";

// Set by the error handler while an attach is tried: a server that cannot reach our
// shared memory (another host, another IPC namespace) answers the attach with an error.
bool g_attach_failed = false;
// Stands in for Xlib's default handler, which would end the process on a refused attach. Xlib
// ignores the returned value.
int note_attach_error(Display*, XErrorEvent*) {
  g_attach_failed = true;
  return 0;
}

// Keeps the segment id beside the mapping, since the X server attaches by id and not by address.
// XImageBuffer::attach() recognises usable memory by this type.
class SharedPixels final : public rfb::PixelMemory {
 public:
  SharedPixels(std::uint8_t* data, std::size_t size, int id) : PixelMemory(data, size), id_(id) {}
  ~SharedPixels() override { shmdt(data()); }
  int id() const { return id_; }

 private:
  int id_;
};

// Red and blue trade places; written so the compiler vectorises it.
void swap_red_blue(std::uint8_t* __restrict dst, const std::uint8_t* __restrict src, std::size_t n) {
  // memcpy does the loads and stores, so neither pointer needs 4-byte alignment.
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t v;
    std::memcpy(&v, src + i * 4, 4);
    // Green and the fourth byte stay in place. Bytes 10 20 30 ff load as 0xff302010 on a
    // little-endian machine, become 0xff102030 and are stored as 30 20 10 ff.
    const std::uint32_t out = ((v & 0xffu) << 16) | (v & 0xff00ff00u) | ((v >> 16) & 0xffu);
    std::memcpy(dst + i * 4, &out, 4);
  }
}

}  // namespace

std::optional<WindowPixelOrder> window_pixel_order(int visual_class, int depth, unsigned long red_mask,
                                                   unsigned long green_mask, unsigned long blue_mask, int byte_order) {
  // The pixel values are written into the window as they are; a DirectColor window gets a
  // linear colour map from SDL, so the values mean the same there.
  if (visual_class != TrueColor && visual_class != DirectColor) return std::nullopt;
  // With LSBFirst the lowest byte of a pixel value comes first in memory, so a blue mask of 0xff
  // means blue is byte 0, as in the framebuffer.
  if ((depth != 24 && depth != 32) || byte_order != LSBFirst || green_mask != 0xff00) return std::nullopt;
  if (red_mask == 0xff0000 && blue_mask == 0xff) return WindowPixelOrder::Bgrx;
  if (red_mask == 0xff && blue_mask == 0xff0000) return WindowPixelOrder::Rgbx;
  return std::nullopt;
}

// Width counts pixels while strides count bytes, so padding after width * 4 bytes is left
// untouched. Source and destination must not overlap.
void to_window_order(std::uint8_t* dst, std::size_t dst_stride, const std::uint8_t* src, std::size_t src_stride,
                     std::uint32_t width, std::uint32_t height, WindowPixelOrder order) {
  for (std::uint32_t y = 0; y < height; ++y, dst += dst_stride, src += src_stride) {
    if (order == WindowPixelOrder::Rgbx) {
      swap_red_blue(dst, src, width);
    } else {
      std::memcpy(dst, src, std::size_t{width} * 4);
    }
  }
}

std::shared_ptr<rfb::PixelMemory> x_shared_pixels(std::size_t bytes) {
  const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) return nullptr;
  void* addr = shmat(id, nullptr, 0);
  // Removed at once, so it goes with the last process that lets go of it, whatever way
  // this one ends; Linux lets the X server attach it until then.
  shmctl(id, IPC_RMID, nullptr);
  // shmat reports failure as -1, not null. The segment is already marked for removal here, so
  // returning leaks nothing.
  if (addr == reinterpret_cast<void*>(-1)) return nullptr;
  return std::make_shared<SharedPixels>(static_cast<std::uint8_t*>(addr), bytes, id);
}

struct XWindow::Impl {
  // Borrowed from SDL and never closed here; the GC is the one X resource this struct frees, so
  // the display must still be open then.
  Display* dpy = nullptr;
  ::Window window = 0;
  Visual* visual = nullptr;
  int depth = 0;
  GC gc = nullptr;
  WindowPixelOrder order = WindowPixelOrder::Bgrx;
  // Starts as whether the server has the extension; a refused attach clears it for the rest of
  // this window's life.
  bool can_shm = false;

  ~Impl() {
    if (gc) XFreeGC(dpy, gc);
  }
};

XWindow::XWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XWindow::~XWindow() = default;

std::unique_ptr<XWindow> XWindow::open(SDL_Window* window) {
  SDL_SysWMinfo info;
  // SDL reads the version to learn which struct layout the caller was built with, so it must be
  // set before the query.
  SDL_VERSION(&info.version);
  if (!window || SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11 ||
      !info.info.x11.display) {
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->dpy = info.info.x11.display;
  impl->window = info.info.x11.window;
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(impl->dpy, impl->window, &attrs) || !attrs.visual) return nullptr;
  impl->visual = attrs.visual;
  impl->depth = attrs.depth;
  const unsigned long r = attrs.visual->red_mask, g = attrs.visual->green_mask, b = attrs.visual->blue_mask;
  const auto order = window_pixel_order(attrs.visual->c_class, attrs.depth, r, g, b, ImageByteOrder(impl->dpy));
  if (!order) {
    log::info(kTarget, "the window's visual is not drawn to directly",
              {{"depth", attrs.depth},
               {"class", attrs.visual->c_class},
               {"red_mask", static_cast<std::uint64_t>(r)},
               {"byte_order", ImageByteOrder(impl->dpy)}});
    return nullptr;
  }
  impl->order = *order;
  impl->can_shm = XShmQueryExtension(impl->dpy) == True;
  impl->gc = XCreateGC(impl->dpy, impl->window, 0, nullptr);
  if (!impl->gc) return nullptr;
  return std::unique_ptr<XWindow>(new XWindow(std::move(impl)));
}

WindowPixelOrder XWindow::order() const { return impl_->order; }
bool XWindow::shares_memory() const { return impl_->can_shm; }
// False keeps queued events, which SDL still has to read.
void XWindow::sync() { XSync(impl_->dpy, False); }

// XShmCreateImage keeps a pointer to `info`, so an Image lives on the heap and changes hands by
// unique_ptr without moving.
struct XImageBuffer::Image {
  XImage* image = nullptr;
  std::shared_ptr<rfb::PixelMemory> memory;  // shared memory the server reads, or none
  XShmSegmentInfo info{};
};

XImageBuffer::XImageBuffer(XWindow& window) : window_(window) {}
XImageBuffer::~XImageBuffer() { release(); }

bool XImageBuffer::attach(std::shared_ptr<rfb::PixelMemory> memory, std::uint32_t w, std::uint32_t h) {
  release();
  XWindow::Impl& x = *window_.impl_;
  // Null memory or memory of another kind gives null here, and the next test stops before reading
  // its size.
  const auto* shared = dynamic_cast<const SharedPixels*>(memory.get());
  if (!x.can_shm || !shared || w == 0 || h == 0 || memory->size() < std::size_t{w} * h * 4) return false;
  auto img = std::make_unique<Image>();
  img->info.shmid = shared->id();
  img->info.shmaddr = reinterpret_cast<char*>(memory->data());
  img->info.readOnly = True;
  img->image = XShmCreateImage(x.dpy, x.visual, static_cast<unsigned>(x.depth), ZPixmap, img->info.shmaddr,
                               &img->info, w, h);
  // The server must step through rows exactly as the memory is laid out: 1920 pixels need 7680
  // bytes per line, with no padding.
  if (!img->image || img->image->bits_per_pixel != 32 ||
      static_cast<std::size_t>(img->image->bytes_per_line) != std::size_t{w} * 4) {
    if (img->image) {
      img->image->data = nullptr;
      XDestroyImage(img->image);
    }
    return false;
  }
  // Flushes out errors of earlier requests to the previous handler, so they aren't mistaken for a
  // refused attach.
  XSync(x.dpy, False);
  g_attach_failed = false;
  auto previous = XSetErrorHandler(&note_attach_error);
  const bool sent = XShmAttach(x.dpy, &img->info) == True;
  // The attach is only queued until this round trip; its error, if any, arrives before the handler
  // is put back.
  XSync(x.dpy, False);
  XSetErrorHandler(previous);
  if (!sent || g_attach_failed) {
    img->image->data = nullptr;
    XDestroyImage(img->image);
    log::info(kTarget, "no shared memory with the X server; pictures go through the connection");
    x.can_shm = false;
    return false;
  }
  // Holding the memory keeps the segment mapped for as long as the image uses it.
  img->memory = std::move(memory);
  image_ = std::move(img);
  return true;
}

bool XImageBuffer::holds(const rfb::PixelMemory* memory, std::uint32_t w, std::uint32_t h) const {
  return image_ && image_->memory.get() == memory && width() == w && height() == h;
}

// A kept image keeps its old pixels. With `at_least`, 800x600 serves a request for 640x480, but
// one for 640x700 replaces it with exactly 640x700.
bool XImageBuffer::ensure(std::uint32_t w, std::uint32_t h, bool at_least) {
  if (image_) {
    const bool fits = at_least ? width() >= w && height() >= h : width() == w && height() == h;
    if (fits) return true;
  }
  release();
  if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide) return false;
  // A refusal falls through to the plain image below.
  if (window_.shares_memory() && attach(x_shared_pixels(std::size_t{w} * h * 4), w, h)) return true;
  XWindow::Impl& x = *window_.impl_;
  XImage* plain = XCreateImage(x.dpy, x.visual, static_cast<unsigned>(x.depth), ZPixmap, 0, nullptr, w, h, 32, 0);
  if (!plain) return false;
  // Must come from malloc, because XDestroyImage releases it with free; it also copes with null
  // data when the allocation failed.
  plain->data = static_cast<char*>(std::malloc(static_cast<std::size_t>(plain->bytes_per_line) * h));
  if (plain->bits_per_pixel != 32 || !plain->data) {
    XDestroyImage(plain);
    return false;
  }
  image_ = std::make_unique<Image>();
  image_->image = plain;
  return true;
}

std::uint32_t XImageBuffer::width() const { return image_ ? static_cast<std::uint32_t>(image_->image->width) : 0; }
std::uint32_t XImageBuffer::height() const { return image_ ? static_cast<std::uint32_t>(image_->image->height) : 0; }
bool XImageBuffer::shared() const { return image_ && image_->memory; }

// The pointer holds until release() or until attach() or ensure() replaces the image.
std::optional<WindowImage> XImageBuffer::pixels() const {
  if (!image_) return std::nullopt;
  return WindowImage{reinterpret_cast<std::uint8_t*>(image_->image->data),
                     static_cast<std::size_t>(image_->image->bytes_per_line)};
}

std::size_t XImageBuffer::bytes() const {
  return image_ ? static_cast<std::size_t>(image_->image->bytes_per_line) * height() : 0;
}

void XImageBuffer::put(int src_x, int src_y, int x, int y, std::uint32_t w, std::uint32_t h) {
  if (!image_) return;
  XWindow::Impl& win = *window_.impl_;
  if (image_->memory) {
    // False asks for no completion event, so sync() is how the caller learns that the server has
    // finished reading.
    XShmPutImage(win.dpy, win.window, win.gc, image_->image, src_x, src_y, x, y, w, h, False);
  } else {
    XPutImage(win.dpy, win.window, win.gc, image_->image, src_x, src_y, x, y, w, h);
  }
}

void XImageBuffer::release() {
  if (!image_) return;
  XWindow::Impl& x = *window_.impl_;
  if (image_->memory) {
    // The server may still read the pixels: it lets go of the segment before we do.
    XShmDetach(x.dpy, &image_->info);
    XSync(x.dpy, False);
    image_->image->data = nullptr;  // not Xlib's to free
  }
  XDestroyImage(image_->image);  // a plain image frees its malloc'd pixels too
  image_.reset();
}

}  // namespace qm::native
