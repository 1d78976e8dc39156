// The broker calls against a hostile broker on loopback: answers too large to take are
// refused early and named as such, not as a lack of memory, and each call then does what
// it does with any answer it could not read: no answer, an empty body, or a decode error.
#include "client/core/broker/broker_client.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "client/core/broker/account_calls.hpp"
#include "client/core/broker/tests/support/broker_call.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"

namespace qm {
namespace {

using namespace broker;
using broker::test::call;

// The calls take their texts by reference: they must outlive the call.
const std::string kUser = "demo";
const std::string kPassword = "demo-password";
const std::string kBearer = "bearer";
const std::string kSessionId = "s1";

sim::ScriptRule answer(std::string method, std::string path, sim::SimResponse response) {
  sim::ScriptRule rule;
  rule.method = std::move(method);
  rule.path = std::move(path);
  rule.response = std::move(response);
  return rule;
}

// Every body the broker calls send: keys in their fixed order, texts escaped, bytes that
// are not UTF-8 as U+FFFD, and a diagnostic's absent parts left out.
TEST(BrokerBodies, KeysInTheirFixedOrderAndEscaped) {
  const ClientDiagnostic bare{"client.e", "high", "m\n\"x\"", std::nullopt, std::nullopt};
  ClientDiagnostic full = bare;
  full.session_id = "s 1";
  full.endpoint_id = "ep\\7";
  ClientDiagnostic endpoint_only = bare;
  endpoint_only.endpoint_id = "";
  const struct {
    std::string body, expected;
  } cases[] = {
      {login_body("d\u00e9mo", "p\"w\\"),
       R"({"username":"d)" "\u00e9" R"(mo","password":"p\"w\\","client_id":"quillmarsh-native"})"},
      {login_body("", "\xff"), "{\"username\":\"\",\"password\":\"\uFFFD\",\"client_id\":\"quillmarsh-native\"}"},
      {session_body(),
       R"({"client_id":"quillmarsh-workspace-client","client_role":"workspace-client","session_role":"workspace_user"})"},
      {endpoint_session_body("pc 42/\u00e9"),
       "{\"client_id\":\"quillmarsh-qel-support-client\",\"client\":\"quillmarsh-qel-support-client\","
       "\"endpoint_id\":\"pc 42/\u00e9\"}"},
      {diagnostic_body(bare, std::nullopt),
       R"({"event":"client.e","severity":"high","message":"m\n\"x\"","client_id":"quillmarsh-workspace-client",)"
       R"("platform":"linux"})"},
      {diagnostic_body(full, "/l\x80g"),
       R"({"event":"client.e","severity":"high","message":"m\n\"x\"","client_id":"quillmarsh-workspace-client",)"
       R"("session_id":"s 1","endpoint_id":"ep\\7","log_path":"/l)" "\uFFFD" R"(g","platform":"linux"})"},
      {diagnostic_body(endpoint_only, ""),
       R"({"event":"client.e","severity":"high","message":"m\n\"x\"","client_id":"quillmarsh-workspace-client",)"
       R"("endpoint_id":"","log_path":"","platform":"linux"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.body, c.expected);
}

// One call of each way of reading an answer, made against `client`: its error's text, or
// "ok".
struct Call {
  const char* name;
  const char* method;
  const char* path;
  std::function<std::string(const BrokerClient&)> run;
};

template <typename T>
std::string outcome(const Result<T, BrokerError>& r) {
  return r ? std::string("ok") : r.error().text();
}

const std::vector<Call>& calls() {
  static const std::vector<Call> all = {
      {"sign-in", "POST", "/v1/auth/login",
       [](const BrokerClient& c) { return outcome(call<LoginOutcome>([&] { return login_with_password(c, kUser, kPassword); })); }},
      {"session", "POST", "/v1/sessions",
       [](const BrokerClient& c) { return outcome(call<SessionResponseBody>([&] { return create_session(c, kBearer); })); }},
      {"refresh", "POST", "/v1/sessions/s1/refresh",
       [](const BrokerClient& c) {
         return outcome(call<SessionResponseBody>([&] { return refresh_session(c, kBearer, kSessionId); }));
       }},
      {"two-factor code", "POST", "/v1/auth/login/totp",
       [](const BrokerClient& c) {
         return outcome(call<LoginOutcome>([&] { return verify_two_factor(c, "challenge", "123456", false); }));
       }},
      {"recommended version", "GET", "/v1/release/recommended-version",
       [](const BrokerClient& c) {
         return outcome(call<RecommendedVersionResponseBody>([&] { return fetch_recommended_version(c); }));
       }},
      {"diagnostic report", "POST", "/v1/client/diagnostics",
       [](const BrokerClient& c) {
         const ClientDiagnostic d{"e", "info", "m", std::nullopt, std::nullopt};
         const std::optional<std::string> no_log_path;
         return outcome(call<Unit>([&] { return send_client_diagnostic(c, kBearer, d, no_log_path); }));
       }},
  };
  return all;
}

TEST(BrokerClientOnLoopback, AnswersTooLargeAreNamedSoAndEachCallKeepsItsOwnOutcome) {
  const std::string headers_text = "headers larger than " + std::to_string(kMaxHeaderBytes) + " bytes";
  const std::string body_text = "body larger than " + std::to_string(kMaxBodyBytes) + " bytes";
  sim::SimResponse long_line;  // one header line of 10 MiB: past libcurl's own limit
  long_line.headers = {{"X-Padding", std::string(10u << 20, 'a')}};
  long_line.body = "{}";
  sim::SimResponse many_lines;  // each line short, all of them past the client's limit
  for (int i = 0; i < 80; ++i) many_lines.headers.emplace_back("X-Padding-" + std::to_string(i), std::string(1000, 'b'));
  many_lines.body = "{}";
  sim::SimResponse big_body;
  big_body.body = std::string(kMaxBodyBytes + 1, ' ');
  sim::SimResponse big_refusal = big_body;
  big_refusal.status = 500;
  const std::string empty_body_reason = parse_session_response("").error();

  struct Case {
    const char* name;
    sim::SimResponse response;
    std::string cause;
    bool success;  // the status is one of success
  };
  const std::vector<Case> cases = {
      {"a 10 MiB header line", long_line, headers_text, true},
      {"80 KB of header lines", many_lines, headers_text, true},
      {"a body over 16 MiB", big_body, body_text, true},
      {"a refusal with a body over 16 MiB", big_refusal, body_text, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = simtest::start_sim();
    for (const Call& k : calls()) sim->broker().add_rule(answer(k.method, k.path, c.response));
    const BrokerClient client = new_broker_client(sim->http_url()).value();
    for (const Call& k : calls()) {
      SCOPED_TRACE(k.name);
      const std::string too_large = "answer from url (" + sim->http_url() + k.path + ") too large \u2014 " + c.cause;
      // The sign-in reads the body before it judges the status; the session and refresh
      // judge the status first and read the body as text (the refresh takes one it could not
      // read as empty); the two-factor code and the recommended version read a successful
      // answer as JSON; the diagnostic report does not read a successful answer at all.
      std::map<std::string, std::string> expected;
      if (c.success) {
        expected = {{"sign-in", "broker unreachable: " + too_large},
                    {"session", "broker unreachable: " + too_large},
                    {"refresh", "broker error: decode refresh: " + empty_body_reason + "; body: "},
                    {"two-factor code", "broker error: decode totp: " + too_large},
                    {"recommended version", "broker error: decode recommended-version: " + too_large},
                    {"diagnostic report", "ok"}};
      } else {
        expected = {{"sign-in", "broker unreachable: " + too_large},
                    {"session", "broker rejected request: session http 500: "},
                    {"refresh", "broker rejected request: refresh http 500: "},
                    {"two-factor code", "broker rejected request: totp http 500: "},
                    {"recommended version", "broker rejected request: recommended-version http 500: "},
                    {"diagnostic report", "broker rejected request: client diagnostic http 500: "}};
      }
      EXPECT_EQ(k.run(client), expected.at(k.name));
    }
  }
}

// A header block just inside the limit is taken as usual.
TEST(BrokerClientOnLoopback, HeadersWithinTheLimitAreTaken) {
  auto sim = simtest::start_sim();
  sim::SimResponse refusal;
  refusal.status = 500;
  refusal.headers = {{"X-Padding", std::string(60 * 1024, 'c')}};
  refusal.body = "later";
  sim->broker().add_rule(answer("POST", "/v1/auth/login", refusal));
  const BrokerClient client = new_broker_client(sim->http_url()).value();
  auto login = call<LoginOutcome>([&]() { return login_with_password(client, kUser, kPassword); });
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().text(), "broker rejected request: login http 500: later");
}

}  // namespace
}  // namespace qm
