#pragma once
// Reading the server's messages after the handshake, without I/O: ServerMessageReader
// takes whatever bytes have arrived and either yields one whole message as a
// ServerEvent or says how many more bytes it needs. A FramebufferUpdate is walked
// rectangle by rectangle, so a rectangle's bytes are decoded once, as soon as they are
// all there. UpdateScheduler decides the FramebufferUpdateRequests that keep a bounded
// number of updates in flight.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "client/core/rfb/framebuffer.hpp"
#include "client/core/rfb/rfb.hpp"
#include "client/core/rfb/zrle.hpp"

namespace qm::rfb {

struct DesktopSizeChange {
  std::uint16_t width = 0, height = 0;
  friend bool operator==(const DesktopSizeChange&, const DesktopSizeChange&) = default;
};

// The server's account of a desktop size (an ExtendedDesktopSize rectangle): why it
// sends it (0 the server changed the size, 1 this client asked, 2 another client did),
// the outcome of a request (0 done, anything else refused, and the size stays), the size
// and how many screens the desktop is made of.
struct DesktopSizeReply {
  std::uint16_t reason = 0;
  std::uint16_t status = 0;
  std::uint16_t width = 0, height = 0;
  std::uint8_t screens = 0;
  friend bool operator==(const DesktopSizeReply&, const DesktopSizeReply&) = default;
};

// Pixel rectangles to draw, in the order received. `resize` is set when the same
// update also carried a DesktopSize rectangle (or an ExtendedDesktopSize one that reports
// a size in force): the framebuffer is resized first. `size_reply` is the last
// ExtendedDesktopSize rectangle of the update, whether or not it changed the size.
// A reader that draws in place (draw_into) hands out no rectangles: they are already in
// the framebuffer, and `locked_us` is how long it held the framebuffer's lock to draw them.
struct FramebufferUpdateEvent {
  std::vector<DecodedRect> rects;
  std::optional<DesktopSizeChange> resize;
  std::optional<DesktopSizeReply> size_reply;
  std::uint64_t locked_us = 0;
  // Its pixel rectangles, together, are as large as the framebuffer: a full picture, as
  // a server sends it in answer to a non-incremental request. (The rectangles of one
  // update do not overlap with any server known; one that repeats an area only makes an
  // update count as whole sooner.)
  bool whole = false;
  // It held the server's layout (an ExtendedDesktopSize rectangle that changed nothing)
  // and no pixels: Xvnc's and QEMU's answer to a full request, which leaves the picture
  // asked for to the next request.
  bool layout_only = false;
};
// An update whose only content was a size change (and perhaps a cursor).
struct DesktopSizeEvent {
  DesktopSizeChange size;
  std::optional<DesktopSizeReply> size_reply;
};
struct CutTextEvent {
  std::vector<std::uint8_t> bytes;  // Latin-1, as the server sent them
};
struct BellEvent {};

using ServerEvent = std::variant<FramebufferUpdateEvent, DesktopSizeEvent, CutTextEvent, BellEvent>;

struct ReadStep {
  // Bytes of `data` taken for good; the caller drops them before the next step.
  std::size_t consumed = 0;
  // The message read, the bytes needed from the new front of the data (at least one
  // more than is there), or the error that ends the stream.
  std::variant<ServerEvent, NeedMore, RfbSessionError> outcome;
};

class ServerMessageReader {
 public:
  // The framebuffer size the server announced; rectangles are checked against it.
  ServerMessageReader(std::uint16_t width, std::uint16_t height);

  ReadStep step(std::span<const std::uint8_t> data);

  // From now on, pixel rectangles are drawn straight into `target` as soon as each one
  // is read whole (a ZRLE one is inflated before the lock is taken), and a DesktopSize
  // rectangle resizes it when it is read, so that later rectangles of the update land in
  // the new size. The lock is held for one rectangle at a time. `target` must be at the
  // reader's size and outlive the reader; only the reader resizes it.
  //
  // When a rectangle fails, the rectangles before it stay drawn, and of a failing ZRLE
  // rectangle only its whole, correctly decoded tiles: the buffer never shows a
  // half-decoded tile. Their dirty areas are not recorded.
  void draw_into(GuardedFramebuffer& target);

  // Hands back the pixel buffers of drawn rectangles for reuse.
  void recycle(std::vector<DecodedRect>&& rects);

 private:
  enum class State : std::uint8_t { MessageStart, Rectangles };

  std::optional<RfbSessionError> check_pixel_rect(const RectHeader& h) const;
  void resize_to(std::uint16_t width, std::uint16_t height);
  std::optional<RfbSessionError> draw_zrle(const RectHeader& h, std::span<const std::uint8_t> payload);
  void draw_raw(const RectHeader& h, std::span<const std::uint8_t> px);
  PixelBytes take_buffer();
  ServerEvent finish_update();

  ZrleDecoder zrle_;
  GuardedFramebuffer* target_ = nullptr;
  std::uint32_t fb_width_;
  std::uint32_t fb_height_;
  State state_ = State::MessageStart;
  // The update being read.
  std::uint32_t rects_left_ = 0;
  FramebufferUpdateEvent update_;
  bool saw_pixels_ = false;
  std::uint64_t update_area_ = 0;
  std::uint64_t update_area_budget_ = 0;
  std::vector<PixelBytes> pool_;
  std::size_t pool_bytes_ = 0;
};

struct UpdateRequest {
  bool incremental = true;
  std::uint16_t width = 0, height = 0;
  friend bool operator==(const UpdateRequest&, const UpdateRequest&) = default;
};

// Keeps at most `cap` FramebufferUpdateRequests counted as outstanding. Only the first
// request of the session and the first after a resize ask for a full update.
//
// Full refreshes are written by someone else (the writer), yet their answers arrive
// among this scheduler's own. Were each answer simply topped up again, every refresh
// would leave one request more outstanding for the rest of the session: one update more
// queued on the link, which on a slow link is a standing lag. So a refresh counts among
// the requests in flight while it is outstanding. It is taken into the count at the
// first update after it that is not a full picture: a server answers a full request with
// the whole framebuffer, so that update was not its answer and the refresh is still with
// the server, which will answer it; that update brings no request. Its answer, the next
// full picture, frees its place. A server that answers every request it holds with one
// update (most do) may answer the refresh together with the requests before it; a full
// picture therefore always brings at least one request, and nothing is ever held back
// on the strength of a refresh the server may already have answered.
class UpdateScheduler {
 public:
  UpdateScheduler(std::uint32_t cap, std::uint16_t width, std::uint16_t height);

  // The first request (full) and incremental ones up to the cap.
  std::vector<UpdateRequest> initial_fill();
  // `n` full refreshes were written since the last call. Told before the update that
  // follows them is accounted, never after.
  void refreshes_sent(std::uint32_t n) { refreshes_ += n; }
  // An update was received and drawn (`whole`: its pixels covered the framebuffer):
  // one fewer outstanding, then top up.
  std::vector<UpdateRequest> after_update(bool whole = false);
  // An update of the server's layout alone came (FramebufferUpdateEvent::layout_only):
  // the answer to a full request whose picture the server sends at the next request. It
  // counts as any other answer, and a refresh outstanding never takes its place: the
  // server holds no request to answer with that picture until one follows.
  std::vector<UpdateRequest> after_layout();
  // The framebuffer was resized (with or without pixels in the same update).
  std::vector<UpdateRequest> after_resize(std::uint16_t width, std::uint16_t height);

  // Outstanding as counted, the refreshes taken into the count included.
  std::uint32_t in_flight() const { return in_flight_; }
  std::uint32_t cap() const { return cap_; }

 private:
  void top_up(std::vector<UpdateRequest>& out);

  std::uint32_t cap_;
  std::uint32_t in_flight_ = 0;
  std::uint16_t width_;
  std::uint16_t height_;
  // Refreshes written and not yet answered by a full picture, and how many of them are
  // taken into `in_flight_` (at most `refreshes_`).
  std::uint32_t refreshes_ = 0;
  std::uint32_t counted_refreshes_ = 0;
};

// The requests as bytes, back to back, for one write.
std::vector<std::uint8_t> encode_update_requests(const std::vector<UpdateRequest>& requests);

}  // namespace qm::rfb
