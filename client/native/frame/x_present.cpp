/*
 * Puts changed desktop pixels straight into an X11 window, and works out from ImGui's draw data
 * where the desktop lies and whether anything covers it. For each damage take() comes before
 * present(): it copies the changed rectangles into an own image, unless the X server can read the
 * framebuffer's memory itself, and present() then puts the same rectangles on the window. The
 * scratch calls are a separate path for a GUI drawn on the CPU: scratch(), then put_scratch(),
 * then finish_puts(). Both paths use shared memory while can_shm holds and plain images sent
 * through the connection otherwise.
 */
#include "client/native/frame/x_present.hpp"

#include "client/core/base/log.hpp"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <imgui.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace qm::native {

namespace {

constexpr std::string_view kTarget = "quillmarsh::present";

// Set by the error handler while an attach is tried: a server that cannot reach our
// shared memory (another host, another IPC namespace) answers the attach with an error.
bool g_attach_failed = false;
// Xlib's default handler would end the process on such an error; this one only notes it, and Xlib
// ignores the returned value.
int note_attach_error(Display*, XErrorEvent*) {
  g_attach_failed = true;
  return 0;
}

// Pixel memory in a System V shared segment. It carries the segment's id, which the X server needs
// to attach it; attach() recognises usable memory by this type.
class SharedPixels final : public rfb::PixelMemory {
 public:
  SharedPixels(std::uint8_t* data, std::size_t size, int id) : PixelMemory(data, size), id_(id) {}
  // Ends only this process's mapping. The segment was marked for removal when it was made, so it
  // disappears once the server has detached as well.
  ~SharedPixels() override { shmdt(data()); }
  int id() const { return id_; }

 private:
  int id_;
};

// Red and blue trade places; written so the compiler vectorises it.
void swap_red_blue(std::uint8_t* __restrict dst, const std::uint8_t* __restrict src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t v;
    std::memcpy(&v, src + i * 4, 4);
    // On a little-endian machine the bytes 11 22 33 FF load as 0xFF332211; this gives 0xFF112233,
    // stored as 33 22 11 FF. Green and the fourth byte stay in place.
    const std::uint32_t out = ((v & 0xffu) << 16) | (v & 0xff00ff00u) | ((v >> 16) & 0xffu);
    std::memcpy(dst + i * 4, &out, 4);
  }
}

// An image of width x height 32-bit pixels in `memory`, known to the X server through
// shared memory.
struct Segment {
  // Keeps the pixels mapped while the image points into them. It also makes the pointer comparison
  // in holds() sound, since the address cannot be reused by another allocation meanwhile.
  std::shared_ptr<rfb::PixelMemory> memory;
  // The image made by XShmCreateImage keeps a pointer to this member, so a Segment must not be
  // moved or copied elsewhere while its image exists.
  XShmSegmentInfo info{};
  XImage* image = nullptr;

  bool holds(const rfb::PixelMemory* m, std::uint32_t w, std::uint32_t h) const {
    return image && memory.get() == m && static_cast<std::uint32_t>(image->width) == w &&
           static_cast<std::uint32_t>(image->height) == h;
  }
};

}  // namespace

std::optional<WindowPixelOrder> window_pixel_order(int visual_class, int depth, unsigned long red_mask,
                                                   unsigned long green_mask, unsigned long blue_mask, int byte_order) {
  // The renderer writes its pixel values into the same window as they are; a DirectColor
  // window gets a linear colour map from SDL, so the values mean the same there.
  if (visual_class != TrueColor && visual_class != DirectColor) return std::nullopt;
  // With LSBFirst a mask of 0xff0000 means the third byte in memory, so the masks alone tell the
  // byte order. Green is the second byte in both supported layouts.
  if ((depth != 24 && depth != 32) || byte_order != LSBFirst || green_mask != 0xff00) return std::nullopt;
  if (red_mask == 0xff0000 && blue_mask == 0xff) return WindowPixelOrder::Bgrx;
  if (red_mask == 0xff && blue_mask == 0xff0000) return WindowPixelOrder::Rgbx;
  return std::nullopt;
}

// Strides are in bytes from one row's start to the next and may exceed width * 4; the bytes
// between are left alone. The two areas must not overlap.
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
  // shmat reports failure as -1, not null. The removal above has already run, so a failed mapping
  // leaves no segment behind.
  if (addr == reinterpret_cast<void*>(-1)) return nullptr;
  return std::make_shared<SharedPixels>(static_cast<std::uint8_t*>(addr), bytes, id);
}

struct XDesktopPresenter::Impl {
  Display* dpy = nullptr;
  ::Window window = 0;
  Visual* visual = nullptr;
  int depth = 0;
  GC gc = nullptr;
  WindowPixelOrder order = WindowPixelOrder::Bgrx;
  // Cleared for good when the server refuses an attach, so later images go straight to the plain
  // path.
  bool can_shm = false;
  Segment framebuffer;  // the framebuffer's own memory, read by the server
  // The own image, where the server cannot read the framebuffer: in `own` when it goes
  // through shared memory, else a plain image.
  Segment own;
  XImage* plain = nullptr;
  // What the GUI is drawn into on the CPU, likewise.
  Segment scratch;
  XImage* scratch_plain = nullptr;

  // Null while neither kind of image exists.
  XImage* own_image() const { return own.image ? own.image : plain; }

  // Makes `memory` (a SharedPixels) known to the server as a w x h image in `seg`.
  bool attach(Segment& seg, std::shared_ptr<rfb::PixelMemory> memory, std::uint32_t w, std::uint32_t h) {
    // Whatever the segment held goes first, so it is empty after a failure on any path below.
    drop(seg);
    const auto* shared = dynamic_cast<const SharedPixels*>(memory.get());
    if (!can_shm || !shared || memory->size() < std::size_t{w} * h * 4) return false;
    seg.info.shmid = shared->id();
    seg.info.shmaddr = reinterpret_cast<char*>(memory->data());
    seg.info.readOnly = True;
    seg.image = XShmCreateImage(dpy, visual, static_cast<unsigned>(depth), ZPixmap, seg.info.shmaddr, &seg.info, w, h);
    // The framebuffer's rows are packed, so the server's idea of a row must be exactly w * 4
    // bytes; padding would shear the picture.
    if (!seg.image || seg.image->bits_per_pixel != 32 ||
        static_cast<std::size_t>(seg.image->bytes_per_line) != std::size_t{w} * 4) {
      drop(seg);
      return false;
    }
    // Errors of earlier requests are brought in here, while the previous handler is still set, so
    // they are not taken for a failed attach.
    XSync(dpy, False);
    g_attach_failed = false;
    auto previous = XSetErrorHandler(&note_attach_error);
    const bool sent = XShmAttach(dpy, &seg.info) == True;
    // XShmAttach only queues its request; the server's refusal arrives during this round trip,
    // which must end before the handler is put back.
    XSync(dpy, False);
    XSetErrorHandler(previous);
    if (!sent || g_attach_failed) {
      // A zero id keeps drop() from detaching a segment the server never accepted.
      seg.info.shmseg = 0;
      drop(seg);
      log::info(kTarget, "no shared memory with the X server; pictures go through the connection");
      can_shm = false;
      return false;
    }
    seg.memory = std::move(memory);
    return true;
  }

  // Detaches, takes the pixels away from the image and destroys it, and only then lets go of the
  // memory. Harmless on an empty segment.
  void drop(Segment& seg) {
    if (seg.image) {
      if (seg.info.shmseg) XShmDetach(dpy, &seg.info);
      seg.image->data = nullptr;  // not Xlib's to free
      XDestroyImage(seg.image);
    }
    seg = {};
  }

  // An image of exactly w x h pixels in `seg` (shared memory) or `plain`.
  bool ensure_image(Segment& seg, XImage*& plain_image, std::uint32_t w, std::uint32_t h) {
    if (XImage* img = seg.image ? seg.image : plain_image;
        img && static_cast<std::uint32_t>(img->width) == w && static_cast<std::uint32_t>(img->height) == h) {
      return true;
    }
    drop_image(seg, plain_image);
    if (w == 0 || h == 0 || w > 16384 || h > 16384) return false;
    if (can_shm && attach(seg, x_shared_pixels(std::size_t{w} * h * 4), w, h)) return true;
    plain_image = XCreateImage(dpy, visual, static_cast<unsigned>(depth), ZPixmap, 0, nullptr, w, h, 32, 0);
    if (!plain_image) return false;
    // Allocated with malloc because XDestroyImage releases the pixels with free. The row length is
    // the one Xlib chose for the image.
    plain_image->data = static_cast<char*>(std::malloc(static_cast<std::size_t>(plain_image->bytes_per_line) * h));
    if (plain_image->bits_per_pixel != 32 || !plain_image->data) {
      XDestroyImage(plain_image);
      plain_image = nullptr;
      return false;
    }
    return true;
  }

  void drop_image(Segment& seg, XImage*& plain_image) {
    drop(seg);
    if (plain_image) XDestroyImage(plain_image);  // frees its malloc'd pixels too
    plain_image = nullptr;
  }

  bool ensure_own(std::uint32_t w, std::uint32_t h) { return ensure_image(own, plain, w, h); }

  // The sync lets the server work through the detaches. The display belongs to SDL and stays open;
  // gc is null when open() gave up early.
  ~Impl() {
    drop(framebuffer);
    drop_image(own, plain);
    drop_image(scratch, scratch_plain);
    XSync(dpy, False);
    if (gc) XFreeGC(dpy, gc);
  }
};

XDesktopPresenter::XDesktopPresenter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XDesktopPresenter::~XDesktopPresenter() = default;

std::unique_ptr<XDesktopPresenter> XDesktopPresenter::open(SDL_Window* window) {
  SDL_SysWMinfo info;
  // SDL needs the version filled in before it will answer SDL_GetWindowWMInfo.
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
  return std::unique_ptr<XDesktopPresenter>(new XDesktopPresenter(std::move(impl)));
}

// An empty allocator where memory the server can read brings nothing: the server takes the bytes
// as they are, so a window in Rgbx order needs the converting copy instead.
rfb::PixelAllocator XDesktopPresenter::pixel_memory() const {
  if (!impl_->can_shm || impl_->order != WindowPixelOrder::Bgrx) return {};
  return &x_shared_pixels;
}

// Attaches the framebuffer's memory on first use and again when the memory or its size changes.
// Memory that did not come from x_shared_pixels fails in attach(), and the own image is used.
bool XDesktopPresenter::reads_framebuffer(const DesktopDamage& damage) {
  Impl& x = *impl_;
  if (x.order != WindowPixelOrder::Bgrx || !damage.memory) return false;
  if (x.framebuffer.holds(damage.memory.get(), damage.width, damage.height)) return true;
  return x.attach(x.framebuffer, damage.memory, damage.width, damage.height);
}

void XDesktopPresenter::take(const DesktopDamage& damage) {
  if (damage.texture == 0 || damage.to_window.empty() || !damage.framebuffer) return;
  if (reads_framebuffer(damage)) return;
  Impl& x = *impl_;
  XImage* img = x.own_image();
  // Another texture or size makes the own image's contents worthless; valid_ stays false until a
  // whole picture has been copied.
  if (damage.texture != texture_ || !img || static_cast<std::uint32_t>(img->width) != damage.width ||
      static_cast<std::uint32_t>(img->height) != damage.height) {
    valid_ = false;
    texture_ = damage.texture;
  }
  const bool whole = std::any_of(damage.to_window.begin(), damage.to_window.end(), [&](const rfb::DirtyRect& r) {
    return r.x == 0 && r.y == 0 && r.width == damage.width && r.height == damage.height;
  });
  // A new 1920 x 1080 texture whose first damage is a 64 x 64 corner is skipped here: copying it
  // would leave the rest of the image without a picture.
  if (!valid_ && !whole) return;
  if (!x.ensure_own(damage.width, damage.height)) {
    valid_ = false;
    return;
  }
  img = x.own_image();
  // Held through the copy, so the framebuffer's memory and size cannot change under it by anyone
  // who takes the same lock.
  std::lock_guard<std::mutex> lock(damage.framebuffer->mutex);
  const rfb::Framebuffer& fb = damage.framebuffer->fb;
  if (fb.memory() != damage.memory) return;  // resized since: a new texture comes whole
  const std::size_t dst_stride = static_cast<std::size_t>(img->bytes_per_line);
  for (const rfb::DirtyRect& r : damage.to_window) {
    // In a framebuffer 640 pixels wide, the rectangle at (10, 2) is read from byte (2 * 640 + 10)
    // * 4 = 5160. The target offset uses the image's own row length.
    to_window_order(reinterpret_cast<std::uint8_t*>(img->data) + std::size_t{r.y} * dst_stride + std::size_t{r.x} * 4,
                    dst_stride, fb.pixels().data() + (std::size_t{r.y} * fb.width + r.x) * 4, std::size_t{fb.width} * 4,
                    r.width, r.height, x.order);
  }
  valid_ = true;
}

// Returns false when nothing was put: no damage, or no image that holds this texture's picture.
bool XDesktopPresenter::present(const DesktopDamage& damage, DesktopPlacement at) {
  Impl& x = *impl_;
  if (damage.to_window.empty() || damage.texture == 0) return false;
  XImage* img = nullptr;
  bool shared = false;
  const bool direct = reads_framebuffer(damage);
  if (direct) {
    img = x.framebuffer.image;
    shared = true;
  } else if (valid_ && damage.texture == texture_) {
    img = x.own_image();
    shared = x.own.image != nullptr;
  }
  if (!img) return false;
  for (const rfb::DirtyRect& r : damage.to_window) {
    const int sx = static_cast<int>(r.x), sy = static_cast<int>(r.y);
    if (shared) {
      // Source places count from the desktop's corner, window places add the placement: the
      // rectangle at (16, 8) of a desktop at (40, 30) lands at (56, 38). No completion event is
      // asked for, as the XSync below does the waiting.
      XShmPutImage(x.dpy, x.window, x.gc, img, sx, sy, at.x + sx, at.y + sy, r.width, r.height, False);
    } else {
      XPutImage(x.dpy, x.window, x.gc, img, sx, sy, at.x + sx, at.y + sy, r.width, r.height);
    }
    pixels_put_ += std::uint64_t{r.width} * r.height;
  }
  // The server reads shared memory when it gets to the request: an own image is ours
  // again only after the round trip.
  XSync(x.dpy, False);
  last_shared_ = shared;
  last_direct_ = direct;
  return true;
}

// The image may be larger than asked, so callers must step by the returned stride. One of 1000 x
// 700 serves 900 x 600, but 900 x 720 replaces it with exactly that size, and earlier pointers
// then end.
std::optional<WindowImage> XDesktopPresenter::scratch(std::uint32_t width, std::uint32_t height) {
  Impl& x = *impl_;
  XImage* img = x.scratch.image ? x.scratch.image : x.scratch_plain;
  // Kept while it is large enough; a window grown past it gets a new one.
  if (!img || static_cast<std::uint32_t>(img->width) < width || static_cast<std::uint32_t>(img->height) < height) {
    if (!x.ensure_image(x.scratch, x.scratch_plain, width, height)) return std::nullopt;
    img = x.scratch.image ? x.scratch.image : x.scratch_plain;
  }
  return WindowImage{reinterpret_cast<std::uint8_t*>(img->data), static_cast<std::size_t>(img->bytes_per_line)};
}

// Only queues the put. In shared memory the server reads the pixels later, so they must stay
// unchanged until finish_puts() has returned.
void XDesktopPresenter::put_scratch(int src_x, int src_y, int x, int y, std::uint32_t width, std::uint32_t height) {
  Impl& s = *impl_;
  if (s.scratch.image) {
    XShmPutImage(s.dpy, s.window, s.gc, s.scratch.image, src_x, src_y, x, y, width, height, False);
  } else if (s.scratch_plain) {
    XPutImage(s.dpy, s.window, s.gc, s.scratch_plain, src_x, src_y, x, y, width, height);
  }
}

WindowPixelOrder XDesktopPresenter::order() const { return impl_->order; }

void XDesktopPresenter::finish_puts() { XSync(impl_->dpy, False); }

// Puts still queued are not lost: the server handles requests in order, so it reads the pixels
// before it detaches.
void XDesktopPresenter::release_scratch() { impl_->drop_image(impl_->scratch, impl_->scratch_plain); }

std::size_t XDesktopPresenter::scratch_bytes() const {
  const XImage* img = impl_->scratch.image ? impl_->scratch.image : impl_->scratch_plain;
  return img ? static_cast<std::size_t>(img->bytes_per_line) * static_cast<std::size_t>(img->height) : 0;
}

// Goes through the commands in drawing order. What comes before the desktop's image lies under it
// and is ignored; what comes after must not touch it. Any doubt gives no placement.
std::optional<DesktopPlacement> find_unobstructed_desktop(const ImDrawData& draw, std::uint32_t name,
                                                          std::uint32_t width, std::uint32_t height) {
  if (name == 0 || draw.CmdListsCount <= 0) return std::nullopt;
  const ImTextureID id = reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(name));
  const ImVec2 scale = draw.FramebufferScale;
  // From ImGui's coordinates to window pixels: at a scale of 2 and a display origin of (0, 0), the
  // point (40, 30) becomes (80, 60).
  auto px = [&](ImVec2 p) { return ImVec2((p.x - draw.DisplayPos.x) * scale.x, (p.y - draw.DisplayPos.y) * scale.y); };
  // The window-pixel bounds of what a command draws, inside its clip rectangle.
  auto bounds = [&](const ImDrawList& list, const ImDrawCmd& cmd, ImVec4& out) {
    float x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    for (unsigned i = 0; i < cmd.ElemCount; ++i) {
      const unsigned idx = static_cast<unsigned>(list.IdxBuffer[static_cast<int>(cmd.IdxOffset + i)]) + cmd.VtxOffset;
      if (idx >= static_cast<unsigned>(list.VtxBuffer.Size)) return false;
      const ImVec2 p = px(list.VtxBuffer[static_cast<int>(idx)].pos);
      x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
    }
    const ImVec2 c0 = px({cmd.ClipRect.x, cmd.ClipRect.y}), c1 = px({cmd.ClipRect.z, cmd.ClipRect.w});
    // Cutting with the clip rectangle can leave an empty or inverted box; the overlap test below
    // discards it.
    out = {std::max(x0, c0.x), std::max(y0, c0.y), std::min(x1, c1.x), std::min(y1, c1.y)};
    return true;
  };

  std::optional<ImVec4> image;
  for (int l = 0; l < draw.CmdListsCount; ++l) {
    const ImDrawList& list = *draw.CmdLists[l];
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      if (cmd.UserCallback) {
        if (cmd.UserCallback == ImDrawCallback_ResetRenderState) continue;
        if (image) return std::nullopt;  // it may draw anything
        continue;
      }
      if (cmd.ElemCount == 0) continue;
      if (cmd.TextureId == id) {
        // Six indices are one quad. ImGui may merge two neighbouring draws of the same texture
        // into one command of twelve, which is turned down here too.
        if (image || cmd.ElemCount != 6) return std::nullopt;
        // One quad, white, whole texture, texel for pixel.
        float u0 = INFINITY, v0 = INFINITY, u1 = -INFINITY, v1 = -INFINITY;
        for (unsigned i = 0; i < 6; ++i) {
          const unsigned idx = static_cast<unsigned>(list.IdxBuffer[static_cast<int>(cmd.IdxOffset + i)]) + cmd.VtxOffset;
          if (idx >= static_cast<unsigned>(list.VtxBuffer.Size)) return std::nullopt;
          const ImDrawVert& v = list.VtxBuffer[static_cast<int>(idx)];
          // Any tint or transparency would make the window differ from the raw pixels.
          if (v.col != IM_COL32_WHITE) return std::nullopt;
          u0 = std::min(u0, v.uv.x), v0 = std::min(v0, v.uv.y), u1 = std::max(u1, v.uv.x), v1 = std::max(v1, v.uv.y);
        }
        // Half the texture gives u1 = 0.5 and fails.
        if (u0 != 0.0f || v0 != 0.0f || u1 != 1.0f || v1 != 1.0f) return std::nullopt;
        float x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
        for (unsigned i = 0; i < 6; ++i) {
          // No range check is needed: the loop above has checked these same six indices.
          const unsigned idx = static_cast<unsigned>(list.IdxBuffer[static_cast<int>(cmd.IdxOffset + i)]) + cmd.VtxOffset;
          const ImVec2 p = px(list.VtxBuffer[static_cast<int>(idx)].pos);
          x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
        }
        auto whole = [](float v) { return std::fabs(v - std::round(v)) < 0.01f; };
        // A left edge at 40.5 is 0.5 from a whole pixel and fails; a 320-pixel texture drawn 640
        // wide fails on the size.
        if (!whole(x0) || !whole(y0) || std::fabs((x1 - x0) - static_cast<float>(width)) > 0.01f ||
            std::fabs((y1 - y0) - static_cast<float>(height)) > 0.01f) {
          return std::nullopt;
        }
        // Not cut by its clip rectangle.
        const ImVec2 c0 = px({cmd.ClipRect.x, cmd.ClipRect.y}), c1 = px({cmd.ClipRect.z, cmd.ClipRect.w});
        if (c0.x > x0 + 0.01f || c0.y > y0 + 0.01f || c1.x < x1 - 0.01f || c1.y < y1 - 0.01f) return std::nullopt;
        // Rounded, since the casts at the end cut off fractions: 39.995 passes the test above and
        // must become 40, not 39.
        image = ImVec4(std::round(x0), std::round(y0), std::round(x1), std::round(y1));
        continue;
      }
      if (!image) continue;
      ImVec4 b;
      if (!bounds(list, cmd, b)) return std::nullopt;
      // Compares bounding boxes, so a shape whose box overlaps counts as covering even if its
      // triangles miss the image. Edges that only meet do not count: a box starting at x = 360
      // leaves an image from 40 to 360 free.
      if (b.x < b.z && b.y < b.w && b.x < image->z && b.z > image->x && b.y < image->w && b.w > image->y) {
        return std::nullopt;
      }
    }
  }
  if (!image) return std::nullopt;
  return DesktopPlacement{static_cast<int>(image->x), static_cast<int>(image->y)};
}

}  // namespace qm::native
