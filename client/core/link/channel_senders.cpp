// The senders of channels 2, 3, 4 and 9, the RFB bridge, and the one-frame write under
// the writer lock that all frame writers share.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <vector>

#include "client/core/base/log.hpp"
#include "client/core/link/mux_session.hpp"
#include "client/core/runtime/timers.hpp"
#include "server/vnc-multiplex/mux_frame_async.hpp"

namespace qm::mux {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "quillmarsh_client_core";

// A sender without work waits here until the runner cancels it.
asio::awaitable<void> idle_until_cancelled() {
  for (;;) co_await rt::sleep_for(std::chrono::hours(24));
}

// The counters of the session's stats that one sender adds what it sends to; none when
// `stats` is empty. Each channel names its own, so no channel counts as another.
struct SentCounters {
  std::shared_ptr<MuxStats> stats;
  std::atomic<std::uint64_t> MuxStats::*bytes = nullptr;
  std::atomic<std::uint64_t> MuxStats::*frames = nullptr;
};

asio::awaitable<void> payload_sender(std::uint8_t channel, std::optional<rt::Receiver<Payload>> queue,
                                     std::shared_ptr<MuxWriter> writer, SentCounters counters) {
  if (!queue) co_await idle_until_cancelled();
  for (;;) {
    std::optional<Payload> item = co_await queue->recv();
    // Every producer has gone: nothing more will come, but the sender still only ends
    // when the runner cancels it or a write fails.
    if (!item) co_await idle_until_cancelled();
    if (counters.stats) {
      add_count((*counters.stats).*counters.bytes, item->size() + kFrameHeaderBytes);
      add_count((*counters.stats).*counters.frames, 1);
    }
    if (!co_await write_locked_frame(*writer, channel, std::move(*item))) co_return;
  }
}

}  // namespace

asio::awaitable<bool> write_locked_frame(MuxWriter& writer, std::uint8_t channel, Payload payload) {
  auto guard = co_await writer.lock.lock();
  auto r = co_await write_mux_frame(*writer.stream, kMuxVersion, channel, std::span<const std::uint8_t>(payload));
  if (r.ok()) co_return true;
  // A frame refused before it was written is this side's fault, not the link's.
  if (r.error().as<ChannelError::Io>() != nullptr && !writer.stream->is_shut_down() && writer.on_ended) {
    writer.on_ended("multiplex: " + r.error().to_string());
  }
  co_return false;
}

asio::awaitable<void> mux_printer_sender_task(std::optional<rt::Receiver<PrinterFrame>> queue,
                                              std::shared_ptr<MuxWriter> writer) {
  if (!queue) co_await idle_until_cancelled();
  for (;;) {
    std::optional<PrinterFrame> frame = co_await queue->recv();
    if (!frame) co_await idle_until_cancelled();
    auto bytes = encode_printer_frame(*frame);
    if (!bytes.ok()) {
      log::warn(kTarget, "printer frame rejected before send", {{"error", bytes.error().text()}});
      continue;
    }
    if (!co_await write_locked_frame(*writer, kPrinterChannel, std::move(bytes.value()))) co_return;
  }
}

asio::awaitable<void> mux_clipboard_sender_task(std::optional<rt::Receiver<Payload>> queue,
                                                std::shared_ptr<MuxWriter> writer) {
  return payload_sender(kClipboardChannel, std::move(queue), std::move(writer), {});
}

asio::awaitable<void> mux_file_sender_task(std::optional<rt::Receiver<Payload>> queue, std::shared_ptr<MuxWriter> writer,
                                           std::shared_ptr<MuxStats> stats) {
  return payload_sender(kFileChannel, std::move(queue), std::move(writer),
                        {std::move(stats), &MuxStats::file_upload_bytes, &MuxStats::file_upload_frames});
}

asio::awaitable<void> mux_chat_sender_task(std::optional<rt::Receiver<Payload>> queue, std::shared_ptr<MuxWriter> writer) {
  return payload_sender(kChatChannel, std::move(queue), std::move(writer), {});
}

asio::awaitable<void> mux_rfb_bridge_task(std::shared_ptr<rt::DuplexPipeEnd> pipe, std::shared_ptr<MuxWriter> writer,
                                          std::shared_ptr<MuxStats> stats) {
  std::vector<std::uint8_t> buf(kRfbBridgeChunk);
  for (;;) {
    auto [ec, n] = co_await pipe->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // End of stream (the viewer closed its end) or a read error ends the bridge.
    if (ec || n == 0) co_return;
    if (stats) {
      add_count(stats->vnc_in_bytes, n + kFrameHeaderBytes);
      add_count(stats->mux_local_to_mux_frames, 1);
    }
    if (!co_await write_locked_frame(*writer, kRfbChannel, Payload(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)))) {
      co_return;
    }
  }
}

}  // namespace qm::mux
