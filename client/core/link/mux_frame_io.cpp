/*
 * Awaits the shared frame codec and flattens its typed errors to text, so the handshake handles
 * strings only.
 */
#include "client/core/link/mux_frame_io.hpp"

#include "server/vnc-multiplex/mux_frame_async.hpp"

namespace qm::mux {

namespace asio = boost::asio;

asio::awaitable<Result<std::optional<MuxFrame>, std::string>> read_frame_or_error(MuxStream& stream) {
  auto r = co_await read_mux_frame(stream);
  if (!r.ok()) co_return Err(r.error().to_string());
  // An empty optional is still a success here, so callers test the result first, then the frame.
  co_return std::move(r.value());
}

asio::awaitable<Result<void, std::string>> write_frame_or_error(MuxStream& stream, std::uint8_t channel,
                                                                std::vector<std::uint8_t> payload) {
  // The span only borrows: `payload` is taken by value so this coroutine keeps the bytes alive
  // while the write is suspended.
  auto r = co_await write_mux_frame(stream, kMuxVersion, channel, std::span<const std::uint8_t>(payload));
  if (!r.ok()) co_return Err(r.error().to_string());
  co_return Result<void, std::string>();
}

}  // namespace qm::mux
