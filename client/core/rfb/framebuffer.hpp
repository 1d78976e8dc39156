#pragma once
// The client's copy of the remote screen: pixels plus a short list of dirty rectangles, so
// the view can update only what changed. The reader decodes rectangles straight into it
// and the view presents out of it, each under the one mutex of GuardedFramebuffer.
//
// Pixels are four bytes in the order blue, green, red, 255: the order in which the server
// sends them (the client's pixel format, little-endian) and the order of an X window's
// 24-bit visual in memory, so decoding is a copy and presenting needs no conversion.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace qm::rfb {

// A byte buffer whose resize() leaves new bytes uninitialised: decoders overwrite every
// byte of their output, so zero-filling megabytes per rectangle is wasted work. Its
// storage is kept when it shrinks, so a recycled buffer is reused without allocating.
class PixelBytes {
 public:
  PixelBytes() = default;
  PixelBytes(std::initializer_list<std::uint8_t> init) { assign(init.begin(), init.size()); }
  PixelBytes(const PixelBytes& o) { assign(o.data(), o.size()); }
  PixelBytes& operator=(const PixelBytes& o) {
    if (this != &o) assign(o.data(), o.size());
    return *this;
  }
  PixelBytes(PixelBytes&& o) noexcept
      : data_(std::move(o.data_)), size_(std::exchange(o.size_, 0)), capacity_(std::exchange(o.capacity_, 0)) {}
  PixelBytes& operator=(PixelBytes&& o) noexcept {
    data_ = std::move(o.data_);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
    return *this;
  }

  void resize(std::size_t n) {
    if (n > capacity_) {
      std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[n]);
      if (size_ != 0) std::memcpy(bigger.get(), data_.get(), size_);
      data_ = std::move(bigger);
      capacity_ = n;
    }
    size_ = n;
  }
  void clear() { size_ = 0; }
  // Gives storage above `n` bytes back; the contents are dropped.
  void release_above(std::size_t n) {
    if (capacity_ <= n) return;
    data_.reset(n != 0 ? new std::uint8_t[n] : nullptr);
    capacity_ = n;
    size_ = 0;
  }

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }
  std::uint8_t* begin() { return data(); }
  std::uint8_t* end() { return data() + size_; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size_; }

  friend bool operator==(const PixelBytes& a, const PixelBytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data(), b.data(), a.size_) == 0);
  }

 private:
  void assign(const std::uint8_t* p, std::size_t n) {
    resize(n);
    if (n != 0) std::memcpy(data(), p, n);
  }

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

struct DirtyRect {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const DirtyRect&, const DirtyRect&) = default;
};

// One decoded rectangle as the server placed it: width * height pixels, four bytes
// each in the framebuffer's order blue, green, red, 255. Decoders write that order
// straight away, so drawing a rectangle is a copy of its rows.
struct DecodedRect {
  std::uint16_t x = 0, y = 0, width = 0, height = 0;
  PixelBytes pixels;
};

inline constexpr std::size_t kMaxDirtyRects = 128;

// Where a framebuffer's pixels live: ordinary memory, or memory that the window system
// reads too (shared with a display server), so that what the reader decodes is what the
// window shows, with no copy in between.
class PixelMemory {
 public:
  virtual ~PixelMemory() = default;
  PixelMemory(const PixelMemory&) = delete;
  PixelMemory& operator=(const PixelMemory&) = delete;

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 protected:
  PixelMemory(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

 private:
  std::uint8_t* data_;
  std::size_t size_;
};

// Zero-filled memory of `bytes` bytes (more than 0), or null when none can be had.
using PixelAllocator = std::function<std::shared_ptr<PixelMemory>(std::size_t bytes)>;

// Ordinary memory; null when the allocation fails.
std::shared_ptr<PixelMemory> heap_pixels(std::size_t bytes);

struct Framebuffer {
  std::vector<DirtyRect> dirty;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool changed = true;

  Framebuffer() : Framebuffer(0, 0) {}
  Framebuffer(std::uint32_t w, std::uint32_t h);

  // width * height * 4 bytes, rows top to bottom.
  std::span<std::uint8_t> pixels() { return {memory_ ? memory_->data() : nullptr, byte_size()}; }
  std::span<const std::uint8_t> pixels() const { return {memory_ ? memory_->data() : nullptr, byte_size()}; }
  // What holds the pixels; replaced by resize() and move_to().
  const std::shared_ptr<PixelMemory>& memory() const { return memory_; }

  // A new all-zero buffer of the given size; the old content is discarded.
  void resize(std::uint32_t w, std::uint32_t h);

  // From now on the pixels live in memory from `allocate` (this resize and every later
  // one); the current pixels move there. Where it gives none, they stay where they are
  // (and later sizes come from ordinary memory).
  void move_to(PixelAllocator allocate);
  // Whether move_to() chose their memory.
  bool memory_chosen() const { return static_cast<bool>(allocate_); }

 private:
  std::size_t byte_size() const { return static_cast<std::size_t>(width) * height * 4; }
  std::shared_ptr<PixelMemory> allocate(std::size_t bytes) const;

  PixelAllocator allocate_;
  std::shared_ptr<PixelMemory> memory_;
};

// The area that `rects` cover, as rectangles that do not overlap, so each pixel of it is
// copied once: each rectangle less what those before it cover, so rectangles that do not
// overlap stay as they are. Rectangles that are empty or not wholly inside width x height
// are left out. More than kMaxDirtyRects pieces become their one bounding rectangle.
std::vector<DirtyRect> disjoint_union(std::span<const DirtyRect> rects, std::uint32_t width, std::uint32_t height);

// Draws one rectangle, clipped to the buffer, and records the dirty area. A rectangle
// whose pixel data is shorter than its size says is refused (nothing drawn, returns
// false).
bool blit_rect(Framebuffer& fb, const DecodedRect& rect);

// Notes that an area inside the buffer was drawn: sets `changed` and records the dirty
// area the way blit_rect does. Empty areas change nothing.
void mark_drawn(Framebuffer& fb, DirtyRect area);

// Draws a width x height rectangle of the server's pixels (blue, green, red, unused; rows
// back to back) at x, y, with 255 for unused; the rectangle must lie inside the buffer.
// Records the dirty area.
void draw_bgrx(Framebuffer& fb, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height,
               const std::uint8_t* src);

// n pixels of the server's (blue, green, red, unused) to the framebuffer's (the same, with
// 255 for unused), for decoders that receive whole pixels.
void bgrx_to_pixels(std::uint8_t* dst, const std::uint8_t* src, std::size_t n);

// The framebuffer behind the mutex that the reader task and the GUI thread share.
// The reader holds the mutex while it draws one rectangle (a copy, or the tiles of an
// already inflated ZRLE rectangle), the GUI thread while it takes the dirty list and
// copies changed pixels into its texture; never across a suspension point. A display
// server may read the pixels without the lock: a rectangle drawn meanwhile is dirty again
// and is shown again on the next frame.
struct GuardedFramebuffer {
  std::mutex mutex;
  Framebuffer fb;
  // Called by the reader after each change to `fb`, on the reader's thread and outside
  // the lock, so whoever shows the buffer can wake up at once. Set and read under `mutex`.
  std::shared_ptr<const std::function<void()>> on_change;

  GuardedFramebuffer(std::uint32_t w, std::uint32_t h) : fb(w, h) {}
};
using SharedFramebuffer = std::shared_ptr<GuardedFramebuffer>;

// Installs (or, with an empty function, removes) the callback run after each change.
void set_change_callback(GuardedFramebuffer& g, std::function<void()> on_change);

}  // namespace qm::rfb
