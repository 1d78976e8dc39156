#include "client/core/link/mux_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <optional>
#include <tuple>

namespace qm::mux {

MuxStream::MuxStream(asio::any_io_executor ex, int fd) : strand_(asio::make_strand(std::move(ex))), fd_(fd) {}

MuxStream::~MuxStream() = default;

std::shared_ptr<MuxStream> MuxStream::plain(tcp::socket socket) {
  auto ex = socket.get_executor();
  const int fd = socket.native_handle();
  std::shared_ptr<MuxStream> s(new MuxStream(std::move(ex), fd));
  s->plain_ = std::make_unique<tcp::socket>(std::move(socket));
  return s;
}

std::shared_ptr<MuxStream> MuxStream::tls(std::unique_ptr<asio::ssl::context> ctx, std::unique_ptr<TlsStream> stream) {
  auto ex = stream->get_executor();
  const int fd = stream->lowest_layer().native_handle();
  std::shared_ptr<MuxStream> s(new MuxStream(std::move(ex), fd));
  s->ctx_ = std::move(ctx);
  s->tls_ = std::move(stream);
  return s;
}

asio::awaitable<MuxStream::IoResult> MuxStream::run_op(std::shared_ptr<MuxStream> self, std::shared_ptr<OpState> op,
                                                      bool read, asio::mutable_buffer b) {
  // Runs on the stream's strand; the TLS engine is only ever touched from here.
  //
  // A failed direction stays failed, and a shut-down stream fails at once: after a write
  // fails, Asio stops trying the socket directly and waits for a readiness event that the
  // edge-triggered reactor has already delivered, so a second write would wait for ever.
  error_code& failed = read ? self->read_failed_ : self->write_failed_;
  if (!failed && self->is_shut_down()) failed = read ? error_code(asio::error::eof) : error_code(asio::error::broken_pipe);
  if (failed) co_return IoResult(failed, 0);
  auto token = asio::bind_cancellation_slot(op->signal.slot(), asio::as_tuple(asio::use_awaitable));
  const asio::const_buffer cb(b.data(), b.size());
  std::tuple<error_code, std::size_t> r;
  if (self->tls_) {
    if (read) {
      r = co_await self->tls_->async_read_some(b, token);
    } else {
      r = co_await self->tls_->async_write_some(cb, token);
    }
  } else if (read) {
    r = co_await self->plain_->async_read_some(b, token);
  } else {
    r = co_await self->plain_->async_write_some(cb, token);
  }
  op->done = true;
  error_code ec = std::get<0>(r);
  // An end of stream after a write failed on the peer's reset is that reset. The kernel
  // gives a reset's error to one call only: a write may have taken it and not be back on
  // the strand yet. A reset leaves the connection closed, where the peer's end of stream
  // (FIN) leaves it waiting for this side's close.
  const bool ended = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
                     (!ec && std::get<1>(r) == 0 && b.size() != 0);
  if (read && ended && !self->is_shut_down()) {
    if (self->write_failed_) {
      ec = self->write_failed_;
    } else if (self->was_reset()) {
      ec = asio::error::connection_reset;
    }
  }
  // A cancelled operation leaves the stream usable; any other error is the stream's end.
  if (ec && ec != asio::error::operation_aborted) failed = ec;
  co_return IoResult(ec, std::get<1>(r));
}

void MuxStream::shutdown() {
  if (shut_down_.exchange(true, std::memory_order_acq_rel)) return;
  // A plain shutdown(2) on the descriptor: safe from any thread while the stream is
  // alive (the caller holds it), and it wakes a read or write waiting in the reactor.
  // For TLS this skips the closure alert on purpose: the session is being abandoned.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool MuxStream::was_reset() const {
  tcp_info info{};
  socklen_t len = sizeof info;
  return fd_ >= 0 && ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_CLOSE;
}

std::size_t MuxStream::bytes_waiting() const {
  int n = 0;
  if (fd_ < 0 || is_shut_down() || ::ioctl(fd_, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

}  // namespace qm::mux
