#include "client/native/frame/x_present.hpp"

#include "client/core/base/log.hpp"
#include "client/native/ui/viewer_texture.hpp"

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

namespace qm::native {

namespace {

constexpr std::string_view kTarget = "quillmarsh::present";

// Set by the error handler while an attach is tried: a server that cannot reach our
// shared memory (another host, another IPC namespace) answers the attach with an error.
bool g_attach_failed = false;
int note_attach_error(Display*, XErrorEvent*) {
  g_attach_failed = true;
  return 0;
}

}  // namespace

struct XDesktopPresenter::Impl {
  Display* dpy = nullptr;
  ::Window window = 0;
  Visual* visual = nullptr;
  int depth = 0;
  GC gc = nullptr;
  bool can_shm = false;
  bool swap_rb = true;  // the visual's order is blue, green, red in memory (else red first)
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  bool attached = false;

  void drop_image() {
    if (!image) return;
    if (attached) {
      XShmDetach(dpy, &shm);
      XSync(dpy, False);
      attached = false;
    }
    if (shm.shmaddr) {
      shmdt(shm.shmaddr);
      shm = {};
      image->data = nullptr;
    }
    XDestroyImage(image);
    image = nullptr;
  }

  ~Impl() {
    drop_image();
    if (gc) XFreeGC(dpy, gc);
  }
};

XDesktopPresenter::XDesktopPresenter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XDesktopPresenter::~XDesktopPresenter() = default;

std::unique_ptr<XDesktopPresenter> XDesktopPresenter::open(SDL_Window* window) {
  SDL_SysWMinfo info;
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
  // Whole bytes in one of the two orders the texture can be written from.
  const unsigned long r = attrs.visual->red_mask, g = attrs.visual->green_mask, b = attrs.visual->blue_mask;
  const bool bgr = r == 0xff0000 && g == 0xff00 && b == 0xff;
  const bool rgb = r == 0xff && g == 0xff00 && b == 0xff0000;
  // The renderer writes its pixel values into the same window as they are; a DirectColor
  // window gets a linear colour map from SDL, so the values mean the same there.
  const bool direct_values = attrs.visual->c_class == TrueColor || attrs.visual->c_class == DirectColor;
  if (!direct_values || (attrs.depth != 24 && attrs.depth != 32) || !(bgr || rgb) ||
      ImageByteOrder(impl->dpy) != LSBFirst) {
    log::info(kTarget, "the window's visual is not drawn to directly",
              {{"depth", attrs.depth},
               {"class", attrs.visual->c_class},
               {"red_mask", static_cast<std::uint64_t>(r)},
               {"byte_order", ImageByteOrder(impl->dpy)}});
    return nullptr;
  }
  impl->swap_rb = bgr;
  impl->can_shm = XShmQueryExtension(impl->dpy) == True;
  impl->gc = XCreateGC(impl->dpy, impl->window, 0, nullptr);
  if (!impl->gc) return nullptr;
  return std::unique_ptr<XDesktopPresenter>(new XDesktopPresenter(std::move(impl)));
}

bool XDesktopPresenter::shared_memory() const { return impl_->attached; }

bool XDesktopPresenter::ensure_image(std::uint32_t width, std::uint32_t height) {
  Impl& x = *impl_;
  if (x.image && static_cast<std::uint32_t>(x.image->width) == width &&
      static_cast<std::uint32_t>(x.image->height) == height) {
    return true;
  }
  x.drop_image();
  if (width == 0 || height == 0 || width > 16384 || height > 16384) return false;
  if (x.can_shm) {
    x.image = XShmCreateImage(x.dpy, x.visual, static_cast<unsigned>(x.depth), ZPixmap, nullptr, &x.shm, width, height);
    if (x.image && x.image->bits_per_pixel == 32) {
      const std::size_t bytes = static_cast<std::size_t>(x.image->bytes_per_line) * height;
      x.shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
      if (x.shm.shmid >= 0) {
        void* addr = shmat(x.shm.shmid, nullptr, 0);
        if (addr != reinterpret_cast<void*>(-1)) {
          x.shm.shmaddr = x.image->data = static_cast<char*>(addr);
          x.shm.readOnly = True;
          XSync(x.dpy, False);
          g_attach_failed = false;
          auto previous = XSetErrorHandler(&note_attach_error);
          const bool sent = XShmAttach(x.dpy, &x.shm) == True;
          XSync(x.dpy, False);
          XSetErrorHandler(previous);
          x.attached = sent && !g_attach_failed;
        }
        // Freed once both sides let go of it, even if we exit without cleaning up.
        shmctl(x.shm.shmid, IPC_RMID, nullptr);
      }
    }
    if (x.attached) return true;
    log::info(kTarget, "no shared memory with the X server; pictures go through the connection");
    x.drop_image();
    x.can_shm = false;
  }
  x.image = XCreateImage(x.dpy, x.visual, static_cast<unsigned>(x.depth), ZPixmap, 0, nullptr, width, height, 32, 0);
  if (!x.image) return false;
  if (x.image->bits_per_pixel != 32) {
    XDestroyImage(x.image);
    x.image = nullptr;
    return false;
  }
  x.image->data = static_cast<char*>(std::malloc(static_cast<std::size_t>(x.image->bytes_per_line) * height));
  if (!x.image->data) {
    XDestroyImage(x.image);
    x.image = nullptr;
    return false;
  }
  return true;
}

namespace {

// RGBA to the blue-green-red order of the X image, alpha forced opaque; written so the
// compiler vectorises it (no aliasing, the count in a register).
void rgba_to_bgra_row(std::uint8_t* __restrict dst, const std::uint8_t* __restrict src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t v;
    std::memcpy(&v, src + i * 4, 4);
    const std::uint32_t out = ((v & 0xffu) << 16) | (v & 0xff00u) | ((v >> 16) & 0xffu) | 0xff000000u;
    std::memcpy(dst + i * 4, &out, 4);
  }
}

}  // namespace

void XDesktopPresenter::convert(const DesktopPart& part) {
  const XImage& img = *impl_->image;
  const rfb::DirtyRect r = part.rect;
  const bool swap = impl_->swap_rb;
  const std::size_t src_stride = std::size_t{part.row_stride_pixels} * 4;
  const std::size_t dst_stride = static_cast<std::size_t>(img.bytes_per_line);
  const std::uint8_t* src = part.rgba;
  std::uint8_t* dst = reinterpret_cast<std::uint8_t*>(img.data) + std::size_t{r.y} * dst_stride + std::size_t{r.x} * 4;
  for (std::uint32_t y = 0; y < r.height; ++y, src += src_stride, dst += dst_stride) {
    if (swap) {
      rgba_to_bgra_row(dst, src, r.width);
    } else {
      std::memcpy(dst, src, std::size_t{r.width} * 4);
    }
  }
}

bool XDesktopPresenter::take(const DesktopDamage& damage) {
  if (damage.texture == 0 || damage.parts.empty()) return valid_;
  if (damage.texture != texture_ || !impl_->image || static_cast<std::uint32_t>(impl_->image->width) != damage.width ||
      static_cast<std::uint32_t>(impl_->image->height) != damage.height) {
    valid_ = false;
    texture_ = damage.texture;
  }
  auto covers = [&](const DesktopPart& p) {
    return p.rect.x == 0 && p.rect.y == 0 && p.rect.width == damage.width && p.rect.height == damage.height;
  };
  bool whole = false;
  for (const DesktopPart& p : damage.parts) whole = whole || covers(p);
  if (!valid_ && !whole) return false;
  if (!ensure_image(damage.width, damage.height)) {
    valid_ = false;
    return false;
  }
  for (const DesktopPart& p : damage.parts) {
    const rfb::DirtyRect& r = p.rect;
    if (r.width == 0 || r.height == 0 || std::uint64_t{r.x} + r.width > damage.width ||
        std::uint64_t{r.y} + r.height > damage.height) {
      continue;
    }
    convert(p);
  }
  valid_ = true;
  return true;
}

void XDesktopPresenter::present(const DesktopDamage& damage, DesktopPlacement at) {
  Impl& x = *impl_;
  if (!valid_ || !x.image || damage.texture != texture_) return;
  for (const DesktopPart& p : damage.parts) {
    const rfb::DirtyRect& r = p.rect;
    if (r.width == 0 || r.height == 0 || std::uint64_t{r.x} + r.width > damage.width ||
        std::uint64_t{r.y} + r.height > damage.height) {
      continue;
    }
    const int sx = static_cast<int>(r.x), sy = static_cast<int>(r.y);
    if (x.attached) {
      XShmPutImage(x.dpy, x.window, x.gc, x.image, sx, sy, at.x + sx, at.y + sy, r.width, r.height, False);
    } else {
      XPutImage(x.dpy, x.window, x.gc, x.image, sx, sy, at.x + sx, at.y + sy, r.width, r.height);
    }
  }
  // The server reads shared memory when it gets to the request: the image is ours again
  // only after the round trip.
  XSync(x.dpy, False);
}

void XDesktopPresenter::catch_up(std::uint32_t name, const rfb::DirtyRect& r) const {
  const XImage* img = impl_->image;
  if (!mirrors(name) || !img || std::uint64_t{r.x} + r.width > static_cast<std::uint64_t>(img->width) ||
      std::uint64_t{r.y} + r.height > static_cast<std::uint64_t>(img->height)) {
    return;
  }
  const auto* first = reinterpret_cast<const std::uint8_t*>(img->data) + std::size_t{r.y} * img->bytes_per_line +
                      std::size_t{r.x} * 4;
  write_texture_rect(name, r, first, static_cast<std::uint32_t>(img->bytes_per_line / 4), impl_->swap_rb);
}

std::optional<DesktopPlacement> find_unobstructed_desktop(const ImDrawData& draw, std::uint32_t name,
                                                          std::uint32_t width, std::uint32_t height) {
  if (name == 0 || draw.CmdListsCount <= 0) return std::nullopt;
  const ImTextureID id = reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(name));
  const ImVec2 scale = draw.FramebufferScale;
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
        if (image || cmd.ElemCount != 6) return std::nullopt;
        // One quad, white, whole texture, texel for pixel.
        float u0 = INFINITY, v0 = INFINITY, u1 = -INFINITY, v1 = -INFINITY;
        for (unsigned i = 0; i < 6; ++i) {
          const unsigned idx = static_cast<unsigned>(list.IdxBuffer[static_cast<int>(cmd.IdxOffset + i)]) + cmd.VtxOffset;
          if (idx >= static_cast<unsigned>(list.VtxBuffer.Size)) return std::nullopt;
          const ImDrawVert& v = list.VtxBuffer[static_cast<int>(idx)];
          if (v.col != IM_COL32_WHITE) return std::nullopt;
          u0 = std::min(u0, v.uv.x), v0 = std::min(v0, v.uv.y), u1 = std::max(u1, v.uv.x), v1 = std::max(v1, v.uv.y);
        }
        if (u0 != 0.0f || v0 != 0.0f || u1 != 1.0f || v1 != 1.0f) return std::nullopt;
        float x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
        for (unsigned i = 0; i < 6; ++i) {
          const unsigned idx = static_cast<unsigned>(list.IdxBuffer[static_cast<int>(cmd.IdxOffset + i)]) + cmd.VtxOffset;
          const ImVec2 p = px(list.VtxBuffer[static_cast<int>(idx)].pos);
          x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
        }
        auto whole = [](float v) { return std::fabs(v - std::round(v)) < 0.01f; };
        if (!whole(x0) || !whole(y0) || std::fabs((x1 - x0) - static_cast<float>(width)) > 0.01f ||
            std::fabs((y1 - y0) - static_cast<float>(height)) > 0.01f) {
          return std::nullopt;
        }
        // Not cut by its clip rectangle.
        const ImVec2 c0 = px({cmd.ClipRect.x, cmd.ClipRect.y}), c1 = px({cmd.ClipRect.z, cmd.ClipRect.w});
        if (c0.x > x0 + 0.01f || c0.y > y0 + 0.01f || c1.x < x1 - 0.01f || c1.y < y1 - 0.01f) return std::nullopt;
        image = ImVec4(std::round(x0), std::round(y0), std::round(x1), std::round(y1));
        continue;
      }
      if (!image) continue;
      ImVec4 b;
      if (!bounds(list, cmd, b)) return std::nullopt;
      if (b.x < b.z && b.y < b.w && b.x < image->z && b.z > image->x && b.y < image->w && b.w > image->y) {
        return std::nullopt;
      }
    }
  }
  if (!image) return std::nullopt;
  return DesktopPlacement{static_cast<int>(image->x), static_cast<int>(image->y)};
}

}  // namespace qm::native
