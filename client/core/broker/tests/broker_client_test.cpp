// The broker calls against a hostile broker on loopback: answers too large to take are
// refused early and named as such, not as an unreachable broker or a lack of memory.
#include "client/core/broker/broker_client.hpp"

#include <gtest/gtest.h>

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

sim::ScriptRule answer(std::string path, sim::SimResponse response) {
  sim::ScriptRule rule;
  rule.method = "POST";
  rule.path = std::move(path);
  rule.response = std::move(response);
  return rule;
}

TEST(BrokerClientOnLoopback, AnswersTooLargeAreNamedSo) {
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
  struct Case {
    const char* name;
    sim::SimResponse response;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"a 10 MiB header line", long_line, headers_text},
      {"80 KB of header lines", many_lines, headers_text},
      {"a body over 16 MiB", big_body, body_text},
      {"a refusal with a body over 16 MiB", big_refusal, body_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = simtest::start_sim();
    sim->broker().add_rule(answer("/v1/auth/login", c.response));
    sim->broker().add_rule(answer("/v1/sessions", c.response));
    const BrokerClient client = new_broker_client(sim->http_url()).value();
    auto login = call<LoginOutcome>([&]() { return login_with_password(client, kUser, kPassword); });
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error().kind, BrokerErrorKind::Other);
    EXPECT_EQ(login.error().text(),
              "broker error: answer from url (" + sim->http_url() + "/v1/auth/login) too large \u2014 " + c.cause);
    auto session = call<SessionResponseBody>([&]() { return create_session(client, kBearer); });
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().text(),
              "broker error: answer from url (" + sim->http_url() + "/v1/sessions) too large \u2014 " + c.cause);
  }
}

// A header block just inside the limit is taken as usual.
TEST(BrokerClientOnLoopback, HeadersWithinTheLimitAreTaken) {
  auto sim = simtest::start_sim();
  sim::SimResponse refusal;
  refusal.status = 500;
  refusal.headers = {{"X-Padding", std::string(60 * 1024, 'c')}};
  refusal.body = "later";
  sim->broker().add_rule(answer("/v1/auth/login", refusal));
  const BrokerClient client = new_broker_client(sim->http_url()).value();
  auto login = call<LoginOutcome>([&]() { return login_with_password(client, kUser, kPassword); });
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().text(), "broker rejected request: login http 500: later");
}

}  // namespace
}  // namespace qm
