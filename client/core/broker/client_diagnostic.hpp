#pragma once
// Reports a failed session set-up to the broker. Awaited by the connect task before it
// shows the failure; a report the broker refuses is only logged.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "client/core/broker/broker_client.hpp"

namespace qm::broker {

// `log_path` is the start-up log file the process recorded, when it recorded one.
boost::asio::awaitable<void> report_client_diagnostic(const BrokerClient& client, const std::string& bearer,
                                                      const ClientDiagnostic& diagnostic,
                                                      const std::optional<std::string>& log_path);

}  // namespace qm::broker
