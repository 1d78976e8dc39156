/*
 * Cuts the server's byte stream into messages and works out which update requests to send next.
 * step() starts a message or goes on with a half-read update; pixel rectangles are checked against
 * the framebuffer and an area budget, then either drawn at once into a shared framebuffer under
 * its mutex or decoded into pooled buffers for the event. After the last rectangle,
 * finish_update() sums up the update as one event. UpdateScheduler is separate: told how an update
 * ended, it returns requests that fill the cap again.
 */
#include "client/core/rfb/rfb_reader.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "client/core/base/time.hpp"

namespace qm::rfb {

namespace {

constexpr std::size_t kPoolMaxBuffers = 256;
constexpr std::size_t kPoolMinBytes = 16u << 20;

std::string size_text(std::uint32_t w, std::uint32_t h) { return std::to_string(w) + "x" + std::to_string(h); }

// needed counts from the byte after the consumed ones, because the cursor starts there, so the
// next call's data has to start there too.
ReadStep need(std::size_t consumed, const ByteCursor& c) { return ReadStep{consumed, c.need()}; }

// The status of an ExtendedDesktopSize rectangle that reports the size in force; any
// other is a refused request, after which the desktop keeps its size.
constexpr std::uint16_t kDesktopSizeDone = 0;

std::optional<RfbSessionError> check_desktop_size(const RectHeader& h) {
  if (h.width <= kMaxFramebufferSide && h.height <= kMaxFramebufferSide) return std::nullopt;
  return RfbSessionError::protocol("framebuffer " + size_text(h.width, h.height) + " exceeds 16384x16384 cap");
}

constexpr std::size_t kScreenBytes = 16;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// A desktop in force is made of at least one screen, and each screen lies on the desktop:
// a layout that is not one says the rest of the stream is not what it seems.
std::optional<RfbSessionError> check_screen_layout(const RectHeader& h, std::uint8_t screens,
                                                   std::span<const std::uint8_t> layout) {
  // Only a size in force needs a screen; a refused request may list none, though any screens it
  // lists must still lie inside the size given.
  if (h.y == kDesktopSizeDone && screens == 0) {
    return RfbSessionError::protocol("ExtendedDesktopSize " + size_text(h.width, h.height) + " has no screen");
  }
  for (std::size_t i = 0; i < screens; ++i) {
    const std::uint8_t* s = layout.data() + i * kScreenBytes;
    // 32-bit values keep the sums below from wrapping: x 65535 plus width 2 is 65537, not 1. The
    // id at bytes 0 to 3 and the flags at 12 to 15 are not checked.
    const std::uint32_t x = be16(s + 4), y = be16(s + 6), w = be16(s + 8), sh = be16(s + 10);
    if (x + w > h.width || y + sh > h.height) {
      return RfbSessionError::protocol("ExtendedDesktopSize screen " + size_text(w, sh) + " at " + std::to_string(x) +
                                       "," + std::to_string(y) + " outside the " + size_text(h.width, h.height) +
                                       " desktop");
    }
  }
  return std::nullopt;
}

}  // namespace

ServerMessageReader::ServerMessageReader(std::uint16_t width, std::uint16_t height)
    : fb_width_(width), fb_height_(height) {}

// The reader keeps a bare pointer, so target must outlive its use here. Pooled buffers are dropped
// because rectangles drawn directly never take one.
void ServerMessageReader::draw_into(GuardedFramebuffer& target) {
  target_ = &target;
  pool_.clear();
  pool_bytes_ = 0;
}

void ServerMessageReader::draw_raw(const RectHeader& h, std::span<const std::uint8_t> px) {
  const Instant t0 = now_mono();
  {
    std::lock_guard<std::mutex> lk(target_->mutex);
    draw_bgrx(target_->fb, h.x, h.y, h.width, h.height, px.data());
  }
  update_.locked_us += saturating_micros(elapsed_since(t0));
}

std::optional<RfbSessionError> ServerMessageReader::draw_zrle(const RectHeader& h,
                                                              std::span<const std::uint8_t> payload) {
  // Inflated before the mutex is taken, so other users of the framebuffer wait only while tiles
  // are drawn.
  if (auto err = zrle_.inflate(h.width, h.height, payload)) return err;
  const Instant t0 = now_mono();
  std::optional<RfbSessionError> err;
  {
    std::lock_guard<std::mutex> lk(target_->mutex);
    Framebuffer& fb = target_->fb;
    // Bytes per row. In a framebuffer 100 wide, a rectangle at x 10, y 2 starts at 2 * 400 + 10 *
    // 4 = byte 840.
    const std::size_t stride = std::size_t{fb.width} * 4;
    // An empty rectangle may sit just past the buffer's end; it draws no tile.
    std::uint8_t* origin = h.width == 0 || h.height == 0
                               ? nullptr
                               : fb.pixels().data() + std::size_t{h.y} * stride + std::size_t{h.x} * 4;
    err = zrle_.draw_tiles(h.width, h.height, origin, stride, true);
    if (!err) mark_drawn(fb, DirtyRect{h.x, h.y, h.width, h.height});
  }
  update_.locked_us += saturating_micros(elapsed_since(t0));
  return err;
}

PixelBytes ServerMessageReader::take_buffer() {
  if (pool_.empty()) return {};
  PixelBytes b = std::move(pool_.back());
  pool_.pop_back();
  pool_bytes_ -= b.capacity();
  return b;
}

void ServerMessageReader::recycle(std::vector<DecodedRect>&& rects) {
  // Room for two full frames, but at least 16 MiB: 1920x1080 needs 16,588,800 bytes and gets the
  // floor, 2560x1440 gets 29,491,200.
  const std::size_t max_bytes =
      std::max<std::size_t>(kPoolMinBytes, std::size_t{fb_width_} * fb_height_ * 4 * 2);
  for (DecodedRect& r : rects) {
    const std::size_t cap = r.pixels.capacity();
    if (cap == 0 || pool_.size() >= kPoolMaxBuffers || pool_bytes_ + cap > max_bytes) continue;
    pool_bytes_ += cap;
    pool_.push_back(std::move(r.pixels));
  }
  rects.clear();
}

std::optional<RfbSessionError> ServerMessageReader::check_pixel_rect(const RectHeader& h) const {
  // Widened so that x + width cannot wrap. A rectangle may end exactly at the edge: x 1900 and
  // width 20 fit a width of 1920, width 21 does not.
  if (std::uint32_t{h.x} + h.width > fb_width_ || std::uint32_t{h.y} + h.height > fb_height_) {
    return RfbSessionError::protocol("rectangle " + size_text(h.width, h.height) + " at " + std::to_string(h.x) +
                                     "," + std::to_string(h.y) + " outside the " + size_text(fb_width_, fb_height_) +
                                     " framebuffer");
  }
  // Rectangles of one update are held until the update is drawn; a server that
  // repeats the same area over and over must not make that unbounded.
  const std::uint64_t area = std::uint64_t{h.width} * h.height;
  // Counted in pixels. At 1920x1080 the budget is 4,147,200, so two full pictures pass and one
  // further pixel fails.
  if (update_area_ + area > update_area_budget_) {
    return RfbSessionError::protocol("update pixel area " + std::to_string(update_area_ + area) +
                                     " exceeds twice the " + size_text(fb_width_, fb_height_) + " framebuffer");
  }
  return std::nullopt;
}

void ServerMessageReader::resize_to(std::uint16_t width, std::uint16_t height) {
  update_.resize = DesktopSizeChange{width, height};
  if (target_ != nullptr) {
    std::lock_guard<std::mutex> lk(target_->mutex);
    target_->fb.resize(width, height);
  }
  fb_width_ = width;
  fb_height_ = height;
  // The budget never shrinks within an update: going from 100x100 to 50x50 keeps 20,000 pixels
  // rather than 5,000, as area already counted at the old size could otherwise use it up.
  update_area_budget_ = std::max(update_area_budget_, std::uint64_t{fb_width_} * fb_height_ * 2);
}

ServerEvent ServerMessageReader::finish_update() {
  state_ = State::MessageStart;
  FramebufferUpdateEvent ev = std::move(update_);
  update_ = FramebufferUpdateEvent{};
  // A size change without pixels becomes its own event; with pixels, it travels inside the update
  // event as resize.
  if (ev.resize && !saw_pixels_) return DesktopSizeEvent{*ev.resize, ev.size_reply};
  // Every pixel rectangle was checked to lie inside the framebuffer.
  const std::uint64_t area = std::uint64_t{fb_width_} * fb_height_;
  ev.whole = saw_pixels_ && area > 0 && update_area_ >= area;
  // A size reply that brought neither pixels nor a new size, such as a refused request or a repeat
  // of the present size.
  ev.layout_only = ev.size_reply && !saw_pixels_ && !ev.resize;
  return ev;
}

ReadStep ServerMessageReader::step(std::span<const std::uint8_t> data) {
  // Progress through an update lives in state_ and rects_left_, so finished rectangles are not
  // read twice, while an unfinished message or rectangle is read again from its first byte once
  // more data is there.
  std::size_t pos = 0;
  if (state_ == State::MessageStart) {
    ByteCursor c(data);
    std::uint8_t type = 0;
    if (!c.u8(type)) return need(0, c);
    switch (type) {
      case kMsgFramebufferUpdate: {
        std::uint8_t pad = 0;
        std::uint16_t n = 0;
        if (!c.u8(pad) || !c.u16(n)) return need(0, c);
        pos = c.pos();
        rects_left_ = n;
        update_ = FramebufferUpdateEvent{};
        // The count comes from the server and can be 65535, so room for at most 64 entries is set
        // aside up front; the vector grows if more arrive.
        update_.rects.reserve(std::min<std::uint16_t>(n, 64));
        saw_pixels_ = false;
        update_area_ = 0;
        update_area_budget_ = std::uint64_t{fb_width_} * fb_height_ * 2;
        state_ = State::Rectangles;
        break;
      }
      case kMsgBell:
        return ReadStep{c.pos(), ServerEvent{BellEvent{}}};
      case kMsgServerCutText: {
        std::span<const std::uint8_t> pad;
        std::uint32_t len = 0;
        if (!c.block(3, pad) || !c.u32(len)) return need(0, c);
        if (len > kMaxServerCutText) {
          return ReadStep{0, RfbSessionError::protocol("ServerCutText length " + std::to_string(len) +
                                                       " exceeds 16 MiB cap")};
        }
        std::span<const std::uint8_t> text;
        if (!c.block(len, text)) return need(0, c);
        return ReadStep{c.pos(), ServerEvent{CutTextEvent{std::vector<std::uint8_t>(text.begin(), text.end())}}};
      }
      default:
        return ReadStep{0, RfbSessionError::protocol("unknown server message type " + std::to_string(type))};
    }
  }

  while (rects_left_ > 0) {
    ByteCursor c(data.subspan(pos));
    RectHeader h;
    if (!c.u16(h.x) || !c.u16(h.y) || !c.u16(h.width) || !c.u16(h.height) || !c.s32(h.encoding)) {
      return need(pos, c);
    }
    switch (h.encoding) {
      case kEncodingRaw: {
        if (auto err = check_pixel_rect(h)) return ReadStep{pos, std::move(*err)};
        std::span<const std::uint8_t> px;
        if (!c.block(std::size_t{h.width} * h.height * 4, px)) return need(pos, c);
        // Counted only once the pixels are here; counting before a short read would add the same
        // area again on the retry.
        update_area_ += std::uint64_t{h.width} * h.height;
        saw_pixels_ = true;
        if (target_ != nullptr) {
          draw_raw(h, px);
          break;
        }
        DecodedRect r{h.x, h.y, h.width, h.height, take_buffer()};
        r.pixels.resize(px.size());
        if (!px.empty()) bgrx_to_pixels(r.pixels.data(), px.data(), px.size() / 4);
        update_.rects.push_back(std::move(r));
        break;
      }
      case kEncodingZrle: {
        if (auto err = check_pixel_rect(h)) return ReadStep{pos, std::move(*err)};
        std::uint32_t len = 0;
        if (!c.u32(len)) return need(pos, c);
        if (len > kMaxZrlePayload) {
          return ReadStep{pos, RfbSessionError::protocol("zrle payload length " + std::to_string(len) +
                                                         " exceeds 64 MiB cap")};
        }
        std::span<const std::uint8_t> payload;
        // The decoder gets only whole payloads. The ZRLE zlib stream runs on from one rectangle to
        // the next, so a retry after a partial feed would put the same bytes through it twice.
        if (!c.block(len, payload)) return need(pos, c);
        if (target_ != nullptr) {
          if (auto err = draw_zrle(h, payload)) return ReadStep{pos, std::move(*err)};
          update_area_ += std::uint64_t{h.width} * h.height;
          saw_pixels_ = true;
          break;
        }
        DecodedRect r{h.x, h.y, h.width, h.height, take_buffer()};
        if (auto err = zrle_.decode(h.x, h.y, h.width, h.height, payload, r)) return ReadStep{pos, std::move(*err)};
        update_.rects.push_back(std::move(r));
        update_area_ += std::uint64_t{h.width} * h.height;
        saw_pixels_ = true;
        break;
      }
      case kEncodingCursor: {
        if (h.width > kMaxCursorSide || h.height > kMaxCursorSide) {
          return ReadStep{pos, RfbSessionError::protocol("cursor " + size_text(h.width, h.height) +
                                                         " exceeds 256x256 cap")};
        }
        if (h.width != 0 && h.height != 0) {
          // A mask of one bit per pixel, with rows padded to whole bytes, plus 4 bytes per pixel:
          // 10x10 gives 10 * (2 + 40) = 420. The cursor is skipped, not kept.
          const std::size_t bytes = std::size_t{h.height} * ((std::size_t{h.width} + 7) / 8 + std::size_t{h.width} * 4);
          std::span<const std::uint8_t> discard;
          if (!c.block(bytes, discard)) return need(pos, c);
        }
        break;
      }
      case kEncodingDesktopSize: {
        if (auto err = check_desktop_size(h)) return ReadStep{pos, std::move(*err)};
        resize_to(h.width, h.height);
        break;
      }
      case kEncodingExtendedDesktopSize: {
        // x says why the size is sent and y how a request went; the screens that follow
        // are the server's layout, which this client checks but does not keep.
        if (auto err = check_desktop_size(h)) return ReadStep{pos, std::move(*err)};
        std::uint8_t screens = 0;
        std::span<const std::uint8_t> skipped, layout;
        if (!c.u8(screens) || !c.block(3, skipped) || !c.block(std::size_t{screens} * kScreenBytes, layout)) {
          return need(pos, c);
        }
        if (auto err = check_screen_layout(h, screens, layout)) return ReadStep{pos, std::move(*err)};
        update_.size_reply = DesktopSizeReply{h.x, h.y, h.width, h.height, screens};
        // Xvnc sends the size it has in answer to every full update request, with no
        // pixels, and leaves the picture to the next request: a size the framebuffer
        // already has is no resize, which would ask for a full picture again, and so on.
        if (h.y == kDesktopSizeDone && (h.width != fb_width_ || h.height != fb_height_)) resize_to(h.width, h.height);
        break;
      }
      default:
        return ReadStep{pos, RfbSessionError::unsupported_encoding(h.encoding)};
    }
    pos += c.pos();
    --rects_left_;
  }
  return ReadStep{pos, finish_update()};
}

// ---------------------------------------------------------------------------------

UpdateScheduler::UpdateScheduler(std::uint32_t cap, std::uint16_t width, std::uint16_t height)
    : cap_(clamp_inflight_cap(cap)), width_(width), height_(height) {}

void UpdateScheduler::top_up(std::vector<UpdateRequest>& out) {
  // Each request counts as in flight from the moment it is appended, so the caller has to send all
  // of them or the count stays too high.
  while (in_flight_ < cap_) {
    out.push_back(UpdateRequest{true, width_, height_});
    ++in_flight_;
  }
}

std::vector<UpdateRequest> UpdateScheduler::initial_fill() {
  std::vector<UpdateRequest> out;
  // The first request is full because the client has no picture yet; with a cap of 2 one
  // incremental request follows, with a cap of 1 none.
  out.push_back(UpdateRequest{false, width_, height_});
  ++in_flight_;
  top_up(out);
  return out;
}

// With cap 2 and in_flight_ 2, a plain update lowers the count to 1 and one request goes out. If a
// refresh is outstanding but not yet part of in_flight_, a partial update leaves the count at 2
// and nothing is sent.
std::vector<UpdateRequest> UpdateScheduler::after_update(bool whole) {
  if (whole && refreshes_ > 0) {
    // The refreshes' answer; one update may have answered several requests, so the
    // count drops by at least one and a request follows.
    in_flight_ -= std::min(in_flight_, std::max<std::uint32_t>(1, counted_refreshes_));
    refreshes_ = counted_refreshes_ = 0;
  } else if (!whole && refreshes_ > counted_refreshes_) {
    // This update answered one of ours, and a refresh still outstanding takes its place.
    ++counted_refreshes_;
  } else if (in_flight_ > 0) {
    // Tested against zero so that an update nobody asked for cannot wrap the unsigned count.
    --in_flight_;
  }
  std::vector<UpdateRequest> out;
  top_up(out);
  return out;
}

std::vector<UpdateRequest> UpdateScheduler::after_layout() {
  // A layout-only answer still used up a request, but it settles no refresh, since it brought no
  // picture.
  if (in_flight_ > 0) --in_flight_;
  std::vector<UpdateRequest> out;
  top_up(out);
  return out;
}

std::vector<UpdateRequest> UpdateScheduler::after_resize(std::uint16_t width, std::uint16_t height) {
  width_ = width;
  height_ = height;
  // Refreshes asked at the old size: whatever answers them counts as any other update.
  in_flight_ -= std::min(in_flight_, counted_refreshes_);
  refreshes_ = counted_refreshes_ = 0;
  if (in_flight_ > 0) --in_flight_;
  std::vector<UpdateRequest> out;
  if (in_flight_ < cap_) {
    // The old picture is no base for changes at the new size, so the first request is full. With
    // cap 2, in_flight_ 2 and no refresh counted, the resize answers one and this request fills
    // the gap.
    out.push_back(UpdateRequest{false, width_, height_});
    ++in_flight_;
  }
  top_up(out);
  return out;
}

std::vector<std::uint8_t> encode_update_requests(const std::vector<UpdateRequest>& requests) {
  std::vector<std::uint8_t> out;
  // Each request encodes to 10 bytes and covers the area from 0,0; no requests give an empty
  // buffer.
  out.reserve(requests.size() * 10);
  for (const UpdateRequest& r : requests) {
    const auto b = encode_update_request(r.incremental, 0, 0, r.width, r.height);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

}  // namespace qm::rfb
