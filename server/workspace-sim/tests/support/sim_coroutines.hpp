#pragma once
// Test helpers that run coroutines beside the stand-in (sim_fixture.hpp): one Asio
// coroutine run to its end, and a viewer that stands in for the remote desktop.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "client/core/base/result.hpp"
#include "client/core/rfb/rfb_session.hpp"
#include "client/core/runtime/duplex_pipe.hpp"
#include "client/core/runtime/runtime.hpp"

namespace qm::simtest {

// Runs `make()` as a coroutine on a fresh io_context and returns its result.
template <typename T, typename F>
T run_coro(F make) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, make(), boost::asio::use_future);
  io.run();
  return fut.get();
}

// A viewer that takes the RFB pipe and reads it until it ends: the link runs as with a
// remote desktop, without one (a 1280x800 desktop that never draws).
rt::Task<Result<rfb::RfbSessionStart, rfb::RfbSessionError>> stand_in_viewer(rt::RuntimeHandle runtime,
                                                                             rt::DuplexPipeEnd pipe);

}  // namespace qm::simtest
