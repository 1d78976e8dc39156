/*
 * Stores the screen's pixels in one block of memory and records what was drawn as dirty
 * rectangles. blit_rect and draw_bgrx copy rows into the block and then note the area through
 * add_dirty, which keeps the list bounded; disjoint_union turns such a list into pieces that do
 * not overlap. The block comes from the allocator given to move_to or from the heap. Both resize
 * and move_to can replace it, so pointers from pixels() must be taken again afterwards. Only
 * set_change_callback locks the mutex itself; the drawing functions leave that to their callers.
 */
#include "client/core/rfb/framebuffer.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace qm::rfb {

namespace {

std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) {
  // Unsigned addition wraps, and a wrapped sum is smaller than either operand: 0xFFFFFFFF + 2
  // gives 1, so the maximum is returned.
  const std::uint32_t s = a + b;
  return s < a ? std::numeric_limits<std::uint32_t>::max() : s;
}

void add_dirty(Framebuffer& fb, DirtyRect area) {
  if (fb.dirty.size() < kMaxDirtyRects) {
    fb.dirty.push_back(area);
    return;
  }
  // The list is full, so it collapses into one box around the old entries and the new area. For
  // example, (0,0) 10x10 and (20,5) 10x10 become (0,0) 30x15, which also covers pixels that were
  // not drawn.
  std::uint32_t left = area.x, top = area.y;
  std::uint32_t right = sat_add(area.x, area.width), bottom = sat_add(area.y, area.height);
  for (const DirtyRect& d : fb.dirty) {
    left = std::min(left, d.x);
    top = std::min(top, d.y);
    right = std::max(right, sat_add(d.x, d.width));
    bottom = std::max(bottom, sat_add(d.y, d.height));
  }
  fb.dirty.clear();
  fb.dirty.push_back(DirtyRect{left, top, right > left ? right - left : 0, bottom > top ? bottom - top : 0});
}

// The server's unused byte becomes 255 (opaque, for OpenGL's blending); written so the
// compiler vectorises it.
void opaque_row(std::uint8_t* __restrict dst, const std::uint8_t* __restrict src, std::size_t n) {
  // The fourth byte in memory is the high byte of the word on a little-endian machine and the low
  // byte on a big-endian one.
  constexpr std::uint32_t kAlpha = std::endian::native == std::endian::little ? 0xFF000000u : 0x000000FFu;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t p;
    // Copying through a local word avoids alignment and aliasing trouble with byte pointers.
    std::memcpy(&p, src + 4 * i, 4);
    p |= kAlpha;
    std::memcpy(dst + 4 * i, &p, 4);
  }
}

class HeapPixels final : public PixelMemory {
 public:
  HeapPixels(std::uint8_t* data, std::size_t size) : PixelMemory(data, size) {}
  // The block must come from calloc or malloc, since it is released with free.
  ~HeapPixels() override { std::free(data()); }
};

}  // namespace

std::shared_ptr<PixelMemory> heap_pixels(std::size_t bytes) {
  // calloc: a large block comes from the kernel already zeroed, page by page as touched.
  auto* p = static_cast<std::uint8_t*>(std::calloc(bytes, 1));
  if (!p) return nullptr;
  return std::make_shared<HeapPixels>(p, bytes);
}

Framebuffer::Framebuffer(std::uint32_t w, std::uint32_t h) { resize(w, h); }

std::shared_ptr<PixelMemory> Framebuffer::allocate(std::size_t bytes) const {
  if (bytes == 0) return nullptr;
  std::shared_ptr<PixelMemory> m = allocate_ ? allocate_(bytes) : nullptr;
  // An allocator that gives nothing, or too little, falls back to the heap for this size; a larger
  // block is accepted.
  if (!m || m->size() < bytes) m = heap_pixels(bytes);
  if (!m) throw std::bad_alloc();
  return m;
}

void Framebuffer::resize(std::uint32_t w, std::uint32_t h) {
  // Fresh memory rather than clearing the old: the old pixels are not worth keeping, and
  // the kernel hands out zeroed pages.
  memory_.reset();
  // If the allocation throws, the buffer is left empty with a size of 0 by 0, not with a size that
  // has no memory behind it.
  width = height = 0;
  memory_ = allocate(static_cast<std::size_t>(w) * h * 4);
  width = w;
  height = h;
  // Old rectangles may lie outside the new size, so the whole new area replaces them.
  dirty.clear();
  if (w != 0 && h != 0) dirty.push_back(DirtyRect{0, 0, w, h});
  changed = true;
}

void Framebuffer::move_to(PixelAllocator allocate) {
  allocate_ = std::move(allocate);
  const std::size_t bytes = byte_size();
  // With no pixels yet, the allocator is just kept for the next resize.
  if (bytes == 0 || !allocate_) return;
  std::shared_ptr<PixelMemory> m = allocate_(bytes);
  if (!m || m->size() < bytes) {
    // Forgetting the allocator makes memory_chosen() false and sends later resizes to the heap.
    allocate_ = nullptr;
    return;
  }
  std::memcpy(m->data(), memory_->data(), bytes);
  memory_ = std::move(m);
}

namespace {

// What of `p` lies outside `o`: up to four pieces (above, below, left, right of it).
void subtract(const DirtyRect& p, const DirtyRect& o, std::vector<DirtyRect>& out) {
  // These sums cannot wrap, because disjoint_union passes only rectangles that lie inside the
  // buffer. Right and bottom edges are exclusive, so rectangles that merely touch do not overlap.
  const std::uint32_t pr = p.x + p.width, pb = p.y + p.height, or_ = o.x + o.width, ob = o.y + o.height;
  if (o.x >= pr || or_ <= p.x || o.y >= pb || ob <= p.y) {
    out.push_back(p);
    return;
  }
  const std::uint32_t top = std::max(p.y, o.y), bottom = std::min(pb, ob);
  // The pieces above and below take the full width, those at the sides only the shared rows, so no
  // pixel is in two pieces. Cutting (4,4) 2x2 out of (0,0) 10x10 leaves 40 + 40 + 8 + 8 = 96
  // pixels.
  if (o.y > p.y) out.push_back({p.x, p.y, p.width, o.y - p.y});
  if (ob < pb) out.push_back({p.x, ob, p.width, pb - ob});
  if (o.x > p.x) out.push_back({p.x, top, o.x - p.x, bottom - top});
  if (or_ < pr) out.push_back({or_, top, pr - or_, bottom - top});
}

DirtyRect bounding(std::span<const DirtyRect> rects) {
  // Reads the first element, so the span must not be empty.
  std::uint32_t x0 = rects[0].x, y0 = rects[0].y, x1 = 0, y1 = 0;
  for (const DirtyRect& r : rects) {
    x0 = std::min(x0, r.x), y0 = std::min(y0, r.y);
    x1 = std::max(x1, r.x + r.width), y1 = std::max(y1, r.y + r.height);
  }
  return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

std::vector<DirtyRect> disjoint_union(std::span<const DirtyRect> rects, std::uint32_t width, std::uint32_t height) {
  std::vector<DirtyRect> inside;
  inside.reserve(rects.size());
  for (const DirtyRect& r : rects) {
    if (r.width == 0 || r.height == 0 || r.x >= width || r.y >= height) continue;
    // Added in 64 bits, so a huge width cannot wrap round and pass as inside.
    if (std::uint64_t{r.x} + r.width > width || std::uint64_t{r.y} + r.height > height) continue;
    inside.push_back(r);
  }
  // Each rectangle less what the ones before it cover: rectangles that do not overlap
  // (what a server sends) come out as they are.
  std::vector<DirtyRect> out, pieces, rest;
  for (const DirtyRect& r : inside) {
    pieces.assign(1, r);
    // Cutting against the accepted pieces is enough, as they cover the same area as the earlier
    // rectangles. With (0,0) 10x10 accepted, (5,0) 10x10 is reduced to (10,0) 5x10.
    for (const DirtyRect& o : out) {
      rest.clear();
      for (const DirtyRect& p : pieces) subtract(p, o, rest);
      pieces.swap(rest);
      if (pieces.empty()) break;
    }
    out.insert(out.end(), pieces.begin(), pieces.end());
    if (out.size() > kMaxDirtyRects) return {bounding(inside)};
  }
  return out;
}

bool blit_rect(Framebuffer& fb, const DecodedRect& rect) {
  // Checked against the unclipped size, so the row copies below cannot read past the source.
  if (rect.pixels.size() < static_cast<std::size_t>(rect.width) * rect.height * 4) return false;
  // At x = 1900 with width 100 on a 1920-wide buffer, right is 1920 and 20 columns are copied.
  const std::uint32_t right = std::min<std::uint32_t>(fb.width, std::uint32_t{rect.x} + rect.width);
  const std::uint32_t bottom = std::min<std::uint32_t>(fb.height, std::uint32_t{rect.y} + rect.height);
  // A rectangle wholly outside is not an error: nothing is drawn or marked.
  if (right <= rect.x || bottom <= rect.y) return true;
  const std::uint32_t cw = right - rect.x;
  const std::uint32_t ch = bottom - rect.y;
  // The source advances by its unclipped width, so columns that were cut off are skipped.
  const std::size_t src_stride = static_cast<std::size_t>(rect.width) * 4;
  const std::size_t dst_stride = static_cast<std::size_t>(fb.width) * 4;
  const std::uint8_t* src = rect.pixels.data();
  std::uint8_t* dst = fb.pixels().data() + static_cast<std::size_t>(rect.y) * dst_stride + std::size_t{rect.x} * 4;
  for (std::uint32_t r = 0; r < ch; ++r) {
    std::memcpy(dst, src, std::size_t{cw} * 4);
    src += src_stride;
    dst += dst_stride;
  }
  fb.changed = true;
  add_dirty(fb, DirtyRect{rect.x, rect.y, cw, ch});
  return true;
}

void mark_drawn(Framebuffer& fb, DirtyRect area) {
  if (area.width == 0 || area.height == 0) return;
  fb.changed = true;
  add_dirty(fb, area);
}

void draw_bgrx(Framebuffer& fb, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height,
               const std::uint8_t* src) {
  if (width == 0 || height == 0) return;
  const std::size_t dst_stride = static_cast<std::size_t>(fb.width) * 4;
  std::uint8_t* dst = fb.pixels().data() + static_cast<std::size_t>(y) * dst_stride + std::size_t{x} * 4;
  // At full width the rows are contiguous in the buffer as well, so they can be converted as one
  // run.
  if (width == fb.width) {
    opaque_row(dst, src, static_cast<std::size_t>(width) * height);
  } else {
    for (std::uint32_t r = 0; r < height; ++r, dst += dst_stride, src += std::size_t{width} * 4) {
      opaque_row(dst, src, width);
    }
  }
  mark_drawn(fb, DirtyRect{x, y, width, height});
}

// n counts pixels, not bytes, and the two buffers must not overlap.
void bgrx_to_pixels(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) { opaque_row(dst, src, n); }

void set_change_callback(GuardedFramebuffer& g, std::function<void()> on_change) {
  // Built before the lock is taken, which keeps the allocation out of it. An empty function
  // becomes a null pointer.
  auto callback = on_change ? std::make_shared<const std::function<void()>>(std::move(on_change)) : nullptr;
  std::lock_guard<std::mutex> lk(g.mutex);
  // A thread that copied the old pointer under the mutex keeps that function alive and may still
  // call it after this returns.
  g.on_change = std::move(callback);
}

}  // namespace qm::rfb
