#pragma once
// The running multiplex link of one workspace session, after hello and welcome.
//
// `run_multiplex_session` owns the connection: it shares the stream between one reader
// (the frame demultiplexer) and the frame writers (RFB bridge, keep-alive, the senders of
// channels 2, 3, 4 and 9), which take the writer lock for exactly one frame at a time. It
// waits for the first of the three tasks that carry the link (bridge, demultiplexer,
// keep-alive) to end, cancels the four senders and finishes; the other two link tasks end
// on their own terms.
//
// The link's tasks report failure by ending, and tell `on_link_ended` how the link ended
// before they end, so whoever watches the runner's end finds it already told: the cause
// of a failure (an I/O error in either direction, a broken frame), or nothing when the
// workspace closed the link cleanly. The liveness watch (link_liveness.hpp) tells it of a
// workspace that stopped answering before it shuts the link down. Several may tell it (a
// writer's failure after the clean close, say): the first word counts. This side
// shutting the link down otherwise tells nothing.
// Their log lines (target `quillmarsh_client_core`) are the demultiplexer's events (among
// them how the link ended, unless this side shut it down), the liveness watch's warning
// and the printer sender's warning.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "client/core/base/time.hpp"
#include "client/core/link/link_liveness.hpp"
#include "client/core/link/mux_stats.hpp"
#include "client/core/link/mux_stream.hpp"
#include "client/core/link/payload_sender.hpp"
#include "client/core/printing/printer_frame.hpp"
#include "client/core/runtime/async_mutex.hpp"
#include "client/core/runtime/channel.hpp"
#include "client/core/runtime/duplex_pipe.hpp"
#include "client/core/runtime/runtime.hpp"
#include "server/vnc-multiplex/mux_frame.hpp"

#include "client/core/link/link_closer.hpp"

namespace qm::mux {

using Payload = MuxPayload;

inline constexpr std::uint8_t kControlChannel = channel::kControl;
inline constexpr std::uint8_t kRfbChannel = channel::kRfb;
inline constexpr std::uint8_t kPrinterChannel = channel::kPrinter;
inline constexpr std::uint8_t kClipboardChannel = channel::kClipboard;
inline constexpr std::uint8_t kFileChannel = channel::kFile;
inline constexpr std::uint8_t kAudioChannel = channel::kAudio;
inline constexpr std::uint8_t kChatChannel = channel::kChat;

// Queue sizes of one session.
inline constexpr std::size_t kPayloadQueueCapacity = 32;
inline constexpr std::size_t kAudioQueueCapacity = 64;
inline constexpr std::size_t kRfbPipeCapacity = 64 * 1024;
// The bridge sends what one read of the RFB pipe gives, at most this much per frame.
inline constexpr std::size_t kRfbBridgeChunk = 32 * 1024;
// Keep-alive: unanswered pings remembered at most.
inline constexpr std::size_t kMaxPendingPings = 32;
// Liveness: the session ends when the workspace has shown no sign of life for this long
// (link_liveness.hpp): no whole frame, not even a Pong, and no steady progress within one.
// A live workspace answers the Ping sent every 2 s, so 15 s of nothing is seven missed
// answers in a row: a slow or briefly stalled network still passes, while a dead link, or
// one that only trickles, no longer looks alive for minutes with clicks and keys going
// nowhere.
inline constexpr std::chrono::milliseconds kLinkSilenceLimit{15000};
// Every frame's 6-byte header counts in the byte counters.
inline constexpr std::uint64_t kFrameHeaderBytes = kMuxHeaderLen;

// One bidirectional payload channel as the runner sees it: what to send (the receiving
// end of the outbound queue) and where received payloads go (the sending end of the
// inbound queue). Present with both ends, or absent as a whole.
template <typename Out, typename In = Out>
struct MuxChannelLink {
  rt::Receiver<Out> outbound;
  rt::Sender<In> inbound;
};
using PayloadLink = MuxChannelLink<Payload>;
using PrinterLink = MuxChannelLink<PrinterFrame>;

// Told how the link ended (a failure's cause, or nothing for a clean close); see the top
// of this file.
using LinkEnded = std::function<void(std::optional<std::string> cause)>;

// The write side of the connection behind the writer lock: hold the lock for one frame.
struct MuxWriter {
  MuxWriter(std::shared_ptr<MuxStream> s, LinkEnded ended) : stream(std::move(s)), on_ended(std::move(ended)) {}
  rt::AsyncMutex lock;
  std::shared_ptr<MuxStream> stream;
  LinkEnded on_ended;  // told of a write's I/O failure, unless this side shut the link down
};

// Sequence number of each unanswered ping to the instant it was registered.
struct PendingPings {
  rt::AsyncMutex lock;
  std::map<std::uint64_t, Instant> sent;  // guarded by `lock`
};

// Writes one frame while holding the writer lock (taken here, released after the frame).
// False when the write failed; the link is then unusable (and the writer's `on_ended`
// was told why, when the connection failed rather than the frame being refused).
boost::asio::awaitable<bool> write_locked_frame(MuxWriter& writer, std::uint8_t channel, Payload payload);

// ---- the tasks of the link ------------------------------------------------------------

// Channel 1 outward: every read of the local RFB pipe end becomes one frame.
boost::asio::awaitable<void> mux_rfb_bridge_task(std::shared_ptr<rt::DuplexPipeEnd> pipe,
                                                 std::shared_ptr<MuxWriter> writer, std::shared_ptr<MuxStats> stats);

// The senders of channels 2, 3, 4 and 9: each queued element becomes one frame, in queue
// order. Without a queue, or once every producer has gone, a sender idles until it is
// cancelled; a failed write ends it. Only the file sender counts (its uploads, in `stats`).
boost::asio::awaitable<void> mux_printer_sender_task(std::optional<rt::Receiver<PrinterFrame>> queue,
                                                     std::shared_ptr<MuxWriter> writer);
boost::asio::awaitable<void> mux_clipboard_sender_task(std::optional<rt::Receiver<Payload>> queue,
                                                       std::shared_ptr<MuxWriter> writer);
boost::asio::awaitable<void> mux_file_sender_task(std::optional<rt::Receiver<Payload>> queue,
                                                  std::shared_ptr<MuxWriter> writer, std::shared_ptr<MuxStats> stats);
boost::asio::awaitable<void> mux_chat_sender_task(std::optional<rt::Receiver<Payload>> queue,
                                                  std::shared_ptr<MuxWriter> writer);

struct DemuxInputs {
  std::shared_ptr<MuxStats> stats;
  std::optional<rt::Sender<PrinterFrame>> printer;
  std::optional<rt::Sender<Payload>> clipboard;
  std::optional<rt::Sender<Payload>> file;
  std::optional<rt::Sender<Payload>> audio;
  std::optional<rt::Sender<Payload>> chat;
  std::shared_ptr<MuxStream> stream;         // the only reader of the connection
  std::shared_ptr<rt::DuplexPipeEnd> pipe;   // the only writer into the RFB pipe
  std::shared_ptr<PendingPings> pending_pings;
  // Told of every frame, every read and the time spent waiting for a consumer; none: no
  // deadline.
  std::shared_ptr<LinkLiveness> liveness;
  LinkEnded on_link_ended;  // see the top of this file
};

// Reads frame after frame and hands each payload to its channel's consumer, waiting for
// room (channels 1, 2, 3, 4, 9) or offering without waiting (channel 8). Ends at the end
// of the stream, at a read failure (the liveness deadline's shutdown included) or when the
// RFB pipe refuses a write.
boost::asio::awaitable<void> mux_demux_task(DemuxInputs in);

// Sends a Ping every `interval_secs` seconds (never with 0) and registers it for the
// round-trip time. Ends at the first failed write.
boost::asio::awaitable<void> mux_ping_task(std::uint64_t interval_secs, std::shared_ptr<PendingPings> pending,
                                           std::shared_ptr<MuxWriter> writer);

// ---- the runner -----------------------------------------------------------------------

struct MuxSessionInputs {
  std::shared_ptr<MuxStream> stream;
  std::shared_ptr<rt::DuplexPipeEnd> rfb_pipe;  // the link's end; the viewer holds the other
  std::uint64_t ping_interval_secs = 2;
  std::optional<PrinterLink> printer;
  std::optional<PayloadLink> clipboard;
  std::optional<PayloadLink> file;
  std::optional<rt::Sender<Payload>> audio;
  std::optional<PayloadLink> chat;
  std::shared_ptr<MuxStats> stats;
  // How long the workspace may send nothing that shows it is there (0, or no pings: for
  // ever).
  std::chrono::milliseconds silence_limit = kLinkSilenceLimit;
  LinkEnded on_link_ended;  // see the top of this file
};

// Starts the seven tasks on `rt` and returns when the first of bridge, demultiplexer and
// keep-alive has ended, after cancelling the four senders.
boost::asio::awaitable<void> run_multiplex_session(rt::RuntimeHandle rt, MuxSessionInputs in);


}  // namespace qm::mux
