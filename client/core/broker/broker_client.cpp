/*
 * Sends the sign-in, session, version and diagnostic requests to the broker and judges the
 * answers. A call builds an HttpRequest, hands it to send, asks exchange_failure whether an answer
 * arrived, and then goes by status and body. JSON request bodies are written from small records
 * whose fixed fields carry defaults. The calls differ in what a body cut short means, so their
 * checks are not interchangeable. The BrokerClient from new_broker_client comes first, and the
 * bearer of a granted sign-in is needed for the session and diagnostic calls.
 */
#include "client/core/broker/broker_client.hpp"

#include <curl/curl.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/core/base/env.hpp"
#include "client/core/json/json_record.hpp"

namespace qm::broker {
namespace asio = boost::asio;

namespace {

// The bodies the calls send, written from their records, members in the order declared.
struct LoginRequest {
  // The records hold views, so the caller's strings must outlive them; the body functions below
  // write the text before they return.
  std::string_view username;
  std::string_view password;
  std::string_view client_id = "quillmarsh-native";
};

struct SessionRequest {
  std::string_view client_id = "quillmarsh-workspace-client";
  std::string_view client_role = "workspace-client";
  std::string_view session_role = "workspace_user";
};

// The same client name goes out under two keys, client_id and client; change both together.
struct EndpointSessionRequest {
  std::string_view client_id = "quillmarsh-qel-support-client";
  std::string_view client = "quillmarsh-qel-support-client";
  std::string_view endpoint_id;
};

// Its optional parts are left out while absent.
struct DiagnosticRequest {
  std::string_view event;
  std::string_view severity;
  std::string_view message;
  std::string_view client_id = "quillmarsh-workspace-client";
  std::optional<std::string_view> session_id;
  std::optional<std::string_view> endpoint_id;
  std::optional<std::string_view> log_path;
  std::string_view platform = platform_name();
};

constexpr auto json_record(json::For<LoginRequest>) {
  using R = LoginRequest;
  return json::record<R>("LoginRequest", json::field<&R::username>("username"), json::field<&R::password>("password"),
                         json::field<&R::client_id>("client_id"));
}

constexpr auto json_record(json::For<SessionRequest>) {
  using R = SessionRequest;
  return json::record<R>("SessionRequest", json::field<&R::client_id>("client_id"),
                         json::field<&R::client_role>("client_role"), json::field<&R::session_role>("session_role"));
}

constexpr auto json_record(json::For<EndpointSessionRequest>) {
  using R = EndpointSessionRequest;
  return json::record<R>("EndpointSessionRequest", json::field<&R::client_id>("client_id"),
                         json::field<&R::client>("client"), json::field<&R::endpoint_id>("endpoint_id"));
}

// omit_default() on the three optional members is what keeps absent ones out of the text.
constexpr auto json_record(json::For<DiagnosticRequest>) {
  using R = DiagnosticRequest;
  return json::record<R>("DiagnosticRequest", json::field<&R::event>("event"), json::field<&R::severity>("severity"),
                         json::field<&R::message>("message"), json::field<&R::client_id>("client_id"),
                         json::field<&R::session_id>("session_id").omit_default(),
                         json::field<&R::endpoint_id>("endpoint_id").omit_default(),
                         json::field<&R::log_path>("log_path").omit_default(), json::field<&R::platform>("platform"));
}

bool success(long status) { return status >= 200 && status <= 299; }

// The body an error text may quote: what was read, or nothing when the read failed.
std::string_view readable_body(const HttpResponse& r) { return r.body_complete ? std::string_view(r.body) : std::string_view(); }

BrokerError decode_error(std::string_view word, const std::string& reason) {
  return BrokerError::other("decode " + std::string(word) + ": " + reason);
}

BrokerError decode_error_with_body(std::string_view word, const std::string& reason, std::string_view body) {
  return BrokerError::other("decode " + std::string(word) + ": " + reason + "; body: " +
                            std::string(body_excerpt(body, kDecodeExcerptLimit)));
}

// Joins base and path as they are, so path must begin with a slash. Without a bearer argument the
// request carries none, as for the password sign-in.
HttpRequest json_post(const BrokerClient& c, std::string_view path, std::string body,
                      std::optional<std::string> bearer = std::nullopt) {
  HttpRequest rq;
  rq.method = "POST";
  rq.url = c.base_url + std::string(path);
  rq.json_body = std::move(body);
  rq.bearer = std::move(bearer);
  return rq;
}

// The session and endpoint-session answers: status first, then the body as text.
Result<SessionResponseBody, BrokerError> judge_session_answer(const HttpResponse& r, std::string_view word) {
  // With false, a body cut short is not yet a failure: a 401 whose body broke off still means
  // invalid credentials, while a 2xx without its whole body is reported as unreachable below.
  if (auto failed = exchange_failure(r, false)) return Err(std::move(*failed));
  if (success(r.status)) {
    if (!r.body_complete) return Err(BrokerError::unreachable(r.failure));
    auto parsed = parse_session_response(r.body);
    if (!parsed) return Err(decode_error_with_body(word, parsed.error(), r.body));
    return std::move(parsed).value();
  }
  if (r.status == 401) return Err(BrokerError::invalid_credentials());
  // An incomplete body is quoted as empty, so half-read text does not end up in the error.
  return Err(status_error(word, r.status, readable_body(r)));
}

}  // namespace

// Chosen when the program is compiled, not asked of the running system.
std::string_view platform_name() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

// Asks the libcurl loaded at run time whether it has TLS, so that a build without it fails here
// with a clear reason and not at the first request. No connection is made.
Result<BrokerClient, BrokerError> new_broker_client(std::string_view base_url) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) {
    return Err(BrokerError::unreachable(error_chain_text({"error building HTTP client", "TLS support is missing"})));
  }
  return BrokerClient{normalize_base_url(base_url)};
}

// Takes the request by value: an awaitable starts when awaited, and the request then lives in the
// coroutine's own frame. The exchange runs on the awaiting coroutine's executor.
asio::awaitable<HttpResponse> send(HttpRequest request) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await async_http(ex, std::move(request), asio::use_awaitable);
}

// Nothing returned means the caller may go on to the status. whole_body decides whether a status
// with a broken-off body counts as a failure: a 500 cut short is unreachable with true and goes on
// as a 500 with false.
std::optional<BrokerError> exchange_failure(const HttpResponse& r, bool whole_body) {
  if (!r.sent() || (whole_body && !r.body_complete)) return BrokerError::unreachable(r.failure);
  return std::nullopt;
}

std::string login_body(const std::string& username, const std::string& password) {
  return json::to_text(LoginRequest{.username = username, .password = password});
}

std::string session_body() { return json::to_text(SessionRequest{}); }

std::string endpoint_session_body(const std::string& endpoint_id) {
  return json::to_text(EndpointSessionRequest{.endpoint_id = endpoint_id});
}

// The coroutine keeps references to its arguments and does not copy them, so client, username and
// password must live until the call has finished. This holds for the other calls here that take
// references.
Call<LoginOutcome> login_with_password(const BrokerClient& client, const std::string& username,
                                       const std::string& password) {
  HttpResponse r = co_await send(json_post(client, "/v1/auth/login", login_body(username, password)));
  // The body is read before the status is judged, so a failed read wins over any status.
  if (auto failed = exchange_failure(r, true)) co_return Err(std::move(*failed));
  if (r.status == 401) co_return Err(BrokerError::invalid_credentials());
  if (success(r.status)) {
    auto decoded = read_login_response(r.body);
    if (!decoded) co_return Err(decode_error("login", decoded.error()));
    // A 2xx is not yet a sign-in: the answer may name a stage, which comes back as an error
    // carrying the challenge. Passing true lets the admin passkey stages be recognised.
    co_return route_sign_in_answer(decoded.value(), "login", true);
  }
  // A 428 whose body names none of the three challenge stages falls through to the plain status
  // error.
  if (r.status == 428) {
    if (auto staged = parse_staged_error(r.body)) co_return Err(std::move(*staged));
  }
  co_return Err(status_error("login", r.status, r.body));
}

Call<SessionResponseBody> create_session(const BrokerClient& client, const std::string& bearer) {
  HttpResponse r = co_await send(json_post(client, "/v1/sessions", session_body(), bearer));
  co_return judge_session_answer(r, "session");
}

Call<SessionResponseBody> create_endpoint_session(const BrokerClient& client, const std::string& bearer,
                                                  const std::string& endpoint_id) {
  // The id is encoded for the path, where a slash in it would otherwise start a new segment; the
  // JSON body below carries it unencoded.
  const std::string path = "/qel/v1/endpoints/" + percent_encode_segment(endpoint_id) + "/sessions";
  HttpResponse r = co_await send(json_post(client, path, endpoint_session_body(endpoint_id), bearer));
  co_return judge_session_answer(r, "qel endpoint session");
}

// Sends no JSON, just an empty POST with the session named in the path, and expects a whole
// session answer back.
Call<SessionResponseBody> refresh_session(const BrokerClient& client, const std::string& bearer,
                                          const std::string& session_id) {
  HttpRequest rq;
  rq.method = "POST";
  rq.url = client.base_url + "/v1/sessions/" + percent_encode_segment(session_id) + "/refresh";
  rq.bearer = bearer;
  rq.empty_post = true;
  HttpResponse r = co_await send(std::move(rq));
  if (auto failed = exchange_failure(r, false)) co_return Err(std::move(*failed));
  // A body that cannot be read counts as empty here; it is no error of its own.
  std::string_view body = readable_body(r);
  if (r.status == 401) co_return Err(BrokerError::invalid_credentials());
  if (!success(r.status)) co_return Err(status_error("refresh", r.status, body));
  // For a 2xx cut short, body is empty here and fails as invalid JSON, so it ends as a decode
  // error and not as unreachable, unlike in judge_session_answer.
  auto parsed = parse_session_response(body);
  if (!parsed) co_return Err(decode_error_with_body("refresh", parsed.error(), body));
  co_return std::move(parsed).value();
}

// Sends no bearer, so it can run before sign-in. For the same reason a 401 has no case of its own
// and ends as a status error.
Call<RecommendedVersionResponseBody> fetch_recommended_version(const BrokerClient& client) {
  HttpRequest rq;
  rq.method = "GET";
  rq.url = client.base_url + "/v1/release/recommended-version";
  HttpResponse r = co_await send(std::move(rq));
  if (auto failed = exchange_failure(r, false)) co_return Err(std::move(*failed));
  if (!success(r.status)) co_return Err(status_error("recommended-version", r.status, readable_body(r)));
  // A 2xx that broke off is a decode error with the transport's failure as its reason; the status
  // is judged first, so a refused request keeps its status text.
  if (!r.body_complete) co_return Err(decode_error("recommended-version", r.failure));
  auto decoded = read_recommended_version(r.body);
  if (!decoded) co_return Err(decode_error("recommended-version", decoded.error()));
  co_return std::move(decoded).value();
}

// request holds views into d and log_path and is used up before returning. Parts that are absent
// stay unset and are left out of the text.
std::string diagnostic_body(const ClientDiagnostic& d, const std::optional<std::string>& log_path) {
  DiagnosticRequest request{.event = d.event, .severity = d.severity, .message = d.message};
  if (d.session_id) request.session_id = *d.session_id;
  if (d.endpoint_id) request.endpoint_id = *d.endpoint_id;
  // The writer turns bytes that are not UTF-8 into U+FFFD, so an odd path is still sent.
  if (log_path) request.log_path = *log_path;
  return json::to_text(request);
}

Call<Unit> send_client_diagnostic(const BrokerClient& client, const std::string& bearer, const ClientDiagnostic& d,
                                  const std::optional<std::string>& log_path) {
  HttpResponse r = co_await send(json_post(client, "/v1/client/diagnostics", diagnostic_body(d, log_path), bearer));
  if (auto failed = exchange_failure(r, false)) co_return Err(std::move(*failed));
  // The body of a success is not looked at, so one that is empty or cut short still counts as
  // delivered.
  if (success(r.status)) co_return Unit{};
  if (r.status == 401) co_return Err(BrokerError::invalid_credentials());
  co_return Err(status_error("client diagnostic", r.status, readable_body(r)));
}

}  // namespace qm::broker
