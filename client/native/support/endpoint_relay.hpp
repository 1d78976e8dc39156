#pragma once
// The support mode's endpoint relay as the connect task sees it: the shared relay state,
// the relay URL of an endpoint session, and starting the relay task. The relay client
// itself fills the state in; until it exists, the task only records that it has nothing
// to connect with.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/core/broker/broker_answers.hpp"
#include "client/core/runtime/runtime.hpp"

namespace qm::native {

struct EndpointRelayState {
  std::mutex mutex;
  std::string status;
  std::optional<std::string> last_error;
};

std::shared_ptr<EndpointRelayState> make_endpoint_relay_state();

// "{ws|wss}://{authority}/qel/relay/operator-joins/{join}/endpoints/{endpoint}/sessions/{session}?token={token}"
std::string relay_url(const std::string& broker_url, const broker::SessionResponseBody& answer,
                      const std::string& endpoint_id, const std::string& join_id);

// Each byte outside A-Z a-z 0-9 - . _ ~ as %XX; a space as "+" when asked.
std::string encode_query_value(std::string_view value, bool space_as_plus);

struct EndpointRelayLaunch {
  rt::RuntimeHandle runtime;
  std::shared_ptr<EndpointRelayState> state;
  std::string url;
  std::string endpoint_id;
  std::string session_id;
  std::string join_id;
  std::string operator_id;
};

// Starts the relay task and returns at once; nothing waits for it.
void spawn_endpoint_relay(EndpointRelayLaunch launch);

}  // namespace qm::native
