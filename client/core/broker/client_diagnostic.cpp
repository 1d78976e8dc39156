/*
 * Sends one diagnostic through the broker client and turns a refusal into a logged warning with
 * the error's text and the diagnostic's event, so the awaiting coroutine has no result to check.
 */
#include "client/core/broker/client_diagnostic.hpp"

#include "client/core/base/log.hpp"

namespace qm::broker {
boost::asio::awaitable<void> report_client_diagnostic(const BrokerClient& client, const std::string& bearer,
                                                      const ClientDiagnostic& diagnostic,
                                                      const std::optional<std::string>& log_path) {
  auto sent = co_await send_client_diagnostic(client, bearer, diagnostic, log_path);
  if (!sent) {
    log::warn("quillmarsh", "client diagnostic report was not accepted by broker",
              {{"error", sent.error().text()}, {"event", diagnostic.event}});
  }
}

}  // namespace qm::broker
