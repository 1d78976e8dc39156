#pragma once
// A running remote-desktop session over any byte stream that models Asio's
// AsyncReadStream and AsyncWriteStream (in the client: one end of the session's RFB
// pipe; in tests: a TCP socket straight to an RFB server).
//
// run_rfb_session performs the RFB 3.8 client handshake, creates the shared
// Framebuffer, the RfbStats and the command queues, starts the server-message reader
// (which starts the client-message writer) and returns the RfbSessionHandle through
// which the rest of the client reaches the session, with the reader's join handle.
// Senders never wait: a full or closed queue drops the command.
//
// The reader keeps at most `cap` FramebufferUpdateRequests outstanding, draws each
// rectangle straight into the framebuffer once its bytes are all in, and ends at its first error (logged as
// "RFB pump exited"). The writer ends when both of its queues are closed and drained,
// at its first write failure, or after the client's last message (finish_sending), having
// ended the stream's sending direction. The stream closes when both have ended.
//
// The handle itself is in rfb_handle.hpp, without Asio, for the code that only uses a
// running session (the screens, the session view).

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "client/core/base/log.hpp"
#include "client/core/base/result.hpp"
#include "client/core/base/time.hpp"
#include "client/core/rfb/framebuffer.hpp"
#include "client/core/rfb/rfb.hpp"
#include "client/core/rfb/rfb_handle.hpp"
#include "client/core/rfb/rfb_reader.hpp"
#include "client/core/runtime/async_mutex.hpp"
#include "client/core/runtime/channel.hpp"
#include "client/core/runtime/duplex_pipe.hpp"
#include "client/core/runtime/runtime.hpp"
#include "client/core/runtime/stream_halves.hpp"

namespace qm::rfb {

inline constexpr std::string_view kRfbLogTarget = "quillmarsh_client_core::rfb_session";
inline constexpr std::size_t kInputQueueCapacity = 256;
inline constexpr std::size_t kCutTextQueueCapacity = 8;

// Takes the receiver of the server's cut texts out of the handle; nothing the second
// time. Until someone takes it, the first 8 texts wait and later ones are dropped.
std::optional<rt::Receiver<std::string>> take_server_cut_text(const RfbSessionHandle& handle);

struct RfbSessionOptions {
  // The in-flight cap; read from QUILLMARSH_RFB_MAX_INFLIGHT when not given. Clamped
  // to 1..8 either way.
  std::optional<std::uint32_t> max_inflight;
};

// The handle, plus the reader's join handle: the session watches it, and ends itself
// when the reader ends (with the reader's error as the reason).
struct RfbSessionStart {
  RfbSessionHandle handle;
  rt::JoinHandle<RfbSessionError> reader;
};

// ---------------------------------------------------------------------------------
// Implementation details shared by the template below.

namespace detail {

// Bytes received and not yet parsed. Reads go straight into its tail, and parsers work
// on its contents in place.
class InBuffer {
 public:
  std::span<const std::uint8_t> data() const { return {buf_.data() + head_, tail_ - head_}; }
  std::size_t size() const { return tail_ - head_; }
  void consume(std::size_t n);
  // Free space at the tail: at least `min_room` bytes, compacting or growing as needed.
  std::span<std::uint8_t> prepare(std::size_t min_room);
  void commit(std::size_t n) { tail_ += n; }
  std::size_t capacity() const { return buf_.capacity(); }

 private:
  PixelBytes buf_;
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
  // One large message (a Raw full frame, a big ZRLE payload) must not pin its size for
  // the rest of the session: the storage is given back once it has been emptied this
  // many times in a row holding no more than kKeptBytes.
  static constexpr std::size_t kKeptBytes = 1u << 20;
  static constexpr unsigned kSmallFillsBeforeRelease = 64;
  unsigned small_fills_ = 0;
};

inline constexpr std::size_t kReadChunk = 256 * 1024;

enum class FillOutcome : std::uint8_t { Ok, Eof, Failed };

RfbSessionError io_error(const boost::system::error_code& ec);
bool is_aborted(const boost::system::error_code& ec);

// Whether a read and a write may run on the stream from different strands at once.
template <typename Stream>
inline constexpr bool kIndependentHalves = false;
template <>
inline constexpr bool kIndependentHalves<rt::DuplexPipeEnd> = true;
template <>
inline constexpr bool kIndependentHalves<boost::asio::ip::tcp::socket> = true;

// Reads until `buf` holds at least `needed` bytes. Cancellation propagates as the
// runtime's cancellation exception.
template <typename ReadStream>
rt::Task<std::pair<FillOutcome, boost::system::error_code>> fill(ReadStream& s, InBuffer& buf, std::size_t needed) {
  while (buf.size() < needed) {
    auto room = buf.prepare(std::min(needed - buf.size(), kReadChunk));
    auto [ec, n] = co_await s.async_read_some(boost::asio::buffer(room.data(), room.size()),
                                              boost::asio::as_tuple(boost::asio::use_awaitable));
    buf.commit(n);
    if (ec && buf.size() >= needed) break;  // what arrived first still counts; the error comes next time
    if (ec == boost::asio::error::eof) co_return std::pair{FillOutcome::Eof, ec};
    if (ec) {
      if (is_aborted(ec)) rt::throw_cancelled();
      co_return std::pair{FillOutcome::Failed, ec};
    }
  }
  co_return std::pair{FillOutcome::Ok, boost::system::error_code{}};
}

template <typename WriteStream>
rt::Task<std::optional<RfbSessionError>> write_all(WriteStream& s, std::span<const std::uint8_t> bytes) {
  auto [ec, n] = co_await boost::asio::async_write(s, boost::asio::buffer(bytes.data(), bytes.size()),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)n;
  if (ec) {
    if (is_aborted(ec)) rt::throw_cancelled();
    co_return io_error(ec);
  }
  co_return std::nullopt;
}

// Parses one handshake message, reading as much as it needs.
template <typename T, typename ReadStream, typename Parse>
rt::Task<Result<T, RfbSessionError>> read_message(ReadStream& s, InBuffer& buf, Parse parse) {
  for (;;) {
    auto r = parse(buf.data());
    if (auto* p = std::get_if<Parsed<T>>(&r)) {
      buf.consume(p->consumed);
      co_return std::move(p->value);
    }
    if (auto* e = std::get_if<RfbSessionError>(&r)) co_return Err<RfbSessionError>{std::move(*e)};
    const NeedMore need = std::get<NeedMore>(r);
    auto [outcome, ec] = co_await fill(s, buf, need.needed);
    if (outcome == FillOutcome::Eof) co_return Err<RfbSessionError>{eof_error(need)};
    if (outcome == FillOutcome::Failed) co_return Err<RfbSessionError>{io_error(ec)};
  }
}

template <typename Stream>
struct SharedWriter {
  explicit SharedWriter(rt::WriteHalf<Stream> h) : half(std::move(h)) {}
  rt::AsyncMutex mutex;
  rt::WriteHalf<Stream> half;
  // The client's messages have ended (finish_sending): the reader's update requests are
  // no longer written, and it reads on until the stream ends. Under `mutex`.
  bool finished = false;
  // Full refreshes the writer has written and the reader's scheduler has not yet been
  // told of. Counted before each is written, so the reader learns of one before its
  // answer can arrive.
  std::atomic<std::uint32_t> refreshes_written{0};
};

// Ends the sending direction of a stream that has one to end; the peer then reads the
// end of the client's messages after the bytes written before.
template <typename Stream>
void shut_sending(Stream& s) {
  if constexpr (requires { s.shutdown_send(); }) {
    s.shutdown_send();
  } else if constexpr (requires { s.shutdown(boost::asio::socket_base::shutdown_send); }) {
    boost::system::error_code ec;
    (void)s.shutdown(boost::asio::socket_base::shutdown_send, ec);
  }
}

// What the reader task is given.
template <typename Stream>
struct PumpParts {
  ServerInit server;
  rt::ReadHalf<Stream> read_half;
  std::shared_ptr<SharedWriter<Stream>> writer;
  InBuffer buffer;  // bytes read past the handshake
  SharedFramebuffer framebuffer;
  rt::Receiver<RfbInput> input_rx;
  rt::Receiver<std::string> cut_text_rx;
  rt::Receiver<Doorbell> bell_rx;
  rt::Sender<std::string> server_cut_text_tx;
  std::shared_ptr<RfbStats> stats;
  std::uint32_t cap = kDefaultMaxInflight;
  rt::RuntimeHandle runtime;
  std::optional<rt::Strand> strand;  // shared by reader and writer when set
};

std::uint64_t micros_since(Instant t);
bool coin_flip();

// Spawning from a worker thread may start the new task inline, inside the runtime's own
// bookkeeping, which must not be re-entered (by another spawn, or by the task ending).
// Tasks started here step out of that first.
inline rt::Task<void> leave_spawn_context() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}
// Encodes one writer command; an invalid SetDesktopSize gives the error.
std::optional<RfbSessionError> encode_input(const RfbInput& input, std::vector<std::uint8_t>& out);

template <typename Stream>
rt::Task<void> rfb_writer(rt::Receiver<RfbInput> input_rx, rt::Receiver<std::string> cut_rx,
                          rt::Receiver<Doorbell> bell_rx, std::shared_ptr<SharedWriter<Stream>> writer) {
  co_await leave_spawn_context();
  std::vector<std::uint8_t> bytes;
  bool input_closed = false, cut_closed = false;
  for (;;) {
    bool got = false, refresh = false;
    const bool input_first = coin_flip();
    for (int turn = 0; turn < 2 && !got; ++turn) {
      const bool input_turn = (turn == 0) == input_first;
      if (input_turn && !input_closed) {
        auto r = input_rx.try_recv();
        if (r.ok() && std::holds_alternative<RfbInput::Finish>(r.value().command)) {
          // What came before goes out first, the cut texts already queued too.
          for (auto cut = cut_rx.try_recv(); cut.ok(); cut = cut_rx.try_recv()) {
            bytes = encode_client_cut_text(cut.value());
            auto guard = co_await writer->mutex.lock();
            if (co_await write_all(writer->half, bytes)) co_return;
          }
          auto guard = co_await writer->mutex.lock();
          writer->finished = true;
          shut_sending(writer->half.stream());
          co_return;
        }
        if (r.ok()) {
          if (encode_input(r.value(), bytes)) co_return;
          refresh = std::holds_alternative<RfbInput::FullRefresh>(r.value().command);
          got = true;
        } else if (r.error() == rt::RecvError::Closed) {
          input_closed = true;
        }
      } else if (!input_turn && !cut_closed) {
        auto r = cut_rx.try_recv();
        if (r.ok()) {
          bytes = encode_client_cut_text(r.value());
          got = true;
        } else if (r.error() == rt::RecvError::Closed) {
          cut_closed = true;
        }
      }
    }
    if (got) {
      auto guard = co_await writer->mutex.lock();
      if (refresh) writer->refreshes_written.fetch_add(1);
      if (co_await write_all(writer->half, bytes)) co_return;
      continue;
    }
    if (input_closed && cut_closed) co_return;
    (void)co_await bell_rx.recv();
  }
}

template <typename Stream>
rt::Task<std::optional<RfbSessionError>> write_requests(SharedWriter<Stream>& writer,
                                                        const std::vector<UpdateRequest>& requests,
                                                        RfbStats* wait_stats) {
  const Instant t1 = now_mono();
  auto guard = co_await writer.mutex.lock();
  if (wait_stats) wait_stats->writer_wait_us.store(micros_since(t1));
  if (requests.empty() || writer.finished) co_return std::nullopt;
  const auto bytes = encode_update_requests(requests);
  co_return co_await write_all(writer.half, bytes);
}

// RfbStats::full_pictures_awaited: one more for each non-incremental request among
// `requests` (counted before they are written), one fewer (never below 0) for a whole
// update received.
void full_pictures_asked(RfbStats& stats, const std::vector<UpdateRequest>& requests);
void full_picture_arrived(RfbStats& stats);

// The reader has drawn the update (or the size change) in place; these publish it.
void apply_update(RfbStats& stats, GuardedFramebuffer& fb, FramebufferUpdateEvent& ev);
void notify_change(GuardedFramebuffer& fb);
// The server's account of a desktop size: from the first one on, the server takes
// SetDesktopSize (logged once, at info level); each is logged at debug level,
// rate-limited, as a server may send one with every update.
void note_size_reply(RfbStats& stats, const DesktopSizeReply& reply);

template <typename Stream>
rt::Task<RfbSessionError> rfb_pump(PumpParts<Stream> p) {
  co_await leave_spawn_context();
  auto writer_body = rfb_writer<Stream>(std::move(p.input_rx), std::move(p.cut_text_rx), std::move(p.bell_rx), p.writer);
  if (p.strand) {
    (void)rt::spawn_on(p.runtime, *p.strand, std::move(writer_body), "rfb_writer");
  } else {
    (void)rt::spawn(p.runtime, std::move(writer_body), "rfb_writer");
  }

  ServerMessageReader reader(p.server.width, p.server.height);
  reader.draw_into(*p.framebuffer);
  UpdateScheduler scheduler(p.cap, p.server.width, p.server.height);
  const auto initial = scheduler.initial_fill();
  full_pictures_asked(*p.stats, initial);
  if (auto err = co_await write_requests(*p.writer, initial, nullptr)) co_return std::move(*err);
  p.stats->in_flight.store(scheduler.in_flight());

  for (;;) {
    ReadStep step = reader.step(p.buffer.data());
    p.buffer.consume(step.consumed);
    if (auto* err = std::get_if<RfbSessionError>(&step.outcome)) co_return std::move(*err);
    if (auto* need = std::get_if<NeedMore>(&step.outcome)) {
      auto [outcome, ec] = co_await fill(p.read_half, p.buffer, need->needed);
      if (outcome == FillOutcome::Eof) co_return eof_error(*need);
      if (outcome == FillOutcome::Failed) co_return io_error(ec);
      continue;
    }
    ServerEvent& ev = std::get<ServerEvent>(step.outcome);
    if (auto* update = std::get_if<FramebufferUpdateEvent>(&ev)) {
      if (update->size_reply) note_size_reply(*p.stats, *update->size_reply);
      apply_update(*p.stats, *p.framebuffer, *update);
      // Full pictures asked for at the old size are answered at the new one, if at all:
      // only the request that follows the resize is waited for.
      if (update->resize) {
        p.stats->full_pictures_awaited.store(0);
      } else if (update->whole) {
        full_picture_arrived(*p.stats);
      }
      scheduler.refreshes_sent(p.writer->refreshes_written.exchange(0));
      const auto requests = update->resize        ? scheduler.after_resize(update->resize->width, update->resize->height)
                            : update->layout_only ? scheduler.after_layout()
                                                  : scheduler.after_update(update->whole);
      full_pictures_asked(*p.stats, requests);
      if (auto err = co_await write_requests(*p.writer, requests, p.stats.get())) co_return std::move(*err);
      p.stats->in_flight.store(scheduler.in_flight());
    } else if (auto* size = std::get_if<DesktopSizeEvent>(&ev)) {
      if (size->size_reply) note_size_reply(*p.stats, *size->size_reply);
      notify_change(*p.framebuffer);
      p.stats->full_pictures_awaited.store(0);
      scheduler.refreshes_sent(p.writer->refreshes_written.exchange(0));
      const auto requests = scheduler.after_resize(size->size.width, size->size.height);
      full_pictures_asked(*p.stats, requests);
      if (auto err = co_await write_requests(*p.writer, requests, nullptr)) co_return std::move(*err);
      p.stats->in_flight.store(scheduler.in_flight());
    } else if (auto* cut = std::get_if<CutTextEvent>(&ev)) {
      // A full or closed queue drops the text silently.
      (void)p.server_cut_text_tx.try_send(latin1_to_utf8(cut->bytes));
    }
  }
}

void log_scheduler_active(std::uint32_t cap);
void log_pump_exited(const RfbSessionError& err);

struct SessionQueues {
  RfbSessionHandle handle;
  rt::Receiver<RfbInput> input_rx;
  rt::Receiver<std::string> cut_text_rx;
  rt::Receiver<Doorbell> bell_rx;
  rt::Sender<std::string> server_cut_text_tx;
};
// Creates the framebuffer, the three queues and the stats of a session.
SessionQueues make_session_parts(const ServerInit& server, std::uint32_t cap);

}  // namespace detail

// Runs the handshake over `stream` and starts the session's tasks on `runtime`.
template <typename Stream>
rt::Task<Result<RfbSessionStart, RfbSessionError>> start_rfb_session(rt::RuntimeHandle runtime, Stream stream,
                                                                      RfbSessionOptions options = {}) {
  using detail::InBuffer;
  const std::uint32_t cap = clamp_inflight_cap(options.max_inflight ? *options.max_inflight : read_rfb_max_inflight());

  InBuffer buf;
  {
    auto r = co_await detail::read_message<std::monostate>(stream, buf, parse_protocol_version);
    if (!r.ok()) co_return Err<RfbSessionError>{std::move(r.error())};
  }
  if (auto err = co_await detail::write_all(
          stream, std::span(reinterpret_cast<const std::uint8_t*>(kClientVersion.data()), kClientVersion.size()))) {
    co_return Err<RfbSessionError>{std::move(*err)};
  }
  {
    auto r = co_await detail::read_message<std::vector<std::uint8_t>>(stream, buf, parse_security_types);
    if (!r.ok()) co_return Err<RfbSessionError>{std::move(r.error())};
  }
  if (auto err = co_await detail::write_all(stream, std::span(&kSecurityNone, 1))) {
    co_return Err<RfbSessionError>{std::move(*err)};
  }
  {
    auto r = co_await detail::read_message<std::monostate>(stream, buf, parse_security_result);
    if (!r.ok()) co_return Err<RfbSessionError>{std::move(r.error())};
  }
  static constexpr std::uint8_t kSharedFlag = 1;
  if (auto err = co_await detail::write_all(stream, std::span(&kSharedFlag, 1))) {
    co_return Err<RfbSessionError>{std::move(*err)};
  }
  auto init = co_await detail::read_message<ServerInit>(stream, buf, parse_server_init);
  if (!init.ok()) co_return Err<RfbSessionError>{std::move(init.error())};
  const auto pixel_format = encode_set_pixel_format();
  if (auto err = co_await detail::write_all(stream, pixel_format)) co_return Err<RfbSessionError>{std::move(*err)};
  const auto encodings = encode_set_encodings();
  if (auto err = co_await detail::write_all(stream, encodings)) co_return Err<RfbSessionError>{std::move(*err)};

  detail::SessionQueues parts = detail::make_session_parts(init.value(), cap);
  detail::log_scheduler_active(cap);

  auto [read_half, write_half] = rt::split(std::move(stream));
  detail::PumpParts<Stream> pump{init.value(),
                                 std::move(read_half),
                                 std::make_shared<detail::SharedWriter<Stream>>(std::move(write_half)),
                                 std::move(buf),
                                 parts.handle.framebuffer,
                                 std::move(parts.input_rx),
                                 std::move(parts.cut_text_rx),
                                 std::move(parts.bell_rx),
                                 std::move(parts.server_cut_text_tx),
                                 parts.handle.stats,
                                 cap,
                                 runtime,
                                 std::nullopt};
  // Streams whose two directions share state get one strand for both tasks.
  std::optional<rt::Strand> strand;
  if (!detail::kIndependentHalves<Stream>) strand = rt::make_strand(runtime);
  pump.strand = strand;
  auto body = [](detail::PumpParts<Stream> pp) -> rt::Task<RfbSessionError> {
    RfbSessionError err = co_await detail::rfb_pump<Stream>(std::move(pp));
    detail::log_pump_exited(err);
    co_return err;
  }(std::move(pump));
  rt::JoinHandle<RfbSessionError> reader = strand ? rt::spawn_on(runtime, *strand, std::move(body), "rfb_pump")
                                                  : rt::spawn(runtime, std::move(body), "rfb_pump");
  co_return RfbSessionStart{std::move(parts.handle), std::move(reader)};
}

// The session start-up's entry: the handshake over the client's end of the RFB pipe.
rt::Task<Result<RfbSessionStart, RfbSessionError>> run_rfb_session(rt::RuntimeHandle runtime, rt::DuplexPipeEnd pipe,
                                                                    RfbSessionOptions options = {});

}  // namespace qm::rfb
