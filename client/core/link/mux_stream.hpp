#pragma once
// The byte stream of one multiplex session: a TCP connection, or a TLS stream over one.
//
// The session's tasks run on strands of their own, but a TLS stream keeps one engine for
// both directions, so its reads and writes must never run at the same time on two
// threads. Every operation therefore runs on the stream's own strand: the reader (the
// frame demultiplexer) and the writers (through the writer lock) may use the stream at
// the same time from their own tasks, and a plain TCP stream is handled the same way.
//
// `async_read_some` / `async_write_some` make this an Asio stream, so the frame codec
// reads and writes frames over it like over any socket. Cancelling the calling task
// cancels the operation in flight.
//
// `shutdown()` may be called from any thread (the GUI thread, when the user leaves a
// session): it shuts the connection down in both directions at once, so a pending read
// ends and every later write fails, whatever task is waiting on it. The descriptor itself
// is closed when the last holder of the stream lets go.
//
// Whether the workspace still answers is watched by the frame reader's liveness deadline
// (link_liveness.hpp): `shutdown()` is how that watch ends a link.
//
// A failed write is remembered: when the reset that failed it also makes the next read
// see a plain end of stream (the kernel reports a connection's error once), that read
// reports the write's error instead, so a broken link never reads as a clean close.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace qm::mux {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
using boost::system::error_code;

class MuxStream : public std::enable_shared_from_this<MuxStream> {
 public:
  using executor_type = asio::any_io_executor;
  using IoResult = std::pair<error_code, std::size_t>;

  // Takes over a connected socket, or a TLS stream whose handshake is done (the
  // context must outlive the stream, so the stream keeps it).
  static std::shared_ptr<MuxStream> plain(tcp::socket socket);
  static std::shared_ptr<MuxStream> tls(std::unique_ptr<asio::ssl::context> ctx, std::unique_ptr<TlsStream> stream);

  ~MuxStream();
  MuxStream(const MuxStream&) = delete;
  MuxStream& operator=(const MuxStream&) = delete;

  executor_type get_executor() const { return strand_; }
  bool is_tls() const { return tls_ != nullptr; }

  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return start_op<true>(first_buffer(asio::buffer_sequence_begin(buffers), asio::buffer_sequence_end(buffers)),
                          std::forward<Token>(token));
  }

  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    auto b = first_buffer(asio::buffer_sequence_begin(buffers), asio::buffer_sequence_end(buffers));
    return start_op<false>(asio::mutable_buffer(const_cast<void*>(b.data()), b.size()), std::forward<Token>(token));
  }

  // Shuts the connection down in both directions. Thread-safe; harmless when repeated.
  void shutdown();
  bool is_shut_down() const { return shut_down_.load(std::memory_order_acquire); }
  // Bytes the peer has sent that wait unread in the socket (0 when that cannot be told).
  // Thread-safe.
  std::size_t bytes_waiting() const;

 private:
  // Whether the connection was closed by the peer's reset (the state a reset leaves).
  bool was_reset() const;

  MuxStream(asio::any_io_executor ex, int fd);

  // A stream operation may move fewer bytes than asked; taking the first non-empty
  // buffer keeps the type-erased path simple.
  template <typename It>
  static auto first_buffer(It begin, It end) {
    using B = std::decay_t<decltype(*begin)>;
    for (It it = begin; it != end; ++it) {
      if (B(*it).size() != 0) return B(*it);
    }
    return B();
  }

  // One operation in flight on the strand. A cancellation of the caller is carried to it
  // through `signal`, emitted on the strand and only while the operation still runs.
  struct OpState {
    asio::cancellation_signal signal;
    bool done = false;  // touched on the strand only
  };

  static asio::awaitable<IoResult> run_op(std::shared_ptr<MuxStream> self, std::shared_ptr<OpState> op, bool read,
                                          asio::mutable_buffer b);

  template <bool Read, typename Token>
  auto start_op(asio::mutable_buffer b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [self = shared_from_this()](auto handler, asio::mutable_buffer buf) {
          auto op = std::make_shared<OpState>();
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) {
            slot.assign([op, strand = self->strand_](asio::cancellation_type_t type) {
              asio::post(strand, [op, type] {
                if (!op->done) op->signal.emit(type);
              });
            });
          }
          auto ex = asio::get_associated_executor(handler, self->strand_);
          auto strand = self->strand_;
          asio::co_spawn(strand, run_op(std::move(self), std::move(op), Read, buf),
                         asio::bind_executor(ex, [h = std::move(handler)](std::exception_ptr e, IoResult r) mutable {
                           if (e) r = IoResult(asio::error::operation_aborted, 0);
                           std::move(h)(r.first, r.second);
                         }));
        },
        token, b);
  }

  asio::strand<asio::any_io_executor> strand_;
  std::unique_ptr<tcp::socket> plain_;
  std::unique_ptr<asio::ssl::context> ctx_;
  std::unique_ptr<TlsStream> tls_;
  int fd_ = -1;
  std::atomic<bool> shut_down_{false};
  error_code read_failed_;   // touched on the strand only
  error_code write_failed_;  // touched on the strand only
};

}  // namespace qm::mux
