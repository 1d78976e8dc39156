/*
 * Puts the client's commands into bounded queues and holds the non-template helpers that the
 * session's reader and writer tasks call. A sender queues a command, then rings a bell on which
 * the writer sleeps when it finds both queues empty; encode_input turns input commands into bytes.
 * Received bytes pass through InBuffer in the order prepare, commit, data, consume, and
 * apply_update or notify_change then reports what was drawn. The handle and the tasks share
 * RfbStats through atomics and the framebuffer through its mutex. make_session_parts builds both
 * ends before the tasks start.
 */
#include "client/core/rfb/rfb_session.hpp"

#include <algorithm>
#include <cstring>
#include <random>

namespace qm::rfb {

// ---------------------------------------------------------------------------------
// Senders and the handle

// The slot the handle keeps the server's cut-text receiver in.
struct RfbSessionHandle::ServerCutTextSlot {
  std::mutex mutex;
  // Empty once taken, so at most one caller ever gets the receiver; `mutex` decides between two
  // that ask at once.
  std::optional<rt::Receiver<std::string>> rx;
};

// The queues behind the handle's senders.
struct InputSender::Queue {
  rt::Sender<RfbInput> tx;
  rt::Sender<detail::Doorbell> bell;
  std::shared_ptr<RfbStats> stats;
};
struct CutTextSender::Queue {
  rt::Sender<std::string> tx;
  rt::Sender<detail::Doorbell> bell;
};

InputSender::InputSender(rt::Sender<RfbInput> tx, rt::Sender<detail::Doorbell> bell, std::shared_ptr<RfbStats> stats)
    : queue_(std::make_shared<const Queue>(Queue{std::move(tx), std::move(bell), std::move(stats)})) {}

bool InputSender::valid() const { return queue_ && queue_->tx.valid(); }

// The command is queued before the bell rings: the writer looks at its queues again after each
// ring, so a ring sent first could be used up while the queue is still empty, and the command
// would wait for the next one.
bool InputSender::offer(RfbInput input) const {
  if (valid() && queue_->tx.try_send(std::move(input)).ok()) {
    (void)queue_->bell.try_send(detail::Doorbell{});  // full: a ring is already pending
    return true;
  }
  // A refused command counts as dropped; a sender without a Queue has no stats to count it in.
  if (queue_ && queue_->stats) queue_->stats->dropped_inputs.fetch_add(1);
  return false;
}

CutTextSender::CutTextSender(rt::Sender<std::string> tx, rt::Sender<detail::Doorbell> bell)
    : queue_(std::make_shared<const Queue>(Queue{std::move(tx), std::move(bell)})) {}

bool CutTextSender::valid() const { return queue_ && queue_->tx.valid(); }

// Same order as InputSender::offer, but a dropped text is counted nowhere; the caller learns of it
// only from the result.
bool CutTextSender::offer(std::string text) const {
  if (!valid() || !queue_->tx.try_send(std::move(text)).ok()) return false;
  (void)queue_->bell.try_send(detail::Doorbell{});
  return true;
}

void RfbSessionHandle::send_pointer(std::uint16_t x, std::uint16_t y, std::uint8_t buttons) const {
  input_tx.offer(RfbInput{RfbInput::Pointer{x, y, buttons}});
}

void RfbSessionHandle::send_key(std::uint32_t keysym, bool down) const {
  input_tx.offer(RfbInput{RfbInput::Key{keysym, down}});
}

void RfbSessionHandle::send_desktop_size(std::uint16_t width, std::uint16_t height,
                                         std::vector<DesktopScreen> screens) const {
  input_tx.offer(RfbInput{RfbInput::SetDesktopSize{std::move(screens), width, height}});
}

// Asks for the framebuffer's present size, read under the lock, which is released before anything
// is queued.
void RfbSessionHandle::request_full_refresh() const {
  std::uint32_t w = 0, h = 0;
  {
    std::lock_guard<std::mutex> lk(framebuffer->mutex);
    w = framebuffer->fb.width;
    h = framebuffer->fb.height;
  }
  // Keeps the size within 16 bits and never zero: 0 becomes 1, and 70000 becomes 65535 instead of
  // wrapping to 4464.
  const auto clamp = [](std::uint32_t v) { return static_cast<std::uint16_t>(std::clamp<std::uint32_t>(v, 1, 65535)); };
  // Counted before it can be written, so its answer never comes before the count.
  if (stats) stats->full_pictures_awaited.fetch_add(1);
  // A refused command is never written and gets no answer, so its place in the count is given
  // back.
  if (!input_tx.offer(RfbInput{RfbInput::FullRefresh{clamp(w), clamp(h)}}) && stats) detail::full_picture_arrived(*stats);
}

void RfbSessionHandle::send_cut_text(std::string_view text) const { cut_text_tx.offer(std::string(text)); }

// True only means that the command was queued. On false the writer never sees it, and the sending
// direction stays open for now.
bool RfbSessionHandle::finish_sending() const { return input_tx.offer(RfbInput{RfbInput::Finish{}}); }

std::optional<rt::Receiver<std::string>> take_server_cut_text(const RfbSessionHandle& handle) {
  if (!handle.server_cut_text_rx) return std::nullopt;
  std::lock_guard<std::mutex> lk(handle.server_cut_text_rx->mutex);
  // The exchange is needed because moving out of an optional leaves it engaged: a second caller
  // would get a moved-from receiver instead of nothing.
  return std::exchange(handle.server_cut_text_rx->rx, std::nullopt);
}

// ---------------------------------------------------------------------------------
// Details

namespace detail {

// `n` must not exceed size(), or head_ would pass tail_. Storage is only reconsidered when the
// buffer is empty, and tail_ then tells how far it was filled. With 8 MiB allocated, 64 such calls
// in a row with tail_ at or below 1 MiB release it; a single larger fill starts the count again.
void InBuffer::consume(std::size_t n) {
  head_ += n;
  if (head_ != tail_) return;
  if (buf_.capacity() > kKeptBytes) {
    small_fills_ = tail_ > kKeptBytes ? 0 : small_fills_ + 1;
    if (small_fills_ >= kSmallFillsBeforeRelease) {
      small_fills_ = 0;
      buf_.release_above(0);
    }
  }
  head_ = tail_ = 0;
}

// Moves the unread bytes to the front before it thinks of growing. With a size of 100, head_ 60,
// tail_ 90 and min_room 40, only 10 bytes are free; moving the 30 unread ones down frees 70, and
// nothing is allocated. Either step invalidates spans taken from data() earlier.
std::span<std::uint8_t> InBuffer::prepare(std::size_t min_room) {
  if (buf_.size() - tail_ < min_room) {
    if (head_ != 0) {
      std::memmove(buf_.data(), buf_.data() + head_, tail_ - head_);
      tail_ -= head_;
      head_ = 0;
    }
    if (buf_.size() - tail_ < min_room) buf_.resize(std::max(buf_.size() * 2, tail_ + min_room));
  }
  // All the free space, often more than min_room, so one read can take in more than was asked for;
  // commit must get the number actually read.
  return {buf_.data() + tail_, buf_.size() - tail_};
}

bool is_aborted(const boost::system::error_code& ec) { return ec == boost::asio::error::operation_aborted; }

RfbSessionError io_error(const boost::system::error_code& ec) {
  // Only in these two categories is the value an errno. Others number their errors in their own
  // way, so just the message is kept.
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return RfbSessionError::from_io(IoError::from_errno(ec.value()));
  }
  return RfbSessionError::from_io(IoError(IoErrorKind::Other, ec.message()));
}

std::uint64_t micros_since(Instant t) { return saturating_micros(elapsed_since(t)); }

// Never inlined: a thread-local must not be reached from a coroutine's own body.
[[gnu::noinline]] bool coin_flip() {
  // One generator per thread needs no lock. The writer flips before each pass to choose which
  // queue it tries first, so a steady flow in one cannot starve the other.
  thread_local std::minstd_rand rng(std::random_device{}());
  return (rng() & 1u) != 0;
}

// Replaces the contents of `out`; nullopt means success. An error makes the writer end, so a
// refused desktop size stops all later sending.
std::optional<RfbSessionError> encode_input(const RfbInput& input, std::vector<std::uint8_t>& out) {
  struct Visitor {
    std::vector<std::uint8_t>& out;
    std::optional<RfbSessionError> operator()(const RfbInput::Pointer& p) const {
      const auto b = encode_pointer_event(p.buttons, p.x, p.y);
      out.assign(b.begin(), b.end());
      return std::nullopt;
    }
    std::optional<RfbSessionError> operator()(const RfbInput::Key& k) const {
      const auto b = encode_key_event(k.keysym, k.down);
      out.assign(b.begin(), b.end());
      return std::nullopt;
    }
    std::optional<RfbSessionError> operator()(const RfbInput::FullRefresh& f) const {
      const auto b = encode_update_request(false, 0, 0, f.width, f.height);
      out.assign(b.begin(), b.end());
      return std::nullopt;
    }
    std::optional<RfbSessionError> operator()(const RfbInput::SetDesktopSize& s) const {
      // No screens given means a single one as large as the desktop.
      if (s.screens.empty()) {
        const DesktopScreen whole{0, 0, 0, s.width, s.height, 0};
        return encode_set_desktop_size(s.width, s.height, std::span(&whole, 1), out);
      }
      return encode_set_desktop_size(s.width, s.height, s.screens, out);
    }
    std::optional<RfbSessionError> operator()(const RfbInput::Finish&) const {
      out.clear();  // the writer acts on it; it has no bytes of its own
      return std::nullopt;
    }
  };
  return std::visit(Visitor{out}, input.command);
}

void full_pictures_asked(RfbStats& stats, const std::vector<UpdateRequest>& requests) {
  for (const UpdateRequest& r : requests) {
    if (!r.incremental) stats.full_pictures_awaited.fetch_add(1);
  }
}

void full_picture_arrived(RfbStats& stats) {
  std::uint32_t n = stats.full_pictures_awaited.load();
  // A plain subtraction at 0 would wrap to 4294967295, and the reader may store 0 at a resize in
  // between. A failed exchange reloads `n`, so the test for 0 is made again each time.
  while (n > 0 && !stats.full_pictures_awaited.compare_exchange_weak(n, n - 1)) {
  }
}

void apply_update(RfbStats& stats, GuardedFramebuffer& g, FramebufferUpdateEvent& ev) {
  std::shared_ptr<const std::function<void()>> notify;
  {
    std::lock_guard<std::mutex> lk(g.mutex);
    // The callback is copied under the lock but called after it: it may then lock the framebuffer
    // itself, and replacing on_change meanwhile does not destroy the function being run.
    notify = g.on_change;
  }
  stats.apply_us.store(ev.locked_us);
  if (notify) (*notify)();
  const std::uint64_t now_us = micros_since(stats.started);
  const std::uint64_t prev_frames = stats.frames.fetch_add(1);
  const std::uint64_t prev_last = stats.last_frame_us.exchange(now_us);
  // The first frame has no predecessor to measure from. Later ones store the gap: frames at 40000
  // and 56000 give 16000.
  if (prev_frames != 0) stats.interval_us.store(now_us >= prev_last ? now_us - prev_last : 0);
}

// For a size change without pixels: the listener is called as in apply_update, but no frame is
// counted and the frame timing stays as it was.
void notify_change(GuardedFramebuffer& g) {
  std::shared_ptr<const std::function<void()>> notify;
  {
    std::lock_guard<std::mutex> lk(g.mutex);
    notify = g.on_change;
  }
  if (notify) (*notify)();
}

void note_size_reply(RfbStats& stats, const DesktopSizeReply& reply) {
  // The exchange returns the old value, so only the first reply of a session logs this line.
  if (!stats.takes_desktop_size.exchange(true)) log::info(kRfbLogTarget, "RFB server takes desktop sizes");
  static log::RateLimited replied(log::Level::Debug, kRfbLogTarget, "RFB desktop size reply");
  replied({{"reason", reply.reason},
           {"status", reply.status},
           {"width", reply.width},
           {"height", reply.height},
           {"screens", reply.screens}});
}

void log_scheduler_active(std::uint32_t cap) { log::info(kRfbLogTarget, "RFB bounded scheduler active", {{"cap", cap}}); }

void log_pump_exited(const RfbSessionError& err) {
  log::warn(kRfbLogTarget, "RFB pump exited", {{"error", err.display()}});
}

SessionQueues make_session_parts(const ServerInit& server, std::uint32_t cap) {
  SessionQueues q;
  q.handle.server = server;
  // The reader starts from the same ServerInit, which gives the equal sizes that draw_into
  // requires.
  q.handle.framebuffer = std::make_shared<GuardedFramebuffer>(server.width, server.height);
  auto [input_tx, input_rx] = rt::make_channel<RfbInput>(kInputQueueCapacity);
  auto [cut_tx, cut_rx] = rt::make_channel<std::string>(kCutTextQueueCapacity);
  auto [server_cut_tx, server_cut_rx] = rt::make_channel<std::string>(kCutTextQueueCapacity);
  // One place is enough: a pending ring makes the writer look at both queues, however many
  // commands came in.
  auto [bell_tx, bell_rx] = rt::make_channel<Doorbell>(1);
  q.handle.stats = std::make_shared<RfbStats>();
  q.handle.stats->inflight_cap.store(cap);
  // The bell's sender is copied here and moved on the next line; the other way round, this sender
  // would get a moved-from bell.
  q.handle.input_tx = InputSender(std::move(input_tx), bell_tx, q.handle.stats);
  q.handle.cut_text_tx = CutTextSender(std::move(cut_tx), std::move(bell_tx));
  q.handle.server_cut_text_rx = std::make_shared<RfbSessionHandle::ServerCutTextSlot>();
  q.handle.server_cut_text_rx->rx.emplace(std::move(server_cut_rx));
  q.input_rx = std::move(input_rx);
  q.cut_text_rx = std::move(cut_rx);
  q.bell_rx = std::move(bell_rx);
  q.server_cut_text_tx = std::move(server_cut_tx);
  return q;
}

}  // namespace detail

// The options are passed on by value, and `runtime` and `pipe` live in this coroutine's frame
// until they are moved on. For a DuplexPipeEnd the two tasks get no common strand.
rt::Task<Result<RfbSessionStart, RfbSessionError>> run_rfb_session(rt::RuntimeHandle runtime, rt::DuplexPipeEnd pipe,
                                                                    RfbSessionOptions options) {
  co_return co_await start_rfb_session(std::move(runtime), std::move(pipe), options);
}

}  // namespace qm::rfb
