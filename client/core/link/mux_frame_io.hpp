#pragma once
// One multiplex frame in or out over the session stream, with the frame codec. The
// writers stop at their first failure and drop the error; the handshake and the
// demultiplexer report it, so both forms are here.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/core/base/result.hpp"
#include "client/core/link/mux_stream.hpp"
#include "server/vnc-multiplex/mux_frame.hpp"

namespace qm::mux {

// The next frame; nothing at the end of the stream (before a frame's first byte); or the
// link error's display text ("I/O: EOF in header", "frame: ..."). The task's own
// cancellation is thrown, as from every other wait.
boost::asio::awaitable<Result<std::optional<MuxFrame>, std::string>> read_frame_or_error(MuxStream& stream);
// Writes one frame (version 1), or gives the link error's display text.
boost::asio::awaitable<Result<void, std::string>> write_frame_or_error(MuxStream& stream, std::uint8_t channel,
                                                                       std::vector<std::uint8_t> payload);

// The same for the link's tasks: nothing at the end of the stream or on any failure;
// false on a failed write. A writer holds the writer lock around write_frame.
boost::asio::awaitable<std::optional<MuxFrame>> read_frame(MuxStream& stream);
boost::asio::awaitable<bool> write_frame(MuxStream& stream, std::uint8_t channel, std::vector<std::uint8_t> payload);

}  // namespace qm::mux
