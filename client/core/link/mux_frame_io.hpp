#pragma once
// One multiplex frame in or out over the session stream during the handshake, with the
// frame codec, its failure as the display text the start-up reports.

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

}  // namespace qm::mux
