#pragma once
// Test helpers: a stand-in service on loopback. What runs coroutines (Asio, the client's
// runtime) is in sim_coroutines.hpp, for the tests that drive tasks themselves: a test
// that only starts the stand-in and watches a child process does without Asio.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/core/broker/broker_answers.hpp"
#include "client/core/testing/eventually.hpp"
#include "server/workspace-sim/mux_server.hpp"
#include "server/workspace-sim/sim_clipboard.hpp"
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

// A stand-in that grants chat and answers pings, with a 1024x768 desktop of its own.
struct ChatDesk {
  std::shared_ptr<sim::SimRfbDesktop> desktop;
  SimWithMux stand_in;
};
ChatDesk start_chat_desk();

// A loopback URL on which nothing listens (a refused connection).
std::string closed_port_url();

// A string field of a JSON body the stand-in received (a login's username, a chat
// message's text), or nothing.
std::optional<std::string> json_field(std::string_view body, const char* name);

// The body of the first request to `path` that the stand-in's broker received, or nothing.
std::optional<std::string> body_of(sim::WorkspaceSim& sim, std::string_view path);

// A text as its code points ("U+0061 U+1F300 U+0062"), for telling what was received.
std::string code_points(std::string_view text);

// A long text told in brief: its characters, its bytes, how many are U+FFFD, and whether
// it is `expected` byte for byte.
std::string told(std::string_view text, std::string_view expected);

}  // namespace qm::simtest
