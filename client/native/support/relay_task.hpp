#pragma once
// The endpoint relay task: one WebSocket connection to the relay at a time, reconnected
// without end (750 ms after a failed attempt, 500 ms after an open connection ended),
// whose capture frames become the state's frame, and the writer task that carries the
// operator's input back on the same connection.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "client/core/base/result.hpp"
#include "client/core/runtime/runtime.hpp"
#include "client/native/support/endpoint_relay.hpp"

namespace qm::native {

// Bounds of one connect attempt (dial, TLS and WebSocket handshake) and of silence on an
// open connection; a silent peer is pinged at half the idle time.
struct RelayTimings {
  std::chrono::milliseconds connect_timeout{20'000};
  std::chrono::milliseconds idle_timeout{30'000};
  std::chrono::milliseconds retry_after_failure{750};
  std::chrono::milliseconds pause_after_close{500};
};

struct RelayUrlParts {
  bool tls = true;
  std::string host;  // without brackets for an IPv6 literal
  std::string port;
  std::string host_header;  // the URL's authority as written
  std::string target;       // path and query
};
// Splits a ws:// or wss:// URL; the port defaults to 443 (wss) or 80 (ws).
Result<RelayUrlParts, std::string> split_relay_url(std::string_view url);

// The task body: never returns on its own; stops when cancelled.
rt::Task<void> endpoint_relay_task(rt::RuntimeHandle runtime, rt::Strand strand, EndpointRelayLaunch launch,
                                   RelayTimings timings);

// Starts the task on a strand of its own and keeps its handle in the state.
void spawn_endpoint_relay_with(EndpointRelayLaunch launch, RelayTimings timings);

}  // namespace qm::native
