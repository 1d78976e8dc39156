// The frame demultiplexer: the only reader of the session stream once the welcome has
// arrived. It handles one frame at a time, in arrival order, and waits for room where
// its consumer's queue (or the RFB pipe) is full, so a consumer that stops taking holds
// up the whole link; audio alone is offered without waiting and dropped when full. A
// consumer whose own work can hang (the file handler on a stalled disk) does that work
// beside the queue it reads, and the liveness counts a longer hold as silence. It tells
// the link's liveness of every frame and every read, and of the time it waits for a
// consumer.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "client/core/base/log.hpp"
#include "client/core/base/time.hpp"
#include "client/core/link/control_msg.hpp"
#include "client/core/link/mux_session.hpp"
#include "server/vnc-multiplex/mux_frame_async.hpp"

namespace qm::mux {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "quillmarsh_client_core";

// What a workspace can repeat at will is rate-limited.
log::RateLimited printer_gone(log::Level::Debug, kTarget, "printer handler dropped; ignoring printer frame");
log::RateLimited clipboard_gone(log::Level::Debug, kTarget, "clipboard handler dropped; ignoring clipboard frame");
log::RateLimited file_gone(log::Level::Debug, kTarget, "file handler dropped; ignoring file frame");
log::RateLimited chat_gone(log::Level::Debug, kTarget, "chat handler dropped; ignoring chat frame");
log::RateLimited audio_gone(log::Level::Debug, kTarget, "audio handler dropped; ignoring audio frame");
log::RateLimited audio_full(log::Level::Trace, kTarget, "audio queue full; dropping audio frame");
log::RateLimited bad_printer_frame(log::Level::Warn, kTarget, "ignoring malformed printer frame");

asio::awaitable<void> match_pong(PendingPings& pending, std::span<const std::uint8_t> payload) {
  auto msg = parse_control_msg(payload);
  // Everything but a Pong (Disconnect and Ping included) and anything unreadable is
  // dropped without a word: after the welcome the link ends only when the stream does.
  if (!msg.ok()) co_return;
  const auto* pong = std::get_if<ControlMsg::Pong>(&msg.value());
  if (pong == nullptr) co_return;
  auto guard = co_await pending.lock.lock();
  auto it = pending.sent.find(pong->n);
  if (it == pending.sent.end()) co_return;
  const std::uint64_t rtt_us = saturating_micros(now_mono() - it->second);
  pending.sent.erase(it);
  log::info(kTarget, "RTT", {{"rtt_us", rtt_us}});
}

// While the reader waits for one of its consumers, what the workspace sent waits unread:
// that time is not the workspace's silence.
class HeldUp {
 public:
  explicit HeldUp(LinkLiveness* liveness) : liveness_(liveness) {
    if (liveness_) liveness_->hold();
  }
  ~HeldUp() {
    if (liveness_) liveness_->resume();
  }
  HeldUp(const HeldUp&) = delete;
  HeldUp& operator=(const HeldUp&) = delete;

 private:
  LinkLiveness* liveness_;
};

// Hands a payload to a queue, waiting for room; logs `closed_event` when its consumer
// has gone.
template <typename T>
asio::awaitable<void> hand_over(const std::optional<rt::Sender<T>>& queue, T item, LinkLiveness* liveness,
                                log::RateLimited& closed_event) {
  if (!queue) co_return;
  HeldUp held(liveness);
  auto r = co_await queue->send(std::move(item));
  if (!r.ok()) closed_event();
}

// How the link's reading ended, in the log and to `on_link_ended`: a read failure or a
// broken frame are failures; a clean end of the stream is the workspace leaving. After
// this side's own shutdown (the user left, the desktop failed, the workspace stopped
// answering) the end was told by whoever shut it down, or is expected.
void report_end(const DemuxInputs& in, const ChannelError* error) {
  std::optional<std::string> cause;
  if (in.stream->is_shut_down()) {
    return;
  } else if (error != nullptr) {
    log::warn(kTarget, "multiplex link failed", {{"error", error->to_string()}});
    cause = "multiplex: " + error->to_string();
  } else {
    log::info(kTarget, "multiplex link closed by the workspace");
  }
  if (in.on_link_ended) in.on_link_ended(std::move(cause));
}

}  // namespace

asio::awaitable<void> mux_demux_task(DemuxInputs in) {
  MuxStats* stats = in.stats.get();
  LinkLiveness* liveness = in.liveness.get();
  // A large frame on a slow link takes longer than the silence limit to arrive whole;
  // its bytes coming in steadily show the workspace is there all the same.
  const auto on_read = [liveness](std::size_t n) {
    if (liveness) liveness->bytes_received(n);
  };
  for (;;) {
    auto read = co_await read_mux_frame(*in.stream, on_read);
    if (!read.ok() || !read.value()) {
      report_end(in, read.ok() ? nullptr : &read.error());
      co_return;
    }
    // Any whole frame is a sign of life, a Pong or not: on a busy link the Pongs wait
    // behind everything queued before them.
    if (liveness) liveness->frame_received();
    MuxFrame frame = std::move(*read.value());
    const std::uint64_t wire_bytes = frame.payload.size() + kFrameHeaderBytes;
    switch (frame.channel) {
      case kControlChannel:
        co_await match_pong(*in.pending_pings, frame.payload);
        break;
      case kRfbChannel: {
        if (stats) {
          add_count(stats->vnc_out_bytes, wire_bytes);
          add_count(stats->mux_to_local_frames, 1);
        }
        if (frame.payload.empty()) break;
        HeldUp held(liveness);
        auto [ec, n] = co_await asio::async_write(*in.pipe, asio::buffer(frame.payload), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;  // the viewer has closed its end of the pipe
        break;
      }
      case kPrinterChannel: {
        if (!in.printer) break;  // no printing in this session: not even parsed
        auto parsed = parse_printer_frame(frame.payload);
        if (!parsed.ok()) {
          bad_printer_frame({{"error", parsed.error().text()}});
          break;
        }
        co_await hand_over(in.printer, std::move(parsed.value()), liveness, printer_gone);
        break;
      }
      case kClipboardChannel:
        co_await hand_over(in.clipboard, std::move(frame.payload), liveness, clipboard_gone);
        break;
      case kFileChannel:
        if (stats) {
          add_count(stats->file_download_bytes, wire_bytes);
          add_count(stats->file_download_frames, 1);
        }
        co_await hand_over(in.file, std::move(frame.payload), liveness, file_gone);
        break;
      case kAudioChannel: {
        if (stats) {
          add_count(stats->audio_bytes, wire_bytes);
          add_count(stats->audio_frames, 1);
        }
        if (!in.audio) break;
        auto r = in.audio->try_send(std::move(frame.payload));
        if (r.ok()) break;
        if (r.error().full()) {
          if (stats) add_count(stats->audio_dropped, 1);
          audio_full();
        } else {
          audio_gone();
        }
        break;
      }
      case kChatChannel:
        co_await hand_over(in.chat, std::move(frame.payload), liveness, chat_gone);
        break;
      default:
        break;  // a channel the client does not use
    }
  }
}

}  // namespace qm::mux
