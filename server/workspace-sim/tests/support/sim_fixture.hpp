#pragma once
// Test helpers: a stand-in service on loopback, and running one Asio coroutine to its end.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "client/core/base/result.hpp"
#include "client/core/broker/broker_answers.hpp"
#include "client/core/rfb/rfb_session.hpp"
#include "client/core/runtime/duplex_pipe.hpp"
#include "client/core/runtime/runtime.hpp"
#include "client/core/testing/eventually.hpp"
#include "server/workspace-sim/mux_server.hpp"
#include "server/workspace-sim/workspace_sim.hpp"

namespace qm::simtest {

using testing::eventually;

// How many lines of the in-memory log capture, from line `from` on, hold `needle`.
std::size_t count_logged(std::string_view needle, std::size_t from = 0);
inline bool logged(std::string_view needle) { return count_logged(needle) > 0; }

// A started stand-in with HTTP and HTTPS listeners on free loopback ports; the client
// side of the test process trusts its test CA.
std::unique_ptr<sim::WorkspaceSim> start_sim(sim::SimConfig config = {});

// The broker's answer for a session the stand-in issues now, on the multiplex listener
// at `multiplex` (host:port).
broker::SessionResponseBody issue_session(sim::WorkspaceSim& sim, const std::string& multiplex, bool tls = false);

// A stand-in started as start_sim() does, with a multiplex listener built from `options`;
// its broker hands that listener out with the sessions it issues.
struct SimWithMux {
  std::unique_ptr<sim::WorkspaceSim> sim;
  sim::MuxServer* mux = nullptr;  // owned by `sim`
};
SimWithMux start_sim_with_mux(sim::MuxServerOptions options, sim::SimConfig config = {});

// As start_sim_with_mux(), and the broker's answer for one session issued on that listener.
struct SimSession : SimWithMux {
  broker::SessionResponseBody answer;
};
SimSession start_sim_session(sim::MuxServerOptions options, sim::SimConfig config = {});

// A loopback URL on which nothing listens (a refused connection).
std::string closed_port_url();

// Runs `make()` as a coroutine on a fresh io_context with two threads and returns its result.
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
