#pragma once
// Reading and writing one multiplex frame over any Asio stream (a TCP socket, a TLS
// stream, an in-memory pipe end), as coroutines.
//
//   auto r = co_await read_mux_frame(socket);   // Result<optional<MuxFrame>, ChannelError>
//   if (!r) ...error...; else if (!*r) ...stream ended between frames...;
//   co_await write_mux_frame(socket, frame);    // Result<void, ChannelError>
//
// Neither keeps state between calls, logs, or looks into payloads. Each needs exclusive
// use of its side of the stream for the whole call: one reader at a time, and writers
// serialised by the caller (the header and a large payload are two separate writes).
//
// Stream failures come back as ChannelError values. The one exception is the task's own
// cancellation: when the awaiting task is cancelled, the operation_aborted it causes is
// thrown like from every other wait of the runtime, rather than returned as an I/O
// error. An operation_aborted the task did not ask for (someone closed the stream) is an
// ordinary I/O error.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <array>
#include <cstring>
#include <optional>
#include <span>

#include "server/vnc-multiplex/mux_frame.hpp"

namespace qm::mux {

namespace detail {

// Turns a failed stream operation into the link's I/O error, or rethrows the task's
// own cancellation.
inline boost::asio::awaitable<ChannelError> stream_error(boost::system::error_code ec) {
  if (ec == boost::asio::error::operation_aborted) {
    boost::asio::cancellation_state cs = co_await boost::asio::this_coro::cancellation_state;
    if (cs.cancelled() != boost::asio::cancellation_type::none) throw boost::system::system_error(ec);
  }
  co_return ChannelError(ChannelError::Io{IoError::from_error_code(ec)});
}

template <typename AsyncWriteStream>
boost::asio::awaitable<Result<void, ChannelError>> write_whole(AsyncWriteStream& stream, const std::uint8_t* data,
                                                               std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    boost::system::error_code ec;
    const std::size_t n = co_await stream.async_write_some(boost::asio::buffer(data + done, size - done),
                                                           boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return Err{co_await stream_error(ec)};
    if (n == 0) co_return Err{ChannelError(ChannelError::Io{write_zero()})};
    done += n;
  }
  co_return Result<void, ChannelError>();
}

}  // namespace detail

// Reads exactly one frame: the frame, nullopt when the stream ended before its first
// byte, or the error. Reads never ask for more than the frame still needs. `on_read` is
// told the size of every read that brought bytes, as they come (a large frame takes many).
template <typename AsyncReadStream, typename OnRead>
boost::asio::awaitable<Result<std::optional<MuxFrame>, ChannelError>> read_mux_frame(AsyncReadStream& stream,
                                                                                    OnRead on_read) {
  using Out = Result<std::optional<MuxFrame>, ChannelError>;
  MuxFrameReader reader;
  for (;;) {
    const auto buf = reader.next_buffer();
    boost::system::error_code ec;
    const std::size_t n = co_await stream.async_read_some(boost::asio::buffer(buf.data(), buf.size()),
                                                          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (n > 0) on_read(n);
    auto status = reader.commit(n);
    if (status == MuxFrameReader::Status::NeedMore) {
      if (ec == boost::asio::error::eof || (!ec && n == 0)) {
        status = reader.end_of_stream();
      } else if (ec) {
        co_return Out(Err{co_await detail::stream_error(ec)});
      }
    }
    switch (status) {
      case MuxFrameReader::Status::NeedMore: continue;
      case MuxFrameReader::Status::Frame: co_return Out(std::optional<MuxFrame>(reader.take_frame()));
      case MuxFrameReader::Status::End: co_return Out(std::optional<MuxFrame>());
      case MuxFrameReader::Status::Error: co_return Out(Err{reader.error()});
    }
  }
}

template <typename AsyncReadStream>
boost::asio::awaitable<Result<std::optional<MuxFrame>, ChannelError>> read_mux_frame(AsyncReadStream& stream) {
  return read_mux_frame(stream, [](std::size_t) {});
}

// Writes one frame: the 6-byte header, then the payload straight from the caller's
// buffer. A payload over the limit is refused before anything is written. The version
// byte is written as given.
template <typename AsyncWriteStream>
boost::asio::awaitable<Result<void, ChannelError>> write_mux_frame(AsyncWriteStream& stream, std::uint8_t version,
                                                                   std::uint8_t channel,
                                                                   std::span<const std::uint8_t> payload) {
  if (auto ok = check_mux_payload(payload.size()); !ok) co_return ok;
  const auto header = encode_mux_header(version, channel, static_cast<std::uint32_t>(payload.size()));
  // Small frames (pointer and key events, control messages) go out in one write: a frame
  // a session sends every display frame then costs one system call, not two.
  std::array<std::uint8_t, 512> joined;
  if (header.size() + payload.size() <= joined.size()) {
    std::memcpy(joined.data(), header.data(), header.size());
    if (!payload.empty()) std::memcpy(joined.data() + header.size(), payload.data(), payload.size());
    co_return co_await detail::write_whole(stream, joined.data(), header.size() + payload.size());
  }
  if (auto r = co_await detail::write_whole(stream, header.data(), header.size()); !r) co_return r;
  if (!payload.empty()) {
    if (auto r = co_await detail::write_whole(stream, payload.data(), payload.size()); !r) co_return r;
  }
  co_return Result<void, ChannelError>();
}

// The frame is borrowed: keep it alive until the write has completed.
template <typename AsyncWriteStream>
boost::asio::awaitable<Result<void, ChannelError>> write_mux_frame(AsyncWriteStream& stream, const MuxFrame& frame) {
  return write_mux_frame(stream, frame.version, frame.channel, std::span<const std::uint8_t>(frame.payload));
}

}  // namespace qm::mux
