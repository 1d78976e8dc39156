#pragma once
// The broker client: one per task, built from the base URL the task was handed. Every
// call is a coroutine on the runtime; the HTTP exchange itself runs on the curl thread
// (broker_http.hpp), so no call ever blocks a runtime worker.
//
// Each call forms its URL as base_url + path, sends the body compactly with its keys in
// a fixed order, and turns the status and body into a value or a BrokerError with the
// call's own words ("login http 500: ...", "decode session: ...; body: ...").

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "client/core/base/result.hpp"
#include "client/core/broker/broker_answers.hpp"
#include "client/core/broker/broker_error.hpp"
#include "client/core/broker/broker_http.hpp"

namespace qm::broker {

template <typename T>
using Call = boost::asio::awaitable<Result<T, BrokerError>>;

struct BrokerClient {
  std::string base_url;  // every trailing "/" removed
};

// Fails with Unreachable only when the HTTP layer cannot be set up at all.
Result<BrokerClient, BrokerError> new_broker_client(std::string_view base_url);

// One exchange on the curl thread; throws the runtime's cancellation when the task is
// cancelled while it waits.
boost::asio::awaitable<HttpResponse> send(HttpRequest request);

// An exchange that brought no answer to judge: Unreachable when none came or, with
// `whole_body`, when its body was not read whole (cut short, or too large to take). Nothing
// when there is an answer to judge. Each call treats a body it could not read as its own
// rules say: an empty body, a decode error, or no answer.
std::optional<BrokerError> exchange_failure(const HttpResponse& r, bool whole_body);

// Request bodies, compact, keys in their fixed order.
std::string login_body(const std::string& username, const std::string& password);
std::string session_body();
std::string endpoint_session_body(const std::string& endpoint_id);

// POST /v1/auth/login {"username","password","client_id":"quillmarsh-native"}.
Call<LoginOutcome> login_with_password(const BrokerClient& client, const std::string& username,
                                       const std::string& password);

// POST /v1/sessions with the bearer.
Call<SessionResponseBody> create_session(const BrokerClient& client, const std::string& bearer);

// POST /qel/v1/endpoints/{id}/sessions; `endpoint_id` is already trimmed.
Call<SessionResponseBody> create_endpoint_session(const BrokerClient& client, const std::string& bearer,
                                                  const std::string& endpoint_id);

// POST /v1/sessions/{id}/refresh without a body; the id is percent-encoded as one segment.
Call<SessionResponseBody> refresh_session(const BrokerClient& client, const std::string& bearer,
                                          const std::string& session_id);

// GET /v1/release/recommended-version.
Call<RecommendedVersionResponseBody> fetch_recommended_version(const BrokerClient& client);

struct ClientDiagnostic {
  std::string event;
  std::string severity;
  std::string message;
  std::optional<std::string> session_id;
  std::optional<std::string> endpoint_id;
};

// The JSON body of a diagnostic report, keys in their fixed order.
std::string diagnostic_body(const ClientDiagnostic& d, const std::optional<std::string>& log_path);

// POST /v1/client/diagnostics; a 2xx answer is not read.
Call<Unit> send_client_diagnostic(const BrokerClient& client, const std::string& bearer, const ClientDiagnostic& d,
                                  const std::optional<std::string>& log_path);

// The name of the operating system this build is for, as reports give it.
std::string_view platform_name();

}  // namespace qm::broker
